// End-to-end runs of the built Setup program with payloads appended.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <tuple>

#include "archive/archive_writer.h"
#include "archive/setup_payload.h"
#include "codec/frame.h"
#include "launcher/launcher.h"
#include "support/test_util.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::RawMember;

// An installer that records its arguments and the path it was started
// from, then returns a non-zero code (which must not change Setup's own).
const Bytes kRecordingInstaller = test::ToBytes(
    "#!/bin/sh\n"
    "printf '%s\\n' \"$0\" > \"$QX_RECORD.self\"\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$QX_RECORD\"\n"
    "exit 3\n");

class SetupRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    fs::create_directories(windir_);
  }

  Bytes InstallerArchive(const Bytes& installer = kRecordingInstaller) {
    return test::BuildArchive({{"readme.txt", test::ToBytes("hello")}, {"Installer\\QXInstall.exe", installer}});
  }

  fs::path MakeSetup(const std::vector<Bytes>& archives, const std::string& name = "setup") {
    const fs::path out = dir_ / name;
    test::MakeSetup(QX_SETUP_PATH, out, archives);
    return out;
  }

  // The shell command that runs the setup; windir nullopt leaves WINDIR
  // unset.
  std::string Command(const fs::path& setup, std::optional<fs::path> windir, const fs::path& record,
                      const fs::path& err, const std::vector<std::string>& args = {}) {
    std::string cmd = "env -u WINDIR QX_RECORD=" + test::ShellQuote(record.string()) +
                      " TMPDIR=" + test::ShellQuote(tmp_.string());
    if (windir) cmd += " WINDIR=" + test::ShellQuote(windir->string());
    cmd += " " + test::ShellQuote(setup.string());
    // Appended piece by piece: GCC 12 at -O3 misreads " " + quoted as an
    // overlapping copy.
    for (const std::string& arg : args) cmd.append(" ").append(test::ShellQuote(arg));
    return cmd.append(" 2>").append(test::ShellQuote(err.string()));
  }
  int Run(const fs::path& setup, std::optional<fs::path> windir, const std::vector<std::string>& args = {}) {
    return test::RunCommand(Command(setup, windir, record_, dir_ / "stderr", args));
  }

  // The path the installer was started from.
  fs::path StartedFrom() {
    std::ifstream in(record_.string() + ".self");
    std::string line;
    std::getline(in, line);
    return line;
  }

  std::vector<std::string> RecordedArguments() {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<fs::path> TempFiles() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(tmp_)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  std::string Stderr() {
    const Bytes b = test::ReadFileBytes(dir_ / "stderr");
    return std::string(b.begin(), b.end());
  }

  test::ScratchDir dir_{"qx setup e2e"};  // a space in every path
  fs::path tmp_ = dir_ / "temp dir";
  fs::path windir_ = dir_ / "windows";
  fs::path record_ = dir_ / "record.txt";
};

TEST_F(SetupRun, ExtractsIntoWindowsDirAndStartsTheInstaller) {
  const Bytes archive = InstallerArchive();
  const fs::path setup = MakeSetup({archive, test::BuildArchive({{"second", test::ToBytes("block")}})}, "my setup");
  EXPECT_EQ(Run(setup, windir_), 0);

  const auto temps = TempFiles();
  ASSERT_EQ(temps.size(), 1u);
  const std::string tempName = temps[0].filename().string();
  EXPECT_EQ(tempName.rfind("QXI", 0), 0u) << tempName;
  EXPECT_EQ(temps[0].extension(), ".tmp");
  EXPECT_EQ(test::ReadFileBytes(temps[0]), archive);  // the first block's archive, nothing more
  EXPECT_EQ(RecordedArguments(),
            (std::vector<std::string>{"/SOURCE=" + setup.string(), "/DATA=" + temps[0].string()}));
  // Started from a directory of the run's own, which went with the installer.
  const fs::path started = StartedFrom();
  EXPECT_EQ(started.filename(), "QXInstall.exe");
  EXPECT_EQ(started.parent_path().parent_path(), windir_);
  EXPECT_EQ(started.parent_path().filename().string().rfind("QXI", 0), 0u) << started;
  EXPECT_TRUE(fs::is_empty(windir_));
  EXPECT_EQ(Stderr(), "");
}

// A Windows directory that ends in a separator gets no second one.
TEST_F(SetupRun, AWindowsDirectoryEndingInASeparatorKeepsIt) {
  const fs::path setup = MakeSetup({InstallerArchive()});
  for (const std::string& windir : {windir_.string(), windir_.string() + "/"}) {
    SCOPED_TRACE(windir);
    fs::remove(record_);
    EXPECT_EQ(Run(setup, fs::path(windir)), 0);
    const std::string started = StartedFrom().string();
    EXPECT_EQ(started.rfind(windir_.string() + "/QXI", 0), 0u) << started;
  }
}

TEST_F(SetupRun, FallsBackNextToTheTemporaryArchive) {
  const fs::path setup = MakeSetup({InstallerArchive()});
  // Nothing can be created in a Windows directory that does not exist; a
  // file an earlier run left at the old fixed name is in nobody's way.
  test::WriteFileBytes(tmp_ / "QXInstall.exe", test::ToBytes("left over"));
  fs::permissions(tmp_ / "QXInstall.exe", fs::perms::owner_read);
  for (const std::optional<fs::path>& windir : {std::optional<fs::path>(dir_ / "missing"), std::optional<fs::path>()}) {
    SCOPED_TRACE(windir ? "missing Windows directory" : "no Windows directory");
    fs::remove(record_);
    EXPECT_EQ(Run(setup, windir), 0);
    ASSERT_EQ(RecordedArguments().size(), 2u);
    EXPECT_EQ(StartedFrom().parent_path().parent_path(), tmp_);
    // The temporary archive stays for the installer; its own file and
    // directory go.
    EXPECT_EQ(TempFiles().size(), 2u);
    for (const auto& file : TempFiles()) {
      if (file.filename() != "QXInstall.exe") fs::remove(file);
    }
  }
}

TEST_F(SetupRun, WithoutPayloadBeepsAndCreatesNothing) {
  EXPECT_EQ(Run(QX_SETUP_PATH, windir_), 0);
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_TRUE(fs::is_empty(windir_));
  EXPECT_EQ(Stderr(), "\a");
}

// A negative slot value counts as no payload.
TEST_F(SetupRun, NegativeSlotIsNoPayload) {
  const fs::path setup = MakeSetup({InstallerArchive()});
  Bytes image = test::ReadFileBytes(setup);
  const Bytes marker = test::ToBytes("QXI_SIZE");
  const auto at = std::search(image.begin(), image.end(), marker.begin(), marker.end()) + 8;
  StoreLE32(&*at, 0xFFFFFF00u);
  test::WriteFileBytes(setup, image);
  EXPECT_EQ(Run(setup, windir_), 0);
  EXPECT_EQ(Stderr(), "\a");
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_TRUE(fs::is_empty(windir_));
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(SetupRun, BadInstallerIsNeverStarted) {
  RawMember damaged{"Installer\\QXInstall.exe", kRecordingInstaller};
  damaged.Method = kMethodLh5;  // an LH5 body that is not one
  damaged.ExpandedSize = 100;
  damaged.Checksum = 1;
  // The component copies stored members unchecked; the launcher checks them.
  RawMember badSum{"Installer\\QXInstall.exe", kRecordingInstaller};
  badSum.Checksum = test::ByteSum(kRecordingInstaller) + 1;
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"no installer member", test::BuildArchive({{"other.txt", test::ToBytes("x")}})},
      {"damaged installer member", test::BuildArchive({damaged})},
      {"stored installer with a wrong checksum", test::BuildArchive({{"a", test::ToBytes("1")}, badSum})},
      {"empty installer member", test::BuildArchive({{"a", test::ToBytes("1")}, {"Installer\\QXInstall.exe", {}}})},
      // A million zeros read past an empty body would match its checksum.
      {"installer body ending before its data", test::EmptyBodyLh5Archive("Installer\\QXInstall.exe")},
      // A size field of 0 copies the whole executable, which is no archive.
      {"payload size 0", {}},
  };
  for (const auto& [label, archive] : cases) {
    SCOPED_TRACE(label);
    const fs::path setup = MakeSetup({archive});
    EXPECT_EQ(Run(setup, windir_), 1);
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_TRUE(fs::is_empty(windir_));
    const std::string reason = Stderr();
    if (label == "no installer member" || label == "empty installer member") {
      EXPECT_EQ(reason, "Installer\\QXInstall.exe not found in the payload\n\a");
    } else {
      // The exception's class and message, one line.
      const std::string expected = label == "payload size 0"                           ? "EInvalidHeader: "
                                   : label == "stored installer with a wrong checksum" ? "EBadChecksum: "
                                   : label == "installer body ending before its data"
                                       ? "EArchiveDamaged: Damaged archive: the member needs more than its 0"
                                       : "ELZHBadDecodeTable: ";
      EXPECT_EQ(reason.rfind(expected, 0), 0u) << reason;
      EXPECT_EQ(std::count(reason.begin(), reason.end(), '\n'), 1) << reason;
      EXPECT_EQ(reason.substr(reason.size() - 2), "\n\a") << reason;
    }
  }
}

// An installer the system refuses to start: both files go, and the reason
// is told.
TEST_F(SetupRun, InstallerThatCannotStartFailsTheRun) {
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"Exec format error", test::ToBytes("not a program, no #! line\n")},
      {"No such file or directory", test::ToBytes("#!/nonexistent/shell\n")},
  };
  for (const auto& [reason, installer] : cases) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(Run(MakeSetup({InstallerArchive(installer)}), windir_), 1);
    EXPECT_EQ(Stderr(), "Cannot start installer: " + reason + "\n\a");
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_TRUE(fs::is_empty(windir_));
  }
}

// Paths with quotes and backslashes reach the installer unchanged, one
// argument each.
TEST_F(SetupRun, PassesOddPathsExactly) {
  const fs::path odd = dir_ / "q\"dir\\";
  fs::create_directories(odd);
  tmp_ = dir_ / "t\"mp \\\"x\\";
  fs::create_directories(tmp_);
  const fs::path setup = odd / "set\"up\\";
  test::MakeSetup(QX_SETUP_PATH, setup, {InstallerArchive()});
  EXPECT_EQ(Run(setup, std::nullopt), 0);
  const auto temps = TempFiles();
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_EQ(RecordedArguments(),
            (std::vector<std::string>{"/SOURCE=" + setup.string(), "/DATA=" + temps[0].string()}));
}

// Two different setups started together, again and again: each starts the
// installer it wrote itself, and each leaves only its temporary archive.
TEST_F(SetupRun, SetupsSideBySideStartTheirOwnInstallers) {
  auto installer = [](const char* product) {
    return test::ToBytes(std::string("#!/bin/sh\nsleep 0.05\nprintf '%s\\n' ") + product +
                         " \"$@\" > \"$QX_RECORD\"\n");
  };
  const fs::path a = MakeSetup({InstallerArchive(installer("A"))}, "a");
  const fs::path b = MakeSetup({InstallerArchive(installer("B"))}, "b");
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    const fs::path recA = dir_ / "rec a", recB = dir_ / "rec b";
    fs::remove(recA);
    fs::remove(recB);
    const std::string both = Command(a, std::nullopt, recA, dir_ / "err a") + " & pa=$!; " +
                             Command(b, std::nullopt, recB, dir_ / "err b") + "; rb=$?; wait $pa; ra=$?; exit $((ra * 16 + rb))";
    EXPECT_EQ(test::RunCommand(both), 0);
    for (const auto& [rec, product, setup] : {std::tuple{recA, "A", a}, std::tuple{recB, "B", b}}) {
      std::ifstream in(rec);
      std::string first, source;
      std::getline(in, first);
      std::getline(in, source);
      EXPECT_EQ(first, product);
      EXPECT_EQ(source, "/SOURCE=" + setup.string());
    }
    EXPECT_EQ(TempFiles().size(), 2u);  // the two temporary archives
  }
}

// A link at the installer's name in the Windows directory is never written
// through.
TEST_F(SetupRun, NeverWritesThroughALink) {
  const fs::path victim = dir_ / "victim";
  test::WriteFileBytes(victim, test::ToBytes("precious"));
  fs::create_symlink("../victim", windir_ / "QXInstall.exe");
  EXPECT_EQ(Run(MakeSetup({InstallerArchive()}), windir_), 0);
  EXPECT_EQ(RecordedArguments().size(), 2u);
  EXPECT_EQ(test::ReadFileBytes(victim), test::ToBytes("precious"));
  EXPECT_TRUE(fs::is_symlink(windir_ / "QXInstall.exe"));
}

TEST_F(SetupRun, UnusableTempDirectoryEndsWithTheReport) {
  const fs::path setup = MakeSetup({InstallerArchive()});
  tmp_ = dir_ / "missing";
  EXPECT_EQ(Run(setup, windir_), 1);
  EXPECT_NE(Stderr().find("Application Error"), std::string::npos) << Stderr();
  EXPECT_NE(Stderr().find("EOSError"), std::string::npos) << Stderr();
  EXPECT_FALSE(fs::exists(record_));
}

// A payload cut short at every point that matters. Cut with the file (its
// size field still promises the whole archive), the copy fails and ends the
// run with the report; the temporary file keeps the whole chunks copied
// before. Cut with its size field (a short archive), the extraction finds no
// complete installer, which is then never started.
TEST_F(SetupRun, PayloadsCutShortFailCleanly) {
  Bytes readme(70000);  // more than one copy chunk of 61440 bytes
  for (size_t i = 0; i < readme.size(); ++i) readme[i] = static_cast<uint8_t>('a' + i % 26);
  Bytes installer = kRecordingInstaller;
  for (int i = 0; i < 500; ++i) installer.insert(installer.end(), {'#', ' ', 'p', 'a', 'd', '\n'});
  TCodecSettings settings;
  settings.UnlimitedOutput = true;
  TMemoryStream plain(installer), packed;
  uint32_t sum = 0;
  RunCodec(settings, packed, plain, static_cast<int32_t>(installer.size()), 0, kMethodLh5, sum, false, false);
  RawMember installerMember{"Installer\\QXInstall.exe", packed.Data()};
  installerMember.Method = kMethodLh5;
  installerMember.ExpandedSize = static_cast<int32_t>(installer.size());
  installerMember.Checksum = test::ByteSum(installer);
  const Bytes archive = test::BuildArchive({{"readme.txt", readme}, installerMember});
  const size_t installerHeader = TArchiveHeader::kSize + TMemberHeader::kSize + 10 + readme.size();

  // Archive bytes kept at each cut.
  const std::vector<std::pair<const char*, size_t>> cuts = {
      {"archive header", 10},
      {"first member header", TArchiveHeader::kSize + 9},
      {"first body, past a chunk", 65000},
      {"installer header", installerHeader + 4},
      {"installer name", installerHeader + TMemberHeader::kSize + 7},
      {"installer body", archive.size() - 5},
      {"installer body, ten bytes before its end", archive.size() - 10},
  };
  auto resetDirectories = [&] {
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    ASSERT_TRUE(fs::is_empty(windir_));
  };

  const fs::path whole = MakeSetup({archive}, "whole");
  const Bytes image = test::ReadFileBytes(whole);
  const Bytes marker = test::ToBytes("QXI_SIZE");
  const auto slot = std::search(image.begin(), image.end(), marker.begin(), marker.end()) + 8;
  const size_t offset = LoadLE32(&*slot);
  ASSERT_EQ(offset + 4 + archive.size(), image.size());

  // The file ends at the payload offset or inside the size field: no payload.
  for (const size_t kept : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(::testing::Message() << "file cut " << kept << " bytes into the block");
    resetDirectories();
    const fs::path setup = dir_ / "cut";
    fs::copy_file(whole, setup, fs::copy_options::overwrite_existing);
    fs::resize_file(setup, offset + kept);
    EXPECT_EQ(Run(setup, windir_), 0);
    EXPECT_EQ(Stderr(), "\a");
    EXPECT_TRUE(TempFiles().empty());
  }
  for (const auto& [where, kept] : cuts) {
    SCOPED_TRACE(::testing::Message() << "cut inside the " << where);
    // The file itself is cut: the copy runs short.
    resetDirectories();
    const fs::path setup = dir_ / "cut";
    fs::copy_file(whole, setup, fs::copy_options::overwrite_existing);
    fs::resize_file(setup, offset + 4 + kept);
    EXPECT_EQ(Run(setup, windir_), 1);
    EXPECT_NE(Stderr().find("Application Error"), std::string::npos) << Stderr();
    EXPECT_NE(Stderr().find("EReadError"), std::string::npos) << Stderr();
    EXPECT_NE(Stderr().find("Stream read error"), std::string::npos) << Stderr();
    const auto temps = TempFiles();
    ASSERT_EQ(temps.size(), 1u);
    const size_t copied = kept / 61440 * 61440;
    const Bytes copiedPart(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(copied));
    EXPECT_EQ(test::ReadFileBytes(temps[0]), copiedPart);
    EXPECT_TRUE(fs::is_empty(windir_));
    EXPECT_FALSE(fs::exists(record_));

    // The archive is cut and its size field says so.
    resetDirectories();
    const Bytes shortArchive(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(kept));
    EXPECT_EQ(Run(MakeSetup({shortArchive}), windir_), 1);
    EXPECT_EQ(Stderr().substr(Stderr().size() - 1), "\a");
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_TRUE(fs::is_empty(windir_));
    EXPECT_FALSE(fs::exists(record_));
  }
}

// The installer member compressed with each built-in method.
TEST_F(SetupRun, StartsInstallersOfEveryMethod) {
  // The recording script holds no 0x94 byte, so it is its own RLE body.
  const Bytes rle = test::BuildArchive({{"Installer\\QXInstall.exe", kRecordingInstaller}});
  Bytes rleArchive = rle;
  rleArchive[TArchiveHeader::kSize + 16] = kMethodRle;
  std::vector<std::pair<std::string, Bytes>> archives = {{"RLE", rleArchive}};
  for (uint8_t method : {kMethodLzh, kMethodLh5}) {
    // Padded so that the encoders have something to gain.
    Bytes installer = kRecordingInstaller;
    for (int i = 0; i < 200; ++i) installer.insert(installer.end(), {'#', ' ', 'p', 'a', 'd', '\n'});
    TMemoryStream archive, data(installer);
    TArchiveHeader header{};
    std::copy(kArchiveSignature, kArchiveSignature + 5, header.Signature.begin());
    std::copy(kMethodIds[method], kMethodIds[method] + 3, header.CompressID.begin());
    header.TotalSize = static_cast<int32_t>(installer.size());
    header.ArchiveType = caMulti;
    WriteArchiveHeader(archive, header);
    const TMemberHeader member = AppendMember(archive, {"Installer\\QXInstall.exe", &data, header.TotalSize}, method, 0);
    ASSERT_EQ(member.Method, method);
    archives.emplace_back(kMethodIds[method], archive.Data());
  }
  for (const auto& [label, archive] : archives) {
    SCOPED_TRACE(label);
    fs::remove(record_);
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    EXPECT_EQ(Run(MakeSetup({archive}), windir_), 0);
    EXPECT_EQ(RecordedArguments().size(), 2u);
  }
}

// Sets the launch-mode slot of a setup or launcher file.
void SetLaunchMode(const fs::path& file, TLaunchMode mode) {
  Bytes image = test::ReadFileBytes(file);
  const auto slot = FindLaunchModeSlot(image.data(), image.size());
  ASSERT_TRUE(slot.has_value());
  const auto bytes = LaunchModeSlotBytes(mode);
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(*slot));
  test::WriteFileBytes(file, image);
}

// Built for pass-through, the launcher hands its arguments on behind its
// own two, one each and unchanged, and exits with the installer's code;
// built without, the same command line gets the installer only the two,
// and the launcher exits with 0.
TEST_F(SetupRun, PassThroughHandsOnTheArgumentsAndTheExitCode) {
  const Bytes installer = test::ToBytes(
      "#!/bin/sh\n"
      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$QX_RECORD\"\n"
      "exit \"$(cat \"$QX_RECORD.code\")\"\n");
  const fs::path plain = MakeSetup({InstallerArchive(installer)}, "plain setup");
  const fs::path passing = MakeSetup({InstallerArchive(installer)}, "passing setup");
  SetLaunchMode(passing, TLaunchMode::PassThrough);
  const std::vector<std::string> args = {"/S", "two words", "", "q\"uote\\", "/D=/opt/\xCE\xA9 folder/x"};
  for (const int code : {0, 42, 255}) {
    SCOPED_TRACE(code);
    test::WriteFileBytes(record_.string() + ".code", test::ToBytes(std::to_string(code)));
    for (const bool passThrough : {true, false}) {
      SCOPED_TRACE(passThrough ? "pass-through" : "default");
      fs::remove_all(tmp_);
      fs::create_directories(tmp_);
      const fs::path setup = passThrough ? passing : plain;
      EXPECT_EQ(Run(setup, windir_, args), passThrough ? code : 0);
      const auto temps = TempFiles();
      ASSERT_EQ(temps.size(), 1u);
      std::vector<std::string> expected = {"/SOURCE=" + setup.string(), "/DATA=" + temps[0].string()};
      if (passThrough) expected.insert(expected.end(), args.begin(), args.end());
      EXPECT_EQ(RecordedArguments(), expected);
      EXPECT_EQ(Stderr(), "");
    }
  }
}

// A pass-through launcher that starts no installer says so in its exit code
// (its own, 1619 and 1620, of which the system keeps the low 8 bits), where
// the default one exits with 1, or with 0 when it carries no payload.
TEST_F(SetupRun, PassThroughFailuresHaveTheLaunchersOwnCodes) {
  const fs::path bare = dir_ / "bare stub";
  fs::copy_file(QX_SETUP_PATH, bare);
  SetLaunchMode(bare, TLaunchMode::PassThrough);
  struct Case {
    const char* label;
    fs::path setup;
    int code;
  };
  const Case cases[] = {
      {"no payload", bare, launcher::kExitCannotExtract & 0xFF},
      {"no installer member", MakeSetup({test::BuildArchive({{"other.txt", test::ToBytes("x")}})}, "no installer"),
       launcher::kExitCannotExtract & 0xFF},
      {"not a program", MakeSetup({InstallerArchive(test::ToBytes("not a program\n"))}, "no program"),
       launcher::kExitCannotStart & 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.setup != bare) SetLaunchMode(c.setup, TLaunchMode::PassThrough);
    EXPECT_EQ(Run(c.setup, windir_, {"/S"}), c.code);
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_TRUE(fs::is_empty(windir_));
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_EQ(Stderr().substr(Stderr().size() - 1), "\a");
  }
  // An error that ends the run before anything was started.
  const fs::path setup = MakeSetup({InstallerArchive()});
  SetLaunchMode(setup, TLaunchMode::PassThrough);
  tmp_ = dir_ / "missing";
  EXPECT_EQ(Run(setup, windir_), launcher::kExitCannotExtract & 0xFF);
  EXPECT_NE(Stderr().find("EOSError"), std::string::npos) << Stderr();
}

TEST(SetupBinary, MarkerOccursExactlyOnce) {
  const Bytes image = test::ReadFileBytes(QX_SETUP_PATH);
  const Bytes marker = test::ToBytes("QXI_SIZE");
  size_t count = 0;
  for (auto it = image.begin(); (it = std::search(it, image.end(), marker.begin(), marker.end())) != image.end(); ++it) {
    ++count;
    EXPECT_EQ(*(it + 8), 'X');  // unpatched slot
  }
  EXPECT_EQ(count, 1u);
  // The launch-mode slot, once, as built: the default.
  const auto slot = FindLaunchModeSlot(image.data(), image.size());
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(std::string(image.begin() + static_cast<std::ptrdiff_t>(*slot),
                        image.begin() + static_cast<std::ptrdiff_t>(*slot) + 4),
            "----");
}

}  // namespace
}  // namespace qx
