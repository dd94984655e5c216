/*
 * Builds byte images for tests that handle Windows executables. MakePeImage lays out a small PE32
 * or PE32+ image with three sections, optionally with a resource section built by
 * qxarc::BuildResourceSection. MakeIconFile builds an icon file with one bitmap and one PNG image.
 * PeLayoutOf reads back where the headers lie in such an image, so tests can find fields to check
 * or change.
 */
#include "tools/pe_fixture.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "archive/archive_format.h"
#include "qxarc/pe_resources.h"

namespace qx::test {

namespace {

void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

constexpr const char* kAsInvoker =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
    "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\"><security><requestedPrivileges>\n"
    "    <requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>\n"
    "  </requestedPrivileges></security></trustInfo>\n"
    "</assembly>\n";

}  // namespace

// Follows the offset at 3Ch to the PE signature; the 20-byte COFF header follows its 4 bytes, so
// the optional header starts at pe + 24 and the section table lies its declared size (read at pe +
// 20) further on. For an image from MakePeImage: pe 80h, Optional 98h, Directories F8h,
// SectionTable 178h (188h for PE32+). Nothing is bounds-checked, so image must hold these headers.
PeLayout PeLayoutOf(const std::vector<uint8_t>& image) {
  PeLayout l;
  const size_t pe = LoadLE32(&image[0x3C]);
  l.Optional = pe + 24;
  l.Sections = LoadLE16(&image[pe + 6]);
  // Magic 20Bh marks PE32+, whose fixed fields before the data directories take 112 bytes rather
  // than 96.
  l.Directories = l.Optional + (LoadLE16(&image[l.Optional]) == 0x20B ? 112 : 96);
  l.SectionTable = l.Optional + LoadLE16(&image[pe + 20]);
  return l;
}

// Headers at 0 (400h bytes), .text at 1000h (400h in the file, 200h
// bytes), .rsrc at 2000h (600h, 400h bytes), .reloc at 3000h (A00h, 200h
// bytes).
std::vector<uint8_t> MakePeImage(const PeFixture& fixture) {
  std::vector<uint8_t> image(0xC00, 0);
  image[0] = 'M';
  image[1] = 'Z';
  StoreLE32(&image[0x3C], 0x80);
  std::memcpy(&image[0x80], "PE\0\0", 4);
  Store16(&image[0x84], fixture.Pe64 ? 0x8664 : 0x14C);
  Store16(&image[0x86], 3);
  const uint16_t optionalSize = fixture.Pe64 ? 240 : 224;
  Store16(&image[0x94], optionalSize);
  Store16(&image[0x96], 0x0102);
  const size_t optional = 0x98;
  Store16(&image[optional], fixture.Pe64 ? 0x20B : 0x10B);
  StoreLE32(&image[optional + 4], 0x200);   // SizeOfCode
  StoreLE32(&image[optional + 8], 0x600);   // SizeOfInitializedData
  StoreLE32(&image[optional + 16], 0x1000);  // entry point
  StoreLE32(&image[optional + 32], 0x1000);  // SectionAlignment
  StoreLE32(&image[optional + 36], 0x200);   // FileAlignment
  Store16(&image[optional + 48], 5);         // subsystem version
  StoreLE32(&image[optional + 56], 0x4000);  // SizeOfImage
  StoreLE32(&image[optional + 60], 0x400);   // SizeOfHeaders
  Store16(&image[optional + 68], 2);         // GUI
  const size_t fixed = fixture.Pe64 ? 112 : 96;
  // NumberOfRvaAndSizes, the last fixed field, declares all 16 directory entries; each entry is 8
  // bytes, so imports (entry 1) sit at +8, resources (entry 2) at +16 and base relocations (entry
  // 5) at +40.
  StoreLE32(&image[optional + fixed - 4], 16);
  const size_t directories = optional + fixed;
  StoreLE32(&image[directories + 8], 0x1100);  // imports
  StoreLE32(&image[directories + 12], 0x28);
  StoreLE32(&image[directories + 40], 0x3000);  // base relocations
  StoreLE32(&image[directories + 44], 0x0C);

  struct Section {
    const char* Name;
    uint32_t Address, Raw, Size, Characteristics;
  };
  // Without resources the middle section is plain data.
  const Section sections[] = {{".text", 0x1000, 0x400, 0x200, 0x60000020},
                              {fixture.WithResources ? ".rsrc" : ".data", 0x2000, 0x600, 0x400, 0x40000040},
                              {".reloc", 0x3000, 0xA00, 0x200, 0x42000040}};
  // 224 and 240 are the fixed part plus sixteen 8-byte directory entries, matching PeLayoutOf's
  // SectionTable.
  const size_t table = optional + optionalSize;
  for (size_t i = 0; i < 3; ++i) {
    uint8_t* s = &image[table + 40 * i];
    std::memcpy(s, sections[i].Name, std::strlen(sections[i].Name));
    StoreLE32(s + 8, sections[i].Size);
    StoreLE32(s + 12, sections[i].Address);
    StoreLE32(s + 16, sections[i].Size);
    StoreLE32(s + 20, sections[i].Raw);
    StoreLE32(s + 36, sections[i].Characteristics);
  }
  for (size_t i = 0x400; i < 0x600; ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  // MakeSetup looks for this marker in the stub and patches the slot behind it with the stub's
  // size.
  const std::string marker = "QXI_SIZEXXXX";
  std::memcpy(&image[0x480], marker.data(), marker.size());
  // Placed 10h past the size marker, so the two 12-byte strings never overlap.
  if (fixture.WithLaunchMode) std::memcpy(&image[0x490], "QXI_ARGS----", 12);
  // One block at .reloc's raw start: page 1000h, size 0Ch, matching the base relocation directory;
  // its two entries stay zero.
  StoreLE32(&image[0xA00], 0x1000);  // one relocation block
  StoreLE32(&image[0xA04], 0x0C);

  if (fixture.WithResources) {
    const std::string manifest = fixture.Manifest.empty() ? kAsInvoker : fixture.Manifest;
    qxarc::TResourceTree tree(2);
    tree[0].Type.Text = u"CUSTOM";
    tree[0].Name.Text = u"Data";
    tree[0].Data = {1, 2, 3, 4, 5};
    tree[1].Type.Id = qxarc::kResourceManifest;
    tree[1].Name.Id = 1;
    tree[1].Language = 0x0409;
    tree[1].Data.assign(manifest.begin(), manifest.end());
    const std::vector<uint8_t> rsrc = qxarc::BuildResourceSection(tree, 0x2000);
    // .rsrc has 400h raw bytes ending where .reloc's raw data begins at A00h, so a larger section
    // would overwrite it.
    if (rsrc.size() > 0x400) throw std::length_error("fixture manifest too long");
    std::memcpy(&image[0x600], rsrc.data(), rsrc.size());
    StoreLE32(&image[directories + 16], 0x2000);
    StoreLE32(&image[directories + 20], static_cast<uint32_t>(rsrc.size()));
  }
  return image;
}

// The file is a 6-byte header (type 1, two images) and two 16-byte directory entries, followed by
// a 16x16 32-bit bitmap (40 + 1024 pixel bytes + 64 mask bytes = 1128) and a 33-byte PNG.
std::vector<uint8_t> MakeIconFile() {
  std::vector<uint8_t> bitmap(40 + 16 * 16 * 4 + 16 * 4, 0);
  StoreLE32(&bitmap[0], 40);
  StoreLE32(&bitmap[4], 16);
  StoreLE32(&bitmap[8], 32);  // twice the height: colour and mask
  Store16(&bitmap[12], 1);
  Store16(&bitmap[14], 32);
  // Sets the third and fourth byte of each pixel, red and alpha in the BGRA order of bitmap data;
  // the AND mask stays zero.
  for (size_t i = 40; i < 40 + 16 * 16 * 4; i += 4) bitmap[i + 2] = bitmap[i + 3] = 0xFF;
  // Signature and header chunk: 32x32, 8 bits deep, RGBA (its CRC is not
  // checked here).
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                              0,    0,   0,   32,  0,    0,    0,    32,   8, 6, 0, 0,  0,   0,   0,   0,   0};
  std::vector<uint8_t> file(6 + 2 * 16, 0);
  Store16(&file[2], 1);
  Store16(&file[4], 2);
  // Each entry takes the file's current length as its offset before appending its data, so images
  // follow the directory in call order: the bitmap at 38, the PNG at 38 + 1128 = 1166.
  const auto entry = [&file](size_t i, uint8_t size, const std::vector<uint8_t>& data) {
    uint8_t* e = &file[6 + 16 * i];
    e[0] = e[1] = size;
    Store16(e + 4, 1);
    Store16(e + 6, 32);
    StoreLE32(e + 8, static_cast<uint32_t>(data.size()));
    StoreLE32(e + 12, static_cast<uint32_t>(file.size()));
    const size_t at = file.size();
    file.resize(at + data.size());
    std::copy(data.begin(), data.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
  };
  entry(0, 16, bitmap);
  entry(1, 32, png);
  return file;
}

}  // namespace qx::test
