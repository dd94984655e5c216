#!/usr/bin/env python3
"""Cross-checks a setup whose resources qxarc rewrote, with pefile:
  check_pe.py STUB SETUP LEVEL KEY=VALUE...
The sections ascend and follow each other without gaps, in memory and in
the file; one is named .rsrc, and it holds the resource directory and
nothing else; SizeOfImage ends the last one; the checksum is the file's;
the imports are the stub's; the resources hold one icon group first, its
icons (described by their own headers), the version strings given and the
manifest's level."""
import sys

import pefile


def fail(message):
    print("check_pe: " + message, file=sys.stderr)
    sys.exit(1)


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def imports(pe):
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    return [(e.dll.lower(), [i.name or i.ordinal for i in e.imports]) for e in pe.DIRECTORY_ENTRY_IMPORT]


def main():
    stub_path, setup_path, level = sys.argv[1:4]
    expected = dict(arg.split("=", 1) for arg in sys.argv[4:])
    stub = pefile.PE(stub_path, fast_load=True)
    pe = pefile.PE(setup_path, fast_load=True)
    opt = pe.OPTIONAL_HEADER
    sections = pe.sections
    for before, after in zip(sections, sections[1:]):
        name = after.Name.rstrip(b"\0").decode()
        if after.VirtualAddress != align(before.VirtualAddress + before.Misc_VirtualSize, opt.SectionAlignment):
            fail(f"section {name} does not follow the one before it in memory")
        if after.SizeOfRawData and after.PointerToRawData != before.PointerToRawData + before.SizeOfRawData and before.SizeOfRawData:
            fail(f"section {name} does not follow the one before it in the file")
    directory = opt.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]]
    named = [s for s in sections if s.Name.rstrip(b"\0") == b".rsrc"]
    if len(named) != 1 or (named[0].VirtualAddress, named[0].Misc_VirtualSize) != (directory.VirtualAddress, directory.Size):
        fail(f"not one .rsrc section holding the resource directory at {directory.VirtualAddress:#x}")
    last = sections[-1]
    if opt.SizeOfImage != align(last.VirtualAddress + last.Misc_VirtualSize, opt.SectionAlignment):
        fail(f"SizeOfImage {opt.SizeOfImage:#x} does not end the last section")
    if opt.CheckSum != pe.generate_checksum():
        fail(f"checksum {opt.CheckSum:#x}, the file's is {pe.generate_checksum():#x}")
    if imports(pe) != imports(stub):
        fail("the imports differ from the stub's")

    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    types = {e.id: e for e in pe.DIRECTORY_ENTRY_RESOURCE.entries if e.id is not None}
    group = types.get(pefile.RESOURCE_TYPE["RT_GROUP_ICON"])
    icons = types.get(pefile.RESOURCE_TYPE["RT_ICON"])
    if group is None or icons is None:
        fail("no icon group or no icons")
    first = group.directory.entries[0].directory.entries[0].data.struct
    data = pe.get_data(first.OffsetToData, first.Size)
    count = int.from_bytes(data[4:6], "little")
    ids = {e.id for e in icons.directory.entries}
    for i in range(count):
        entry = data[6 + 14 * i:6 + 14 * (i + 1)]
        if int.from_bytes(entry[12:14], "little") not in ids:
            fail(f"icon {i + 1} of the group is missing")
        if int.from_bytes(entry[4:6], "little") != 1 or int.from_bytes(entry[6:8], "little") != 32:
            fail(f"icon {i + 1} of the group: planes and bits per pixel are not the bitmap's 1 and 32")
    manifest = types[pefile.RESOURCE_TYPE["RT_MANIFEST"]].directory.entries[0].directory.entries[0].data.struct
    if f'level="{level}"'.encode() not in pe.get_data(manifest.OffsetToData, manifest.Size):
        fail(f"the manifest does not request {level}")

    pe.parse_data_directories()
    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for block in info:
            for table in getattr(block, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    if strings != expected:
        fail(f"version strings {strings}, expected {expected}")
    print(f"check_pe: {setup_path}: {len(sections)} sections adjacent, SizeOfImage {opt.SizeOfImage:#x}, "
          f"checksum {opt.CheckSum:#x}, imports unchanged, {count} icons, {len(strings)} version strings, {level}")


main()
