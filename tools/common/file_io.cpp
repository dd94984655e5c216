#include "common/file_io.h"

#include <cerrno>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qx::tools {

namespace fs = std::filesystem;

namespace {

std::string Reason() { return std::strerror(errno); }

int SeekFile(std::FILE* file, int64_t offset, int whence) {
#ifdef _WIN32
  return ::_fseeki64(file, offset, whence);
#else
  return ::fseeko(file, static_cast<off_t>(offset), whence);
#endif
}

int64_t TellFile(std::FILE* file) {
#ifdef _WIN32
  return ::_ftelli64(file);
#else
  return static_cast<int64_t>(::ftello(file));
#endif
}

void SetBinaryMode([[maybe_unused]] std::FILE* file) {
#ifdef _WIN32
  ::_setmode(::_fileno(file), _O_BINARY);
#endif
}

// Creates a new file for writing, failing with EEXIST when the name is
// taken. Only the owner may read it while it is incomplete.
std::FILE* CreateNewFile(const std::string& path) {
#ifdef _WIN32
  return std::fopen(path.c_str(), "wbx");
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return file;
#endif
}

// Gives a finished file the permissions a file created under its name
// would have had (plus execute permission where asked for).
bool SetNewFileMode([[maybe_unused]] const std::string& path, [[maybe_unused]] bool executable) {
#ifdef _WIN32
  return true;
#else
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return ::chmod(path.c_str(), (executable ? 0777 : 0666) & ~mask) == 0;
#endif
}

// The temporary files in flight, for the signal handler, which may neither
// allocate nor lock: fixed buffers, each marked in use only while its path is
// complete. Several threads may write files at once; a slot is claimed with
// an atomic exchange, and the handler reads only slots marked complete.
constexpr int kTempSlots = kMaxTemporaryFiles;
constexpr size_t kTempPathMax = 4096;
enum : int { kSlotFree = 0, kSlotClaimed = 1, kSlotComplete = 2 };
struct TTempSlot {
  std::atomic<int> State{kSlotFree};
  char Path[kTempPathMax];
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots' state");
TTempSlot g_tempSlots[kTempSlots];

}  // namespace

// The signals are held back per thread: threads started while they are held
// keep them held, and a signal then goes to a thread that can take it.
#ifdef _WIN32
TTerminationSignalsBlocked::TTerminationSignalsBlocked() : saved_{} {}
TTerminationSignalsBlocked::~TTerminationSignalsBlocked() {}
#else
TTerminationSignalsBlocked::TTerminationSignalsBlocked() : saved_{} {
  static_assert(sizeof(sigset_t) <= sizeof saved_, "room for the signal mask");
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(saved_.data()));
}
TTerminationSignalsBlocked::~TTerminationSignalsBlocked() {
  ::pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(saved_.data()), nullptr);
}
#endif

namespace {

// Registered before the file is created, so that a signal that comes in
// between removes it (or finds nothing yet).
int RegisterTempFile(const std::string& path) {
  if (path.size() >= kTempPathMax) return -1;  // not removed on a signal; the run itself still works
  for (int i = 0; i < kTempSlots; ++i) {
    int expected = kSlotFree;
    if (!g_tempSlots[i].State.compare_exchange_strong(expected, kSlotClaimed)) continue;
    std::memcpy(g_tempSlots[i].Path, path.c_str(), path.size() + 1);
    g_tempSlots[i].State.store(kSlotComplete);
    return i;
  }
  return -1;
}

void ReleaseTempFile(int slot) {
  if (slot >= 0) g_tempSlots[slot].State.store(kSlotFree);
}

#ifndef _WIN32
// Only async-signal-safe calls: unlink, signal, raise. The signal raised
// again stays blocked until the handler returns and then ends the program
// with the default action, so that the parent sees the signal.
void RemoveTempFilesAndDie(int sig) {
  for (auto& slot : g_tempSlots) {
    if (slot.State.load() == kSlotComplete) ::unlink(slot.Path);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}
#endif

const char* FileKind(const std::filesystem::file_status& status) {
  switch (status.type()) {
    case std::filesystem::file_type::fifo: return "a FIFO";
    case std::filesystem::file_type::socket: return "a socket";
    case std::filesystem::file_type::block:
    case std::filesystem::file_type::character: return "a device";
    default: return "not a regular file";
  }
}

}  // namespace

// On Windows nothing is installed: Ctrl+C ends a console program without
// unwinding, and a file still open there could not be removed from another
// thread anyway; the ".qxarc-*.tmp" file then stays.
void RemoveTemporaryFilesOnSignals() {
#ifndef _WIN32
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = RemoveTempFilesAndDie;
    sigemptyset(&action.sa_mask);
    for (int other : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, other);
    ::sigaction(sig, &action, nullptr);
  }
#endif
}

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(a, ec) || !std::filesystem::is_regular_file(b, ec)) return false;
  const bool same = std::filesystem::equivalent(a, b, ec);
  return !ec && same;
}

std::string PathText(const fs::path& path) { return path.string(); }

TStdioStream::TStdioStream(std::FILE* file, std::string name, bool borrowed)
    : file_(file), name_(std::move(name)), borrowed_(borrowed) {}

TStdioStream::~TStdioStream() {
  if (file_ != nullptr && !borrowed_) std::fclose(file_);
}

int32_t TStdioStream::Read(void* buffer, int32_t count) {
  if (count <= 0 || file_ == nullptr) return 0;
  const size_t n = std::fread(buffer, 1, static_cast<size_t>(count), file_);
  if (n < static_cast<size_t>(count) && std::ferror(file_)) {
    throw EReadError("read failed: " + Reason(), name_);
  }
  return static_cast<int32_t>(n);
}

int32_t TStdioStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  if (file_ == nullptr || std::fwrite(buffer, 1, static_cast<size_t>(count), file_) != static_cast<size_t>(count)) {
    throw EWriteError("write failed: " + Reason(), name_);
  }
  return count;
}

int64_t TStdioStream::Seek(int64_t offset, SeekOrigin origin) {
  const int whence = origin == SeekOrigin::Begin ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
  // Asking for the position must not fail on a pipe.
  if (!(offset == 0 && origin == SeekOrigin::Current) && SeekFile(file_, offset, whence) != 0) {
    throw EToolFileError("cannot seek: " + Reason(), name_);
  }
  const int64_t position = TellFile(file_);
  return position < 0 ? 0 : position;
}

void TStdioStream::Close() {
  if (file_ == nullptr) return;
  std::FILE* file = file_;
  file_ = nullptr;
  const bool flushed = std::fflush(file) == 0;
  const int savedErrno = errno;
  const bool closed = borrowed_ || std::fclose(file) == 0;
  if (!flushed || !closed) {
    if (!flushed) errno = savedErrno;
    throw EWriteError("write failed: " + Reason(), name_);
  }
}

std::unique_ptr<TStdioStream> OpenStdin() {
  SetBinaryMode(stdin);
  return std::make_unique<TStdioStream>(stdin, "standard input", true);
}

std::unique_ptr<TStdioStream> OpenStdout() {
  SetBinaryMode(stdout);
  return std::make_unique<TStdioStream>(stdout, "standard output", true);
}

std::unique_ptr<TStdioStream> OpenTemporaryFile() {
#ifdef _WIN32
  // "D": removed when closed; the system's temporary directory, not the
  // drive's root that tmpfile() would use.
  char directory[MAX_PATH + 1];
  char name[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof directory, directory);
  if (length == 0 || length > MAX_PATH || GetTempFileNameA(directory, "qxa", 0, name) == 0) {
    throw EToolFileError("cannot create a temporary file", "temporary directory");
  }
  std::FILE* file = std::fopen(name, "w+bD");
#else
  // Already unlinked: nothing stays behind, whatever ends the program.
  std::FILE* file = std::tmpfile();
#endif
  if (file == nullptr) throw EToolFileError("cannot create a temporary file: " + Reason(), "temporary directory");
  return std::make_unique<TStdioStream>(file, "temporary file", false);
}

std::vector<uint8_t> ReadWhole(TStream& stream, int64_t maxSize, const std::string& tooLargeMessage) {
  std::vector<uint8_t> data;
  constexpr int32_t kChunk = 1 << 16;
  while (true) {
    const size_t used = data.size();
    data.resize(used + kChunk);
    const int32_t n = stream.Read(data.data() + used, kChunk);
    data.resize(used + static_cast<size_t>(n));
    if (static_cast<int64_t>(data.size()) > maxSize) throw Exception(tooLargeMessage);
    if (n == 0) break;
  }
  return data;
}

TAtomicOutput::TAtomicOutput(const fs::path& target, Target kind) : target_(target) {
  const std::string name = PathText(target);
  std::error_code ec;
  const fs::file_status status = kind == Target::Named ? fs::status(target, ec) : fs::symlink_status(target, ec);
  if (fs::is_directory(status)) throw EToolFileError("is a directory", name);
  if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_symlink(status)) {
    if (kind == Target::Extracted) {
      throw EToolFileError(std::string("exists and is ") + FileKind(status) + "; not replaced", name);
    }
    std::FILE* file = std::fopen(name.c_str(), "wb");
    if (file == nullptr) throw EToolFileError("cannot open: " + Reason(), name);
    stream_ = std::make_unique<TStdioStream>(file, name, false);
    return;
  }
  // A short name of our own in the target's directory: on the same file
  // system, so that the final rename is atomic, and within the file-name
  // limit whatever the target's name.
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char unique[32];
    std::snprintf(unique, sizeof unique, ".qxarc-%08X.tmp", static_cast<unsigned>(random()));
    const fs::path temp = target.parent_path() / unique;
    TTerminationSignalsBlocked block;
    const int slot = RegisterTempFile(PathText(temp));
    std::FILE* file = CreateNewFile(PathText(temp));
    if (file != nullptr) {
      temp_ = temp;
      stream_ = std::make_unique<TStdioStream>(file, name, false);
      slot_ = slot;
      return;
    }
    const int error = errno;
    ReleaseTempFile(slot);
    if (error != EEXIST) throw EToolFileError("cannot create: " + std::string(std::strerror(error)), name);
  }
  throw EToolFileError("cannot create a temporary file beside it", name);
}

TAtomicOutput::~TAtomicOutput() {
  if (committed_) return;
  stream_.reset();
  if (!temp_.empty()) {
    TTerminationSignalsBlocked block;
    std::error_code ignored;
    fs::remove(temp_, ignored);
    ReleaseTempFile(slot_);
  }
}

void TAtomicOutput::Commit(bool executable, uint32_t dosTime) {
  stream_->Close();
  if (temp_.empty()) {  // a device, written directly
    committed_ = true;
    return;
  }
  const std::string name = PathText(target_);
  if (!SetNewFileMode(PathText(temp_), executable)) throw EToolFileError("cannot set permissions: " + Reason(), name);
  if (dosTime != 0) SetFileDosTime(temp_, dosTime);
  std::error_code ec;
  {
    TTerminationSignalsBlocked block;
    fs::rename(temp_, target_, ec);
    if (!ec) {
      ReleaseTempFile(slot_);
      committed_ = true;
    }
  }
  if (ec) throw EToolFileError("cannot replace it: " + ec.message(), name);
}

namespace {

// Local broken-down time of a file clock value.
bool ToLocal(fs::file_time_type time, std::tm& out) {
  const auto sys = std::chrono::file_clock::to_sys(time);
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
  const std::tm* local = std::localtime(&t);
  if (local == nullptr) return false;
  out = *local;
  return true;
}

}  // namespace

uint32_t FileDosTime(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type time = fs::last_write_time(path, ec);
  std::tm local{};
  if (ec || !ToLocal(time, local)) return (0u << 25 | 1u << 21 | 1u << 16);  // 1980-01-01 00:00
  const int year = local.tm_year + 1900;
  if (year < 1980) return 1u << 21 | 1u << 16;
  if (year > 2107) return 127u << 25 | 12u << 21 | 31u << 16 | 23u << 11 | 59u << 5 | 29u;
  const uint32_t date = static_cast<uint32_t>((year - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  const uint32_t timeOfDay = static_cast<uint32_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  return date << 16 | timeOfDay;
}

std::optional<int64_t> FileUnixTime(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto sys = std::chrono::file_clock::to_sys(time);
  return std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
}

uint32_t DosTimeUtc(int64_t unixSeconds) {
  using namespace std::chrono;
  const sys_seconds time{seconds{unixSeconds}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const int y = static_cast<int>(date.year());
  if (y < 1980) return 1u << 21 | 1u << 16;
  if (y > 2107) return 127u << 25 | 12u << 21 | 31u << 16 | 23u << 11 | 59u << 5 | 29u;
  const hh_mm_ss<seconds> clock{time - day};
  const uint32_t packedDate = static_cast<uint32_t>(y - 1980) << 9 | static_cast<unsigned>(date.month()) << 5 |
                              static_cast<unsigned>(date.day());
  const uint32_t packedTime = static_cast<uint32_t>(clock.hours().count()) << 11 |
                              static_cast<uint32_t>(clock.minutes().count()) << 5 |
                              static_cast<uint32_t>(clock.seconds().count()) / 2;
  return packedDate << 16 | packedTime;
}

std::optional<int64_t> ParseUnixTime(const std::string& text) {
  if (!text.empty() && text[0] == '@') {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str() + 1, &end, 10);
    if (errno != 0 || end == text.c_str() + 1 || *end != '\0') return std::nullopt;
    return value;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  const int fields = std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used);
  if (fields != 3 || used != 10) return std::nullopt;
  if (text.size() > 10) {
    int more = 0;
    if (std::sscanf(text.c_str() + 10, "T%2d:%2d%n", &h, &mi, &more) != 2 || more != 6) return std::nullopt;
    used += more;
    if (text.size() > static_cast<size_t>(used)) {
      more = 0;
      if (std::sscanf(text.c_str() + used, ":%2d%n", &sec, &more) != 1 || more != 3) return std::nullopt;
      used += more;
    }
    if (text.size() != static_cast<size_t>(used)) return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok() || h > 23 || mi > 59 || sec > 59 || h < 0 || mi < 0 || sec < 0) return std::nullopt;
  return (sys_days{date}.time_since_epoch() + hours{h} + minutes{mi} + seconds{sec}) / seconds{1};
}

namespace {

bool DecodeDosTime(uint32_t dosTime, std::tm& out) {
  const uint32_t date = dosTime >> 16;
  const uint32_t time = dosTime & 0xFFFF;
  out = std::tm{};
  out.tm_year = static_cast<int>(date >> 9) + 80;
  out.tm_mon = static_cast<int>(date >> 5 & 15) - 1;
  out.tm_mday = static_cast<int>(date & 31);
  out.tm_hour = static_cast<int>(time >> 11);
  out.tm_min = static_cast<int>(time >> 5 & 63);
  out.tm_sec = static_cast<int>(time & 31) * 2;
  out.tm_isdst = -1;
  return out.tm_mon >= 0 && out.tm_mon < 12 && out.tm_mday >= 1 && out.tm_hour < 24 && out.tm_min < 60 &&
         out.tm_sec < 60;
}

}  // namespace

void SetFileDosTime(const fs::path& path, uint32_t dosTime) {
  std::tm local;
  if (!DecodeDosTime(dosTime, local)) return;
  const std::time_t t = std::mktime(&local);
  if (t == static_cast<std::time_t>(-1)) return;
  const auto sys = std::chrono::system_clock::from_time_t(t);
  std::error_code ignored;
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys), ignored);
}

std::string FormatDosTime(uint32_t dosTime) {
  std::tm local;
  if (!DecodeDosTime(dosTime, local)) return "----------------";
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min);
  return text;
}

bool StdoutIsTerminal() {
#ifdef _WIN32
  return ::_isatty(::_fileno(stdout)) != 0;
#else
  return ::isatty(STDOUT_FILENO) != 0;
#endif
}

bool StderrIsTerminal() {
#ifdef _WIN32
  return ::_isatty(::_fileno(stderr)) != 0;
#else
  return ::isatty(STDERR_FILENO) != 0;
#endif
}

int TerminalColumns() {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info) != 0) {
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    if (width > 0) return width;
  }
#else
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
    char* end = nullptr;
    const long width = std::strtol(columns, &end, 10);
    if (end != columns && *end == '\0' && width > 0 && width <= 10000) return static_cast<int>(width);
  }
  return 80;
}

}  // namespace qx::tools
