// POSIX backend of the system services.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "platform/exceptions.h"
#include "platform/system.h"

extern char** environ;

namespace qx::sys {

namespace {

// Adds a trailing '/' only when one is missing, so "tmp" becomes "tmp/" and "/var/tmp/" is
// returned unchanged.
std::string WithSeparator(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

}  // namespace

// readlink writes no terminating NUL, so the string is built from the returned length n; one byte
// of the buffer is kept back from readlink.
std::string ModuleFileName() {
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n < 0) throw EOSError(std::string("Cannot determine the program's own path: ") + std::strerror(errno));
  return std::string(buffer.data(), static_cast<size_t>(n));
}

// TMPDIR is used as given, with only a separator added; otherwise the directory is
// "/tmp/qxinst-<uid>", so uid 1000 gives "/tmp/qxinst-1000/". Every path returned ends in '/',
// which CreateTempFile and TInstallerFile rely on when they append a name directly.
std::string TempPath() {
  if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') return WithSeparator(dir);

  // Windows gives every user a private temporary directory; a shared,
  // world-writable one would let another user plant a link at a fixed name.
  const std::string dir = "/tmp/qxinst-" + std::to_string(::getuid());
  // EEXIST is accepted, so an existing entry of that name is checked below rather than made again.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw EOSError("Cannot create the temporary directory \"" + dir + "\": " + std::strerror(errno));
  }
  struct stat st;
  // lstat rather than stat, so that a symbolic link at the name is seen as a link and refused, not
  // followed to its target.
  if (::lstat(dir.c_str(), &st) != 0) {
    throw EOSError("Cannot use the temporary directory \"" + dir + "\": " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) throw EOSError("Refusing the temporary directory \"" + dir + "\": it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) throw EOSError("Refusing the temporary directory \"" + dir + "\": it is not a directory");
  if (st.st_uid != ::getuid()) {
    throw EOSError("Refusing the temporary directory \"" + dir + "\": it belongs to another user");
  }
  return dir + "/";
}

// The directory must already end in a separator. A name is the prefix plus up to four hex digits
// without leading zeros plus ".tmp", so 0x3A7 gives "<prefix>3A7.tmp". O_EXCL makes an existing
// name fail with EEXIST and be retried, up to 1000 times. The file is created empty, closed at
// once, and only its name is returned.
std::string CreateTempFile(const std::string& directory, const std::string& prefix) {
  std::random_device seed;
  std::mt19937 random(seed() ^ static_cast<unsigned>(::getpid()));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char unique[16];
    std::snprintf(unique, sizeof unique, "%X", static_cast<unsigned>(random() & 0xFFFFu));
    const std::string name = directory + prefix + unique + ".tmp";
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    // Any failure other than a taken name cannot be cured by another name, so it is thrown at
    // once.
    if (errno != EEXIST) {
      throw EOSError("Cannot create a temporary file in \"" + directory + "\": " + std::strerror(errno));
    }
  }
  throw EOSError("Cannot create a temporary file in \"" + directory + "\": no free name");
}

std::optional<std::string> WindowsDirectory() {
  const char* dir = std::getenv("WINDIR");
  // An unset or empty WINDIR, or one longer than 260 characters, counts as no directory.
  if (dir == nullptr || *dir == '\0' || std::strlen(dir) > 260) return std::nullopt;
  return std::string(dir);
}

char PathSeparator() { return '/'; }

bool IsDirectoryDelimiter(char c) { return c == '/'; }

// Arguments are split on spaces and tabs outside quotes, and each run of separators is skipped.
// Backslashes are literal unless a quote follows them. For example, x\"y gives x"y, "a ""b" gives
// a "b, and "" on its own gives one empty argument.
std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = commandLine.size();
  while (true) {
    while (i < n && (commandLine[i] == ' ' || commandLine[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || (commandLine[i] != ' ' && commandLine[i] != '\t'))) {
      size_t backslashes = 0;
      while (i < n && commandLine[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < n && commandLine[i] == '"') {
        // 2n backslashes + quote: n backslashes, quote toggles;
        // 2n+1 backslashes + quote: n backslashes and a literal quote.
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < n && commandLine[i + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        // A separator outside quotes is left unread here, which ends the inner loop and so the
        // current argument.
        if (i < n && (quoted || (commandLine[i] != ' ' && commandLine[i] != '\t'))) arg += commandLine[i++];
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// The command line and the show command are ignored, and the program's own path becomes argv[0].
// posix_spawn does no PATH search, so the program must be a path, and the child inherits this
// process's environment.
int32_t StartProgram(const std::string& program, const std::string& /*commandLine*/,
                     const std::vector<std::string>& arguments, uint16_t /*showCommand*/, bool wait,
                     std::string* failure, bool* untracked) {
  // A started program always leaves its pid to wait for.
  if (untracked != nullptr) *untracked = false;
  std::vector<std::string> args = arguments;
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // posix_spawn reports a failed exec (not a program, no permission) as its
  // own result.
  pid_t pid;
  if (const int error = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); error != 0) {
    if (failure != nullptr) *failure = std::strerror(error);
    return -1;
  }
  // The pid is not kept, so the program is never waited for here.
  if (!wait) return 259;  // still running, as the system reports it

  int status = 0;
  while (true) {
    // WNOHANG returns 0 while the child still runs; that case, and an interrupted wait, sleep for
    // 100 ms and try again.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    // The message-queue peek between the waits has no POSIX counterpart.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by a signal gives 128 plus the signal number, so SIGTERM (15) gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// mkdtemp fills in the six X characters and creates the directory with mode 0700, readable only by
// this user. The given directory must end in a separator.
TInstallerFile::TInstallerFile(const std::string& directory, const std::string& name) {
  std::string dir = directory + "QXIXXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    throw EFCreateError("Cannot create a directory in \"" + directory + "\": " + std::strerror(errno), directory);
  }
  directory_ = dir;
  path_ = dir + "/" + name;
  // The directory is new and ours alone; O_EXCL and O_NOFOLLOW still make
  // sure that nothing but a new file is written.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    const std::string reason = std::strerror(errno);
    ::rmdir(directory_.c_str());
    throw EFCreateError("Cannot create file \"" + path_ + "\". " + reason, path_);
  }
  stream_ = std::make_unique<TFileStream>(path_, fd);
}

TInstallerFile::~TInstallerFile() = default;

TStream& TInstallerFile::Stream() { return *stream_; }

int32_t TInstallerFile::Start(const std::string& commandLine, const std::vector<std::string>& arguments,
                              uint16_t showCommand, bool wait, std::string& failure, bool* untracked) {
  stream_.reset();  // a file still open for writing cannot be run
  return StartProgram(path_, commandLine, arguments, showCommand, wait, &failure, untracked);
}

namespace {

// This program's argv[1..], as the kernel keeps them: NUL-terminated
// strings one after the other. Nothing when they cannot be read.
std::optional<std::vector<std::string>> OwnArguments() {
  // The errno of a failed open or read is left for the caller, which passes it to strerror; close
  // could change it, so it is saved first.
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  const int error = errno;
  ::close(fd);
  if (n < 0) {
    errno = error;
    return std::nullopt;
  }
  std::vector<std::string> arguments;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\0', at);
    // A last piece without a closing NUL is still taken as an argument.
    arguments.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());  // the program's own name
  return arguments;
}

}  // namespace

int32_t TInstallerFile::StartPassingOwnArguments(const std::vector<std::string>& arguments, uint16_t showCommand,
                                                 bool wait, std::string& failure, bool* untracked) {
  // The given arguments come first and this program's own arguments follow them.
  const auto own = OwnArguments();
  if (!own) {
    // The stream is closed on this path as well, as Start would do on the other path.
    stream_.reset();
    failure = std::string("cannot read this program's own arguments: ") + std::strerror(errno);
    return -1;
  }
  std::vector<std::string> all = arguments;
  all.insert(all.end(), own->begin(), own->end());
  return Start({}, all, showCommand, wait, failure, untracked);
}

// The file is unlinked before the directory because rmdir fails on a directory that is not empty.
// Failures of either call are ignored.
void TInstallerFile::Remove() {
  stream_.reset();
  ::unlink(path_.c_str());
  ::rmdir(directory_.c_str());
}

void TInstallerFile::Finish() { Remove(); }

// Writes a BEL character to stderr and flushes it, so the terminal can sound it at once.
void MessageBeep() {
  std::fputc('\a', stderr);
  std::fflush(stderr);
}

void ReportError(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void YieldTimeSlice() { sched_yield(); }

// The class name comes from Exception::ClassName for the program's own exceptions, otherwise
// "std::exception". The module is the part of the executable's path after its last '/', or "Setup"
// when that path cannot be read.
void ReportUnhandledException(const std::exception& error) {
  const auto* own = dynamic_cast<const Exception*>(&error);
  const char* className = own != nullptr ? own->ClassName() : "std::exception";
  std::string module = "Setup";
  try {
    const std::string path = ModuleFileName();
    module = path.substr(path.find_last_of('/') + 1);
  } catch (...) {
  }
  std::fprintf(stderr, "Application Error: Exception %s in module %s. %s\n", className, module.c_str(),
               error.what());
  std::fflush(stderr);
}

}  // namespace qx::sys
