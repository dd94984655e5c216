// POSIX backend of the tools' file and terminal services.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define QX_HAVE_OPENAT2 1
#endif

namespace qx::sys {

namespace {

int FileDescriptor(StandardStream stream) {
  switch (stream) {
    case StandardStream::Input: return STDIN_FILENO;
    case StandardStream::Output: return STDOUT_FILENO;
    case StandardStream::Error: return STDERR_FILENO;
  }
  return -1;
}

}  // namespace

std::FILE* BinaryStandardStream(StandardStream stream) {
  switch (stream) {
    case StandardStream::Input: return stdin;
    case StandardStream::Output: return stdout;
    case StandardStream::Error: return stderr;
  }
  return nullptr;
}

bool IsTerminal(StandardStream stream) { return ::isatty(FileDescriptor(stream)) != 0; }

bool IsStandardStreamFile(StandardStream stream, const std::string& path) {
  struct stat open {};
  struct stat named {};
  if (::fstat(FileDescriptor(stream), &open) != 0 || !S_ISREG(open.st_mode)) return false;
  if (::stat(path.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

int TerminalWidth(StandardStream stream) {
  struct winsize size {};
  if (::ioctl(FileDescriptor(stream), TIOCGWINSZ, &size) == 0) return size.ws_col;
  return 0;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

bool LocaleIsUtf8() {
  // A locale of its own, so that the program's stays "C" (case folding and
  // messages do not change with the user's language).
  const locale_t locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return false;
  std::string codeset = ::nl_langinfo_l(CODESET, locale);
  ::freelocale(locale);
  for (char& c : codeset) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return codeset == "utf-8" || codeset == "utf8";
}

bool RegularFileSizeAndTime(const std::string& path, int64_t& size, int64_t& unixTime) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<int64_t>(st.st_size);
  unixTime = static_cast<int64_t>(st.st_mtime);
  return true;
}

namespace {
std::mutex g_localTimeMutex;
}  // namespace

bool LocalTimeOf(std::time_t t, std::tm& out) {
  const std::lock_guard<std::mutex> lock(g_localTimeMutex);
  // The reentrant form: localtime itself looks at the zone file again on
  // every call, one system call per member.
  return ::localtime_r(&t, &out) != nullptr;
}

// mktime looks at the zone file on every call, a system call per extracted
// file: away from a change of the zone's offset the offset read with
// localtime_r gives the same answer. Within a day of a change, where a
// local time can be missing or come twice, and for fields out of range,
// mktime decides.
std::time_t UnixTimeOfLocal(const std::tm& local) {
  const std::lock_guard<std::mutex> lock(g_localTimeMutex);
  std::tm fields = local;
  const std::time_t asUtc = ::timegm(&fields);
  std::tm probe;
  if (asUtc != static_cast<std::time_t>(-1) && ::localtime_r(&asUtc, &probe) != nullptr) {
    const long offset = probe.tm_gmtoff;
    const std::time_t t = asUtc - offset;
    const std::time_t dayBefore = t - 86400;
    const std::time_t dayAfter = t + 86400;
    std::tm at, before, after;
    if (::localtime_r(&t, &at) != nullptr && ::localtime_r(&dayBefore, &before) != nullptr &&
        ::localtime_r(&dayAfter, &after) != nullptr && before.tm_gmtoff == offset && after.tm_gmtoff == offset &&
        at.tm_gmtoff == offset && at.tm_year == local.tm_year && at.tm_mon == local.tm_mon &&
        at.tm_mday == local.tm_mday && at.tm_hour == local.tm_hour && at.tm_min == local.tm_min &&
        at.tm_sec == local.tm_sec) {
      return t;
    }
  }
  std::tm copy = local;
  return std::mktime(&copy);
}

TOpenDirectory::TOpenDirectory(const std::string& path) : handle_(-1), path_(path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    throw EFOpenError("Cannot open directory \"" + path + "\". " + std::strerror(error), path, error,
                      std::strerror(error));
  }
  handle_ = fd;
}

TOpenDirectory::~TOpenDirectory() { ::close(static_cast<int>(handle_)); }

std::unique_ptr<TOpenDirectory> TOpenDirectory::OpenChild(const std::filesystem::path& name, int& error) const {
  // O_NOFOLLOW: a link put there fails (ELOOP) rather than lead elsewhere.
  const int fd = ::openat(static_cast<int>(handle_), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  return std::unique_ptr<TOpenDirectory>(new TOpenDirectory(fd, (std::filesystem::path(path_) / name).string()));
}

std::vector<std::filesystem::path> TOpenDirectory::Names() const {
  // The stream takes a descriptor of its own: this one stays for openat.
  const int fd = ::openat(static_cast<int>(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  int error = errno;
  std::vector<std::filesystem::path> names;
  if (dir != nullptr) {
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names.emplace_back(entry->d_name);
      }
    }
    error = errno;
    ::closedir(dir);
    if (error == 0) return names;
  } else if (fd >= 0) {
    ::close(fd);
  }
  throw EReadError("Cannot read directory \"" + path_ + "\". " + std::strerror(error), path_, error,
                   std::strerror(error));
}

TFoundEntry TOpenDirectory::Look(const std::filesystem::path& name, bool follow) const {
  TFoundEntry found;
  struct stat st {};
  if (::fstatat(static_cast<int>(handle_), name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    found.Error = errno;
    return found;
  }
  using Kind = TFoundEntry::Kind;
  found.Type = S_ISREG(st.st_mode)   ? Kind::Regular
               : S_ISDIR(st.st_mode) ? Kind::Directory
               : S_ISLNK(st.st_mode) ? Kind::Link
                                     : Kind::Other;
  found.Size = static_cast<int64_t>(st.st_size);
  found.Time = static_cast<int64_t>(st.st_mtime);
  found.Device = static_cast<uint64_t>(st.st_dev);
  found.Inode = static_cast<uint64_t>(st.st_ino);
  found.ReadOnly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  return found;
}

void PauseForTests(const std::string& what) {
  static const std::pair<int, int> fds = [] {
    const char* text = std::getenv("QX_TEST_PAUSE_FDS");
    int w = -1;
    int r = -1;
    if (text == nullptr || std::sscanf(text, "%d,%d", &w, &r) != 2) return std::pair{-1, -1};
    return std::pair{w, r};
  }();
  if (fds.first < 0 || fds.second < 0) return;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const std::string line = what + "\n";
  char answer;
  if (::write(fds.first, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
    static_cast<void>(::read(fds.second, &answer, 1));
  }
}

bool SeekFile(std::FILE* file, int64_t offset, SeekOrigin origin) {
  const int whence = origin == SeekOrigin::Begin ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
  return ::fseeko(file, static_cast<off_t>(offset), whence) == 0;
}

int64_t TellFile(std::FILE* file) { return static_cast<int64_t>(::ftello(file)); }

std::FILE* CreateNewFile(const std::string& path) {
  // O_EXCL fails on any name that exists, a link included (whatever it
  // points to), so nothing is followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  int error = errno;
  if (fd >= 0) {
    if (std::FILE* file = ::fdopen(fd, "wb"); file != nullptr) return file;
    error = errno;
    ::close(fd);
    ::unlink(path.c_str());
  }
  if (error == EEXIST) return nullptr;
  throw EFCreateError("Cannot create file \"" + path + "\". " + std::strerror(error), path, error,
                      std::strerror(error));
}

namespace {

// Whether this process can name an unnamed file: by its descriptor where
// the kernel lets it (root, or newer kernels for a file it opened), else
// through its entry in /proc. Once refused, the descriptor is not tried
// again.
std::atomic<bool> g_nameByDescriptor{true};

std::FILE* CreateUnnamedAt(int directory, const char* path) {
#ifdef O_TMPFILE
  // Where the kernel does not let this process link a descriptor, the file
  // is named through its entry in /proc: without /proc it might never get
  // a name.
  static const bool namable = ::access("/proc/self/fd", X_OK) == 0;
  if (!namable) return nullptr;
  // Any failure (old kernels and some file systems know no O_TMPFILE) leaves
  // the named way, which reports what is wrong with the directory.
  // No name leads to it before it has one, so it is made with the
  // permissions the system gives a file created under a name.
  const int fd = ::openat(directory, path, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  if (std::FILE* file = ::fdopen(fd, "wb"); file != nullptr) return file;
  ::close(fd);
#else
  static_cast<void>(directory);
  static_cast<void>(path);
#endif
  return nullptr;
}

// linkat fails on any name that exists, a link included.
bool NameUnnamedAt(std::FILE* file, int directory, const char* name, const std::string& shown) {
  int result = -1;
  if (g_nameByDescriptor.load(std::memory_order_relaxed)) {
    result = ::linkat(::fileno(file), "", directory, name, AT_EMPTY_PATH);
    if (result != 0 && (errno == EPERM || errno == ENOENT || errno == EINVAL)) {
      g_nameByDescriptor.store(false, std::memory_order_relaxed);
    }
  }
  if (result != 0 && !g_nameByDescriptor.load(std::memory_order_relaxed)) {
    char entry[40];
    std::snprintf(entry, sizeof entry, "/proc/self/fd/%d", ::fileno(file));
    result = ::linkat(AT_FDCWD, entry, directory, name, AT_SYMLINK_FOLLOW);
  }
  if (result == 0) return true;
  const int error = errno;
  if (error == EEXIST) return false;
  throw EStreamError("Cannot create \"" + shown + "\". " + std::strerror(error), shown, error, std::strerror(error));
}

int DirectoryFd(const TDirectory& directory) { return static_cast<int>(directory.Handle()); }

[[noreturn]] void RaiseDirectoryError(const std::string& what, const std::string& path, int error) {
  throw EStreamError(what + " \"" + path + "\". " + std::strerror(error), path, error, std::strerror(error));
}

}  // namespace

std::FILE* CreateUnnamedFile(const std::string& directory) {
  return CreateUnnamedAt(AT_FDCWD, directory.empty() ? "." : directory.c_str());
}

bool NameUnnamedFile(std::FILE* file, const std::string& path) {
  return NameUnnamedAt(file, AT_FDCWD, path.c_str(), path);
}

void NameUnnamedFilesThroughProcForTests(bool throughProc) {
  g_nameByDescriptor.store(!throughProc, std::memory_order_relaxed);
}

TDirectory::~TDirectory() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::string TDirectory::PathOf(const std::string& name) const { return path_.empty() ? name : path_ + "/" + name; }

TDirectoryPtr OpenDirectory(const std::string& path) {
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) RaiseDirectoryError("Cannot open the directory", path, errno);
  return std::make_shared<const TDirectory>(fd, path, nullptr);
}

DirectoryLookup OpenSubdirectory(const TDirectoryPtr& parent, const std::string& name, TDirectoryPtr& child) {
  const int at = DirectoryFd(*parent);
  const std::string path = parent->PathOf(name);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      child = std::make_shared<const TDirectory>(fd, path, nullptr);
      return DirectoryLookup::Opened;
    }
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) {
      struct stat st {};
      if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return S_ISLNK(st.st_mode) ? DirectoryLookup::Link : DirectoryLookup::NotDirectory;
      }
      // Gone again meanwhile: made below.
    } else if (error != ENOENT) {
      RaiseDirectoryError("Cannot open the directory", path, error);
    }
    if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
      RaiseDirectoryError("Cannot create the directory", path, errno);
    }
  }
  RaiseDirectoryError("Cannot open the directory", path, ENOENT);
}

TDirectoryPtr OpenExistingBeneath(const TDirectoryPtr& base, const std::string& relative) {
#if defined(QX_HAVE_OPENAT2) && defined(SYS_openat2)
  // Unknown to kernels before 5.6 (and refused by some sandboxes): asked
  // once.
  static std::atomic<bool> known{true};
  if (!known.load(std::memory_order_relaxed)) return nullptr;
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, DirectoryFd(*base), relative.c_str(), &how, sizeof how);
  if (fd >= 0) return std::make_shared<const TDirectory>(static_cast<int>(fd), base->PathOf(relative), nullptr);
  if (errno == ENOSYS || errno == EPERM) known.store(false, std::memory_order_relaxed);
#else
  static_cast<void>(base);
  static_cast<void>(relative);
#endif
  return nullptr;
}

std::filesystem::file_status EntryStatus(const TDirectory& directory, const std::string& name) {
  namespace fs = std::filesystem;
  struct stat st {};
  if (::fstatat(DirectoryFd(directory), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fs::file_status(errno == ENOENT || errno == ENOTDIR ? fs::file_type::not_found : fs::file_type::unknown);
  }
  const fs::file_type type = S_ISREG(st.st_mode)    ? fs::file_type::regular
                             : S_ISDIR(st.st_mode)  ? fs::file_type::directory
                             : S_ISLNK(st.st_mode)  ? fs::file_type::symlink
                             : S_ISFIFO(st.st_mode) ? fs::file_type::fifo
                             : S_ISSOCK(st.st_mode) ? fs::file_type::socket
                             : S_ISCHR(st.st_mode)  ? fs::file_type::character
                             : S_ISBLK(st.st_mode)  ? fs::file_type::block
                                                    : fs::file_type::unknown;
  return fs::file_status(type, static_cast<fs::perms>(st.st_mode & 07777));
}

std::FILE* CreateNewFileIn(const TDirectory& directory, const std::string& name) {
  // Made with the permissions of any new file there: the kernel applies the
  // umask or the directory's default ACL. O_EXCL fails on any name that
  // exists, a link included, so nothing is followed.
  const std::string path = directory.PathOf(name);
  const int fd = ::openat(DirectoryFd(directory), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0666);
  int error = errno;
  if (fd >= 0) {
    if (std::FILE* file = ::fdopen(fd, "wb"); file != nullptr) return file;
    error = errno;
    ::close(fd);
    ::unlinkat(DirectoryFd(directory), name.c_str(), 0);
  }
  if (error == EEXIST) return nullptr;
  throw EFCreateError("Cannot create file \"" + path + "\". " + std::strerror(error), path, error,
                      std::strerror(error));
}

std::FILE* CreateUnnamedFileIn(const TDirectory& directory) { return CreateUnnamedAt(DirectoryFd(directory), "."); }

bool NameUnnamedFileIn(std::FILE* file, const TDirectory& directory, const std::string& name) {
  return NameUnnamedAt(file, DirectoryFd(directory), name.c_str(), directory.PathOf(name));
}

void MoveFileOverIn(const TDirectory& directory, const std::string& finished, const std::string& target) {
  if (::renameat(DirectoryFd(directory), finished.c_str(), DirectoryFd(directory), target.c_str()) != 0) {
    const int error = errno;
    const std::string path = directory.PathOf(target);
    throw EStreamError("Cannot replace \"" + path + "\". " + std::strerror(error), path, error, std::strerror(error));
  }
}

bool RemoveFileIn(const TDirectory& directory, const std::string& name) {
  return ::unlinkat(DirectoryFd(directory), name.c_str(), 0) == 0;
}

bool SetFileTimeIn(const TDirectory& directory, const std::string& name, int64_t unixTime) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unixTime), 0}};
  return ::utimensat(DirectoryFd(directory), name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

std::FILE* OpenForWritingThrough(const std::string& path, bool executable, bool& regular) {
  // The kernel applies the umask (or a default ACL) to a file created here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, executable ? 0777 : 0666);
  int error = errno;
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      regular = S_ISREG(st.st_mode);
      if (std::FILE* file = ::fdopen(fd, "wb"); file != nullptr) return file;
    }
    error = errno;
    ::close(fd);
  }
  throw EFCreateError("Cannot open \"" + path + "\". " + std::strerror(error), path, error, std::strerror(error));
}

void TruncateOpenFile(std::FILE* file, const std::string& path) {
  if (std::fflush(file) == 0 && ::ftruncate(::fileno(file), 0) == 0 && ::fseeko(file, 0, SEEK_SET) == 0) return;
  const int error = errno;
  throw EStreamError("Cannot truncate \"" + path + "\". " + std::strerror(error), path, error,
                     std::strerror(error));
}

namespace {

// The process's umask, read before any thread starts: reading it by setting
// it would let a file made by another thread meanwhile get mode 0777.
// Linux shows it in /proc; elsewhere it is set and set back while the
// program is still one thread. Nothing in the tools changes it.
mode_t ReadUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    char* end = nullptr;
    const unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
    if (end != line.c_str() + 6 && mask <= 0777) return static_cast<mode_t>(mask);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}
const mode_t g_umask = ReadUmask();

mode_t NewFileMode(bool executable) { return (executable ? 0777 : 0666) & ~g_umask; }

[[noreturn]] void RaiseModeError(const std::string& path, int error) {
  throw EStreamError("Cannot set the permissions of \"" + path + "\". " + std::strerror(error), path, error,
                     std::strerror(error));
}

}  // namespace

void SetNewFileMode(const std::string& path, bool executable) {
  if (::chmod(path.c_str(), NewFileMode(executable)) != 0) RaiseModeError(path, errno);
}

void SetNewFileMode(std::FILE* file, const std::string& path, bool executable) {
  if (::fchmod(::fileno(file), NewFileMode(executable)) != 0) RaiseModeError(path, errno);
}

void AddRunPermission(std::FILE* file, const std::string& path) {
  // Permission to run for whoever may read it, as far as the umask allows:
  // the read bits are those the umask or the directory's default ACL gave.
  struct stat st {};
  if (::fstat(::fileno(file), &st) != 0) RaiseModeError(path, errno);
  const mode_t mode = (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2 & ~g_umask);
  if (::fchmod(::fileno(file), mode) != 0) RaiseModeError(path, errno);
}

bool SetOpenFileTime(std::FILE* file, int64_t unixTime) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unixTime), 0}};
  return ::futimens(::fileno(file), times) == 0;
}

void MoveFileOver(const std::string& finished, const std::string& target) {
  if (::rename(finished.c_str(), target.c_str()) != 0) {
    const int error = errno;
    throw EStreamError("Cannot replace \"" + target + "\". " + std::strerror(error), target, error,
                       std::strerror(error));
  }
}

std::FILE* OpenTemporaryFile() {
  const char* variable = std::getenv("TMPDIR");
  const std::string directory = variable != nullptr && *variable != '\0' ? variable : "/tmp";
  int fd = -1;
#ifdef O_TMPFILE
  // A file that never has a name: nothing stays behind, whatever ends the
  // program.
  fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Older kernels and some file systems know no O_TMPFILE; those fall back.
  const bool fallBack = fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL);
#else
  const bool fallBack = true;
#endif
  if (fd < 0 && fallBack) {
    // A name removed at once, while no termination signal can come between.
    std::string name = directory + "/.qxarc-XXXXXX";
    TTerminationSignalsBlocked block;
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  int error = errno;
  if (fd >= 0) {
    if (std::FILE* file = ::fdopen(fd, "w+b"); file != nullptr) return file;
    error = errno;
    ::close(fd);
  }
  throw EFCreateError("Cannot create a temporary file in \"" + directory + "\". " + std::strerror(error), directory,
                      error, std::strerror(error));
}

namespace {

// The registered files, for the signal handler, which may neither allocate
// nor lock: fixed buffers, each marked in use only while its path is
// complete. Several threads may write files at once; a slot is claimed with
// an atomic exchange, and the handler reads only slots marked complete.
constexpr size_t kTempPathMax = 4096;
enum : int { kSlotFree = 0, kSlotClaimed = 1, kSlotComplete = 2 };
struct TTempSlot {
  std::atomic<int> State{kSlotFree};
  char Path[kTempPathMax] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots' state");
// Zero in the program image: the slots are only touched when used, not at start.
constinit TTempSlot g_tempSlots[kMaxTemporaryFiles];

// Threads inside a TTerminationSignalsBlocked (creating, renaming or
// removing a temporary file), and whether a signal is ending the program.
// The handler sets g_ending and then waits for g_changing to reach 0; a
// thread adds itself to g_changing and then looks at g_ending. Both in
// sequentially consistent order: either the handler waits for the thread,
// or the thread sees the end coming and changes nothing more.
std::atomic<int> g_changing{0};
std::atomic<bool> g_ending{false};

// A thread inside a change takes no lock and waits for nothing, so the wait
// is short; the bound only keeps a program that is told to end from hanging
// should a change ever stall.
void AwaitChanges() {
  const struct timespec pause = {0, 100000};  // 0.1 ms, up to 10 s in all
  for (int i = 0; i < 100000 && g_changing.load() > 0; ++i) ::nanosleep(&pause, nullptr);
}

// Only async-signal-safe calls: nanosleep, unlink, signal, raise. The signal
// raised again stays blocked until the handler returns and then ends the
// program with the default action, so that the parent sees the signal.
void RemoveTempFilesAndDie(int sig) {
  g_ending.store(true);
  AwaitChanges();
  for (auto& slot : g_tempSlots) {
    if (slot.State.load() == kSlotComplete) ::unlink(slot.Path);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

int RegisterTemporaryFile(const std::string& path) {
  if (path.size() >= kTempPathMax) return -1;
  for (int i = 0; i < kMaxTemporaryFiles; ++i) {
    int expected = kSlotFree;
    if (!g_tempSlots[i].State.compare_exchange_strong(expected, kSlotClaimed)) continue;
    std::memcpy(g_tempSlots[i].Path, path.c_str(), path.size() + 1);
    g_tempSlots[i].State.store(kSlotComplete);
    return i;
  }
  return -1;
}

void ReleaseTemporaryFile(int slot) {
  if (slot >= 0 && slot < kMaxTemporaryFiles) g_tempSlots[slot].State.store(kSlotFree);
}

void HoldAfterCreatingForTests(const std::string& path) {
  static const int fd = [] {
    const char* text = std::getenv("QX_TEST_HOLD_FD");
    if (text == nullptr || *text == '\0') return -1;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' && value >= 0 && value < 1024 ? static_cast<int>(value) : -1;
  }();
  if (fd < 0) return;
  const std::string line = path + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
  for (;;) ::pause();
}

void PauseBeforeCreatingForTests(const std::string& path) {
  static std::atomic<int> fd = [] {
    const char* text = std::getenv("QX_TEST_PAUSE_FD");
    if (text == nullptr || *text == '\0') return -1;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' && value >= 0 && value < 1024 ? static_cast<int>(value) : -1;
  }();
  const int socket = fd.load();
  if (socket < 0) return;
  const std::string line = path + "\n";
  char answer = 0;
  if (::send(socket, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()) ||
      ::recv(socket, &answer, 1, 0) != 1) {
    fd.store(-1);
  }
}

void RemoveTemporaryFilesOnSignals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = RemoveTempFilesAndDie;
    sigemptyset(&action.sa_mask);
    for (int other : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, other);
    ::sigaction(sig, &action, nullptr);
  }
}

// The signals are held back per thread: threads started while they are held
// keep them held, and a signal then goes to a thread that can take it. That
// thread's handler may run while other threads change files: it waits for
// the changes under way, and a thread that would start one once the program
// is ending waits for the end instead.
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// Set in a thread that holds the termination signals all its life: its
// changes need not set the mask, two system calls each.
thread_local bool t_signalsHeldForLife = false;

}  // namespace

void HoldTerminationSignalsInThisThread() {
  const sigset_t set = TerminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  t_signalsHeldForLife = true;
}

TTerminationSignalsBlocked::TTerminationSignalsBlocked() : saved_{} {
  static_assert(sizeof(sigset_t) <= sizeof saved_, "room for the signal mask");
  if (!t_signalsHeldForLife) {
    const sigset_t set = TerminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(saved_.data()));
  }
  g_changing.fetch_add(1);
  if (g_ending.load()) {
    g_changing.fetch_sub(1);
    for (;;) ::pause();
  }
}

TTerminationSignalsBlocked::~TTerminationSignalsBlocked() {
  g_changing.fetch_sub(1);
  if (!t_signalsHeldForLife) ::pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(saved_.data()), nullptr);
}

}  // namespace qx::sys
