// qxarc setup --from DIR, run as an author runs it: the two archives it
// makes, the settings read back as the installer reads them, the same bytes
// from the same inputs, the resources of a Windows launcher, and the
// command lines it refuses.
#ifdef QX_QXARC_PATH

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "archive/setup_payload.h"
#include "installer/setup_package.h"
#include "platform/stream.h"
#include "qxarc/pe_resources.h"
#include "support/test_util.h"
#include "tools/pe_fixture.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The whole file compiles only when the build defines QX_QXARC_PATH, so without it these tests are
// absent rather than failing. Each run below starts this executable as a separate process.
const fs::path kQxarc = QX_QXARC_PATH;

// Missing parent folders are made first, so the fixture can write deep paths in one call.
// Truncation replaces any earlier content, and an empty text leaves a 0-byte file.
void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Reads in binary so that bytes compare exactly. A file that cannot be opened reads as an empty
// string; the determinism test checks for that.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every regular file below root with its content, by relative path.
std::map<std::string, std::string> Tree(const fs::path& root) {
  // Keys use forward slashes (generic_string), so an extracted tree and the source tree compare
  // equal. Only regular files are kept, so empty folders never appear here; they are checked
  // through the settings' Folders list instead. A std::map is sorted, so equality does not depend
  // on the order the iterator walks the tree.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).generic_string()] = ReadText(entry.path());
  }
  return files;
}

// code stays -1 when the process did not exit normally, and no test expects -1. err holds the
// whole stderr of the run.
struct Result {
  int code = -1;
  std::string err;
};

class SetupFromTest : public ::testing::Test {
 protected:
  SetupFromTest() {
    // The tree an author ships: a program, a non-ASCII name, a 0-byte file,
    // empty folders (one inside another, one beside files).
    WriteFile(app_ / "bin" / "app.exe", "the program\n");
    // Non-ASCII characters appear both in the folder name and in the file name.
    WriteFile(app_ / "Ünïcødé" / "naïve résumé.txt", std::string(5000, 'a'));
    WriteFile(app_ / "zero.txt", "");
    fs::create_directories(app_ / "empty" / "deeper");
    fs::create_directories(app_ / "logs");
    // Plain text, not an executable. The first test expects these exact bytes in archive 1, so it
    // is carried over unchanged.
    WriteFile(installer_, "a stock installer stand-in");
    WriteFile(dir_ / "licence.txt", "You may.\n");
  }

  // Runs qxarc with env assignments placed before it.
  Result Run(const std::vector<std::string>& args, const std::string& env = {}) {
    // Appended piece by piece: GCC 12 at -O3 misreads " " + quoted as an
    // overlapping copy.
    std::string command = env;
    // env goes in unquoted so that it works as a VAR=value prefix. Every argument is shell-quoted
    // so spaces and non-ASCII survive /bin/sh.
    command.append(" ").append(test::ShellQuote(kQxarc.string()));
    for (const auto& arg : args) command.append(" ").append(test::ShellQuote(arg));
    // stdout is thrown away. stderr goes to one file that each run overwrites, so err holds only
    // this run's messages.
    command.append(" >/dev/null 2>").append(test::ShellQuote((dir_ / ".stderr").string()));
    const int status = std::system(command.c_str());
    // A failed system call or a process ended by a signal gives -1, which no case expects.
    return {status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(dir_ / ".stderr")};
  }

  // setup --from with the options every run needs, then extra.
  Result MakeSetup(const fs::path& output, const std::vector<std::string>& extra = {}, const std::string& env = {}) {
    // The name is non-ASCII so that both the settings file and the launcher's version strings
    // carry UTF-8.
    std::vector<std::string> args = {"setup", "--from", app_.string(), "-o", output.string(), "--name", "Exämple",
                                     "--version", "1.2.3"};
    args.insert(args.end(), extra.begin(), extra.end());
    // With --stub no --installer is passed. The launcher test then expects the QXInstall.exe
    // copied beside the stub to be the one in archive 1.
    if (std::find(extra.begin(), extra.end(), "--stub") == extra.end()) {
      args.insert(args.end(), {"--installer", installer_.string()});
    }
    return Run(args, env);
  }

  // The files of one payload archive of a setup, extracted.
  std::map<std::string, std::string> Archive(const fs::path& setup, int number) {
    // Each archive number has its own folder, and it is removed first. For example, the first test
    // extracts archive 1 of AppSetup and then archive 1 of Other into the same "archive1", and the
    // second tree must not keep files from the first.
    const fs::path out = dir_ / ("archive" + std::to_string(number));
    fs::remove_all(out);
    const Result r = Run({"extract", "-q", "--archive", std::to_string(number), "-C", out.string(), setup.string()});
    // EXPECT, not ASSERT, because the helper returns a value. On failure the map is likely
    // incomplete, and a later .at() throws, which GoogleTest reports as a failure.
    EXPECT_EQ(r.code, 0) << r.err;
    return Tree(out);
  }

  // Members are initialised in declaration order, and the constructor body runs after all of them.
  // So scratch_ exists before dir_ is taken from it, and before any file is written. Reordering
  // these four would break that.
  test::ScratchDir scratch_{"qxarc-from"};
  const fs::path dir_ = scratch_.Path();
  const fs::path app_ = dir_ / "app";
  const fs::path installer_ = dir_ / "QXInstall.exe";
};

TEST_F(SetupFromTest, ArchiveOneHoldsInstallerSettingsAndLicenceArchiveTwoTheTree) {
  const fs::path setup = dir_ / "AppSetup";
  // The licence lies outside the tree. The shortcut uses forward slashes, and the run path has a
  // leading "./".
  const Result r = MakeSetup(setup, {"--publisher", "Example Ltd.", "--license", (dir_ / "licence.txt").string(),
                                     "--shortcut", "bin/app.exe", "--run", "./bin/app.exe"});
  ASSERT_EQ(r.code, 0) << r.err;

  const auto first = Archive(setup, 1);
  // Exactly three files: the installer, the licence and the settings. Nothing else goes into
  // archive 1.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first.at("Installer/QXInstall.exe"), "a stock installer stand-in");
  EXPECT_EQ(first.at("Installer/License.txt"), "You may.\n");
  const TSetupSettings settings = TSetupSettings::Parse(first.at("Installer/QXSetup.ini"));
  // No --id is given, so the id is derived from the name.
  EXPECT_EQ(settings.Id, DefaultSetupId("Exämple"));
  EXPECT_EQ(settings.Name, "Exämple");
  EXPECT_EQ(settings.Version, "1.2.3");
  EXPECT_EQ(settings.Publisher, "Example Ltd.");
  // Without --per-machine the install is per user.
  EXPECT_FALSE(settings.PerMachine);
  EXPECT_TRUE(settings.HasLicense);
  // The forward-slash path comes back with Windows separators. For --run the leading "./" is also
  // dropped.
  EXPECT_EQ(settings.Shortcut, "bin\\app.exe");
  EXPECT_EQ(settings.Run, "bin\\app.exe");
  // No --codepage was given, so the default 65001 (UTF-8) is expected.
  EXPECT_EQ(settings.CodePage, 65001u);
  // Only the folders nothing else will make; "empty" comes with "deeper".
  EXPECT_EQ(settings.Folders, (std::vector<std::string>{"empty\\deeper", "logs"}));

  // The tree comes back whole: the 0-byte file, the non-ASCII names.
  EXPECT_EQ(Archive(setup, 2), Tree(app_));

  // The options that name the product otherwise.
  const Result other = MakeSetup(dir_ / "Other", {"--id", "Example.App", "--per-machine", "--codepage", "1252"});
  // No --license and no --shortcut here, so HasLicense is false and Shortcut is empty.
  ASSERT_EQ(other.code, 0) << other.err;
  const TSetupSettings otherSettings = TSetupSettings::Parse(Archive(dir_ / "Other", 1).at("Installer/QXSetup.ini"));
  EXPECT_EQ(otherSettings.Id, "Example.App");
  EXPECT_TRUE(otherSettings.PerMachine);
  EXPECT_FALSE(otherSettings.HasLicense);
  EXPECT_EQ(otherSettings.CodePage, 1252u);
  EXPECT_EQ(otherSettings.Shortcut, "");
  // The archive was made with --codepage 1252. Extraction told the same code page must give back
  // the original names, Ünïcødé included.
  const Result listed = Run({"extract", "-q", "--codepage", "1252", "--archive", "2", "-C",
                             (dir_ / "cp1252").string(), (dir_ / "Other").string()});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(Tree(dir_ / "cp1252"), Tree(app_));
}

TEST_F(SetupFromTest, AFolderOfFoldersGivesArchiveOneAlone) {
  // No file to put into archive 2 (an archive of nothing cannot be read
  // back): the setup is the installer and the folders it makes.
  fs::remove_all(app_);
  // The expected list is "a\\b" and "c". "a" is left out because making "a\\b" makes it.
  fs::create_directories(app_ / "a" / "b");
  fs::create_directories(app_ / "c");
  const fs::path setup = dir_ / "EmptySetup";
  ASSERT_EQ(MakeSetup(setup).code, 0);
  // There is no archive 2, so extracting it must fail.
  const Result second = Run({"extract", "-q", "--archive", "2", "-C", (dir_ / "none").string(), setup.string()});
  EXPECT_NE(second.code, 0);
  const TSetupSettings settings = TSetupSettings::Parse(Archive(setup, 1).at("Installer/QXSetup.ini"));
  EXPECT_EQ(settings.Folders, (std::vector<std::string>{"a\\b", "c"}));

  // Files that are all empty cannot be carried at all: said, not dropped.
  WriteFile(app_ / "c" / "zero.txt", "");
  // Exit code 1 and a message, rather than a setup that silently leaves the file out.
  const Result zeros = MakeSetup(dir_ / "ZeroSetup");
  EXPECT_EQ(zeros.code, 1);
  EXPECT_NE(zeros.err.find("holds only empty files"), std::string::npos) << zeros.err;
}

TEST_F(SetupFromTest, TheSameInputsGiveTheSameBytes) {
  // SOURCE_DATE_EPOCH is the usual reproducible-build variable. Both runs get the same value
  // through Run's env prefix.
  const std::string epoch = "SOURCE_DATE_EPOCH=1700000000";
  ASSERT_EQ(MakeSetup(dir_ / "a", {"-j", "1"}, epoch).code, 0);
  // Files touched since, and another number of jobs, change nothing.
  for (const auto& entry : fs::recursive_directory_iterator(app_)) {
    // Folders are touched too. With the epoch fixed, no timestamp on disk may reach the output.
    fs::last_write_time(entry.path(), fs::file_time_type::clock::now());
  }
  fs::last_write_time(installer_, fs::file_time_type::clock::now());
  const Result r = MakeSetup(dir_ / "b", {"-j", "4"}, epoch);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadText(dir_ / "a"), ReadText(dir_ / "b"));
  // Guards the comparison above: two missing files would both read as "" and compare equal.
  EXPECT_FALSE(ReadText(dir_ / "a").empty());
}

TEST_F(SetupFromTest, AWindowsLauncherTakesVersionLevelAndIconFromTheOptions) {
  // A Windows launcher with the stock installer beside it, as the stub
  // component installs them; the program of the tree has an icon.
  test::PeFixture fixture;
  // The launch-mode option gives the stub the slot that FindLaunchModeSlot looks for at the end of
  // this test.
  fixture.Pe64 = true;
  fixture.WithLaunchMode = true;
  const Bytes stub = test::MakePeImage(fixture);
  WriteFile(dir_ / "win64" / "Setup.exe", std::string(stub.begin(), stub.end()));
  // The stock installer sits beside the stub, and no --installer is passed.
  fs::copy_file(installer_, dir_ / "win64" / "QXInstall.exe");
  Bytes program = test::MakePeImage();
  qxarc::TResourceOptions withIcon;
  withIcon.Icon = test::MakeIconFile();
  // These icon images can reach the launcher only through the program named by --shortcut. The
  // launcher must carry exactly these images.
  qxarc::RewriteResources(program, withIcon);
  WriteFile(app_ / "bin" / "app.exe", std::string(program.begin(), program.end()));

  const fs::path setup = dir_ / "AppSetup.exe";
  const Result r = MakeSetup(setup, {"--stub", (dir_ / "win64" / "Setup.exe").string(), "--publisher", "Example Ltd.",
                                     "--per-machine", "--shortcut", "bin/app.exe", "--version-info",
                                     "FileDescription=Installs it"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Archive(setup, 1).at("Installer/QXInstall.exe"), "a stock installer stand-in");

  TFileStream file(setup.string(), FileMode::OpenReadShared);
  const std::optional<qxarc::TResourceTree> tree = qxarc::ReadResources(file);
  ASSERT_TRUE(tree);
  std::map<std::string, std::string> strings;
  std::optional<std::string> level;
  std::vector<Bytes> icons;
  for (const qxarc::TResource& resource : *tree) {
    // Strings from every version resource are merged into one map; a later duplicate key
    // overwrites an earlier one.
    if (resource.Type.Id == qxarc::kResourceVersion) {
      const auto info = qxarc::ParseVersionInfo(resource.Data);
      ASSERT_TRUE(info);
      // The three-part version 1.2.3 is padded to four numbers, while the ProductVersion string
      // below stays "1.2.3".
      EXPECT_EQ(qxarc::VersionNumberText(info->ProductVersion), "1.2.3.0");
      for (const auto& [key, value] : info->Strings) strings[key] = value;
    }
    // --per-machine is expected to show up as the manifest's requireAdministrator level.
    if (resource.Type.Id == qxarc::kResourceManifest) level = qxarc::ManifestExecutionLevel(resource.Data);
    if (resource.Type.Id == qxarc::kResourceIcon) icons.push_back(resource.Data);
  }
  EXPECT_EQ(strings["ProductName"], "Exämple");
  EXPECT_EQ(strings["CompanyName"], "Example Ltd.");
  EXPECT_EQ(strings["ProductVersion"], "1.2.3");
  EXPECT_EQ(strings["FileDescription"], "Installs it");  // given explicitly
  EXPECT_EQ(level, "requireAdministrator");
  std::vector<Bytes> expected;
  // Vector equality, so the count and the order of the images must match those of the icon file.
  for (const auto& image : qxarc::ParseIconFile(test::MakeIconFile())) expected.push_back(image.Data);
  EXPECT_EQ(icons, expected);

  // A stock setup passes its switches through unless told not to.
  const std::string bytes = ReadText(setup);
  const auto data = reinterpret_cast<const uint8_t*>(bytes.data());
  const std::optional<size_t> slot = FindLaunchModeSlot(data, bytes.size());
  ASSERT_TRUE(slot);
  // Without --no-pass-through the mode is PassThrough; with it, as the second setup shows, the
  // mode stays Default.
  EXPECT_EQ(LaunchModeOf(data + *slot), TLaunchMode::PassThrough);
  const fs::path plain = dir_ / "PlainSetup.exe";
  ASSERT_EQ(MakeSetup(plain, {"--stub", (dir_ / "win64" / "Setup.exe").string(), "--no-pass-through"}).code, 0);
  const std::string plainBytes = ReadText(plain);
  const auto plainData = reinterpret_cast<const uint8_t*>(plainBytes.data());
  const std::optional<size_t> plainSlot = FindLaunchModeSlot(plainData, plainBytes.size());
  ASSERT_TRUE(plainSlot);
  EXPECT_EQ(LaunchModeOf(plainData + *plainSlot), TLaunchMode::Default);
}

TEST_F(SetupFromTest, RefusesWhatCannotMakeAStockSetup) {
  WriteFile(dir_ / "outside.exe", "x");
  const std::string app = app_.string();
  const std::string out = (dir_ / "refused").string();
  const std::string inst = installer_.string();
  // Each case's args follow "setup -o out". Each message fragment must appear in stderr. Here exit
  // 1 goes with inputs that are missing or of the wrong kind, and 2 with options at fault. An
  // absolute --run path is refused even when it points into the tree. A version must have two to
  // four parts, each at most 65535.
  const struct {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> says;
  } cases[] = {
      {{"--from", (dir_ / "missing").string(), "--name", "A", "--version", "1.0", "--installer", inst}, 1,
       {"missing", "No such file or directory"}},
      {{"--from", inst, "--name", "A", "--version", "1.0", "--installer", inst}, 1, {"not a directory"}},
      {{"--from", app, "--name", "A", "--version", "1.0", "--installer", inst, "--shortcut", "../outside.exe"}, 2,
       {"--shortcut \"../outside.exe\" names no file of"}},
      {{"--from", app, "--name", "A", "--version", "1.0", "--installer", inst, "--shortcut", "bin/none.exe"}, 2,
       {"names no file of"}},
      {{"--from", app, "--name", "A", "--version", "1.0", "--installer", inst, "--run", "bin"}, 2,
       {"--run \"bin\" names no file of"}},
      {{"--from", app, "--name", "A", "--version", "1.0", "--installer", inst, "--run", (app_ / "bin/app.exe").string()},
       2, {"names no file of"}},
      {{"--from", app, "--name", "A", "--version", "1", "--installer", inst}, 2, {"invalid version \"1\""}},
      {{"--from", app, "--name", "A", "--version", "1.2.3.4.5", "--installer", inst}, 2, {"X.Y[.Z[.W]]"}},
      {{"--from", app, "--name", "A", "--version", "1.70000", "--installer", inst}, 2, {"at most 65535"}},
      {{"--from", app, "--version", "1.0", "--installer", inst}, 2, {"--from needs --name"}},
      {{"--from", app, "--name", "A", "--installer", inst}, 2, {"--from needs --version"}},
      {{"--from", app, "--name", "A", "--version", "1.0", "--installer", inst, "--id", "a\\b"}, 2, {"registry key"}},
      {{"--from", app, "--name", "A", "--version", "1.0", "--installer", inst, "extra.qxa"}, 2,
       {"takes no ARCHIVE operands"}},
      {{"--name", "A", "extra.qxa"}, 2, {"--name belongs to a setup made --from DIR"}},
      {{"--from", app, "--name", "A", "--version", "1.0", "--installer", (dir_ / "none.exe").string()}, 1,
       {"none.exe", "no such installer"}},
      // The stock installer is looked for where the stub component puts it.
      {{"--from", app, "--name", "A", "--version", "1.0", "--stub-for", "win64"}, 1,
       {"libexec/qxinst/win64/QXInstall.exe", "no stock installer here", "--component stub", "--installer FILE"}},
      {{"--from", app, "--name", "A", "--version", "1.0"}, 2, {"--stub-for win32 or win64"}},
  };
  // Every case uses the same output path.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"setup", "-o", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Run(args);
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.code, c.code);
    for (const std::string& part : c.says) EXPECT_NE(r.err.find(part), std::string::npos) << part;
    // No refused run may leave output behind. Because the path is shared, a stray file would also
    // fail every later case.
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
}  // namespace qx

#endif  // QX_QXARC_PATH
