// Win32 backend of the system services: the real API, called as the launcher
// expects it.
#include <windows.h>

#include <memory>
#include <vector>

#include "platform/exceptions.h"
#include "platform/system.h"
#include "platform/win32/path_text.h"
#include "platform/win32/process_start.h"
#include "platform/win32/system_error.h"

namespace qx::sys {

namespace {

// Sizes the launcher gives the API: a 256-byte buffer of which 255 may be
// used for the temporary path, 261 bytes of which 260 for the Windows
// directory.
constexpr DWORD kTempPathLength = 255;
constexpr DWORD kWindowsDirLength = 260;

std::string LastErrorText() { return SystemErrorText(GetLastError()); }

// Set (and not "0") when tests run without a desktop: the unhandled-exception
// report then goes to stderr instead of a message box.
bool ErrorReportToStderr() {
  char value[8];
  const DWORD n = GetEnvironmentVariableA("QX_ERROR_TO_STDERR", value, sizeof value);
  return n > 0 && n < sizeof value && !(n == 1 && value[0] == '0');
}

}  // namespace

std::string ModuleFileName() {
  if (win32::NameCodePage() == CP_UTF8) {
    std::vector<wchar_t> wide(MAX_PATH + 1);
    while (true) {
      const DWORD n = GetModuleFileNameW(nullptr, wide.data(), static_cast<DWORD>(wide.size()));
      if (n == 0) throw EOSError("Cannot determine the program's own path: " + LastErrorText());
      if (n < wide.size()) return win32::NarrowPath(wide.data(), n);
      wide.resize(wide.size() * 2);
    }
  }
  std::vector<char> buffer(MAX_PATH + 1);
  while (true) {
    const DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) throw EOSError("Cannot determine the program's own path: " + LastErrorText());
    // A result that fills the buffer was cut off; try again with more room.
    if (n < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

std::string TempPath() {
  char buffer[kTempPathLength + 1];
  const DWORD n = GetTempPathA(kTempPathLength, buffer);
  if (n == 0) throw EOSError("Cannot determine the temporary directory: " + LastErrorText());
  if (n > kTempPathLength) throw EOSError("Cannot use the temporary directory: its path is too long");
  return std::string(buffer, n);
}

std::string CreateTempFile(const std::string& directory, const std::string& prefix) {
  // The system writes up to MAX_PATH characters here: a directory of 246
  // characters (the most it accepts) gives a 258-byte name, so the buffer is
  // MAX_PATH long rather than 256.
  char buffer[MAX_PATH];
  if (GetTempFileNameA(directory.c_str(), prefix.c_str(), 0, buffer) == 0) {
    throw EOSError("Cannot create a temporary file in \"" + directory + "\": " + LastErrorText());
  }
  return std::string(buffer);
}

std::optional<std::string> WindowsDirectory() {
  char buffer[kWindowsDirLength + 1];
  const UINT n = GetWindowsDirectoryA(buffer, kWindowsDirLength);
  // 0 is a failure; a result of the buffer size or more is the length the
  // name would need, which does not fit.
  if (n == 0 || n >= kWindowsDirLength) return std::nullopt;
  return std::string(buffer, n);
}

char PathSeparator() { return '\\'; }

bool IsDirectoryDelimiter(char c) { return c == '\\' || c == ':'; }

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
  std::vector<std::string> args;
  const size_t n = commandLine.size();
  size_t i = 0;
  while (true) {
    while (i < n && (commandLine[i] == ' ' || commandLine[i] == '\t')) ++i;
    if (i >= n) return args;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || (commandLine[i] != ' ' && commandLine[i] != '\t'))) {
      if (commandLine[i] == '\\') {
        size_t backslashes = 0;
        while (i < n && commandLine[i] == '\\') ++backslashes, ++i;
        if (i < n && commandLine[i] == '"') {
          // 2k backslashes before a quote are k backslashes and the quote
          // acts; 2k+1 are k backslashes and a literal quote.
          arg.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) arg += commandLine[i++];
        } else {
          arg.append(backslashes, '\\');
        }
      } else if (commandLine[i] == '"') {
        if (quoted && i + 1 < n && commandLine[i + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += commandLine[i++];
      }
    }
    args.push_back(std::move(arg));
  }
}

namespace {

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

BOOL WINAPI SystemCreateProcess(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES process,
                                LPSECURITY_ATTRIBUTES thread, BOOL inheritHandles, DWORD creationFlags,
                                LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startup,
                                LPPROCESS_INFORMATION information) {
  return CreateProcessA(application, commandLine, process, thread, inheritHandles, creationFlags, environment,
                        currentDirectory, startup, information);
}

BOOL WINAPI SystemCreateProcessWide(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES process,
                                    LPSECURITY_ATTRIBUTES thread, BOOL inheritHandles, DWORD creationFlags,
                                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startup,
                                    LPPROCESS_INFORMATION information) {
  return CreateProcessW(application, commandLine, process, thread, inheritHandles, creationFlags, environment,
                        currentDirectory, startup, information);
}

// Constant-initialized, so that a replacement made by another file's static
// constructor is never overwritten.
constinit win32::ProcessStartCalls startCalls{SystemCreateProcess, win32::SystemShellExecuteEx,
                                              SystemCreateProcessWide, win32::SystemShellExecuteExWide};

win32::ShellExecuteExCall shellExecuteEx = nullptr;          // loaded on first use
win32::ShellExecuteExWideCall shellExecuteExWide = nullptr;  // the same

// The current directory, or empty when the system cannot say.
std::string CurrentDirectory(char) {
  const DWORD size = GetCurrentDirectoryA(0, nullptr);
  if (size == 0) return {};
  std::vector<char> buffer(size);
  const DWORD n = GetCurrentDirectoryA(size, buffer.data());
  return n > 0 && n < size ? std::string(buffer.data(), n) : std::string();
}
std::wstring CurrentDirectory(wchar_t) {
  const DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return {};
  std::vector<wchar_t> buffer(size);
  const DWORD n = GetCurrentDirectoryW(size, buffer.data());
  return n > 0 && n < size ? std::wstring(buffer.data(), n) : std::wstring();
}

// The folder a program lies in, as a directory is named to the shell: no
// trailing backslash, except for a drive's root.
template <typename Char>
std::basic_string<Char> FolderOf(const std::basic_string<Char>& program) {
  static constexpr Char kDelimiters[] = {'\\', '/', ':', 0};
  const size_t end = program.find_last_of(kDelimiters);
  if (end == std::basic_string<Char>::npos) return {};
  if (program[end] == ':' || (end > 0 && program[end - 1] == ':')) return program.substr(0, end + 1);
  return program.substr(0, end);
}

// Starts a program that CreateProcess refused as needing elevation:
// through the shell with the verb "runas", which asks the user (never on
// its own UI: a refusal comes back as an error) and starts the program
// elevated. The shell builds the command line itself, the path quoted; the
// arguments come across unchanged. An elevated program does not inherit the
// current directory, so it is named. Returns the process handle, nullptr
// when the shell started the program without one or failed; on failure
// sets failure to the reason.
// Info is SHELLEXECUTEINFOA or W, Char its character type, Call the
// matching shell function.
template <typename Info, typename Char, typename Call>
HANDLE StartElevated(Call shellCall, const std::basic_string<Char>& program,
                     const std::basic_string<Char>& parameters, uint16_t showCommand, std::string& failure) {
  static constexpr Char kVerb[] = {'r', 'u', 'n', 'a', 's', 0};
  std::basic_string<Char> directory = CurrentDirectory(Char{});
  Info info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = kVerb;
  info.lpFile = program.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = directory.empty() ? nullptr : directory.c_str();
  info.nShow = showCommand;
  bool retried = false;
  while (!shellCall(&info)) {
    const DWORD error = GetLastError();
    // Drive letters are mapped per logon session: a current directory on a
    // mapped network drive does not exist for the elevated program. Its
    // own folder does, as the shell has just found the program there.
    const std::basic_string<Char> own = FolderOf(program);
    if (error == ERROR_DIRECTORY && !retried && !own.empty() && own != directory) {
      retried = true;
      directory = own;
      info.lpDirectory = directory.c_str();
      info.hProcess = nullptr;
      continue;
    }
    // A failure without a code is still a failure, but no declined prompt.
    failure = error != ERROR_SUCCESS ? SystemErrorText(error) : "the shell failed and gave no reason";
    return nullptr;
  }
  return info.hProcess;
}

// The rest of a start, once CreateProcess has answered: a program it
// refused as needing elevation goes through the shell (elevate returns
// its handle); hold, when open, is closed once the program has been
// started or the attempt has failed; then the wait and the exit code.
template <typename Elevate>
int32_t Conclude(BOOL created, const PROCESS_INFORMATION& process, Elevate elevate, bool wait, std::string* failure,
                 bool* untracked, HANDLE* hold) {
  if (untracked != nullptr) *untracked = false;
  const DWORD error = created ? ERROR_SUCCESS : GetLastError();
  HANDLE started = nullptr;
  std::string reason;  // why nothing was started
  if (created) {
    CloseHandle(process.hThread);
    started = process.hProcess;
  } else if (error == win32::kErrorElevationRequired) {
    // The program's manifest, or the system's installer detection, asks for
    // administrator rights, which CreateProcess never grants. The file stays
    // held meanwhile: what the user agrees to run is what was checked.
    started = elevate(reason);
  } else {
    reason = SystemErrorText(error);
  }
  if (hold != nullptr && *hold != INVALID_HANDLE_VALUE) {
    CloseHandle(*hold);
    *hold = INVALID_HANDLE_VALUE;
  }
  if (!reason.empty()) {
    if (failure != nullptr) *failure = reason;
    return -1;
  }
  // Started, but handed on without a handle: it may be running, and there
  // is nothing to wait for.
  if (started == nullptr) {
    if (untracked != nullptr) *untracked = true;
    return -1;
  }
  if (wait) {
    while (WaitForSingleObject(started, 100) == WAIT_TIMEOUT) {
      MSG message;
      PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
    }
  }
  DWORD exitCode = 0;
  const bool known = GetExitCodeProcess(started, &exitCode) != 0;
  CloseHandle(started);
  return known ? static_cast<int32_t>(exitCode) : -1;
}

constexpr DWORD kCreationFlags = CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS;  // 30h

// StartProgram's work; hold, when open, is closed once the program has
// been started, or the attempt has failed.
int32_t Launch(const std::string& program, const std::string& commandLine, const std::vector<std::string>& arguments,
               uint16_t showCommand, bool wait, std::string* failure, bool* untracked, HANDLE* hold) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = showCommand;
  PROCESS_INFORMATION process{};
  // CreateProcessA may write into the command line, so it gets a copy.
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  // The program is named as the application: the system never searches for
  // it along the unquoted command line, where "C:\Program Files\..." would
  // start a planted "C:\Program.exe" first.
  const BOOL created = startCalls.CreateProcess(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                                                kCreationFlags, nullptr, nullptr, &startup, &process);
  // The shell builds the command line itself, the path quoted; the
  // arguments come across unchanged.
  const auto elevate = [&](std::string& reason) {
    return StartElevated<SHELLEXECUTEINFOA>(startCalls.ShellExecuteEx, program, win32::QuoteArguments(arguments),
                                            showCommand, reason);
  };
  return Conclude(created, process, elevate, wait, failure, untracked, hold);
}

// The same through the wide functions, for a program path and parameters
// of any characters: the command line is the quoted path, a space and the
// parameters.
int32_t LaunchWide(const std::wstring& program, const std::wstring& parameters, uint16_t showCommand, bool wait,
                   std::string* failure, bool* untracked, HANDLE* hold) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = showCommand;
  PROCESS_INFORMATION process{};
  const std::wstring commandLine = L"\"" + program + L"\" " + parameters;
  std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
  line.push_back(L'\0');
  const BOOL created = startCalls.CreateProcessWide(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                                                    kCreationFlags, nullptr, nullptr, &startup, &process);
  const auto elevate = [&](std::string& reason) {
    return StartElevated<SHELLEXECUTEINFOW>(startCalls.ShellExecuteExWide, program, parameters, showCommand, reason);
  };
  return Conclude(created, process, elevate, wait, failure, untracked, hold);
}

// Opens the file for reading with the given sharing.
HANDLE OpenForReading(const std::string& path, DWORD share) {
  return CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

int32_t StartProgram(const std::string& program, const std::string& commandLine,
                     const std::vector<std::string>& arguments, uint16_t showCommand, bool wait,
                     std::string* failure, bool* untracked) {
  return Launch(program, commandLine, arguments, showCommand, wait, failure, untracked, nullptr);
}

TInstallerFile::TInstallerFile(const std::string& directory, const std::string& name) : path_(directory + name) {
  // A link standing at the name is removed, not written through.
  const DWORD attributes = GetFileAttributesA(path_.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    DeleteFileA(path_.c_str());
  }
  // Others may read it, never write or delete it.
  const HANDLE handle = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw EFCreateError("Cannot create file \"" + path_ + "\". " + LastErrorText(), path_);
  }
  stream_ = std::make_unique<TFileStream>(path_, reinterpret_cast<intptr_t>(handle));
}

TInstallerFile::~TInstallerFile() = default;

TStream& TInstallerFile::Stream() { return *stream_; }

namespace {

// This program's command-line tail, as received.
std::wstring OwnCommandLineTail() {
  const wchar_t* line = GetCommandLineW();
  return win32::CommandLineTail(line != nullptr ? std::wstring(line) : std::wstring());
}

// Takes the place of the file's writing stream with a handle that lets
// others read the file, never write or delete it; INVALID_HANDLE_VALUE and
// the reason when that fails.
HANDLE HoldForStart(const std::string& path, std::unique_ptr<TFileStream>& stream, std::string& failure) {
  // A program cannot start from a file open for writing, and no handle's
  // access can be lowered: a reading handle that tolerates the writer takes
  // over, then one that denies writes and deletion, the only one left.
  // Deletion stays denied throughout; writes are possible only in the
  // instant between the two opens, and a writer still holding the file then
  // makes the second open, and so the run, fail.
  HANDLE hold = INVALID_HANDLE_VALUE;
  const HANDLE bridge = OpenForReading(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
  stream.reset();
  if (bridge != INVALID_HANDLE_VALUE) {
    hold = OpenForReading(path, FILE_SHARE_READ);
    if (hold == INVALID_HANDLE_VALUE) failure = LastErrorText();
    CloseHandle(bridge);
  } else {
    failure = LastErrorText();
  }
  return hold;
}

}  // namespace

int32_t TInstallerFile::Start(const std::string& commandLine, const std::vector<std::string>& arguments,
                              uint16_t showCommand, bool wait, std::string& failure, bool* untracked) {
  HANDLE hold = INVALID_HANDLE_VALUE;
  if (stream_ && (hold = HoldForStart(path_, stream_, failure)) == INVALID_HANDLE_VALUE) return -1;
  return Launch(path_, commandLine, arguments, showCommand, wait, &failure, untracked, &hold);
}

int32_t TInstallerFile::StartPassingOwnArguments(const std::vector<std::string>& arguments, uint16_t showCommand,
                                                 bool wait, std::string& failure, bool* untracked) {
  HANDLE hold = INVALID_HANDLE_VALUE;
  if (stream_ && (hold = HoldForStart(path_, stream_, failure)) == INVALID_HANDLE_VALUE) return -1;
  std::wstring parameters = win32::WidePath(win32::QuoteArguments(arguments));
  const std::wstring tail = OwnCommandLineTail();
  if (!tail.empty()) parameters += L" " + tail;
  return LaunchWide(win32::WidePath(path_), parameters, showCommand, wait, &failure, untracked, &hold);
}

void TInstallerFile::Remove() {
  stream_.reset();
  DeleteFileA(path_.c_str());
}

void TInstallerFile::Finish() {}

namespace win32 {

ProcessStartCalls& StartCalls() { return startCalls; }

namespace {

// A function of shell32.dll, loaded from the system directory.
FARPROC ShellFunction(const char* name) {
  HMODULE shell = LoadLibraryExA("shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (shell == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
    // A system that does not know the flag: the system directory's copy
    // by its full path.
    char directory[MAX_PATH];
    const UINT n = GetSystemDirectoryA(directory, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return nullptr;
    const std::string path = std::string(directory, n) + "\\shell32.dll";
    shell = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  if (shell == nullptr) return nullptr;
  return GetProcAddress(shell, name);
}

}  // namespace

BOOL WINAPI SystemShellExecuteEx(SHELLEXECUTEINFOA* info) {
  if (shellExecuteEx == nullptr) {
    const FARPROC proc = ShellFunction("ShellExecuteExA");
    if (proc == nullptr) return FALSE;
    // Through void(*)(): the one function type every other converts to.
    shellExecuteEx = reinterpret_cast<ShellExecuteExCall>(reinterpret_cast<void (*)()>(proc));
  }
  return shellExecuteEx(info);
}

BOOL WINAPI SystemShellExecuteExWide(SHELLEXECUTEINFOW* info) {
  if (shellExecuteExWide == nullptr) {
    const FARPROC proc = ShellFunction("ShellExecuteExW");
    if (proc == nullptr) return FALSE;
    shellExecuteExWide = reinterpret_cast<ShellExecuteExWideCall>(reinterpret_cast<void (*)()>(proc));
  }
  return shellExecuteExWide(info);
}

std::wstring CommandLineTail(const std::wstring& commandLine) {
  size_t at = 0;
  bool quoted = false;
  for (; at < commandLine.size(); ++at) {
    const wchar_t c = commandLine[at];
    if (c == L'"') {
      quoted = !quoted;
    } else if (!quoted && (c == L' ' || c == L'\t')) {
      break;
    }
  }
  while (at < commandLine.size() && (commandLine[at] == L' ' || commandLine[at] == L'\t')) ++at;
  return commandLine.substr(at);
}

std::string QuoteArguments(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    line += '"';
    size_t backslashes = 0;
    for (const char c : argument) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a quote are doubled and the quote escaped; others
      // stand for themselves.
      if (c == '"') {
        line.append(2 * backslashes + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line += c;
    }
    // Before the closing quote, too, they are doubled.
    line.append(2 * backslashes, '\\');
    line += '"';
  }
  return line;
}

}  // namespace win32

void MessageBeep() { ::MessageBeep(0); }

void ReportError(const std::string& line) {
  if (!ErrorReportToStderr()) return;
  const std::string text = line + "\r\n";
  const HANDLE stream = GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  if (stream != nullptr && stream != INVALID_HANDLE_VALUE) {
    WriteFile(stream, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
}

void YieldTimeSlice() { Sleep(0); }

void ReportUnhandledException(const std::exception& error) {
  const auto* own = dynamic_cast<const Exception*>(&error);
  const std::string className = own != nullptr ? own->ClassName() : "std::exception";
  std::string module = "Setup.exe";
  try {
    const std::string path = ModuleFileName();
    module = path.substr(path.find_last_of("\\/:") + 1);
  } catch (...) {
  }
  const std::string head = "Exception " + className + " in module " + module + ".";
  if (ErrorReportToStderr()) {
    const std::string line = "Application Error: " + head + " " + error.what() + "\r\n";
    const HANDLE stream = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (stream != nullptr && stream != INVALID_HANDLE_VALUE) {
      WriteFile(stream, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
    return;
  }
  const std::string text = head + "\n" + error.what();
  MessageBoxA(nullptr, text.c_str(), "Application Error", MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

}  // namespace qx::sys
