// Win32 backend of the system services: the real API, called as the launcher
// expects it.
#include <windows.h>

#include <vector>

#include "platform/exceptions.h"
#include "platform/system.h"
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

// StartProgram's work; hold, when open, is closed once CreateProcessA has
// returned.
int32_t Launch(const std::string& program, const std::string& commandLine, uint16_t showCommand, bool wait,
               std::string* failure, HANDLE* hold) {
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
  constexpr DWORD kCreationFlags = CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS;  // 30h
  const BOOL created = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, kCreationFlags, nullptr,
                                      nullptr, &startup, &process);
  const DWORD error = GetLastError();
  if (hold != nullptr && *hold != INVALID_HANDLE_VALUE) {
    CloseHandle(*hold);
    *hold = INVALID_HANDLE_VALUE;
  }
  if (!created) {
    if (failure != nullptr) *failure = SystemErrorText(error);
    return -1;
  }
  if (wait) {
    while (WaitForSingleObject(process.hProcess, 100) == WAIT_TIMEOUT) {
      MSG message;
      PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
    }
  }
  DWORD exitCode = 0;
  const bool known = GetExitCodeProcess(process.hProcess, &exitCode) != 0;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return known ? static_cast<int32_t>(exitCode) : -1;
}

// Opens the file for reading with the given sharing.
HANDLE OpenForReading(const std::string& path, DWORD share) {
  return CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

int32_t StartProgram(const std::string& program, const std::string& commandLine,
                     const std::vector<std::string>& /*arguments*/, uint16_t showCommand, bool wait,
                     std::string* failure) {
  return Launch(program, commandLine, showCommand, wait, failure, nullptr);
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

int32_t TInstallerFile::Start(const std::string& commandLine, const std::vector<std::string>& /*arguments*/,
                              uint16_t showCommand, bool wait, std::string& failure) {
  // A program cannot start from a file open for writing, and no handle's
  // access can be lowered: a reading handle that tolerates the writer takes
  // over, then one that denies writes and deletion, the only one left.
  // Deletion stays denied throughout; writes are possible only in the
  // instant between the two opens, and a writer still holding the file then
  // makes the second open, and so the run, fail.
  HANDLE hold = INVALID_HANDLE_VALUE;
  if (stream_) {
    const HANDLE bridge = OpenForReading(path_, FILE_SHARE_READ | FILE_SHARE_WRITE);
    stream_.reset();
    if (bridge != INVALID_HANDLE_VALUE) {
      hold = OpenForReading(path_, FILE_SHARE_READ);
      if (hold == INVALID_HANDLE_VALUE) failure = LastErrorText();
      CloseHandle(bridge);
    } else {
      failure = LastErrorText();
    }
    if (hold == INVALID_HANDLE_VALUE) return -1;
  }
  return Launch(path_, commandLine, showCommand, wait, &failure, &hold);
}

void TInstallerFile::Remove() {
  stream_.reset();
  DeleteFileA(path_.c_str());
}

void TInstallerFile::Finish() {}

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
