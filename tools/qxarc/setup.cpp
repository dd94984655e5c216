// qxarc setup: the Setup launcher with archives appended as payload blocks
// and its marker slot patched with the first block's offset.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "archive/archive_reader.h"
#include "archive/inst_compress.h"
#include "common/display_name.h"
#include "common/tool_files.h"
#include "launcher/launcher.h"
#include "platform/system.h"
#include "qxarc/pe_resources.h"
#include "qxarc/qxarc.h"

#ifndef QX_SETUP_STUB_NAME
#define QX_SETUP_STUB_NAME "Setup"
#endif
#ifndef QX_NATIVE_STUB_SUBDIR
#define QX_NATIVE_STUB_SUBDIR ""
#endif
#ifndef QX_STUB_FROM_PROGRAM_DIR
#define QX_STUB_FROM_PROGRAM_DIR "../libexec/qxinst"
#endif

namespace qx::qxarc {

namespace fs = std::filesystem;

namespace {

constexpr char kMarker[8] = {'Q', 'X', 'I', '_', 'S', 'I', 'Z', 'E'};
constexpr size_t kSlotSize = 4;

std::vector<uint8_t> ReadFile(const std::string& path, int64_t maxSize, const std::string& tooLarge) {
  TFileStream file(path, FileMode::OpenReadShared);
  if (file.Size() > maxSize) throw tools::EToolFileError(tooLarge, path);
  std::vector<uint8_t> data(static_cast<size_t>(file.Size()));
  file.ReadBuffer(data.data(), static_cast<int32_t>(data.size()));
  return data;
}

// The offset of the slot behind the one marker of an unpatched launcher.
size_t FindUnpatchedSlot(const std::string& stubPath, const std::vector<uint8_t>& stub) {
  std::vector<size_t> found;
  auto it = stub.begin();
  while ((it = std::search(it, stub.end(), std::begin(kMarker), std::end(kMarker))) != stub.end()) {
    found.push_back(static_cast<size_t>(it - stub.begin()));
    ++it;
  }
  using tools::EToolFileError;
  if (found.empty()) throw EToolFileError("not a Setup launcher: the marker \"QXI_SIZE\" does not occur", stubPath);
  if (found.size() > 1) {
    throw EToolFileError("the marker \"QXI_SIZE\" occurs " + std::to_string(found.size()) +
                             " times; the launcher would not know which slot is its own",
                         stubPath);
  }
  const size_t slot = found[0] + sizeof kMarker;
  if (slot + kSlotSize > stub.size()) {
    throw EToolFileError("the marker's slot is cut off by the end of the file", stubPath);
  }
  if (stub[slot] != 'X') {
    throw EToolFileError("the marker's slot is already patched: this launcher already carries a payload", stubPath);
  }
  return slot;
}

// Refuses what the launcher could not use: an empty file or one that is no
// archive, and for the first archive one whose installer member is missing
// or cannot be extracted without a key.
// Returns the first archive's installer member.
std::optional<TArchiveMember> CheckPayloadArchive(const std::string& path, bool first,
                                                   const tools::TNameCodePage& names) {
  TQXInstCompress component;
  // The launcher reads the first archive without the host codecs; the
  // installer reads the others, and may have them.
  if (!first) EquipForHostArchives(component);
  int installers = 0;
  std::optional<TArchiveMember> installer;
  {
    TArchiveReader reader(path, component, kStrictReading);
    while (reader.Next()) {
      try {
        names.Decode(reader.Member().Name);
      } catch (const tools::ENameNotConverted& error) {
        throw Exception("member \"" + names.Shown(reader.Member().Name) + "\": " + error.what() +
                        " (made with another --codepage?)");
      }
      if (SameNameIgnoringAsciiCase(reader.Member().Name, kInstallerMemberName)) {
        ++installers;
        installer = reader.Member();
      }
    }
  }
  if (!first) return std::nullopt;
  if (installers == 0) {
    throw Exception("no member \"" + std::string(kInstallerMemberName) +
                    "\": the launcher would have no installer to start");
  }
  if (installers > 1) {
    throw Exception(std::to_string(installers) + " members are named \"" + std::string(kInstallerMemberName) +
                    "\" (names are compared ignoring case): which one the launcher starts is not clear");
  }
  // The launcher extracts with no key and starts only a verified, non-empty
  // installer; check that it will get one.
  class TCount : public TStream {
   public:
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void*, int32_t count) override { return count > 0 ? (size += count, count) : 0; }
    int64_t Seek(int64_t, SeekOrigin) override { return size; }
    int64_t size = 0;
  } sink;
  try {
    launcher::ExtractInstallerMember(path, sink);
  } catch (const Exception& error) {
    const bool keyError = dynamic_cast<const EInvalidKey*>(&error) != nullptr;
    throw Exception("the launcher cannot extract \"" + std::string(kInstallerMemberName) +
                    "\": " + error.what() + (keyError ? " (archive the installer without -k)" : ""));
  }
  if (sink.size == 0) throw Exception("the member \"" + std::string(kInstallerMemberName) + "\" is empty");
  return installer;
}

}  // namespace

std::string InstalledStubDirectory(const std::string& target) {
  const fs::path programDir = sys::SystemPath(sys::ModuleFileName()).parent_path();
  return PathText((programDir / QX_STUB_FROM_PROGRAM_DIR / target).lexically_normal());
}

// The launcher for a target: the native one next to the program in a build
// tree, else where the install tree puts it relative to the program; the
// Windows ones in win32/ or win64/ there, where the stub component of a
// mingw build installs them.
std::string FindStub(const std::string& target) {
  const fs::path programDir = sys::SystemPath(sys::ModuleFileName()).parent_path();
  const fs::path installed = programDir / QX_STUB_FROM_PROGRAM_DIR;
  std::vector<fs::path> candidates;
  if (target.empty() || target == "native") {
    candidates = {programDir / QX_SETUP_STUB_NAME, (installed / QX_NATIVE_STUB_SUBDIR / QX_SETUP_STUB_NAME)};
  } else {
    candidates = {installed / target / "Setup.exe"};
  }
  std::error_code ec;
  for (auto& candidate : candidates) {
    candidate = candidate.lexically_normal();
    if (fs::is_regular_file(candidate, ec)) return PathText(candidate);
  }
  if (candidates.size() == 1) {
    throw tools::EToolFileError("no Setup launcher for " + target +
                                    " here: install the stub component of a mingw build into this prefix "
                                    "(cmake --install BUILD --component stub --prefix PREFIX), or name one with --stub FILE",
                                PathText(candidates[0]));
  }
  throw tools::EToolFileError(
      "no Setup launcher here or at " + PathText(candidates[1]) + "; name one with --stub FILE",
      PathText(candidates[0]));
}

namespace {

// Sets the launcher's launch-mode slot as --pass-through or
// --no-pass-through asks; without either the launcher's bytes stay as they
// are. Returns the mode the setup has.
TLaunchMode SetLaunchMode(const std::string& stubPath, std::vector<uint8_t>& image, std::optional<bool> passThrough) {
  std::optional<size_t> slot;
  try {
    slot = FindLaunchModeSlot(image.data(), image.size());
  } catch (const Exception& error) {
    throw tools::EToolFileError(error.what(), stubPath);
  }
  if (!slot) {
    if (passThrough.value_or(false)) {
      throw tools::EToolFileError(
          "this launcher has no pass-through slot (the marker \"QXI_ARGS\" does not occur): it was built "
          "before pass-through; use a newer stub, or leave out --pass-through and --no-pass-through",
          stubPath);
    }
    return TLaunchMode::Default;
  }
  if (passThrough) {
    const auto bytes = LaunchModeSlotBytes(*passThrough ? TLaunchMode::PassThrough : TLaunchMode::Default);
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(*slot));
  }
  return LaunchModeOf(&image[*slot]);
}

// What a setup is made of, told after it is written.
void PrintSummary(const std::string& output, const std::string& stubPath, int64_t stubSize,
                  const std::vector<std::string>& archives, const std::vector<int64_t>& sizes,
                  const TArchiveMember& installer, TLaunchMode mode) {
  int64_t total = stubSize;
  for (const int64_t size : sizes) total += 4 + size;
  using tools::DisplayName;
  std::printf("%s: %" PRId64 " bytes, a launcher and %zu archive%s\n", DisplayName(output).c_str(), total,
              archives.size(), archives.size() == 1 ? "" : "s");
  std::printf("  launcher   %s, %" PRId64 " bytes\n", DisplayName(stubPath).c_str(), stubSize);
  if (mode == TLaunchMode::PassThrough) {
    std::printf("             pass-through: its command-line tail goes to the installer, whose exit code it returns\n");
  }
  int64_t block = stubSize;
  for (size_t i = 0; i < archives.size(); ++i) {
    std::printf("  archive %zu  %s, %" PRId64 " bytes at archive offset %" PRId64 " (block offset %" PRId64 ")\n",
                i + 1, DisplayName(archives[i]).c_str(), sizes[i], block + 4, block);
    if (i == 0) {
      const TMemberHeader& h = installer.Header;
      std::printf("             installer %s: %s, %" PRId32 " bytes, packed to %" PRId32 "\n",
                  DisplayName(installer.Name).c_str(), h.Method < 5 ? kMethodIds[h.Method] : "?", h.ExpandedSize,
                  h.CompressedSize);
    }
    block += 4 + sizes[i];
  }
}

}  // namespace

int RunSetup(const TOptions& options) {
  if (options.Output.empty()) throw EUsage("setup needs -o OUTPUT");
  if (!options.From.empty()) return RunSetupFrom(options);
  if (options.Operands.empty()) throw EUsage("setup needs at least one ARCHIVE (or --from DIR)");
  return BuildSetup(options, {options.Operands, options.Operands, std::nullopt});
}

int BuildSetup(const TOptions& options, const TSetupParts& parts) {
  if (options.VersionLanguage && options.VersionInfo.empty()) {
    throw EUsage("--version-lang needs --version-info: it is the language of the version information");
  }
  TResourceOptions resources;
  resources.VersionStrings = options.VersionInfo;
  resources.VersionLanguage = options.VersionLanguage.value_or(0x0409);
  resources.ExecutionLevel = options.ExecutionLevel;

  const std::string stubPath = options.Stub.empty() ? FindStub(options.StubFor) : options.Stub;
  std::vector<std::string> inputs = parts.Archives;
  inputs.push_back(stubPath);
  for (const auto& input : inputs) {
    if (tools::SameFile(sys::SystemPath(options.Output), sys::SystemPath(input))) {
      ReportFailure(options.Output, "refused: the output is the input " + input + "; give another -o OUTPUT");
      return 1;
    }
  }
  std::vector<uint8_t> image = ReadFile(stubPath, INT32_MAX, "too large for a launcher");
  const size_t slot = FindUnpatchedSlot(stubPath, image);
  TMemoryStream stubImage(image);
  if (FindCertificateTable(stubImage)) {
    throw tools::EToolFileError(
        "the launcher is already signed, and appending the payload would break its signature: "
        "build the setup from an unsigned launcher and sign the setup afterwards",
        stubPath);
  }

  if (parts.Icon) resources.Icon = parts.Icon;
  if (!options.Icon.empty()) {
    resources.Icon = ReadFile(options.Icon, 64 << 20, "too large for an icon file");
    try {
      ParseIconFile(*resources.Icon);
    } catch (const Exception& error) {
      ReportFailure(options.Icon, error);
      return 1;
    }
  }
  // Without resource options the launcher's bytes stay as they are, but for
  // the slot and the checksum.
  if (resources.Any()) {
    try {
      RewriteResources(image, resources);
    } catch (const Exception& error) {
      ReportFailure(stubPath, error);
      return 1;
    }
  }

  const TLaunchMode mode = SetLaunchMode(stubPath, image, options.PassThrough);

  // The slot holds the first block's offset, which is the launcher's size.
  // The launcher reads a slot whose first (lowest) byte is 'X' as unpatched,
  // so an offset ending in 58h is moved on by one byte of padding.
  if ((image.size() & 0xFF) == 'X') image.push_back(0);
  StoreLE32(&image[slot], static_cast<uint32_t>(image.size()));
  std::vector<std::vector<uint8_t>> archives;
  std::optional<TArchiveMember> installer;
  for (size_t i = 0; i < parts.Archives.size(); ++i) {
    const std::string& path = parts.Archives[i];
    try {
      if (auto member = CheckPayloadArchive(path, i == 0, NameCodePage(options))) installer = std::move(member);
    } catch (const Exception& error) {
      ReportFailure(parts.Shown[i], error, path);
      return 1;
    }
    archives.push_back(ReadFile(path, UINT32_MAX, "too large for a payload block"));
  }

  // A Windows launcher's checksum covers the whole file, payload included,
  // so it is computed last, with resource options or without: the stub's
  // own would be wrong for the setup.
  if (const auto checksumAt = PeChecksumOffset(image)) {
    const uint64_t field = *checksumAt;
    TPeChecksum checksum(field);
    checksum.Add(image.data(), image.size());
    for (const auto& archive : archives) {
      uint8_t size[4];
      StoreLE32(size, static_cast<uint32_t>(archive.size()));
      checksum.Add(size, 4);
      checksum.Add(archive.data(), archive.size());
    }
    StoreLE32(&image[field], checksum.Finish());
  }

  tools::TNamedOutput output(options.Output);
  output.Stream().WriteBuffer(image.data(), static_cast<int32_t>(image.size()));
  for (const auto& archive : archives) {
    uint8_t size[4];
    StoreLE32(size, static_cast<uint32_t>(archive.size()));
    output.Stream().WriteBuffer(size, 4);
    for (size_t done = 0; done < archive.size();) {
      const auto n = static_cast<int32_t>(std::min<size_t>(archive.size() - done, 1u << 30));
      output.Stream().WriteBuffer(archive.data() + done, n);
      done += static_cast<size_t>(n);
    }
  }
  output.Commit(true);
  if (!options.Quiet) {
    std::vector<int64_t> sizes;
    for (const auto& archive : archives) sizes.push_back(static_cast<int64_t>(archive.size()));
    PrintSummary(options.Output, stubPath, static_cast<int64_t>(image.size()), parts.Shown, sizes, *installer, mode);
  }
  return 0;
}

}  // namespace qx::qxarc
