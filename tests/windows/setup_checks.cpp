// End-to-end runs of the Windows Setup.exe: setups built from the stub with
// stored, LZH and LH5 payloads, started as a user would start them.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "archive/archive_writer.h"
#include "archive/inst_compress.h"
#include "archive/setup_payload.h"
#include "check.h"
#include "launcher/launcher.h"
#include "platform/stream.h"
#include "platform/win32/system_error.h"
#include "win_util.h"

using namespace qx;
using namespace qx::wintest;

namespace {

struct Member {
  std::string Name;
  Bytes Data;
};

// An archive whose members are compressed with method (locked with key when
// it is not 0).
Bytes BuildArchive(const std::vector<Member>& members, uint8_t method, int32_t key = 0) {
  int32_t total = 0;
  for (const Member& m : members) total += static_cast<int32_t>(m.Data.size());
  TQXInstCompress component;
  component.Key = key;
  TArchiveHeader header;
  component.MakeArchiveHeader(header, kMethodIds[method], caMulti, total);
  TMemoryStream archive;
  WriteArchiveHeader(archive, header);
  for (const Member& m : members) {
    TMemoryStream data(m.Data);
    AppendMember(archive, {m.Name, &data, static_cast<int32_t>(m.Data.size())}, method, key);
  }
  return archive.Data();
}

void AppendLE32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The stub with one payload block (u32 size + archive) per archive appended
// and the slot behind its one marker patched with the first block's offset.
// firstSizeField overrides the first size field written; stub, when given,
// replaces the built Setup.exe.
void MakeSetup(const std::string& out, const std::vector<Bytes>& archives,
               std::optional<uint32_t> firstSizeField = std::nullopt, const std::string& stub = {}) {
  const std::string stubPath = stub.empty() ? Env().Setup : stub;
  Bytes exe = ReadBytes(stubPath);
  static const char kMarker[] = "QXI_SIZE";
  const auto found = std::search(exe.begin(), exe.end(), kMarker, kMarker + 8);
  if (found == exe.end()) throw std::runtime_error("no marker in " + stubPath);
  const auto slot = found + 8;
  const uint32_t offset = static_cast<uint32_t>(exe.size());
  for (int i = 0; i < 4; ++i) slot[i] = static_cast<uint8_t>(offset >> (8 * i));
  for (size_t i = 0; i < archives.size(); ++i) {
    AppendLE32(exe, i == 0 && firstSizeField ? *firstSizeField : static_cast<uint32_t>(archives[i].size()));
    exe.insert(exe.end(), archives[i].begin(), archives[i].end());
  }
  WriteBytes(out, exe);
}

std::string TempDir() {
  char buffer[MAX_PATH + 1];
  GetTempPathA(MAX_PATH, buffer);
  return buffer;
}

std::string WindowsInstallerPath() {
  char buffer[MAX_PATH + 1];
  const UINT n = GetWindowsDirectoryA(buffer, MAX_PATH);
  return std::string(buffer, n) + "\\QXInstall.exe";
}

// One run of a setup: the temporary files and installers it leaves are
// found by comparing the temporary directory before and after, and removed
// when the run object goes.
class SetupRun {
 public:
  // blockWindowsEntry: a directory stands where the installer would be
  // created in the Windows directory. tail, when given, follows the setup's
  // quoted path on a command line started with CreateProcessW.
  SetupRun(const std::string& setup, const std::string& cwd, bool blockWindowsEntry = false,
           const std::wstring& tail = {})
      : temp_(TempDir()), record_(cwd + "record.txt") {
    RemoveTree(WindowsInstallerPath());
    RemoveTree(temp_ + "QXInstall.exe");
    DeleteFileA(record_.c_str());
    if (blockWindowsEntry) MakeDirectories(WindowsInstallerPath());
    const std::vector<std::string> before = ListNames(temp_, "QXI*.tmp");
    {
      ScopedEnvironmentVariable record("QX_TEST_RECORD", record_);
      ScopedEnvironmentVariable toStderr("QX_ERROR_TO_STDERR", "1");
      if (tail.empty()) {
        Result = RunProcess(setup, "\"" + setup + "\"", cwd);
      } else {
        const std::wstring program = WideFromAnsi(setup);
        Result = RunProcessWide(program, L"\"" + program + L"\" " + tail, WideFromAnsi(cwd));
      }
    }
    for (const std::string& name : ListNames(temp_, "QXI*.tmp")) {
      if (std::find(before.begin(), before.end(), name) == before.end()) NewTempFiles.push_back(temp_ + name);
    }
    Record = ReadRecord(record_);
  }
  ~SetupRun() {
    for (const std::string& name : NewTempFiles) DeleteFileA(name.c_str());
    RemoveTree(WindowsInstallerPath());
    RemoveTree(temp_ + "QXInstall.exe");
  }

  ProcessResult Result;
  InstallerRecord Record;
  std::vector<std::string> NewTempFiles;

 private:
  std::string temp_;
  std::string record_;
};

Bytes InstallerBytes() { return ReadBytes(Env().Installer); }

std::vector<Member> PayloadMembers() {
  return {{"readme.txt", Bytes(3000, 'r')}, {kInstallerMemberName, InstallerBytes()}, {"data\\x.bin", Bytes(100, 7)}};
}

// Checks a run that started the installer at installerPath.
void CheckStarted(const SetupRun& run, const std::string& setup, const std::string& cwd,
                  const std::string& installerPath, const Bytes& archive) {
  CHECK_EQ(run.Result.ExitCode, 0);
  REQUIRE(run.NewTempFiles.size() == 1);
  const std::string temp = run.NewTempFiles[0];
  CHECK(ReadBytes(temp) == archive);
  REQUIRE(run.Record.Present);
  CHECK_EQ(run.Record.Module, installerPath);
  CHECK_EQ(run.Record.CommandLine, installerPath + " \"/SOURCE=" + setup + "\" \"/DATA=" + temp + "\"");
  CHECK_EQ(run.Record.Directory + "\\", cwd);
  CHECK_EQ(run.Record.DataOpen, "exclusive");  // the launcher holds no file open
  CHECK(ReadBytes(installerPath) == InstallerBytes());
}

}  // namespace

// The installer is extracted into the Windows directory and started with the
// two quoted arguments; the temporary archive is a QXI*.tmp in the temporary
// directory with the first payload block's bytes. Only the first of two
// blocks is used.
QX_CASE(SetupStartsInstallerFromWindowsDirectory) {
  for (const uint8_t method : {kMethodStored, kMethodLzh, kMethodLh5}) {
    std::printf("    method %s\n", kMethodIds[method]);
    ScratchDir dir("setup");
    const std::string setup = dir.Path() + "Setup.exe";
    const Bytes archive = BuildArchive(PayloadMembers(), method);
    MakeSetup(setup, {archive, BuildArchive({{"second.txt", Bytes(10, 's')}}, kMethodStored)});
    const SetupRun run(setup, dir.Path());
    CheckStarted(run, setup, dir.Path(), WindowsInstallerPath(), archive);
  }
}

// When the Windows directory entry cannot be created (a directory stands
// there), the installer goes next to the temporary archive.
QX_CASE(SetupFallsBackToTemporaryDirectory) {
  ScratchDir dir("fallback");
  const std::string setup = dir.Path() + "Setup.exe";
  const Bytes archive = BuildArchive(PayloadMembers(), kMethodLh5);
  MakeSetup(setup, {archive});
  const SetupRun run(setup, dir.Path(), true);
  CHECK(DirectoryExists(WindowsInstallerPath()));
  CheckStarted(run, setup, dir.Path(), TempDir() + "QXInstall.exe", archive);
}

// A setup path and a temporary directory with spaces: the /SOURCE= argument
// holds the whole setup path, and the installer in the temporary directory
// is started by its own path, not by a planted "<first word>.exe".
QX_CASE(SetupPathsWithSpaces) {
  ScratchDir dir("my setups");
  ScratchDir temp("qx temp");
  const std::string planted = Env().WorkDir + "qx.exe";
  WriteBytes(planted, InstallerBytes());
  const std::string setup = dir.Path() + "Setup Program.exe";
  const Bytes archive = BuildArchive(PayloadMembers(), kMethodLh5);
  MakeSetup(setup, {archive});
  {
    ScopedEnvironmentVariable tmp("TMP", temp.Path());
    ScopedEnvironmentVariable tempVar("TEMP", temp.Path());
    REQUIRE(TempDir() == temp.Path());
    const SetupRun run(setup, dir.Path(), true);
    CheckStarted(run, setup, dir.Path(), temp.Path() + "QXInstall.exe", archive);
  }
  DeleteFileA(planted.c_str());
}

// The installer's exit code does not become the setup's.
QX_CASE(SetupExitCodeIgnoresInstallerResult) {
  ScratchDir dir("exitcode");
  const std::string setup = dir.Path() + "Setup.exe";
  const Bytes archive = BuildArchive(PayloadMembers(), kMethodStored);
  MakeSetup(setup, {archive});
  ScopedEnvironmentVariable code("QX_TEST_EXIT_CODE", "7");
  const SetupRun run(setup, dir.Path());
  CheckStarted(run, setup, dir.Path(), WindowsInstallerPath(), archive);
}

// The bare stub carries no payload: exit 0, no file anywhere.
QX_CASE(SetupWithoutPayload) {
  ScratchDir dir("bare");
  const std::string setup = dir.Path() + "Setup.exe";
  WriteBytes(setup, ReadBytes(Env().Setup));
  const SetupRun run(setup, dir.Path());
  CHECK_EQ(run.Result.ExitCode, 0);
  CHECK(run.NewTempFiles.empty());
  CHECK(!run.Record.Present);
  CHECK(!FileExists(WindowsInstallerPath()));
  CHECK(run.Result.StdErr.empty());
}

// An installer that fails its checks, that the archive lacks, or that the
// system cannot start: exit 1, one line with the reason on stderr (asked for
// with QX_ERROR_TO_STDERR), and neither the installer file nor the temporary
// archive stays behind.
QX_CASE(SetupDoesNotStartABadInstaller) {
  struct Row {
    const char* Name;
    Bytes Archive;
    const char* Reason;  // how the stderr line starts
  };
  // A flipped bit in the middle of the coded body: the decode fails or the
  // checksum no longer matches.
  Bytes damaged = BuildArchive({{kInstallerMemberName, InstallerBytes()}}, kMethodLh5);
  damaged[damaged.size() / 2] ^= 0x10;
  // A stored body cut short by the end of the archive.
  Bytes truncated = BuildArchive({{kInstallerMemberName, InstallerBytes()}}, kMethodStored);
  truncated.resize(truncated.size() - 100);
  const Row rows[] = {
      {"damaged", damaged, "E"},
      {"truncated", truncated, "E"},
      {"locked", BuildArchive({{kInstallerMemberName, InstallerBytes()}}, kMethodLh5, 1234), "E"},
      {"no installer member", BuildArchive({{"readme.txt", Bytes(10, 'r')}}, kMethodStored),
       "Installer\\QXInstall.exe not found in the payload\r\n"},
      {"not a program", BuildArchive({{kInstallerMemberName, Bytes(5000, 'n')}}, kMethodStored),
       "Cannot start installer: "},
  };
  for (const Row& row : rows) {
    std::printf("    %s\n", row.Name);
    ScratchDir dir("bad");
    const std::string setup = dir.Path() + "Setup.exe";
    MakeSetup(setup, {row.Archive});
    const SetupRun run(setup, dir.Path());
    CHECK_EQ(run.Result.ExitCode, 1);
    CHECK(!run.Record.Present);
    CHECK(run.NewTempFiles.empty());
    CHECK(!FileExists(WindowsInstallerPath()));
    CHECK_EQ(run.Result.StdErr.rfind(row.Reason, 0), 0u);
    const std::string& err = run.Result.StdErr;
    CHECK(err.size() > 2 && err.find("\r\n") == err.size() - 2);
  }
}

// A payload block shorter than its size field ends the run through the
// unhandled-exception report (sent to stderr for the test): exit 1, the
// installer not started.
QX_CASE(SetupReportsUnhandledException) {
  ScratchDir dir("report");
  const std::string setup = dir.Path() + "Setup.exe";
  const Bytes archive = BuildArchive(PayloadMembers(), kMethodStored);
  MakeSetup(setup, {archive}, static_cast<uint32_t>(archive.size() + 1000));
  const SetupRun run(setup, dir.Path());
  CHECK_EQ(run.Result.ExitCode, 1);
  CHECK(!run.Record.Present);
  CHECK_EQ(run.Result.StdErr,
           "Application Error: Exception EReadError in module Setup.exe. Stream read error\r\n");
  CHECK(!FileExists(WindowsInstallerPath()));
}

// A test build of Setup in which CreateProcess refuses the installer as one
// that needs administrator rights: the shell's "runas" starts it (wine asks
// no one) from the same place, with the same arguments and working
// directory, and Setup waits for it to end.
QX_CASE(SetupStartsInstallerThatNeedsElevation) {
  ScratchDir dir("elevated setup");
  const std::string setup = dir.Path() + "Setup.exe";
  const Bytes archive = BuildArchive(PayloadMembers(), kMethodLh5);
  MakeSetup(setup, {archive}, std::nullopt, Env().RunasSetup);
  ScopedEnvironmentVariable sleep("QX_TEST_SLEEP_MS", "300");
  const SetupRun run(setup, dir.Path());
  CHECK_EQ(run.Result.ExitCode, 0);
  CHECK(run.Result.StdErr.empty());
  REQUIRE(run.NewTempFiles.size() == 1);
  const std::string temp = run.NewTempFiles[0];
  CHECK(ReadBytes(temp) == archive);
  REQUIRE(run.Record.Present);
  CHECK_EQ(run.Record.Module, WindowsInstallerPath());
  CHECK(run.Record.Arguments == (std::vector<std::string>{"/SOURCE=" + setup, "/DATA=" + temp}));
  // The shell, not the launcher, writes the command line: the path comes
  // quoted and whole, the parameters are the launcher's own.
  CHECK_EQ(run.Record.CommandLine,
           "\"" + WindowsInstallerPath() + "\" \"/SOURCE=" + setup + "\" \"/DATA=" + temp + "\"");
  CHECK_EQ(run.Record.Directory + "\\", dir.Path());
  CHECK_EQ(run.Record.DataOpen, "exclusive");
  CHECK(run.Record.Ended);
  CHECK(ReadBytes(WindowsInstallerPath()) == InstallerBytes());
}

// The same, with the user declining the prompt: a failed start. Exit 1, the
// reason on stderr, neither file left behind.
QX_CASE(SetupWithDeclinedElevationLeavesNothing) {
  ScratchDir dir("declined setup");
  const std::string setup = dir.Path() + "Setup.exe";
  MakeSetup(setup, {BuildArchive(PayloadMembers(), kMethodLh5)}, std::nullopt, Env().DeclinedSetup);
  const SetupRun run(setup, dir.Path());
  CHECK_EQ(run.Result.ExitCode, 1);
  CHECK(!run.Record.Present);
  CHECK(run.NewTempFiles.empty());
  CHECK(!FileExists(WindowsInstallerPath()));
  CHECK_EQ(run.Result.StdErr, "Cannot start installer: " + sys::SystemErrorText(ERROR_CANCELLED) + "\r\n");
}

// The same, with a shell that starts the installer but hands back no process
// handle: nothing to wait for, yet no failure either. Exit 0 as for a
// started installer, both files kept (it may still be running), and a line
// on stderr that says so.
QX_CASE(SetupKeepsFilesOfAnInstallerStartedWithoutHandle) {
  ScratchDir dir("untracked setup");
  const std::string setup = dir.Path() + "Setup.exe";
  const Bytes archive = BuildArchive(PayloadMembers(), kMethodLh5);
  MakeSetup(setup, {archive}, std::nullopt, Env().UntrackedSetup);
  const SetupRun run(setup, dir.Path());
  CHECK_EQ(run.Result.ExitCode, 0);
  CHECK_EQ(run.Result.StdErr, "Installer started without a process handle: not waited for, its files are kept\r\n");
  REQUIRE(run.NewTempFiles.size() == 1);
  CHECK(ReadBytes(run.NewTempFiles[0]) == archive);
  CHECK(run.Record.Present);
  CHECK(ReadBytes(WindowsInstallerPath()) == InstallerBytes());
}

namespace {

// Patches the launch-mode slot of a setup to pass-through.
void SetPassThrough(const std::string& setup) {
  Bytes image = ReadBytes(setup);
  const auto slot = FindLaunchModeSlot(image.data(), image.size());
  REQUIRE(slot.has_value());
  const auto bytes = LaunchModeSlotBytes(TLaunchMode::PassThrough);
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(*slot));
  WriteBytes(setup, image);
}

// A /D= folder no ANSI code page holds whole (Greek, CJK), spaces, and a
// quoted argument with an escaped quote, as a fleet tool might pass them.
const std::wstring kPassedTail = L"/S \"/LOG=C:\\my logs\\x \\\"y\\\".txt\" /D=C:\\Program Files\\\u03A9 \u4E2D\u6587\\App ";

// The command line a pass-through launcher gives the installer: its path
// quoted, the two arguments, and the tail as received.
std::string PassedCommandLine(const std::string& installer, const std::string& setup, const std::string& temp) {
  return Utf8Of(L"\"" + WideFromAnsi(installer) + L"\" \"/SOURCE=" + WideFromAnsi(setup) + L"\" \"/DATA=" +
                WideFromAnsi(temp) + L"\" " + kPassedTail);
}

}  // namespace

// Built for pass-through, the setup hands its command-line tail on as it
// received it, characters outside the ANSI code page intact, and exits with
// the installer's code (3010: installed, restart needed). The same setup as
// built passes the two arguments alone and exits with 0.
QX_CASE(SetupPassThroughHandsOnTheTailAndTheExitCode) {
  ScopedEnvironmentVariable code("QX_TEST_EXIT_CODE", "3010");
  for (const bool passThrough : {false, true}) {
    std::printf("    %s\n", passThrough ? "pass-through" : "default");
    ScratchDir dir("passing");
    const std::string setup = dir.Path() + "Setup.exe";
    const Bytes archive = BuildArchive(PayloadMembers(), kMethodLh5);
    MakeSetup(setup, {archive});
    if (passThrough) SetPassThrough(setup);
    const SetupRun run(setup, dir.Path(), false, kPassedTail);
    REQUIRE(run.NewTempFiles.size() == 1);
    REQUIRE(run.Record.Present);
    const std::string temp = run.NewTempFiles[0];
    CHECK(run.Result.StdErr.empty());
    CHECK(run.Record.Ended);
    if (passThrough) {
      CHECK_EQ(run.Result.ExitCode, 3010);
      CHECK_EQ(run.Record.WideCommandLine, PassedCommandLine(WindowsInstallerPath(), setup, temp));
    } else {
      CheckStarted(run, setup, dir.Path(), WindowsInstallerPath(), archive);
    }
  }
}

// The elevated start of a pass-through setup (the test build whose
// CreateProcessW refuses, so that ShellExecuteExW's "runas" starts the
// installer) hands on the same tail and exit code; a declined prompt and a
// start without a handle end in the launcher's own codes, as does an
// installer that cannot be extracted or started.
QX_CASE(SetupPassThroughOnEveryStartPath) {
  ScopedEnvironmentVariable code("QX_TEST_EXIT_CODE", "3010");
  {
    ScratchDir dir("passing elevated");
    const std::string setup = dir.Path() + "Setup.exe";
    MakeSetup(setup, {BuildArchive(PayloadMembers(), kMethodLh5)}, std::nullopt, Env().RunasSetup);
    SetPassThrough(setup);
    const SetupRun run(setup, dir.Path(), false, kPassedTail);
    CHECK_EQ(run.Result.ExitCode, 3010);
    REQUIRE(run.NewTempFiles.size() == 1);
    REQUIRE(run.Record.Present);
    CHECK_EQ(run.Record.WideCommandLine, PassedCommandLine(WindowsInstallerPath(), setup, run.NewTempFiles[0]));
    CHECK_EQ(run.Record.Directory + "\\", dir.Path());
    CHECK(run.Record.Ended);
  }
  Bytes damaged = BuildArchive({{kInstallerMemberName, InstallerBytes()}}, kMethodLh5);
  damaged[damaged.size() / 2] ^= 0x10;
  const struct {
    const char* Name;
    std::string Stub;
    Bytes Archive;
    int64_t Code;
    bool Started;
  } rows[] = {
      {"declined", Env().DeclinedSetup, BuildArchive(PayloadMembers(), kMethodLh5), launcher::kExitCannotStart, false},
      {"untracked", Env().UntrackedSetup, BuildArchive(PayloadMembers(), kMethodLh5), launcher::kExitOutcomeUnknown,
       true},
      {"damaged installer", {}, damaged, launcher::kExitCannotExtract, false},
      {"not a program", {}, BuildArchive({{kInstallerMemberName, Bytes(5000, 'n')}}, kMethodStored),
       launcher::kExitCannotStart, false},
      {"no payload", "bare", {}, launcher::kExitCannotExtract, false},
  };
  for (const auto& row : rows) {
    std::printf("    %s\n", row.Name);
    ScratchDir dir("passing failure");
    const std::string setup = dir.Path() + "Setup.exe";
    if (row.Stub == "bare") {
      WriteBytes(setup, ReadBytes(Env().Setup));
    } else {
      MakeSetup(setup, {row.Archive}, std::nullopt, row.Stub);
    }
    SetPassThrough(setup);
    const SetupRun run(setup, dir.Path(), false, kPassedTail);
    CHECK_EQ(run.Result.ExitCode, row.Code);
    CHECK_EQ(run.Record.Present, row.Started);
    CHECK_EQ(run.NewTempFiles.size(), row.Started ? 1u : 0u);
  }
}

#ifdef QX_HAVE_QXARC
// The archive tool built for Windows packs a tree and turns the Windows stub
// into a setup (--stub); the setup then runs like one built by hand.
QX_CASE(SetupBuiltWithQxarc) {
  for (const char* method : {"LH5", "LZH", "NON"}) {
    std::printf("    method %s\n", method);
    ScratchDir dir("qxarc made");
    MakeDirectories(dir.Path() + "tree\\Installer");
    WriteBytes(dir.Path() + "tree\\Installer\\QXInstall.exe", InstallerBytes());
    WriteBytes(dir.Path() + "tree\\readme.txt", Bytes(5000, 'r'));
    const std::string archive = dir.Path() + "payload.qxi";
    const std::string setup = dir.Path() + "My Setup.exe";
    const ProcessResult create = RunProcess(
        Env().Qxarc, std::string("qxarc create -q -m ") + method + " -C tree \"" + archive + "\" Installer readme.txt",
        dir.Path());
    REQUIRE(create.ExitCode == 0);
    const ProcessResult made =
        RunProcess(Env().Qxarc, "qxarc setup --stub \"" + Env().Setup + "\" -o \"" + setup + "\" \"" + archive + "\"",
                   dir.Path());
    if (made.ExitCode != 0) std::printf("%s", made.StdErr.c_str());
    REQUIRE(made.ExitCode == 0);
    const SetupRun run(setup, dir.Path());
    CheckStarted(run, setup, dir.Path(), WindowsInstallerPath(), ReadBytes(archive));
  }
}
namespace {

std::wstring WideOf(const std::string& ansi) {
  const int n = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(), n);
  return wide;
}

Bytes ReadWide(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  Bytes data(GetFileSize(file, nullptr));
  DWORD read = 0;
  if (!data.empty()) ReadFile(file, data.data(), static_cast<DWORD>(data.size()), &read, nullptr);
  CloseHandle(file);
  data.resize(read);
  return data;
}

void WriteWide(const std::wstring& path, const Bytes& data) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  REQUIRE(file != INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  CloseHandle(file);
}

bool Contains(const Bytes& data, const Bytes& piece) {
  return std::search(data.begin(), data.end(), piece.begin(), piece.end()) != data.end();
}

// Text as the version resource holds it: UTF-16LE.
Bytes Utf16Bytes(const std::wstring& text) {
  Bytes bytes;
  for (const wchar_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

}  // namespace

// qxarc.exe takes its arguments as Unicode, started here with
// CreateProcessW: paths with a character that no ANSI code page of the
// Latin ones holds (Ω) for -C, the archive, the output and the extraction
// target; version strings with one the ANSI code page holds ("Müller": in
// code page 1252 the runtime's argv has the byte FC, which is no UTF-8) and
// with ANSI text whose bytes happen to be valid UTF-8 ("Ã¼", C3 BC in
// 1252, is no "ü"). Without --codepage the member name is stored in the
// ANSI code page, as before.
QX_CASE(QxarcTakesUnicodeArguments) {
  const UINT acp = GetACP();
  std::printf("    ANSI code page %u\n", acp);
  ScratchDir scratch("unicode");
  const std::wstring dir = WideOf(scratch.Path()) + L"\u03A9 folder\\";
  REQUIRE(CreateDirectoryW(dir.c_str(), nullptr));
  REQUIRE(CreateDirectoryW((dir + L"tree").c_str(), nullptr));
  REQUIRE(CreateDirectoryW((dir + L"tree\\Installer").c_str(), nullptr));
  WriteWide(dir + L"tree\\Installer\\QXInstall.exe", InstallerBytes());
  // A name the ANSI code page holds, where it is 1252.
  const std::wstring name = acp == 1252 ? L"\u00DCberblick.txt" : L"readme.txt";
  WriteWide(dir + L"tree\\" + name, Bytes(100, 'u'));
  const std::wstring qxarc = WideOf(Env().Qxarc);
  const std::wstring archive = dir + L"payload.qxa";
  const ProcessResult create =
      RunProcessWide(qxarc, L"qxarc create -q -C \"" + dir + L"tree\" \"" + archive + L"\" Installer " + name);
  if (create.ExitCode != 0) std::printf("%s", create.StdErr.c_str());
  REQUIRE(create.ExitCode == 0);
  const Bytes stored = ReadWide(archive);
  if (acp == 1252) CHECK(Contains(stored, Bytes{0xDC, 'b', 'e', 'r', 'b', 'l', 'i', 'c', 'k', '.', 't', 'x', 't'}));

  const std::wstring setup = dir + L"Setup \u03A9.exe";
  const ProcessResult made = RunProcessWide(
      qxarc, L"qxarc setup -q --stub \"" + WideOf(Env().Setup) + L"\" -o \"" + setup +
                 L"\" --version-info CompanyName=M\u00FCller --version-info Comments=\u00C3\u00BC"
                 L" --version-info \"ProductName=\u03A9 Suite\" \"" + archive + L"\"");
  if (made.ExitCode != 0) std::printf("%s", made.StdErr.c_str());
  REQUIRE(made.ExitCode == 0);
  const Bytes image = ReadWide(setup);
  CHECK(Contains(image, Utf16Bytes(L"M\u00FCller")));
  CHECK(Contains(image, Utf16Bytes(L"\u00C3\u00BC")));
  CHECK(Contains(image, Utf16Bytes(L"\u03A9 Suite")));

  const std::wstring target = dir + L"out \u03A9";
  const ProcessResult extracted =
      RunProcessWide(qxarc, L"qxarc extract -q -C \"" + target + L"\" \"" + setup + L"\"");
  if (extracted.ExitCode != 0) std::printf("%s", extracted.StdErr.c_str());
  CHECK_EQ(extracted.ExitCode, 0);
  CHECK(ReadWide(target + L"\\" + name) == Bytes(100, 'u'));
  CHECK(ReadWide(target + L"\\Installer\\QXInstall.exe") == InstallerBytes());
}
#endif
