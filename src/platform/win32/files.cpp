// Win32 backend of the tools' file and terminal services.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <filesystem>

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/win32/path_text.h"
#include "platform/win32/system_error.h"

namespace qx::sys {

namespace {

std::FILE* CFile(StandardStream stream) {
  switch (stream) {
    case StandardStream::Input: return stdin;
    case StandardStream::Output: return stdout;
    case StandardStream::Error: return stderr;
  }
  return nullptr;
}

DWORD StdHandleId(StandardStream stream) {
  switch (stream) {
    case StandardStream::Input: return STD_INPUT_HANDLE;
    case StandardStream::Output: return STD_OUTPUT_HANDLE;
    case StandardStream::Error: return STD_ERROR_HANDLE;
  }
  return STD_ERROR_HANDLE;
}

[[noreturn]] void ThrowLastError(const std::string& message, const std::string& fileName) {
  const DWORD error = GetLastError();
  const std::string reason = SystemErrorText(error);
  throw EStreamError(message + " " + reason, fileName, static_cast<int>(error), reason);
}

}  // namespace

std::FILE* BinaryStandardStream(StandardStream stream) {
  std::FILE* file = CFile(stream);
  ::_setmode(::_fileno(file), _O_BINARY);
  return file;
}

bool IsTerminal(StandardStream stream) { return ::_isatty(::_fileno(CFile(stream))) != 0; }

bool IsStandardStreamFile(StandardStream stream, const std::string& path) {
  const HANDLE open = ::GetStdHandle(StdHandleId(stream));
  BY_HANDLE_FILE_INFORMATION openInfo;
  if (open == INVALID_HANDLE_VALUE || open == nullptr || ::GetFileType(open) != FILE_TYPE_DISK ||
      ::GetFileInformationByHandle(open, &openInfo) == 0) {
    return false;
  }
  // Asks for no access: only the file's identity is read.
  const HANDLE named = ::CreateFileW(win32::WidePath(path).c_str(), 0,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION namedInfo;
  const bool known = ::GetFileInformationByHandle(named, &namedInfo) != 0;
  ::CloseHandle(named);
  return known && openInfo.dwVolumeSerialNumber == namedInfo.dwVolumeSerialNumber &&
         openInfo.nFileIndexHigh == namedInfo.nFileIndexHigh && openInfo.nFileIndexLow == namedInfo.nFileIndexLow;
}

int TerminalWidth(StandardStream stream) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(StdHandleId(stream)), &info) == 0) return 0;
  const int width = info.srWindow.Right - info.srWindow.Left + 1;
  return width > 0 ? width : 0;
}

std::vector<std::string> CommandLineArguments(int /*argc*/, char** /*argv*/) {
  // The runtime's argv is in the ANSI code page, which may lack characters
  // of the names and texts given: the command line is read as Unicode and
  // split as the runtime splits it, in UTF-8, where quotes, backslashes and
  // blanks are the same bytes.
  win32::UseUtf8Names();
  const wchar_t* line = GetCommandLineW();
  const std::string text = win32::NarrowPath(line, std::wcslen(line));
  // The program's name ends at its closing quote, or else at the first
  // blank; backslashes in it escape nothing.
  size_t end = 0;
  if (!text.empty() && text[0] == '"') {
    end = text.find('"', 1);
    end = end == std::string::npos ? text.size() : end + 1;
  } else {
    end = text.find_first_of(" \t");
    if (end == std::string::npos) end = text.size();
  }
  std::vector<std::string> arguments = SplitCommandLine(text.substr(end));
  std::string program = text.substr(0, end);
  if (!program.empty() && program.front() == '"') {
    program.erase(0, 1);
    if (!program.empty() && program.back() == '"') program.pop_back();
  }
  arguments.insert(arguments.begin(), program);
  return arguments;
}

bool LocaleIsUtf8() {
  const UINT console = ::GetConsoleOutputCP();
  return (console != 0 ? console : ::GetACP()) == CP_UTF8;
}

bool RegularFileSizeAndTime(const std::string& path, int64_t& size, int64_t& unixTime) {
  // GetFileAttributesEx would describe a link itself: the file is opened
  // (which follows links) and asked through its handle.
  const HANDLE handle = CreateFileW(win32::WidePath(path).c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(handle, &info) != 0 &&
                  (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && GetFileType(handle) == FILE_TYPE_DISK;
  CloseHandle(handle);
  if (!ok) return false;
  size = static_cast<int64_t>(static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
  // 100 ns ticks since 1601 to seconds since 1970, rounded down.
  const auto ticks = static_cast<int64_t>(static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
                                          info.ftLastWriteTime.dwLowDateTime) -
                     116444736000000000LL;
  unixTime = ticks >= 0 ? ticks / 10000000 : -((-ticks + 9999999) / 10000000);
  return true;
}

namespace {
// localtime_s and mktime share the runtime's time zone state. A slim
// reader/writer lock rather than std::mutex, which the 32-bit build's
// win32-threads runtime does not have.
SRWLOCK g_localTimeLock = SRWLOCK_INIT;
class TLocalTimeHold {
 public:
  TLocalTimeHold() { AcquireSRWLockExclusive(&g_localTimeLock); }
  ~TLocalTimeHold() { ReleaseSRWLockExclusive(&g_localTimeLock); }
  TLocalTimeHold(const TLocalTimeHold&) = delete;
  TLocalTimeHold& operator=(const TLocalTimeHold&) = delete;
};
}  // namespace

bool LocalTimeOf(std::time_t t, std::tm& out) {
  const TLocalTimeHold hold;
  return localtime_s(&out, &t) == 0;
}

std::time_t UnixTimeOfLocal(const std::tm& local) {
  const TLocalTimeHold hold;
  std::tm copy = local;
  return std::mktime(&copy);
}

// Windows has no descriptors to walk from: a directory is held by its path,
// and a child is refused where it is a reparse point (a link or a junction)
// when it is opened.
TOpenDirectory::TOpenDirectory(const std::string& path) : handle_(-1), path_(path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(SystemPath(path), ec)) {
    const int error = ec ? ec.value() : ERROR_DIRECTORY;
    const std::string reason = ec ? ec.message() : SystemErrorText(ERROR_DIRECTORY);
    throw EFOpenError("Cannot open directory \"" + path + "\". " + reason, path, error, reason);
  }
}

TOpenDirectory::~TOpenDirectory() = default;

std::unique_ptr<TOpenDirectory> TOpenDirectory::OpenChild(const std::filesystem::path& name, int& error) const {
  const std::filesystem::path child = SystemPath(path_) / name;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(child, ec);
  if (ec || !std::filesystem::is_directory(status)) {
    error = ec ? ec.value() : ERROR_DIRECTORY;
    return nullptr;
  }
  return std::unique_ptr<TOpenDirectory>(new TOpenDirectory(-1, SystemPathText(child)));
}

std::vector<std::filesystem::path> TOpenDirectory::Names() const {
  std::vector<std::filesystem::path> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(SystemPath(path_), ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  if (ec) {
    throw EReadError("Cannot read directory \"" + path_ + "\". " + ec.message(), path_, ec.value(), ec.message());
  }
  return names;
}

TFoundEntry TOpenDirectory::Look(const std::filesystem::path& name, bool follow) const {
  TFoundEntry found;
  const std::filesystem::path child = SystemPath(path_) / name;
  std::error_code ec;
  const auto status = follow ? std::filesystem::status(child, ec) : std::filesystem::symlink_status(child, ec);
  using Kind = TFoundEntry::Kind;
  if (ec || !std::filesystem::exists(status)) {
    found.Error = ec ? ec.value() : ERROR_FILE_NOT_FOUND;
    return found;
  }
  found.Type = std::filesystem::is_regular_file(status) ? Kind::Regular
               : std::filesystem::is_directory(status)  ? Kind::Directory
               : std::filesystem::is_symlink(status)    ? Kind::Link
                                                        : Kind::Other;
  if (found.Type == Kind::Regular && !RegularFileSizeAndTime(SystemPathText(child), found.Size, found.Time)) {
    found.Type = Kind::Missing;
  }
  // The runtime gives a file with the read-only attribute no write bits.
  found.ReadOnly = (status.permissions() & std::filesystem::perms::owner_write) == std::filesystem::perms::none;
  return found;
}

void PauseForTests(const std::string& /*what*/) {}

bool SeekFile(std::FILE* file, int64_t offset, SeekOrigin origin) {
  const int whence = origin == SeekOrigin::Begin ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
  return ::_fseeki64(file, offset, whence) == 0;
}

int64_t TellFile(std::FILE* file) { return ::_ftelli64(file); }

namespace {

// A stream writing to handle, which it then owns; nullptr with errno set
// when the C library cannot make one (the handle is closed then).
std::FILE* WritingStreamOf(HANDLE handle) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  std::FILE* file = fd < 0 ? nullptr : ::_fdopen(fd, "wb");
  if (file != nullptr) return file;
  const int error = errno;
  if (fd >= 0) {
    ::_close(fd);
  } else {
    CloseHandle(handle);
  }
  errno = error;
  return nullptr;
}

}  // namespace

std::FILE* CreateNewFile(const std::string& path) {
  // CREATE_NEW fails on any name that exists; with
  // FILE_FLAG_OPEN_REPARSE_POINT a link there is never followed either.
  // (msvcrt's fopen ignores the "x" of "wbx" and truncates the file.)
  const std::wstring wide = win32::WidePath(path);
  const HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return nullptr;
    const std::string reason = SystemErrorText(error);
    throw EFCreateError("Cannot create file \"" + path + "\". " + reason, path, static_cast<int>(error), reason);
  }
  std::FILE* file = WritingStreamOf(handle);
  if (file != nullptr) return file;
  const int error = errno;
  DeleteFileW(wide.c_str());
  throw EFCreateError("Cannot create file \"" + path + "\". " + std::strerror(error), path, error,
                      std::strerror(error));
}

std::FILE* OpenForWritingThrough(const std::string& path, bool /*executable*/, bool& regular) {
  // Without FILE_FLAG_OPEN_REPARSE_POINT a link is followed; OPEN_ALWAYS
  // keeps what is there.
  const HANDLE handle = CreateFileW(win32::WidePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const std::string reason = SystemErrorText(error);
    throw EFCreateError("Cannot open \"" + path + "\". " + reason, path, static_cast<int>(error), reason);
  }
  regular = GetFileType(handle) == FILE_TYPE_DISK;
  std::FILE* file = WritingStreamOf(handle);
  if (file != nullptr) return file;
  const int error = errno;
  throw EFCreateError("Cannot open \"" + path + "\". " + std::strerror(error), path, error, std::strerror(error));
}

void TruncateOpenFile(std::FILE* file, const std::string& path) {
  if (std::fflush(file) == 0 && ::_chsize_s(::_fileno(file), 0) == 0 && ::_fseeki64(file, 0, SEEK_SET) == 0) return;
  const int error = errno;
  throw EStreamError("Cannot truncate \"" + path + "\". " + std::strerror(error), path, error,
                     std::strerror(error));
}

// Files are always created under a name here.
std::FILE* CreateUnnamedFile(const std::string& /*directory*/) { return nullptr; }
bool NameUnnamedFile(std::FILE* /*file*/, const std::string& /*path*/) { return false; }

// Windows has no permission bits to set: the file already has what the
// directory gives new files.
void SetNewFileMode(const std::string& /*path*/, bool /*executable*/) {}
void SetNewFileMode(std::FILE* /*file*/, const std::string& /*path*/, bool /*executable*/) {}
bool SetOpenFileTime(std::FILE* /*file*/, int64_t /*unixTime*/) { return false; }

void MoveFileOver(const std::string& finished, const std::string& target) {
  if (!MoveFileExW(win32::WidePath(finished).c_str(), win32::WidePath(target).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ThrowLastError("Cannot replace \"" + target + "\".", target);
  }
}

TDirectory::~TDirectory() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::string TDirectory::PathOf(const std::string& name) const {
  if (path_.empty()) return name;
  const char last = path_.back();
  return last == '\\' || last == '/' || last == ':' ? path_ + name : path_ + "\\" + name;
}

namespace {

// A directory held without FILE_SHARE_DELETE cannot be renamed or removed
// while the handle is open, so that its path keeps leading to it. The
// handle must ask for reading its entries: one asking for attributes alone
// keeps nothing from anybody. Other readers (other threads here) are let
// in.
HANDLE OpenDirectoryHandle(const std::string& path, DWORD flags) {
  return CreateFileW(win32::WidePath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

}  // namespace

TDirectoryPtr OpenDirectory(const std::string& path) {
  const std::string name = path.empty() ? "." : path;
  const HANDLE handle = OpenDirectoryHandle(name, 0);
  if (handle == INVALID_HANDLE_VALUE) ThrowLastError("Cannot open the directory \"" + name + "\".", name);
  return std::make_shared<const TDirectory>(reinterpret_cast<intptr_t>(handle), path, nullptr);
}

DirectoryLookup OpenSubdirectory(const TDirectoryPtr& parent, const std::string& name, TDirectoryPtr& child) {
  const std::string path = parent->PathOf(name);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A reparse point (a symbolic link or junction) is opened itself, not
    // followed, and refused.
    const HANDLE handle = OpenDirectoryHandle(path, FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle != INVALID_HANDLE_VALUE) {
      BY_HANDLE_FILE_INFORMATION info{};
      if (GetFileInformationByHandle(handle, &info) == 0) {
        const DWORD error = GetLastError();
        CloseHandle(handle);
        SetLastError(error);
        ThrowLastError("Cannot open the directory \"" + path + "\".", path);
      }
      if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) !=
          FILE_ATTRIBUTE_DIRECTORY) {
        CloseHandle(handle);
        return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? DirectoryLookup::Link
                                                                           : DirectoryLookup::NotDirectory;
      }
      // The parent's handles stay open as long as the child's.
      child = std::make_shared<const TDirectory>(reinterpret_cast<intptr_t>(handle), path, parent);
      return DirectoryLookup::Opened;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) {
      SetLastError(error);
      ThrowLastError("Cannot open the directory \"" + path + "\".", path);
    }
    if (!CreateDirectoryW(win32::WidePath(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      ThrowLastError("Cannot create the directory \"" + path + "\".", path);
    }
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  ThrowLastError("Cannot open the directory \"" + path + "\".", path);
}

// Windows has no such call: the caller goes part by part.
TDirectoryPtr OpenExistingBeneath(const TDirectoryPtr& /*base*/, const std::string& /*relative*/) { return nullptr; }

std::filesystem::file_status EntryStatus(const TDirectory& directory, const std::string& name) {
  namespace fs = std::filesystem;
  const DWORD attributes = GetFileAttributesW(win32::WidePath(directory.PathOf(name)).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return fs::file_status(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? fs::file_type::not_found
                                                                                          : fs::file_type::unknown);
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return fs::file_status(fs::file_type::symlink);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return fs::file_status(fs::file_type::directory);
  return fs::file_status(fs::file_type::regular);
}

// The directory's handles keep its path leading to it: the names are used.
std::FILE* CreateNewFileIn(const TDirectory& directory, const std::string& name) {
  return CreateNewFile(directory.PathOf(name));
}
std::FILE* CreateUnnamedFileIn(const TDirectory& /*directory*/) { return nullptr; }
bool NameUnnamedFileIn(std::FILE* /*file*/, const TDirectory& /*directory*/, const std::string& /*name*/) {
  return false;
}
void MoveFileOverIn(const TDirectory& directory, const std::string& finished, const std::string& target) {
  MoveFileOver(directory.PathOf(finished), directory.PathOf(target));
}
bool RemoveFileIn(const TDirectory& directory, const std::string& name) {
  return DeleteFileW(win32::WidePath(directory.PathOf(name)).c_str()) != 0;
}

bool SetFileTimeIn(const TDirectory& directory, const std::string& name, int64_t unixTime) {
  const HANDLE handle =
      CreateFileW(win32::WidePath(directory.PathOf(name)).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  // Seconds since 1970 to 100 ns ticks since 1601.
  const auto ticks = static_cast<uint64_t>(unixTime * 10000000 + 116444736000000000LL);
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  const bool set = SetFileTime(handle, nullptr, nullptr, &time) != 0;
  CloseHandle(handle);
  return set;
}

void AddRunPermission(std::FILE* /*file*/, const std::string& /*path*/) {}
void NameUnnamedFilesThroughProcForTests(bool /*throughProc*/) {}
void PauseBeforeCreatingForTests(const std::string& /*path*/) {}

std::FILE* OpenTemporaryFile() {
  // "D": removed when closed; the system's temporary directory, not the
  // drive's root that tmpfile() would use.
  // Wide, so that a temporary directory below a profile whose name the
  // ANSI code page cannot hold works too.
  wchar_t directory[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, directory);
  if (length == 0 || length > MAX_PATH || GetTempFileNameW(directory, L"qxa", 0, name) == 0) {
    const DWORD error = GetLastError();
    const std::string reason = SystemErrorText(error);
    throw EFCreateError("Cannot create a temporary file. " + reason, {}, static_cast<int>(error), reason);
  }
  if (std::FILE* file = ::_wfopen(name, L"w+bD"); file != nullptr) return file;
  const int error = errno;
  DeleteFileW(name);
  throw EFCreateError(std::string("Cannot create a temporary file. ") + std::strerror(error), {}, error,
                      std::strerror(error));
}

// Ctrl+C ends a console program without unwinding, and a file still open
// there could not be removed from another thread anyway: nothing is
// registered, nothing installed, and an unfinished file stays.
int RegisterTemporaryFile(const std::string& /*path*/) { return -1; }
void ReleaseTemporaryFile(int /*slot*/) {}
void RemoveTemporaryFilesOnSignals() {}
void HoldAfterCreatingForTests(const std::string& /*path*/) {}

void HoldTerminationSignalsInThisThread() {}
TTerminationSignalsBlocked::TTerminationSignalsBlocked() : saved_{} {}
TTerminationSignalsBlocked::~TTerminationSignalsBlocked() {}

}  // namespace qx::sys
