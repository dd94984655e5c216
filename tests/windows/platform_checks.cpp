// The platform layer's Win32 backend against the real API: file streams and
// their share modes, temporary names, the Windows directory, starting and
// waiting for programs, command-line splitting, and the DLL search of the
// protected entry.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "archive/archive_writer.h"
#include "archive/inst_compress.h"
#include "check.h"
#include "launcher/launcher.h"
#include "platform/files.h"
#include "platform/stream.h"
#include "platform/system.h"
#include "platform/win32/process_start.h"
#include "platform/win32/system_error.h"
#include "win_util.h"

using namespace qx;
using namespace qx::wintest;

namespace {

std::unique_ptr<TFileStream> Open(const std::string& path, FileMode mode) {
  return std::make_unique<TFileStream>(path, mode);
}

bool Opens(const std::string& path, FileMode mode) {
  try {
    Open(path, mode);
    return true;
  } catch (const EStreamError&) {
    return false;
  }
}

const char* ModeName(FileMode mode) {
  switch (mode) {
    case FileMode::OpenReadShared: return "OpenReadShared";
    case FileMode::OpenReadExclusive: return "OpenReadExclusive";
    case FileMode::CreateExclusive: return "CreateExclusive";
  }
  return "?";
}

}  // namespace

// While one stream holds the file, a second open succeeds only where both
// share modes allow it: read-only sharing lets other readers in, the
// exclusive modes let nobody in.
// The command-line tail a pass-through launcher hands on: what follows its
// name as the C runtime ends argv[0], and the blanks after it, the rest
// untouched.
QX_CASE(CommandLineTailSkipsTheProgramNameAsTheRuntimeDoes) {
  const struct {
    const wchar_t* Line;
    const wchar_t* Tail;
  } rows[] = {
      {L"", L""},
      {L"Setup.exe", L""},
      {L"Setup.exe /S", L"/S"},
      {L"Setup.exe \t /S  /D=C:\\a b  ", L"/S  /D=C:\\a b  "},
      {L"\"C:\\My Setups\\Setup.exe\" /S", L"/S"},
      {L"\"C:\\My Setups\\Setup.exe\"\t\"/D=C:\\x\"", L"\"/D=C:\\x\""},
      // A quote only toggles: the name goes on to the next blank outside.
      {L"\"C:\\a b\\Setup.exe\"/S /D=x", L"/D=x"},
      {L"C:\\a\"b c\"\\Setup.exe /S", L"/S"},
      // Backslashes escape nothing in the name: the quote behind one ends it.
      {L"\"C:\\dir\\\" /S", L"/S"},
      {L"Setup.exe /D=C:\\\u03A9 \u4E2D", L"/D=C:\\\u03A9 \u4E2D"},
  };
  for (const auto& row : rows) {
    CHECK_EQ(Utf8Of(sys::win32::CommandLineTail(row.Line)), Utf8Of(row.Tail));
  }
}

QX_CASE(FileStreamShareModes) {
  ScratchDir dir("share");
  const std::string path = dir.Path() + "file.bin";
  WriteBytes(path, {1, 2, 3});
  struct Row {
    FileMode Held, Second;
    bool SecondOpens;
  };
  const Row rows[] = {
      {FileMode::OpenReadShared, FileMode::OpenReadShared, true},
      {FileMode::OpenReadShared, FileMode::OpenReadExclusive, false},
      {FileMode::OpenReadShared, FileMode::CreateExclusive, false},
      {FileMode::OpenReadExclusive, FileMode::OpenReadShared, false},
      {FileMode::OpenReadExclusive, FileMode::OpenReadExclusive, false},
      {FileMode::OpenReadExclusive, FileMode::CreateExclusive, false},
      {FileMode::CreateExclusive, FileMode::OpenReadShared, false},
      {FileMode::CreateExclusive, FileMode::OpenReadExclusive, false},
      {FileMode::CreateExclusive, FileMode::CreateExclusive, false},
  };
  for (const Row& row : rows) {
    auto held = Open(path, row.Held);
    if (Opens(path, row.Second) != row.SecondOpens) {
      Fail(__FILE__, __LINE__, std::string("held ") + ModeName(row.Held) + ", then " + ModeName(row.Second) +
                                   (row.SecondOpens ? " should open" : " should be refused"));
    }
  }
  // Once the holder is gone the file opens in every mode again.
  CHECK(Opens(path, FileMode::OpenReadExclusive));
}

// The running executable's case: another program has the file open for
// writing (sharing read and write). Reading it shared works; an archive in
// that state does not open for its exclusive read, and the extraction fails
// with the open error instead of reading a file that is still changing.
QX_CASE(FileOpenWhileAnotherHandleWrites) {
  ScratchDir dir("writer");
  const std::string path = dir.Path() + "archive.qxi";
  TMemoryStream archive;
  TArchiveHeader header;
  std::memcpy(header.Signature.data(), kArchiveSignature, 5);
  std::memcpy(header.CompressID.data(), "NON", 3);
  header.ArchiveType = caMulti;
  WriteArchiveHeader(archive, header);
  WriteBytes(path, archive.Data());

  const HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  REQUIRE(writer != INVALID_HANDLE_VALUE);
  CHECK(Opens(path, FileMode::OpenReadShared));
  CHECK(!Opens(path, FileMode::OpenReadExclusive));
  TMemoryStream out;
  CHECK_THROWS_AS(ExtractArchiveMember(path, out, kInstallerMemberName, {}), EFOpenError);
  CloseHandle(writer);
  ExtractArchiveMember(path, out, kInstallerMemberName, {});
  CHECK_EQ(out.Size(), 0);
}

// A failed open or create names the path and the system's reason, and keeps
// the path in its own field.
QX_CASE(FileStreamErrorsNamePathAndReason) {
  ScratchDir dir("errors");
  struct Row {
    std::string Path;
    FileMode Mode;
    const char* Verb;
  };
  const Row rows[] = {
      {dir.Path() + "missing.bin", FileMode::OpenReadShared, "Cannot open file \""},
      {dir.Path() + "missing.bin", FileMode::OpenReadExclusive, "Cannot open file \""},
      {dir.Path() + "no such dir\\new.bin", FileMode::CreateExclusive, "Cannot create file \""},
      // A directory standing where the file should be created.
      {dir.Path().substr(0, dir.Path().size() - 1), FileMode::CreateExclusive, "Cannot create file \""},
      {dir.Path().substr(0, dir.Path().size() - 1), FileMode::OpenReadExclusive, "Cannot open file \""},
  };
  for (const Row& row : rows) {
    try {
      TFileStream file(row.Path, row.Mode);
      Fail(__FILE__, __LINE__, row.Path + " opened in " + ModeName(row.Mode));
    } catch (const EStreamError& error) {
      const std::string expectedStart = row.Verb + row.Path + "\". ";
      const std::string message = error.Message();
      CHECK_EQ(message.substr(0, expectedStart.size()), expectedStart);
      CHECK(message.size() > expectedStart.size());  // the system's reason
      CHECK(message.find('\r') == std::string::npos && message.find('\n') == std::string::npos);
      CHECK_EQ(error.FileName(), row.Path);
      CHECK_EQ(std::string(error.ClassName()), row.Mode == FileMode::CreateExclusive ? "EFCreateError" : "EFOpenError");
      // The system's code and its text travel in fields of their own.
      CHECK(error.SystemError() != 0);
      CHECK(!error.SystemReason().empty());
      CHECK_EQ(message.substr(expectedStart.size()), error.SystemReason());
    }
  }
}

// A member's directory is held while its file is made: opened level by
// level (a missing one made), it cannot be renamed away, and a link put in
// its place, until it is let go; a file is no directory, and a reparse
// point on the way is refused, never entered.
QX_CASE(HeldDirectories) {
  ScratchDir dir("helddirs");
  const sys::TDirectoryPtr root = sys::OpenDirectory(dir.Path());
  sys::TDirectoryPtr sub;
  REQUIRE(sys::OpenSubdirectory(root, "a", sub) == sys::DirectoryLookup::Opened);
  CHECK(DirectoryExists(dir.Path() + "a"));
  CHECK(sys::EntryStatus(*root, "a").type() == std::filesystem::file_type::directory);
  CHECK(sys::EntryStatus(*sub, "x.bin").type() == std::filesystem::file_type::not_found);
  std::FILE* file = sys::CreateNewFileIn(*sub, "x.tmp");
  REQUIRE(file != nullptr);
  CHECK_EQ(std::fwrite("\x05", 1, 1, file), size_t{1});
  CHECK_EQ(std::fclose(file), 0);
  CHECK(sys::SetFileTimeIn(*sub, "x.tmp", 1700000000));
  sys::MoveFileOverIn(*sub, "x.tmp", "x.bin");
  CHECK(ReadBytes(dir.Path() + "a\\x.bin") == Bytes{5});
  CHECK(sys::EntryStatus(*sub, "x.bin").type() == std::filesystem::file_type::regular);
  CHECK(!MoveFileA((dir.Path() + "a").c_str(), (dir.Path() + "moved").c_str()));

  WriteBytes(dir.Path() + "file", {1});
  sys::TDirectoryPtr none;
  CHECK(sys::OpenSubdirectory(root, "file", none) == sys::DirectoryLookup::NotDirectory);
  // Where the system lets this process make one (wine's are no reparse
  // points).
  const std::string link = dir.Path() + "link";
  if (CreateSymbolicLinkA(link.c_str(), (dir.Path() + "a").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    const DWORD attributes = GetFileAttributesA(link.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      CHECK(sys::OpenSubdirectory(root, "link", none) == sys::DirectoryLookup::Link);
    }
    RemoveDirectoryA(link.c_str());
  }
  CHECK(none == nullptr);
  sub.reset();
  CHECK(MoveFileA((dir.Path() + "a").c_str(), (dir.Path() + "moved").c_str()));
  CHECK(ReadBytes(dir.Path() + "moved\\x.bin") == Bytes{5});
}

// The tools' file services: a new file never takes a taken name, a finished
// file replaces its target in one step, and a temporary file goes when it is
// closed.
QX_CASE(ToolFileServices) {
  ScratchDir dir("toolfiles");
  const std::string target = dir.Path() + "target.bin";
  const std::string finished = dir.Path() + "finished.tmp";
  WriteBytes(target, {1});
  CHECK(sys::CreateNewFile(target) == nullptr);
  CHECK(ReadBytes(target) == Bytes{1});
  std::FILE* file = sys::CreateNewFile(finished);
  REQUIRE(file != nullptr);
  CHECK(sys::CreateNewFile(finished) == nullptr);  // taken while still open, too
  CHECK_EQ(std::fwrite("\x02\x03", 1, 2, file), size_t{2});
  CHECK_EQ(std::fclose(file), 0);
  sys::SetNewFileMode(finished, true);
  sys::MoveFileOver(finished, target);
  CHECK(!FileExists(finished));
  CHECK(ReadBytes(target) == (Bytes{2, 3}));
  CHECK_THROWS_AS(sys::MoveFileOver(finished, target), EStreamError);
  CHECK_THROWS_AS(sys::CreateNewFile(dir.Path() + "no such dir\\new.bin"), EFCreateError);

  const std::string temp = sys::TempPath();
  const size_t before = ListNames(temp, "qxa*.tmp").size();
  std::FILE* spool = sys::OpenTemporaryFile();
  REQUIRE(spool != nullptr);
  CHECK_EQ(ListNames(temp, "qxa*.tmp").size(), before + 1);
  CHECK_EQ(std::fwrite("spool", 1, 5, spool), size_t{5});
  CHECK(sys::SeekFile(spool, 1, SeekOrigin::Begin));
  CHECK_EQ(sys::TellFile(spool), int64_t{1});
  std::fclose(spool);
  CHECK_EQ(ListNames(temp, "qxa*.tmp").size(), before);

  // Standard output redirected to a file is known as that file.
  const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE redirected = CreateFileA(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
  REQUIRE(redirected != INVALID_HANDLE_VALUE);
  SetStdHandle(STD_OUTPUT_HANDLE, redirected);
  const bool known = sys::IsStandardStreamFile(sys::StandardStream::Output, target);
  const bool other = sys::IsStandardStreamFile(sys::StandardStream::Output, dir.Path() + "no such file");
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(redirected);
  CHECK(known);
  CHECK(!other);
}

QX_CASE(FileStreamReadWriteSeek) {
  ScratchDir dir("rw");
  const std::string path = dir.Path() + "data.bin";
  {
    TFileStream file(path, FileMode::CreateExclusive);
    const uint8_t bytes[] = {10, 20, 30, 40, 50};
    CHECK_EQ(file.Write(bytes, 5), 5);
    CHECK_EQ(file.Position(), 5);
    CHECK_EQ(file.Size(), 5);
    CHECK_EQ(file.Seek(-2, SeekOrigin::End), 3);
    uint8_t got[8] = {};
    CHECK_EQ(file.Read(got, 8), 2);  // short read at the end
    CHECK(got[0] == 40 && got[1] == 50);
    // A seek before the start fails and leaves the position.
    CHECK_EQ(file.Seek(-100, SeekOrigin::Current), 5);
    file.SetPosition(1);
    CHECK_THROWS_AS(file.ReadBuffer(got, 5), EReadError);
  }
  // Create truncates an existing file.
  { TFileStream file(path, FileMode::CreateExclusive); }
  CHECK(ReadBytes(path).empty());
  // The read-only modes refuse to write.
  WriteBytes(path, {1});
  TFileStream reader(path, FileMode::OpenReadShared);
  const uint8_t b = 9;
  CHECK_EQ(reader.Write(&b, 1), 0);
  CHECK_THROWS_AS(reader.WriteBuffer(&b, 1), EWriteError);
}

// The temporary path is the system's, ends in a backslash and exists; every
// temporary name is a new, empty "QXI*.tmp" file there.
QX_CASE(TemporaryNames) {
  const std::string temp = sys::TempPath();
  char expected[MAX_PATH + 1];
  REQUIRE(GetTempPathA(MAX_PATH, expected) > 0);
  CHECK_EQ(temp, std::string(expected));
  CHECK(temp.back() == '\\');
  CHECK(DirectoryExists(temp));

  const std::string first = launcher::MakeTempFileName();
  const std::string second = launcher::MakeTempFileName();
  CHECK(first != second);
  for (const std::string& name : {first, second}) {
    CHECK_EQ(DirectoryOf(name), temp);
    const std::string base = name.substr(temp.size());
    CHECK_EQ(base.substr(0, 3), "QXI");
    CHECK_EQ(base.substr(base.size() - 4), ".tmp");
    CHECK(FileExists(name));
    CHECK(ReadBytes(name).empty());
    DeleteFileA(name.c_str());
  }

  ScratchDir dir("temp names");
  const std::string own = sys::CreateTempFile(dir.Path(), "QXI");
  CHECK_EQ(DirectoryOf(own), dir.Path());
  CHECK(FileExists(own));
  CHECK_THROWS_AS(sys::CreateTempFile(dir.Path() + "missing\\", "QXI"), EOSError);
}

// A temporary directory as long as the system accepts gives a name that
// needs more than 256 bytes: the name must come back whole.
QX_CASE(TemporaryNameInLongestDirectory) {
  ScratchDir dir("long");
  std::string path = dir.Path();
  // The system takes directories of up to MAX_PATH - 14 characters.
  while (path.size() < MAX_PATH - 14 - 1) path += std::string(std::min<size_t>(40, MAX_PATH - 15 - path.size()), 'd') + "\\";
  REQUIRE(path.size() <= MAX_PATH - 14);
  MakeDirectories(path);
  REQUIRE(DirectoryExists(path));
  const std::string name = sys::CreateTempFile(path, "QXI");
  CHECK_EQ(DirectoryOf(name), path);
  CHECK(name.size() > 255);
  CHECK(FileExists(name));
}

QX_CASE(WindowsDirectoryAndSeparators) {
  char expected[MAX_PATH + 1];
  const UINT n = GetWindowsDirectoryA(expected, MAX_PATH);
  REQUIRE(n > 0 && n < MAX_PATH);
  const std::optional<std::string> dir = sys::WindowsDirectory();
  REQUIRE(dir.has_value());
  CHECK_EQ(*dir, std::string(expected, n));
  const std::optional<std::string> withSlash = launcher::WindowsDirWithSlash();
  REQUIRE(withSlash.has_value());
  CHECK_EQ(*withSlash, *dir + "\\");
  CHECK_EQ(sys::PathSeparator(), '\\');
  CHECK(sys::IsDirectoryDelimiter('\\') && sys::IsDirectoryDelimiter(':'));
  CHECK(!sys::IsDirectoryDelimiter('/') && !sys::IsDirectoryDelimiter('a'));

  char self[MAX_PATH + 1];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  CHECK_EQ(sys::ModuleFileName(), std::string(self));
}

QX_CASE(SplitCommandLineAsWindowsDoes) {
  struct Row {
    const char* Line;
    std::vector<std::string> Args;
  };
  const Row rows[] = {
      {"", {}},
      {"  a\tb  ", {"a", "b"}},
      {"C:\\QXInstall.exe \"/SOURCE=C:\\my dir\\Setup.exe\" \"/DATA=C:\\t\\QXI1.tmp\"",
       {"C:\\QXInstall.exe", "/SOURCE=C:\\my dir\\Setup.exe", "/DATA=C:\\t\\QXI1.tmp"}},
      {"a\\\\b \"c\\\\\"", {"a\\\\b", "c\\"}},  // backslashes only escape before a quote
      {"\\\"x \"y\\\"z\"", {"\"x", "y\"z"}},
      {"\"a \"\"b\" c", {"a \"b", "c"}},       // "" inside quotes
      {"\"open", {"open"}},                   // unterminated quote runs to the end
  };
  for (const Row& row : rows) CHECK(sys::SplitCommandLine(row.Line) == row.Args);
}

namespace {

// Copies the test installer to path and returns what it records when started.
struct Started {
  int32_t ExitCode;
  InstallerRecord Record;
};

Started Start(const std::string& program, const std::string& parameters, const std::string& recordPath,
              bool wait = true) {
  ScopedEnvironmentVariable record("QX_TEST_RECORD", recordPath);
  const int32_t code = launcher::RunAndWait(program, parameters, launcher::kShowNormal, wait);
  return {code, ReadRecord(recordPath)};
}

}  // namespace

// The program is started by its full path with the command line "<path>
// <parameters>", the path unquoted; its exit code comes back after the wait.
QX_CASE(StartProgramAndWait) {
  ScratchDir dir("start");
  const std::string program = dir.Path() + "QXInstall.exe";
  WriteBytes(program, ReadBytes(Env().Installer));
  const std::string parameters = "\"/SOURCE=C:\\a b\\Setup.exe\" \"/DATA=C:\\t\\QXI1.tmp\"";
  ScopedEnvironmentVariable exitCode("QX_TEST_EXIT_CODE", "42");
  ScopedEnvironmentVariable sleep("QX_TEST_SLEEP_MS", "300");  // several 100 ms waits
  const Started run = Start(program, parameters, dir.Path() + "record.txt");
  CHECK_EQ(run.ExitCode, 42);
  REQUIRE(run.Record.Present);
  CHECK_EQ(run.Record.CommandLine, program + " " + parameters);
  CHECK_EQ(run.Record.Module, program);
}

// Without waiting the result is the still-running state.
QX_CASE(StartProgramWithoutWaiting) {
  ScratchDir dir("nowait");
  const std::string program = dir.Path() + "QXInstall.exe";
  WriteBytes(program, ReadBytes(Env().Installer));
  ScopedEnvironmentVariable sleep("QX_TEST_SLEEP_MS", "1500");
  const Started run = Start(program, "x", dir.Path() + "record.txt", false);
  CHECK_EQ(run.ExitCode, static_cast<int32_t>(STILL_ACTIVE));
  Sleep(2500);  // let it end before the directory goes
}

QX_CASE(StartProgramFailuresGiveMinusOne) {
  ScratchDir dir("fail");
  WriteBytes(dir.Path() + "empty.exe", {});
  WriteBytes(dir.Path() + "text.exe", {'h', 'e', 'l', 'l', 'o'});
  for (const std::string& program : {dir.Path() + "missing.exe", dir.Path() + "empty.exe", dir.Path() + "text.exe"}) {
    CHECK_EQ(launcher::RunAndWait(program, "x", launcher::kShowNormal, true), -1);
  }
}

// A path with spaces stays unquoted on the command line, yet the program
// itself is started: a planted "<first word>.exe" is never searched for.
QX_CASE(StartProgramPathWithSpacesIgnoresPlantedPrefix) {
  ScratchDir dir("qx planted");
  MakeDirectories(dir.Path() + "inst dir");
  const std::string program = dir.Path() + "inst dir\\QXInstall.exe";
  const std::string planted = Env().WorkDir + "qx.exe";  // what "...\qx planted\..." would start
  WriteBytes(program, ReadBytes(Env().Installer));
  WriteBytes(planted, ReadBytes(Env().Installer));
  const Started run = Start(program, "\"/DATA=x\"", dir.Path() + "record.txt");
  DeleteFileA(planted.c_str());
  CHECK_EQ(run.ExitCode, 0);
  REQUIRE(run.Record.Present);
  CHECK_EQ(run.Record.Module, program);
  CHECK_EQ(run.Record.CommandLine, program + " \"/DATA=x\"");
}

// A path longer than 255 characters is cut to 255 on the command line; the
// program itself is still the whole path and the parameters stay whole.
QX_CASE(StartProgramLongPathIsCutOnTheCommandLine) {
  ScratchDir dir("cut");
  std::string path = dir.Path();
  while (path.size() + 40 + 14 < MAX_PATH) path += std::string(40, 'p') + "\\";
  path += std::string(MAX_PATH - 1 - path.size() - 14, 'q') + "\\";
  MakeDirectories(path);
  const std::string program = path + "QXInstall.exe";
  REQUIRE(program.size() > 255 && program.size() < MAX_PATH);
  WriteBytes(program, ReadBytes(Env().Installer));
  const std::string parameters = "\"/SOURCE=C:\\s.exe\" \"/DATA=C:\\d.tmp\"";
  const Started run = Start(program, parameters, dir.Path() + "record.txt");
  REQUIRE(run.Record.Present);
  CHECK_EQ(run.Record.Module, program);
  CHECK_EQ(run.Record.CommandLine, program.substr(0, 255) + " " + parameters);
}

// The protected entry restricts the DLL search to the system directory: a DLL
// beside the program is found without it and not found with it.
QX_CASE(ProtectedEntryIgnoresPlantedDll) {
  ScratchDir dir("planted dll");
  WriteBytes(dir.Path() + "qx_planted.dll", ReadBytes(Env().PlantedDll));
  WriteBytes(dir.Path() + "probe.exe", ReadBytes(Env().Probe));
  WriteBytes(dir.Path() + "open_probe.exe", ReadBytes(Env().OpenProbe));
  CHECK_EQ(RunProcess(dir.Path() + "open_probe.exe", "open_probe.exe", dir.Path()).ExitCode, 1);
  CHECK_EQ(RunProcess(dir.Path() + "probe.exe", "probe.exe", dir.Path()).ExitCode, 0);
}

// The installer file denies writes and deletion to everyone else from its
// creation until the program has been started from it; then it is let go.
// A second run cannot create the same name while it is held.
QX_CASE(InstallerFileIsHeldUntilStarted) {
  ScratchDir dir("held");
  const std::string path = dir.Path() + "QXInstall.exe";
  const Bytes installer = ReadBytes(Env().Installer);
  auto writable = [&] {
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
  };
  {
    sys::TInstallerFile file(dir.Path(), "QXInstall.exe");
    CHECK_EQ(file.Path(), path);
    file.Stream().WriteBuffer(installer.data(), static_cast<int32_t>(installer.size()));
    CHECK(!writable());
    CHECK(!DeleteFileA(path.c_str()));
    CHECK_THROWS_AS(sys::TInstallerFile(dir.Path(), "QXInstall.exe"), EFCreateError);
    ScopedEnvironmentVariable exitCode("QX_TEST_EXIT_CODE", "5");
    std::string failure;
    CHECK_EQ(file.Start(path + " x", {}, launcher::kShowNormal, true, failure), 5);
    CHECK(failure.empty());
    CHECK(writable());
    file.Finish();
  }
  CHECK(FileExists(path));  // stays for whoever comes next on Windows
  CHECK(DeleteFileA(path.c_str()));
}

// The parameters handed to the shell split back into exactly the arguments.
QX_CASE(QuoteArgumentsSplitsBackWhole) {
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"/SOURCE=C:\\my dir\\Setup.exe", "/DATA=C:\\t\\QXI1.tmp"},
      {""},
      {"tail\\", "two\\\\", "q\"uote", "\\\"both", "a\\b\\\\c", " \t"},
  };
  for (const auto& arguments : rows) CHECK(sys::SplitCommandLine(sys::win32::QuoteArguments(arguments)) == arguments);
  CHECK_EQ(sys::win32::QuoteArguments({"/SOURCE=C:\\a b\\S.exe", "/DATA=C:\\t.tmp"}),
           "\"/SOURCE=C:\\a b\\S.exe\" \"/DATA=C:\\t.tmp\"");
  CHECK_EQ(sys::win32::QuoteArguments({"x\\"}), "\"x\\\\\"");
}

namespace {

// Replaces the backend's start calls for one case; the system's come back
// when it goes.
class ScopedStartCalls {
 public:
  ScopedStartCalls(sys::win32::CreateProcessCall create, sys::win32::ShellExecuteExCall shell)
      : saved_(sys::win32::StartCalls()) {
    sys::win32::StartCalls().CreateProcess = create;
    sys::win32::StartCalls().ShellExecuteEx = shell;
  }
  ~ScopedStartCalls() { sys::win32::StartCalls() = saved_; }
  ScopedStartCalls(const ScopedStartCalls&) = delete;
  ScopedStartCalls& operator=(const ScopedStartCalls&) = delete;

 private:
  sys::win32::ProcessStartCalls saved_;
};

// CreateProcess as it answers for a program that asks for administrator
// rights.
int elevationRefusals = 0;
BOOL WINAPI NeedsElevation(LPCSTR, LPSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCSTR,
                           LPSTARTUPINFOA, LPPROCESS_INFORMATION) {
  ++elevationRefusals;
  SetLastError(sys::win32::kErrorElevationRequired);
  return FALSE;
}

// What the shell was asked to do, call by call.
struct ShellRequest {
  int Calls = 0;
  ULONG Mask = 0;
  std::string Verb, File, Parameters;
  std::vector<std::string> Directories;
  int Show = -1;
  bool HeldFileWritable = true;
};
ShellRequest shellRequest;
// How the shell answers: its first FailingCalls calls fail with Error (0: a
// failure without a code; ERROR_CANCELLED: the user declined the prompt);
// later ones go to the real shell, which under wine needs no prompt. With
// DropHandle the program's handle is not handed back, as when the shell
// passed the start on: the fake waits for the program to end first, so
// that what follows does not race it.
struct ShellAnswer {
  int FailingCalls = 0;
  DWORD Error = 0;
  bool DropHandle = false;
};
ShellAnswer shellAnswer;
std::string heldFile;  // when set, whether it can be written is noted

bool Writable(const std::string& path) {
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

BOOL WINAPI RecordingShell(SHELLEXECUTEINFOA* info) {
  ++shellRequest.Calls;
  shellRequest.Mask = info->fMask;
  shellRequest.Verb = info->lpVerb != nullptr ? info->lpVerb : "";
  shellRequest.File = info->lpFile != nullptr ? info->lpFile : "";
  shellRequest.Parameters = info->lpParameters != nullptr ? info->lpParameters : "";
  shellRequest.Directories.push_back(info->lpDirectory != nullptr ? info->lpDirectory : "");
  shellRequest.Show = info->nShow;
  if (!heldFile.empty()) shellRequest.HeldFileWritable = Writable(heldFile);
  if (shellRequest.Calls <= shellAnswer.FailingCalls) {
    SetLastError(shellAnswer.Error);
    return FALSE;
  }
  const BOOL started = sys::win32::SystemShellExecuteEx(info);
  if (started && shellAnswer.DropHandle && info->hProcess != nullptr) {
    WaitForSingleObject(info->hProcess, INFINITE);
    CloseHandle(info->hProcess);
    info->hProcess = nullptr;
  }
  return started;
}

// error 0: the shell starts the program; else every call fails with error.
void ResetElevationFakes(DWORD error, const std::string& held = {}) {
  elevationRefusals = 0;
  shellRequest = {};
  shellAnswer = {error != 0 ? 1000 : 0, error, false};
  heldFile = held;
}

std::string CurrentDirectory() {
  char buffer[MAX_PATH + 1] = {};
  GetCurrentDirectoryA(MAX_PATH, buffer);
  return buffer;
}

}  // namespace

// A program that CreateProcess refuses for want of elevation is started
// through the shell's "runas" with the same arguments, in the current
// directory, and waited for; its exit code comes back. When the user
// declines the prompt, or the shell fails otherwise (also without a code),
// nothing starts and the reason comes back with -1. A current directory the
// elevated session cannot see (a mapped network drive) is refused with
// ERROR_DIRECTORY: then once more from the program's own folder. A start
// that the shell reports without a handle is no failure, but nothing can
// be waited for: -1, no reason, and the caller is told.
QX_CASE(StartProgramNeedingElevationGoesThroughTheShell) {
  ScratchDir dir("elevate me");
  const std::string program = dir.Path() + "QXInstall.exe";
  const std::string programDir = dir.Path().substr(0, dir.Path().size() - 1);
  WriteBytes(program, ReadBytes(Env().Installer));
  const std::string recordPath = dir.Path() + "record.txt";
  // Arguments that need every kind of quoting the runtime undoes.
  const std::vector<std::string> arguments = {"/SOURCE=C:\\a b\\Setup.exe", "/DATA=C:\\t\\QXI1.tmp",
                                              "end\\", "q\"uote"};
  const std::string commandLine = program + " " + sys::win32::QuoteArguments(arguments);
  const std::string here = CurrentDirectory();
  struct Row {
    const char* Name;
    ShellAnswer Shell;
    int32_t Result;
    std::string Failure;
    bool Untracked;
    std::vector<std::string> Directories;  // of the shell's calls
  };
  const Row rows[] = {
      {"starts", {0, 0, false}, 42, "", false, {here}},
      {"declined", {1, ERROR_CANCELLED, false}, -1, sys::SystemErrorText(ERROR_CANCELLED), false, {here}},
      {"denied", {1, ERROR_ACCESS_DENIED, false}, -1, sys::SystemErrorText(ERROR_ACCESS_DENIED), false, {here}},
      {"fails without a code", {1, 0, false}, -1, "the shell failed and gave no reason", false, {here}},
      {"no handle", {0, 0, true}, -1, "", true, {here}},
      {"directory refused once", {1, ERROR_DIRECTORY, false}, 42, "", false, {here, programDir}},
      {"directory refused twice", {2, ERROR_DIRECTORY, false}, -1, sys::SystemErrorText(ERROR_DIRECTORY), false,
       {here, programDir}},
  };
  ScopedEnvironmentVariable exitCode("QX_TEST_EXIT_CODE", "42");
  ScopedEnvironmentVariable sleep("QX_TEST_SLEEP_MS", "300");  // several 100 ms waits
  ScopedEnvironmentVariable record("QX_TEST_RECORD", recordPath);
  for (const Row& row : rows) {
    std::printf("    %s\n", row.Name);
    DeleteFileA(recordPath.c_str());
    ResetElevationFakes(0);
    shellAnswer = row.Shell;
    std::string failure;
    bool untracked = false;
    int32_t result = 0;
    {
      ScopedStartCalls calls(NeedsElevation, RecordingShell);
      result = sys::StartProgram(program, commandLine, arguments, launcher::kShowNormal, true, &failure, &untracked);
    }
    CHECK_EQ(result, row.Result);
    CHECK_EQ(failure, row.Failure);
    CHECK_EQ(untracked, row.Untracked);
    CHECK_EQ(elevationRefusals, 1);
    CHECK(shellRequest.Directories == row.Directories);
    CHECK_EQ(shellRequest.Verb, "runas");
    CHECK_EQ(shellRequest.Mask, static_cast<ULONG>(SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI));
    CHECK_EQ(shellRequest.File, program);
    CHECK_EQ(shellRequest.Parameters, sys::win32::QuoteArguments(arguments));
    CHECK_EQ(shellRequest.Show, SW_SHOWNORMAL);
    const InstallerRecord started = ReadRecord(recordPath);
    CHECK_EQ(started.Present, row.Failure.empty());
    if (started.Present) {
      CHECK_EQ(started.Module, program);
      CHECK(started.Arguments == arguments);
      CHECK_EQ(started.Directory, row.Directories.back());
      CHECK(started.Ended);  // waited for, not merely started
    }
  }
  // Without the refusal the shell is never asked.
  ResetElevationFakes(0);
  {
    ScopedStartCalls calls(sys::win32::StartCalls().CreateProcess, RecordingShell);
    CHECK_EQ(sys::StartProgram(program, commandLine, arguments, launcher::kShowNormal, true), 42);
  }
  CHECK_EQ(shellRequest.Calls, 0);
}

// The installer file stays held, denying writes, until the shell has
// returned, and is let go afterwards whether the user agreed or declined.
QX_CASE(InstallerFileIsHeldThroughElevatedStart) {
  for (const DWORD error : {DWORD{0}, DWORD{ERROR_CANCELLED}}) {
    std::printf("    shell error %lu\n", static_cast<unsigned long>(error));
    ScratchDir dir("held elevated");
    const std::string path = dir.Path() + "QXInstall.exe";
    const Bytes installer = ReadBytes(Env().Installer);
    ResetElevationFakes(error, path);
    ScopedEnvironmentVariable exitCode("QX_TEST_EXIT_CODE", "5");
    ScopedEnvironmentVariable record("QX_TEST_RECORD", dir.Path() + "record.txt");
    sys::TInstallerFile file(dir.Path(), "QXInstall.exe");
    file.Stream().WriteBuffer(installer.data(), static_cast<int32_t>(installer.size()));
    std::string failure;
    int32_t result = 0;
    {
      ScopedStartCalls calls(NeedsElevation, RecordingShell);
      result = file.Start(path + " \"/DATA=x\"", {"/DATA=x"}, launcher::kShowNormal, true, failure);
    }
    CHECK_EQ(shellRequest.Calls, 1);
    CHECK(!shellRequest.HeldFileWritable);
    CHECK(Writable(path));
    CHECK_EQ(result, (error == 0 ? 5 : -1));
    CHECK_EQ(failure, (error == 0 ? std::string() : sys::SystemErrorText(error)));
    const InstallerRecord started = ReadRecord(dir.Path() + "record.txt");
    CHECK_EQ(started.Present, (error == 0));
    if (started.Present) CHECK(started.Arguments == std::vector<std::string>{"/DATA=x"});
    file.Finish();
  }
}
