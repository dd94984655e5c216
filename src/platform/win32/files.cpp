// Win32 backend of the tools' file and terminal services.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/codepage.h"
#include "platform/files.h"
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
  const HANDLE named = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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

bool LocaleIsUtf8() {
  const UINT console = ::GetConsoleOutputCP();
  return (console != 0 ? console : ::GetACP()) == CP_UTF8;
}

bool RegularFileSizeAndTime(const std::string& path, int64_t& size, int64_t& unixTime) {
  // GetFileAttributesEx would describe a link itself: the file is opened
  // (which follows links) and asked through its handle.
  const HANDLE handle = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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
  return found;
}

void PauseForTests(const std::string& /*what*/) {}

bool SeekFile(std::FILE* file, int64_t offset, SeekOrigin origin) {
  const int whence = origin == SeekOrigin::Begin ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
  return ::_fseeki64(file, offset, whence) == 0;
}

int64_t TellFile(std::FILE* file) { return ::_ftelli64(file); }

std::FILE* CreateNewFile(const std::string& path) {
  // CREATE_NEW fails on any name that exists; with
  // FILE_FLAG_OPEN_REPARSE_POINT a link there is never followed either.
  // (msvcrt's fopen ignores the "x" of "wbx" and truncates the file.)
  const HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return nullptr;
    const std::string reason = SystemErrorText(error);
    throw EFCreateError("Cannot create file \"" + path + "\". " + reason, path, static_cast<int>(error), reason);
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  std::FILE* file = fd < 0 ? nullptr : ::_fdopen(fd, "wb");
  if (file != nullptr) return file;
  const int error = errno;
  if (fd >= 0) {
    ::_close(fd);
  } else {
    CloseHandle(handle);
  }
  DeleteFileA(path.c_str());
  throw EFCreateError("Cannot create file \"" + path + "\". " + std::strerror(error), path, error,
                      std::strerror(error));
}

std::FILE* OpenForWritingThrough(const std::string& path, bool /*executable*/, bool& regular) {
  // Without FILE_FLAG_OPEN_REPARSE_POINT a link is followed; OPEN_ALWAYS
  // keeps what is there.
  const HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const std::string reason = SystemErrorText(error);
    throw EFCreateError("Cannot open \"" + path + "\". " + reason, path, static_cast<int>(error), reason);
  }
  regular = GetFileType(handle) == FILE_TYPE_DISK;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  std::FILE* file = fd < 0 ? nullptr : ::_fdopen(fd, "wb");
  if (file != nullptr) return file;
  const int error = errno;
  if (fd >= 0) {
    ::_close(fd);
  } else {
    CloseHandle(handle);
  }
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
  if (!MoveFileExA(finished.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ThrowLastError("Cannot replace \"" + target + "\".", target);
  }
}

std::FILE* OpenTemporaryFile() {
  // "D": removed when closed; the system's temporary directory, not the
  // drive's root that tmpfile() would use.
  char directory[MAX_PATH + 1];
  char name[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof directory, directory);
  if (length == 0 || length > MAX_PATH || GetTempFileNameA(directory, "qxa", 0, name) == 0) {
    const DWORD error = GetLastError();
    const std::string reason = SystemErrorText(error);
    throw EFCreateError("Cannot create a temporary file. " + reason, {}, static_cast<int>(error), reason);
  }
  if (std::FILE* file = std::fopen(name, "w+bD"); file != nullptr) return file;
  const int error = errno;
  DeleteFileA(name);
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
