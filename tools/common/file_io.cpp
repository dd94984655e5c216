/*
 * Wraps stdio files as the tools' streams and writes outputs through a temporary file beside the
 * target, which Commit renames over it. It also converts file times to and from the packed DOS
 * date-time. TStdioStream turns failed reads, writes and flushes into exceptions carrying errno
 * and its text. TAtomicOutput owns one such stream and registers its temporary name with the
 * platform, removing the file in its destructor unless Commit completed. Local-time conversions
 * take one mutex, and the rest parses user time text and reports terminal facts.
 */
#include "common/file_io.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include "platform/codepage.h"

namespace qx::tools {

namespace fs = std::filesystem;

namespace {

// strerror's text for an errno value; every message below carries it beside the number.
std::string Reason(int error) { return std::strerror(error); }

// The tools' own message for a failure of a platform service on file name,
// keeping the system's error.
EToolFileError ToolError(const std::string& what, const std::string& name, const EStreamError& error) {
  return EToolFileError(what + ": " + error.SystemReason(), name, error.SystemError(), error.SystemReason());
}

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

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  // A missing, unreadable or non-regular path yields false rather than an error, and so does a
  // failure inside equivalent.
  if (!std::filesystem::is_regular_file(a, ec) || !std::filesystem::is_regular_file(b, ec)) return false;
  const bool same = std::filesystem::equivalent(a, b, ec);
  return !ec && same;
}

std::string PathText(const fs::path& path) { return sys::SystemPathText(path); }

TStdioStream::TStdioStream(std::FILE* file, std::string name, bool borrowed)
    : file_(file), name_(std::move(name)), borrowed_(borrowed) {}

TStdioStream::~TStdioStream() {
  // A borrowed FILE, such as a standard stream, is left open for its owner.
  if (file_ != nullptr && !borrowed_) std::fclose(file_);
}

int32_t TStdioStream::Read(void* buffer, int32_t count) {
  if (count <= 0 || file_ == nullptr) return 0;
  // A short count is an error only when ferror says so; otherwise it is the end of the file,
  // reported as a smaller count down to 0.
  const size_t n = std::fread(buffer, 1, static_cast<size_t>(count), file_);
  if (n < static_cast<size_t>(count) && std::ferror(file_)) {
    // errno is taken right after the failing call, before the message is built.
    const int error = errno;
    throw EReadError("read failed: " + Reason(error), name_, error, Reason(error));
  }
  return static_cast<int32_t>(n);
}

int32_t TStdioStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  // Anything short of the full count raises, so a normal return is always count.
  if (file_ == nullptr || std::fwrite(buffer, 1, static_cast<size_t>(count), file_) != static_cast<size_t>(count)) {
    const int error = errno;
    throw EWriteError("write failed: " + Reason(error), name_, error, Reason(error));
  }
  return count;
}

int64_t TStdioStream::Seek(int64_t offset, SeekOrigin origin) {
  // Asking for the position must not fail on a pipe.
  if (!(offset == 0 && origin == SeekOrigin::Current) && !sys::SeekFile(file_, offset, origin)) {
    const int error = errno;
    throw EToolFileError("cannot seek: " + Reason(error), name_, error, Reason(error));
  }
  // A negative position from the platform is reported as 0.
  const int64_t position = sys::TellFile(file_);
  return position < 0 ? 0 : position;
}

void TStdioStream::SetBufferSize(size_t size) {
  if (file_ == nullptr) return;
  // The buffer must outlive the FILE's use of it, so it is kept in buffer_. If setvbuf refuses it,
  // the stream keeps its own buffer and this one is dropped.
  buffer_ = std::make_unique_for_overwrite<char[]>(size);
  if (std::setvbuf(file_, buffer_.get(), _IOFBF, size) != 0) buffer_.reset();
}

void TStdioStream::Close() {
  if (file_ == nullptr) return;
  // file_ is cleared first so that a second Close, or the destructor after a throw here, does
  // nothing more.
  std::FILE* file = file_;
  file_ = nullptr;
  const bool flushed = std::fflush(file) == 0;
  // The flush's errno is kept. When the flush succeeded, the errno left by fclose is taken
  // instead, so the message reports whichever step failed.
  int error = errno;
  // A borrowed stream is flushed but never closed.
  const bool closed = borrowed_ || std::fclose(file) == 0;
  if (flushed) error = errno;
  if (!flushed || !closed) throw EWriteError("write failed: " + Reason(error), name_, error, Reason(error));
}

std::unique_ptr<TStdioStream> OpenStdin() {
  // Borrowed, so closing or destroying the wrapper leaves standard input open.
  return std::make_unique<TStdioStream>(sys::BinaryStandardStream(sys::StandardStream::Input), "standard input",
                                        true);
}

std::unique_ptr<TStdioStream> OpenStdout() {
  return std::make_unique<TStdioStream>(sys::BinaryStandardStream(sys::StandardStream::Output), "standard output",
                                        true);
}

std::unique_ptr<TStdioStream> OpenTemporaryFile() {
  try {
    return std::make_unique<TStdioStream>(sys::OpenTemporaryFile(), "temporary file", false);
  } catch (const EStreamError& error) {
    // A platform error may carry no file name; the temporary directory is named instead.
    throw ToolError("cannot create a temporary file", error.FileName().empty() ? "temporary directory" : error.FileName(),
                    error);
  }
}

std::vector<uint8_t> ReadWhole(TStream& stream, int64_t maxSize, const std::string& tooLargeMessage,
                               int64_t expectedSize) {
  std::vector<uint8_t> data;
  constexpr int32_t kChunk = 1 << 16;
  // Room for what is expected and the read that finds the end: the bytes are
  // not moved while the vector grows.
  if (expectedSize > 0 && expectedSize <= maxSize) data.reserve(static_cast<size_t>(expectedSize) + kChunk);
  while (true) {
    const size_t used = data.size();
    // Each pass grows the vector by one 64 KiB chunk, reads into it and trims it to what arrived.
    // Example: a 70000-byte stream keeps 65536, then 4464, and the third read returns 0 and ends
    // the loop.
    data.resize(used + kChunk);
    const int32_t n = stream.Read(data.data() + used, kChunk);
    data.resize(used + static_cast<size_t>(n));
    // The limit is checked after every read, so a stream of exactly maxSize bytes is accepted. No
    // more than maxSize plus one chunk is held before the throw.
    if (static_cast<int64_t>(data.size()) > maxSize) throw Exception(tooLargeMessage);
    if (n == 0) break;
  }
  return data;
}

TAtomicOutput::TAtomicOutput(const fs::path& target, Target kind)
    : TAtomicOutput(target, kind, [&] {
        std::error_code ec;
        return kind == Target::Named ? fs::status(target, ec) : fs::symlink_status(target, ec);
      }()) {}

TAtomicOutput::TAtomicOutput(const fs::path& target, Target kind, const fs::file_status& status) : target_(target) {
  const std::string name = PathText(target);
  if (fs::is_directory(status)) throw EToolFileError("is a directory", name);
  // Devices, FIFOs and sockets are not replaced by a rename: a named one is written in place and
  // an extracted one is refused.
  if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_symlink(status)) {
    if (kind == Target::Extracted) {
      throw EToolFileError(std::string("exists and is ") + FileKind(status) + "; not replaced", name);
    }
    std::FILE* file = std::fopen(name.c_str(), "wb");
    if (file == nullptr) {
      const int error = errno;
      throw EToolFileError("cannot open: " + Reason(error), name, error, Reason(error));
    }
    // temp_ stays empty, which tells Commit and the destructor that the output was written
    // directly.
    stream_ = std::make_unique<TStdioStream>(file, name, false);
    return;
  }
  // A short name of our own in the target's directory: on the same file
  // system, so that the final rename is atomic, and within the file-name
  // limit whatever the target's name.
  // Seeded once per thread: seeding draws on the system and fills 2.5 KB.
  thread_local std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char unique[32];
    // Eight hex digits of one 32-bit draw, for example ".qxarc-1A2B3C4D.tmp".
    std::snprintf(unique, sizeof unique, ".qxarc-%08X.tmp", static_cast<unsigned>(random()));
    const fs::path temp = target.parent_path() / unique;
    // Termination signals are held while the name is registered and the file created, so these two
    // steps happen together as seen by the handler.
    TTerminationSignalsBlocked block;
    const int slot = sys::RegisterTemporaryFile(PathText(temp));
    std::FILE* file = nullptr;
    try {
      // A null return means the name is taken and the loop tries another. A raised error ends all
      // attempts after the slot is released.
      file = sys::CreateNewFile(PathText(temp));
    } catch (const EStreamError& error) {
      sys::ReleaseTemporaryFile(slot);
      throw ToolError("cannot create", name, error);
    }
    if (file != nullptr) {
      temp_ = temp;
      stream_ = std::make_unique<TStdioStream>(file, name, false);
      slot_ = slot;
      break;
    }
    sys::ReleaseTemporaryFile(slot);  // the name is taken: try another
  }
  // One hundred taken names in a row end the construction with this error.
  if (stream_ == nullptr) throw EToolFileError("cannot create a temporary file beside it", name);
  sys::HoldAfterCreatingForTests(PathText(temp_));
}

TAtomicOutput::~TAtomicOutput() {
  // Only an uncommitted output is cleaned up: the stream is closed first so the file can be
  // removed, then its name is unregistered.
  if (committed_) return;
  stream_.reset();
  if (!temp_.empty()) {
    TTerminationSignalsBlocked block;
    std::error_code ignored;
    fs::remove(temp_, ignored);
    sys::ReleaseTemporaryFile(slot_);
  }
}

void TAtomicOutput::Commit(bool executable, uint32_t dosTime) {
  // Close raises on a failed flush, which leaves committed_ false so the destructor removes the
  // temporary file.
  stream_->Close();
  if (temp_.empty()) {  // a device, written directly
    committed_ = true;
    return;
  }
  const std::string name = PathText(target_);
  try {
    sys::SetNewFileMode(PathText(temp_), executable);
  } catch (const EStreamError& error) {
    throw ToolError("cannot set permissions", name, error);
  }
  // Zero sets no time, and the file keeps the time it was written.
  if (dosTime != 0) SetFileDosTime(temp_, dosTime);
  try {
    TTerminationSignalsBlocked block;
    // The slot is released only after the move succeeds. If the move raises, committed_ stays
    // false and the destructor removes the temporary file.
    sys::MoveFileOver(PathText(temp_), name);
    sys::ReleaseTemporaryFile(slot_);
    committed_ = true;
  } catch (const EStreamError& error) {
    throw ToolError("cannot replace it", name, error);
  }
}

namespace {

// The C library's conversions to and from local time share state (the zone,
// which mktime reads again each time): threads that convert file times take
// turns.
std::mutex g_localTimeMutex;

// Local broken-down time of a file clock value.
bool ToLocal(fs::file_time_type time, std::tm& out) {
  const auto sys = std::chrono::file_clock::to_sys(time);
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
  const std::lock_guard<std::mutex> lock(g_localTimeMutex);
  // The reentrant form: localtime itself looks at the zone file again on
  // every call, one system call per member.
#ifdef _WIN32
  return localtime_s(&out, &t) == 0;
#else
  return localtime_r(&t, &out) != nullptr;
#endif
}

}  // namespace

uint32_t FileDosTime(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type time = fs::last_write_time(path, ec);
  if (ec) return (0u << 25 | 1u << 21 | 1u << 16);  // 1980-01-01 00:00
  return LocalDosTime(time);
}

uint32_t LocalDosTime(int64_t unixSeconds) {
  using namespace std::chrono;
  // Seconds since the Unix epoch are passed through file_clock so that both overloads share one
  // local conversion.
  return LocalDosTime(file_clock::from_sys(sys_seconds{seconds{unixSeconds}}));
}

uint32_t LocalDosTime(fs::file_time_type time) {
  std::tm local{};
  if (!ToLocal(time, local)) return (0u << 25 | 1u << 21 | 1u << 16);  // 1980-01-01 00:00
  const int year = local.tm_year + 1900;
  // Years the 7-bit year field cannot hold are clamped. Before 1980 gives 1980-01-01 00:00, and
  // after 2107 gives 2107-12-31 23:59:58 (year 127, seconds field 29 doubled).
  if (year < 1980) return 1u << 21 | 1u << 16;
  if (year > 2107) return 127u << 25 | 12u << 21 | 31u << 16 | 23u << 11 | 59u << 5 | 29u;
  // Example: 2024-03-15 14:30:45 gives date (44<<9)|(3<<5)|15 = 22639 and time (14<<11)|(30<<5)|22
  // = 29654. Seconds are halved, so 45 is stored as 22.
  const uint32_t date = static_cast<uint32_t>((year - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  const uint32_t timeOfDay = static_cast<uint32_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  return date << 16 | timeOfDay;
}

std::optional<int64_t> FileUnixTime(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto sys = std::chrono::file_clock::to_sys(time);
  // floor rounds down, so a time before the epoch gives the earlier whole second.
  return std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
}

// The same packing and clamping as LocalDosTime, but on UTC fields, with no zone lookup and no
// lock.
uint32_t DosTimeUtc(int64_t unixSeconds) {
  using namespace std::chrono;
  const sys_seconds time{seconds{unixSeconds}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const int y = static_cast<int>(date.year());
  if (y < 1980) return 1u << 21 | 1u << 16;
  if (y > 2107) return 127u << 25 | 12u << 21 | 31u << 16 | 23u << 11 | 59u << 5 | 29u;
  // time - day is the seconds since midnight, from 0 to 86399, because floor<days> rounds down
  // even for negative times.
  const hh_mm_ss<seconds> clock{time - day};
  const uint32_t packedDate = static_cast<uint32_t>(y - 1980) << 9 | static_cast<unsigned>(date.month()) << 5 |
                              static_cast<unsigned>(date.day());
  const uint32_t packedTime = static_cast<uint32_t>(clock.hours().count()) << 11 |
                              static_cast<uint32_t>(clock.minutes().count()) << 5 |
                              static_cast<uint32_t>(clock.seconds().count()) / 2;
  return packedDate << 16 | packedTime;
}

std::optional<int64_t> ParseUnixTime(const std::string& text) {
  // "@" followed by a decimal count of Unix seconds. An empty number, trailing characters or an
  // out-of-range value is refused.
  if (!text.empty() && text[0] == '@') {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str() + 1, &end, 10);
    if (errno != 0 || end == text.c_str() + 1 || *end != '\0') return std::nullopt;
    return value;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  // %n records how far the scan went, so the date must take exactly ten characters. "2024-3-15"
  // fills three fields but uses 9 and is refused.
  const int fields = std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used);
  if (fields != 3 || used != 10) return std::nullopt;
  if (text.size() > 10) {
    int more = 0;
    // The time must be "THH:MM" in exactly six characters, optionally followed by ":SS" in exactly
    // three. "2024-03-15T14:30:45" uses 10+6+3 = 19 characters, and anything left over is refused.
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
  // date.ok() refuses impossible days such as February 30. The fields are counted as UTC, with no
  // zone applied.
  if (!date.ok() || h > 23 || mi > 59 || sec > 59 || h < 0 || mi < 0 || sec < 0) return std::nullopt;
  return (sys_days{date}.time_since_epoch() + hours{h} + minutes{mi} + seconds{sec}) / seconds{1};
}

namespace {

// Unpacks the layout LocalDosTime writes, adding 80 because tm_year counts from 1900. Returns
// false for a field out of range, such as a month field of 0 or 13.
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
  // -1 lets mktime decide whether daylight saving applies.
  out.tm_isdst = -1;
  return out.tm_mon >= 0 && out.tm_mon < 12 && out.tm_mday >= 1 && out.tm_hour < 24 && out.tm_min < 60 &&
         out.tm_sec < 60;
}

// Local broken-down time to seconds, as mktime gives them. mktime looks at
// the zone file on every call, a system call per extracted file: away from
// a change of the zone's offset the offset read with localtime_r gives the
// same answer. Within a day of a change, where a local time can be missing
// or come twice, and for fields out of range, mktime decides.
std::time_t LocalToUnix(std::tm local) {
  const std::lock_guard<std::mutex> lock(g_localTimeMutex);
#ifndef _WIN32
  std::tm fields = local;
  // Reads the fields as UTC, then subtracts the zone's offset at that instant. In a zone at +3600,
  // 12:00 taken as UTC minus 3600 s is the instant that reads 12:00 locally.
  const std::time_t asUtc = timegm(&fields);
  std::tm probe;
  if (asUtc != static_cast<std::time_t>(-1) && localtime_r(&asUtc, &probe) != nullptr) {
    const long offset = probe.tm_gmtoff;
    const std::time_t t = asUtc - offset;
    const std::time_t dayBefore = t - 86400;
    const std::time_t dayAfter = t + 86400;
    std::tm at, before, after;
    // The shortcut is kept only when the offset is the same a day before and a day after, and the
    // result converts back to exactly the given fields.
    if (localtime_r(&t, &at) != nullptr && localtime_r(&dayBefore, &before) != nullptr &&
        localtime_r(&dayAfter, &after) != nullptr && before.tm_gmtoff == offset && after.tm_gmtoff == offset &&
        at.tm_gmtoff == offset && at.tm_year == local.tm_year && at.tm_mon == local.tm_mon &&
        at.tm_mday == local.tm_mday && at.tm_hour == local.tm_hour && at.tm_min == local.tm_min &&
        at.tm_sec == local.tm_sec) {
      return t;
    }
  }
#endif
  return std::mktime(&local);
}

}  // namespace

void SetFileDosTime(const fs::path& path, uint32_t dosTime) {
  std::tm local;
  if (!DecodeDosTime(dosTime, local)) return;
  const std::time_t t = LocalToUnix(local);
  // An invalid packed value or a time mktime cannot give leaves the file's time as it is. A
  // failure to set it is ignored too.
  if (t == static_cast<std::time_t>(-1)) return;
  const auto sys = std::chrono::system_clock::from_time_t(t);
  std::error_code ignored;
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys), ignored);
}

std::string FormatDosTime(uint32_t dosTime) {
  std::tm local;
  // Sixteen dashes, the width of "YYYY-MM-DD HH:MM", stand in for an invalid value so that columns
  // stay aligned.
  if (!DecodeDosTime(dosTime, local)) return "----------------";
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min);
  return text;
}

bool StdoutIsTerminal() { return sys::IsTerminal(sys::StandardStream::Output); }
bool StdoutIsFile(const fs::path& path) { return sys::IsStandardStreamFile(sys::StandardStream::Output, PathText(path)); }
bool StderrIsTerminal() { return sys::IsTerminal(sys::StandardStream::Error); }

int TerminalColumns() {
  // The error stream's terminal width comes first, then COLUMNS when it is a whole number from 1
  // to 10000, else 80.
  if (const int width = sys::TerminalWidth(sys::StandardStream::Error); width > 0) return width;
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
    char* end = nullptr;
    const long width = std::strtol(columns, &end, 10);
    if (end != columns && *end == '\0' && width > 0 && width <= 10000) return static_cast<int>(width);
  }
  return 80;
}

}  // namespace qx::tools
