// qxarc setup --from DIR: a complete setup of one folder. Archive 1 holds
// the stock installer and its settings (and the licence), archive 2 the
// tree of DIR made through the create command, so that code page, jobs and
// SOURCE_DATE_EPOCH act on it as they do there.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "archive/archive_format.h"
#include "archive/archive_writer.h"
#include "archive/inst_compress.h"
#include "common/pattern.h"
#include "common/tool_files.h"
#include "installer/member_path.h"
#include "installer/setup_package.h"
#include "platform/codepage.h"
#include "platform/system.h"
#include "qxarc/pe_resources.h"
#include "qxarc/qxarc.h"

namespace qx::qxarc {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStockInstallerName = "QXInstall.exe";

// A directory of the system's temporary one for the two archives, removed
// with what it holds.
class TScratchDirectory {
 public:
  TScratchDirectory() {
    const std::string directory = sys::TempPath();
    // The file reserves a unique name; the directory takes it with a suffix.
    reserved_ = sys::CreateTempFile(directory, "qxarc-from");
    path_ = sys::SystemPath(reserved_ + ".d");
    fs::create_directory(path_);
  }
  ~TScratchDirectory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    fs::remove(sys::SystemPath(reserved_), ec);
  }
  TScratchDirectory(const TScratchDirectory&) = delete;
  TScratchDirectory& operator=(const TScratchDirectory&) = delete;

  std::string File(const std::string& name) const { return PathText(path_ / name); }

 private:
  std::string reserved_;
  fs::path path_;
};

// The stamp of a member made from a file of that time, as create stamps
// them: clamped to SOURCE_DATE_EPOCH and taken in UTC when it is set.
uint32_t MemberStamp(int64_t unixTime) {
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
    const std::optional<int64_t> clamp = tools::ParseUnixTime(std::string("@") + epoch);
    if (!clamp) throw EUsage(std::string("SOURCE_DATE_EPOCH is \"") + epoch + "\", not a number of seconds");
    return tools::DosTimeUtc(std::min(unixTime, *clamp));
  }
  return LocalDosTime(unixTime);
}

std::vector<uint8_t> ReadSmallFile(const std::string& path, const char* what, int64_t& time) {
  int64_t size = 0;
  if (!sys::RegularFileSizeAndTime(path, size, time)) {
    throw tools::EToolFileError(std::string("no such ") + what + " (not a regular file)", path);
  }
  TFileStream file(path, FileMode::OpenReadShared);
  return tools::ReadWhole(file, INT32_MAX, std::string("too large for ") + what, file.Size());
}

// The Windows target of a launcher image from its machine field; empty for
// anything else.
std::string LauncherTarget(const std::string& stubPath) {
  try {
    TFileStream file(stubPath, FileMode::OpenReadShared);
    uint8_t dos[64];
    if (file.Read(dos, sizeof dos) != sizeof dos || dos[0] != 'M' || dos[1] != 'Z') return {};
    uint8_t pe[6];
    file.Seek(LoadLE32(dos + 60), SeekOrigin::Begin);
    if (file.Read(pe, sizeof pe) != sizeof pe || std::memcmp(pe, "PE\0\0", 4) != 0) return {};
    const uint16_t machine = LoadLE16(pe + 4);
    if (machine == 0x14C) return "win32";
    if (machine == 0x8664) return "win64";
  } catch (const Exception&) {
  }
  return {};
}

// The stock installer: --installer, else beside the launcher (where the
// stub component of a mingw build installs both).
std::string FindStockInstaller(const TOptions& options) {
  if (!options.Installer.empty()) return options.Installer;
  std::string target = options.StubFor;
  fs::path where;
  if (!options.Stub.empty()) {
    where = sys::SystemPath(options.Stub).parent_path() / kStockInstallerName;
    if (target.empty()) target = LauncherTarget(options.Stub);
  } else if (target == "win32" || target == "win64") {
    where = sys::SystemPath(InstalledStubDirectory(target)) / kStockInstallerName;
  } else {
    throw EUsage("the stock installer is a Windows program: give --stub-for win32 or win64 (or --stub FILE and "
                 "--installer FILE)");
  }
  std::error_code ec;
  if (fs::is_regular_file(where, ec)) return PathText(where);
  const std::string how =
      target.empty() ? std::string("put it beside the launcher")
                     : "build the mingw build of the " + target +
                           " launcher and install its stub component into this prefix (cmake --install BUILD "
                           "--component stub --prefix PREFIX)";
  throw tools::EToolFileError("no stock installer here: " + how + ", or name one with --installer FILE",
                              PathText(where));
}

// A path on the command line that must name a file of DIR: its member name.
std::string FileOfTree(const TOptions& options, const std::string& option, const std::string& path) {
  const std::optional<std::string> name = SafeInstalledName(path);
  const fs::path file = sys::SystemPath(options.From) / sys::SystemPath(path);
  std::error_code ec;
  if (!name || sys::SystemPath(path).has_root_path() || !fs::is_regular_file(file, ec)) {
    throw EUsage(option + " \"" + path + "\" names no file of " + options.From +
                 " (give its path relative to the folder, as bin/app.exe)");
  }
  const std::string generic = tools::GenericPathText(sys::SystemPath(path).lexically_normal());
  for (const std::string& pattern : options.Excludes) {
    if (tools::PathMatchesPattern(pattern, generic)) {
      throw EUsage(option + " \"" + path + "\" names a file that --exclude " + pattern + " leaves out");
    }
  }
  return *name;
}

// What the walk of DIR finds beside the files create packs: the folders
// that end up holding nothing (archives store files only), and whether any
// file holds bytes (an archive of none cannot be read back).
struct TTreeShape {
  std::vector<std::string> EmptyFolders;  // member names, sorted
  size_t Files = 0;
  bool AnyBytes = false;
};

TTreeShape WalkTree(const TOptions& options) {
  const fs::path root = sys::SystemPath(options.From);
  const auto excluded = [&](const fs::path& relative) {
    const std::string generic = tools::GenericPathText(relative);
    return std::any_of(options.Excludes.begin(), options.Excludes.end(),
                       [&](const std::string& pattern) { return tools::PathMatchesPattern(pattern, generic); });
  };
  TTreeShape shape;
  std::set<fs::path> folders, used, parents;
  std::error_code ec;
  // Links to directories are not followed, as create does not follow them.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(root);
    if (excluded(relative)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    const fs::file_status link = it->symlink_status(ec);
    if (fs::is_directory(link)) {
      folders.insert(relative);
      parents.insert(relative.parent_path());
      continue;
    }
    if (!fs::is_regular_file(it->status(ec))) continue;
    ++shape.Files;
    if (it->file_size(ec) > 0) shape.AnyBytes = true;
    for (fs::path up = relative.parent_path(); !up.empty(); up = up.parent_path()) used.insert(up);
  }
  if (ec) throw tools::EToolFileError("cannot read directory: " + ec.message(), options.From);
  // A folder of folders is made by making the deepest of them.
  for (const fs::path& folder : folders) {
    if (used.count(folder) || parents.count(folder)) continue;
    const std::string name = MemberNameOf(folder);
    if (!SafeInstalledName(name) || PathText(folder.filename()).find('\\') != std::string::npos) {
      throw tools::EToolFileError("the folder name cannot be installed on Windows", PathText(root / folder));
    }
    shape.EmptyFolders.push_back(name);
  }
  std::sort(shape.EmptyFolders.begin(), shape.EmptyFolders.end());
  return shape;
}

// The icon of a program of the tree, as an .ico file: its first icon
// group. Nothing when it is no Windows program or has no icon.
std::optional<std::vector<uint8_t>> ProgramIcon(const fs::path& program) {
  std::optional<TResourceTree> tree;
  try {
    TFileStream file(PathText(program), FileMode::OpenReadShared);
    tree = ReadResources(file);
  } catch (const Exception&) {
    return std::nullopt;  // not one we can read: the launcher keeps its own
  }
  if (!tree) return std::nullopt;
  const auto group = std::find_if(tree->begin(), tree->end(), [](const TResource& r) {
    return !r.Type.IsText() && r.Type.Id == kResourceGroupIcon;
  });
  // GRPICONDIR: 6 bytes, then 14 a image, each naming an RT_ICON by id.
  if (group == tree->end() || group->Data.size() < 6) return std::nullopt;
  const uint8_t* g = group->Data.data();
  const size_t count = LoadLE16(g + 4);
  if (count == 0 || group->Data.size() < 6 + 14 * count) return std::nullopt;
  std::vector<uint8_t> ico(6 + 16 * count);
  std::copy(g, g + 6, ico.begin());
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* entry = g + 6 + 14 * i;
    const uint16_t id = LoadLE16(entry + 12);
    const auto image = std::find_if(tree->begin(), tree->end(), [&](const TResource& r) {
      return !r.Type.IsText() && r.Type.Id == kResourceIcon && !r.Name.IsText() && r.Name.Id == id;
    });
    if (image == tree->end()) return std::nullopt;
    uint8_t* out = ico.data() + 6 + 16 * i;
    std::copy(entry, entry + 12, out);  // size, colours, planes, bits, bytes
    StoreLE32(out + 8, static_cast<uint32_t>(image->Data.size()));
    StoreLE32(out + 12, static_cast<uint32_t>(ico.size()));
    ico.insert(ico.end(), image->Data.begin(), image->Data.end());
  }
  try {
    ParseIconFile(ico);
  } catch (const Exception&) {
    return std::nullopt;
  }
  return ico;
}

// Archive 1: the installer, its settings and the licence, stamped with
// their files' times (the settings with the installer's), so that the same
// inputs give the same bytes.
void WriteFirstArchive(const std::string& path, const std::string& installerPath, const TSetupSettings& settings,
                       const TOptions& options) {
  int64_t installerTime = 0, licenseTime = 0;
  const std::vector<uint8_t> installer = ReadSmallFile(installerPath, "installer", installerTime);
  if (installer.empty()) throw tools::EToolFileError("the installer is empty", installerPath);
  std::vector<uint8_t> license;
  if (!options.License.empty()) {
    license = ReadSmallFile(options.License, "licence file", licenseTime);
    if (license.empty()) throw tools::EToolFileError("the licence file is empty", options.License);
  }
  const std::string text = settings.Format();
  struct TPart {
    const char* Name;
    std::vector<uint8_t> Bytes;
    int64_t Time;
  };
  std::vector<TPart> members = {{kInstallerMemberName, installer, installerTime},
                                {kSetupSettingsMemberName, std::vector<uint8_t>(text.begin(), text.end()), installerTime}};
  if (!license.empty()) members.push_back({kSetupLicenseMemberName, std::move(license), licenseTime});

  int64_t total = 0;
  for (const TPart& part : members) total += static_cast<int64_t>(part.Bytes.size());
  if (total > INT32_MAX) throw tools::EToolFileError("the installer and the licence are too large", installerPath);
  tools::TNamedOutput output(path);
  TQXInstCompress component;
  TArchiveHeader header;
  component.MakeArchiveHeader(header, kMethodIds[kMethodLh5], caMulti, static_cast<int32_t>(total));
  WriteArchiveHeader(output.Stream(), header);
  for (TPart& part : members) {
    TMemoryStream data(std::move(part.Bytes));
    AppendMember(output.Stream(),
                 {part.Name, &data, static_cast<int32_t>(data.Size()), MemberStamp(part.Time), 0x20}, kMethodLh5,
                 0);
  }
  output.Commit();
}

// The version information the options give, under what --version-info
// gives explicitly.
std::vector<std::pair<std::string, std::string>> VersionStrings(const TOptions& options) {
  std::vector<std::pair<std::string, std::string>> strings = options.VersionInfo;
  const auto add = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    if (std::none_of(strings.begin(), strings.end(), [&](const auto& entry) { return entry.first == key; })) {
      strings.emplace_back(key, value);
    }
  };
  add("ProductName", options.ProductName);
  add("FileDescription", options.ProductName + " Setup");
  add("CompanyName", options.Publisher);
  add("ProductVersion", options.ProductVersion);
  add("FileVersion", options.ProductVersion);
  return strings;
}

}  // namespace

int RunSetupFrom(const TOptions& options) {
  if (!options.Operands.empty()) {
    throw EUsage("--from DIR makes both archives; it takes no ARCHIVE operands (\"" + options.Operands[0] + "\")");
  }
  if (options.ProductName.empty()) throw EUsage("--from needs --name NAME, the product's name");
  if (options.ProductVersion.empty()) throw EUsage("--from needs --version X.Y[.Z[.W]]");
  if (!IsSetupVersion(options.ProductVersion)) {
    throw EUsage("invalid version \"" + options.ProductVersion +
                 "\" (X.Y[.Z[.W]]: two to four numbers of at most 65535, as 1.0 or 2.1.3)");
  }
  if (options.PerMachine && !options.ExecutionLevel.empty() && options.ExecutionLevel != "requireAdministrator") {
    throw EUsage("--per-machine needs the execution level requireAdministrator, not " + options.ExecutionLevel);
  }
  {
    std::error_code ec;
    const fs::file_status status = fs::status(sys::SystemPath(options.From), ec);
    if (!fs::exists(status)) throw tools::EToolFileError("No such file or directory", options.From);
    if (!fs::is_directory(status)) throw tools::EToolFileError("not a directory (--from takes a folder)", options.From);
  }

  TSetupSettings settings;
  settings.Id = options.SetupId.empty() ? DefaultSetupId(options.ProductName) : options.SetupId;
  settings.Name = options.ProductName;
  settings.Version = options.ProductVersion;
  settings.Publisher = options.Publisher;
  settings.PerMachine = options.PerMachine;
  settings.HasLicense = !options.License.empty();
  if (!options.Shortcut.empty()) settings.Shortcut = FileOfTree(options, "--shortcut", options.Shortcut);
  if (!options.RunAfter.empty()) settings.Run = FileOfTree(options, "--run", options.RunAfter);
  // Names are stored in UTF-8 unless the author chose a code page: the
  // installer decodes them whatever its Windows' ANSI code page is.
  settings.CodePage = options.CodePage.value_or(sys::kCodePageUtf8);
  // The text must read back as what it says, or the installer would refuse it.
  try {
    TSetupSettings::Parse(settings.Format());
  } catch (const ESetupSettingsError& error) {
    throw EUsage(std::string("the setup's settings cannot be written: ") + error.what());
  }

  const std::string installerPath = FindStockInstaller(options);
  const TTreeShape shape = WalkTree(options);
  settings.Folders = shape.EmptyFolders;
  if (shape.Files > 0 && !shape.AnyBytes) {
    throw tools::EToolFileError("holds only empty files: an archive whose members are all empty cannot be read back",
                                options.From);
  }

  TOptions setup = options;
  setup.CodePage = settings.CodePage;
  setup.Stub = options.Stub.empty() ? FindStub(options.StubFor) : options.Stub;
  setup.StubFor.clear();
  // Resources belong to a Windows launcher; a native one (a test's) takes
  // the setup as it is.
  const bool windowsLauncher = !LauncherTarget(setup.Stub).empty();
  if (windowsLauncher) {
    setup.VersionInfo = VersionStrings(options);
    if (options.PerMachine) setup.ExecutionLevel = "requireAdministrator";
  }
  // PASS-THROUGH: --from turns the launcher's pass-through on here unless
  // --no-pass-through was given, once the option exists.

  TScratchDirectory scratch;
  TSetupParts parts;
  parts.Archives.push_back(scratch.File("archive1.qxa"));
  parts.Shown.push_back(installerPath + " and its settings");
  try {
    WriteFirstArchive(parts.Archives[0], installerPath, settings, options);
  } catch (const ESetupSettingsError& error) {
    throw EUsage(error.what());
  }
  if (shape.Files > 0) {
    TOptions create = setup;
    create.Command = "create";
    create.Directory = options.From;
    create.Operands = {scratch.File("archive2.qxa"), "."};
    if (const int code = RunCreate(create); code != 0) return code;
    parts.Archives.push_back(create.Operands[0]);
    parts.Shown.push_back(options.From);
  }
  // The program the shortcut or the finish page starts lends the setup its
  // icon, unless --icon names one.
  if (windowsLauncher && options.Icon.empty()) {
    for (const std::string& program : {options.Shortcut, options.RunAfter}) {
      if (program.empty()) continue;
      parts.Icon = ProgramIcon(sys::SystemPath(options.From) / sys::SystemPath(program));
      if (parts.Icon) break;
    }
  }
  return BuildSetup(setup, parts);
}

}  // namespace qx::qxarc
