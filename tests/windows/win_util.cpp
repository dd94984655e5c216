/*
 * Implements the test helpers on plain Win32 calls: reading and writing files, creating and
 * removing directories, scratch directories, scoped environment variables, child processes with
 * captured output, text conversion, and parsing of the test installer's record. One
 * TestEnvironment lives in a function-local static that SetEnv fills and Env reads. ScratchDir
 * builds its path from that WorkDir, so SetEnv must run before any ScratchDir is made. Reported
 * failures throw std::runtime_error with GetLastError's code appended, while RemoveTree and
 * ListNames pass over errors. RunProcess and RunProcessWide share RunCapturing, which routes the
 * child's output into a temporary file and reads it back once the child has ended.
 */
#include "win_util.h"

#include <windows.h>

#include <stdexcept>

namespace qx::wintest {

namespace {

TestEnvironment& MutableEnv() {
  static TestEnvironment env;
  return env;
}

// Reads GetLastError while the message is built, so it must be thrown right after the failing
// call, before another call can overwrite the error code.
std::runtime_error Failure(const std::string& what) {
  return std::runtime_error(what + " (error " + std::to_string(GetLastError()) + ")");
}

// Adds a backslash unless the path is empty or already ends in one. For example, "C:\work" gives
// "C:\work\", while "" stays "", so ListNames then searches relative to the current directory.
std::string WithSlash(std::string path) {
  if (!path.empty() && path.back() != '\\') path += '\\';
  return path;
}

}  // namespace

const TestEnvironment& Env() { return MutableEnv(); }
void SetEnv(const TestEnvironment& env) { MutableEnv() = env; }

Bytes ReadBytes(const std::string& path) {
  // Sharing read and write lets this read a file that another process still holds open for
  // writing.
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw Failure("cannot open " + path);
  Bytes data;
  uint8_t chunk[65536];
  DWORD n = 0;
  while (ReadFile(file, chunk, sizeof chunk, &n, nullptr) && n > 0) data.insert(data.end(), chunk, chunk + n);
  CloseHandle(file);
  return data;
}

void WriteBytes(const std::string& path, const Bytes& data) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw Failure("cannot create " + path);
  DWORD n = 0;
  // An empty vector skips WriteFile and leaves an empty file, and a short write counts as failure.
  // The handle is closed before the throw.
  const bool ok = data.empty() || (WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) &&
                                   n == data.size());
  CloseHandle(file);
  if (!ok) throw Failure("cannot write " + path);
}

bool FileExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void MakeDirectories(const std::string& path) {
  std::string dir = path;
  while (!dir.empty() && dir.back() == '\\') dir.pop_back();
  if (dir.empty() || DirectoryExists(dir)) return;
  const size_t cut = dir.find_last_of('\\');
  // Creates parents first by recursing on the part before the last backslash. The cut > 2 test
  // stops at a drive root: for "C:\a\b" the recursion reaches "C:\a", whose cut is 2, and goes no
  // further. ERROR_ALREADY_EXISTS is accepted, so a directory that appeared meanwhile does not
  // fail.
  if (cut != std::string::npos && cut > 2) MakeDirectories(dir.substr(0, cut));
  if (!CreateDirectoryA(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    throw Failure("cannot create directory " + dir);
  }
}

namespace {

// Wide, so that names the ANSI code page cannot hold go too.
void RemoveTreeWide(std::wstring target) {
  while (!target.empty() && target.back() == L'\\') target.pop_back();
  const DWORD attributes = GetFileAttributesW(target.c_str());
  // A missing target returns at once, which is why removing an absent path is a no-op.
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // Collects every name and closes the search before recursing, so no entry is deleted while the
    // directory is still being enumerated.
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((target + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    for (const std::wstring& name : names) RemoveTreeWide(target + L"\\" + name);
    // Children go first because RemoveDirectoryW only removes an empty directory. This result and
    // DeleteFileW's are ignored, so anything locked stays behind silently.
    RemoveDirectoryW(target.c_str());
  } else {
    // Clears attributes such as read-only, which would otherwise make DeleteFileW fail.
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(target.c_str());
  }
}

}  // namespace

void RemoveTree(const std::string& path) {
  // Converts from the ANSI code page so the wide walk can then reach entries whose names the ANSI
  // code page cannot hold.
  const int n = MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), wide.data(), n);
  RemoveTreeWide(wide);
}

std::vector<std::string> ListNames(const std::string& dir, const std::string& pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((WithSlash(dir) + pattern).c_str(), &found);
  // A missing directory or no match gives an empty list. Names come in the order the file system
  // returns them, without "." and "..".
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = found.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

// Keeps everything up to and including the last backslash, so "C:\a\b.exe" gives "C:\a\". A path
// without a backslash gives "" because npos + 1 wraps to zero.
std::string DirectoryOf(const std::string& path) { return path.substr(0, path.find_last_of('\\') + 1); }

ScratchDir::ScratchDir(const std::string& name) : path_(Env().WorkDir + name + "\\") {
  // Removes anything left over from an earlier run before creating the directory, so each test
  // starts empty.
  RemoveTree(path_);
  MakeDirectories(path_);
}

ScratchDir::~ScratchDir() { RemoveTree(path_); }

ScopedEnvironmentVariable::ScopedEnvironmentVariable(const std::string& name, const std::string& value)
    : name_(name) {
  char buffer[32768];
  const DWORD n = GetEnvironmentVariableA(name.c_str(), buffer, sizeof buffer);
  // A value that does not fit the buffer, or a set but empty value, counts as absent, and the
  // destructor then deletes the variable instead of restoring it.
  hadValue_ = n > 0 && n < sizeof buffer;
  if (hadValue_) old_.assign(buffer, n);
  SetEnvironmentVariableA(name.c_str(), value.c_str());
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  // A null value makes SetEnvironmentVariableA delete the variable.
  SetEnvironmentVariableA(name_.c_str(), hadValue_ ? old_.c_str() : nullptr);
}

namespace {

// Runs a process that start() creates with the given standard handles and
// collects its exit code and stderr.
template <typename Start>
ProcessResult RunCapturing(Start start) {
  // ExitCode keeps its default of -1 when start fails, and StdErr is then read from the empty
  // capture file.
  ProcessResult result;
  char tempDir[MAX_PATH + 1];
  char errName[MAX_PATH + 1];
  GetTempPathA(sizeof tempDir, tempDir);
  // With a unique number of 0, GetTempFileNameA also creates the file, so the capture file exists
  // empty before the child starts.
  if (GetTempFileNameA(tempDir, "ERR", 0, errName) == 0) throw Failure("cannot name a stderr capture file");
  // The handle must be inheritable, and start passes TRUE for inheritance, for the child to write
  // to it. The share flags let ReadBytes open the file as well.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE err = CreateFileA(errName, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                 CREATE_ALWAYS, 0, nullptr);
  if (err == INVALID_HANDLE_VALUE) throw Failure("cannot create " + std::string(errName));

  PROCESS_INFORMATION process{};
  if (start(err, process)) {
    // Waits with no time-out, so a child that never ends hangs the test.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.ExitCode = code;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  // Our copy of the handle is closed before reading. The child's copy closed when the child
  // exited.
  CloseHandle(err);
  const Bytes text = ReadBytes(errName);
  result.StdErr.assign(text.begin(), text.end());
  DeleteFileA(errName);
  return result;
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::string& commandLine, const std::string& cwd) {
  return RunCapturing([&](HANDLE err, PROCESS_INFORMATION& process) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // The child gets no standard input. Its stdout and stderr share one file, so StdErr holds both
    // streams interleaved.
    startup.hStdInput = nullptr;
    startup.hStdOutput = err;
    startup.hStdError = err;
    // CreateProcessA may modify the command-line buffer, so it gets a writable, zero-terminated
    // copy.
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    return CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                          cwd.empty() ? nullptr : cwd.c_str(), &startup, &process) != 0;
  });
}

ProcessResult RunProcessWide(const std::wstring& program, const std::wstring& commandLine, const std::wstring& cwd) {
  return RunCapturing([&](HANDLE err, PROCESS_INFORMATION& process) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = err;
    startup.hStdError = err;
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    return CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                          cwd.empty() ? nullptr : cwd.c_str(), &startup, &process) != 0;
  });
}

std::string Utf8Of(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // Converts exactly text.size() characters with no terminator counted, so the result carries no
  // trailing zero.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

std::wstring WideFromAnsi(const std::string& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), n);
  return wide;
}

// Parses "key=value" lines split at the first '=', so values may themselves contain '='. A missing
// file gives Present false and empty fields. Lines without '=' and unknown keys are skipped. A
// repeated key keeps its last value, except arg, which appends.
InstallerRecord ReadRecord(const std::string& path) {
  InstallerRecord record;
  if (!FileExists(path)) return record;
  const Bytes bytes = ReadBytes(path);
  const std::string text(bytes.begin(), bytes.end());
  record.Present = true;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
      const std::string key = line.substr(0, eq);
      const std::string value = line.substr(eq + 1);
      if (key == "module") record.Module = value;
      if (key == "command") record.CommandLine = value;
      if (key == "wcommand") record.WideCommandLine = value;
      if (key == "cwd") record.Directory = value;
      if (key == "data") record.DataOpen = value;
      if (key == "arg") record.Arguments.push_back(value);
      // Only the key matters here, because the installer appends this line after its sleep.
      if (key == "ended") record.Ended = true;
    }
    // Past the last newline, start exceeds the size and the loop ends. A final line without a
    // newline is still parsed.
    start = end + 1;
  }
  return record;
}

}  // namespace qx::wintest
