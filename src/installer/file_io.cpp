#include "installer/file_io.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>

#include "installer/member_path.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace qx {

namespace fs = std::filesystem;
using sys::TTerminationSignalsBlocked;

namespace {

std::string Reason(int error) { return std::strerror(error); }

[[noreturn]] void RaiseWriteError(const std::string& name, int error) {
  throw EWriteError("write failed: " + Reason(error), name, error, Reason(error));
}

// Our own message for a failure of a platform service on file name,
// keeping the system's error.
EFileError FileError(const std::string& what, const std::string& name, const EStreamError& error) {
  return EFileError(what + ": " + error.SystemReason(), name, error.SystemError(), error.SystemReason());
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

std::string PathText(const fs::path& path) { return sys::SystemPathText(path); }

TStdioStream::TStdioStream(std::FILE* file, std::string name, bool borrowed)
    : file_(file), name_(std::move(name)), borrowed_(borrowed) {}

TStdioStream::~TStdioStream() {
  if (file_ != nullptr && !borrowed_) std::fclose(file_);
}

int32_t TStdioStream::Read(void* buffer, int32_t count) {
  if (count <= 0 || file_ == nullptr) return 0;
  const size_t n = std::fread(buffer, 1, static_cast<size_t>(count), file_);
  if (n < static_cast<size_t>(count) && std::ferror(file_)) {
    const int error = errno;
    throw EReadError("read failed: " + Reason(error), name_, error, Reason(error));
  }
  return static_cast<int32_t>(n);
}

int32_t TStdioStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  if (file_ == nullptr || std::fwrite(buffer, 1, static_cast<size_t>(count), file_) != static_cast<size_t>(count)) {
    RaiseWriteError(name_, errno);
  }
  return count;
}

int64_t TStdioStream::Seek(int64_t offset, SeekOrigin origin) {
  // Asking for the position must not fail on a pipe.
  if (!(offset == 0 && origin == SeekOrigin::Current) && !sys::SeekFile(file_, offset, origin)) {
    const int error = errno;
    throw EFileError("cannot seek: " + Reason(error), name_, error, Reason(error));
  }
  const int64_t position = sys::TellFile(file_);
  return position < 0 ? 0 : position;
}

void TStdioStream::SetBufferSize(size_t size) {
  if (file_ == nullptr) return;
  buffer_ = std::make_unique_for_overwrite<char[]>(size);
  if (std::setvbuf(file_, buffer_.get(), _IOFBF, size) != 0) buffer_.reset();
}

void TStdioStream::Flush() {
  if (file_ != nullptr && std::fflush(file_) != 0) RaiseWriteError(name_, errno);
}

void TStdioStream::Close() {
  if (file_ == nullptr) return;
  std::FILE* file = file_;
  file_ = nullptr;
  const bool flushed = std::fflush(file) == 0;
  int error = errno;
  const bool closed = borrowed_ || std::fclose(file) == 0;
  if (flushed) error = errno;
  if (!flushed || !closed) RaiseWriteError(name_, error);
}

namespace {

// Tries at names of our own before giving up.
constexpr int kNameAttempts = 100;

// A short name of our own in the target's directory: on the same file
// system, so that the final rename is atomic, and within the file-name limit
// whatever the target's name.
std::string TemporaryName() {
  // Seeded once per thread: seeding draws on the system and fills 2.5 KB.
  thread_local std::mt19937 random(std::random_device{}());
  // ".qxarc-%08X.tmp", spelt out: snprintf would link the C runtime's whole
  // formatted printing into the stock installer on Windows.
  std::string unique = ".qxarc-00000000.tmp";
  uint32_t number = static_cast<uint32_t>(random());
  for (size_t digit = 14; digit >= 7; --digit, number >>= 4) unique[digit] = "0123456789ABCDEF"[number & 0xF];
  return unique;
}

}  // namespace

TAtomicOutput::TAtomicOutput(const fs::path& target, Target kind)
    : TAtomicOutput(target, kind, [&] {
        std::error_code ec;
        return kind == Target::Named ? fs::status(target, ec) : fs::symlink_status(target, ec);
      }()) {}

TAtomicOutput::TAtomicOutput(const fs::path& target, Target kind, const fs::file_status& status)
    : target_(target), leaf_(PathText(target.filename())) {
  Open(kind, status);
}

TAtomicOutput::TAtomicOutput(const TMemberDirectory& directory, const fs::path& name, Target kind)
    : TAtomicOutput(directory, name, kind, directory.Status(name)) {}

TAtomicOutput::TAtomicOutput(const TMemberDirectory& directory, const fs::path& name, Target kind,
                             const fs::file_status& status)
    : target_(directory.Path() / name), directory_(directory.Directory()), leaf_(PathText(name)) {
  Open(kind, status);
}

void TAtomicOutput::Open(Target kind, const fs::file_status& status) {
  const std::string name = PathText(target_);
  if (fs::is_directory(status)) throw EFileError("is a directory", name);
  if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_symlink(status)) {
    if (kind == Target::Extracted) {
      throw EFileError(std::string("exists and is ") + FileKind(status) + "; not replaced", name);
    }
    std::FILE* file = std::fopen(name.c_str(), "wb");
    if (file == nullptr) {
      const int error = errno;
      throw EFileError("cannot open: " + Reason(error), name, error, Reason(error));
    }
    stream_ = std::make_unique<TStdioStream>(file, name, false);
    return;
  }
  sys::PauseBeforeCreatingForTests(name);
  // Given a path, the directory is the one its name leads to now.
  if (!directory_) {
    try {
      directory_ = sys::OpenDirectory(PathText(target_.parent_path()));
    } catch (const EStreamError& error) {
      throw FileError("cannot create", name, error);
    }
  }
  // Where nothing has the name yet, a file without one: nothing is left
  // behind, whatever ends the program, and naming it is a single step.
  if (!fs::exists(status)) {
    if (std::FILE* file = sys::CreateUnnamedFileIn(*directory_)) {
      stream_ = std::make_unique<TStdioStream>(file, name, false);
      unnamed_ = true;
      return;
    }
  }
  PlaceAtTemporaryName([&](const std::string& temp) {
    std::FILE* file = sys::CreateNewFileIn(*directory_, temp);
    if (file != nullptr) stream_ = std::make_unique<TStdioStream>(file, name, false);
    return file != nullptr;
  });
  sys::HoldAfterCreatingForTests(directory_->PathOf(temp_));
}

// Tries names of our own beside the target, each registered with the files
// a termination signal removes before place puts the file there; place
// returns false when the name is taken.
void TAtomicOutput::PlaceAtTemporaryName(const std::function<bool(const std::string&)>& place) {
  const std::string name = PathText(target_);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string temp = TemporaryName();
    TTerminationSignalsBlocked block;
    const int slot = sys::RegisterTemporaryFile(directory_->PathOf(temp));
    bool placed = false;
    try {
      placed = place(temp);
    } catch (const EStreamError& error) {
      sys::ReleaseTemporaryFile(slot);
      throw FileError("cannot create", name, error);
    }
    if (placed) {
      temp_ = temp;
      slot_ = slot;
      return;
    }
    sys::ReleaseTemporaryFile(slot);
  }
  throw EFileError("cannot create a temporary file beside it", name);
}

TAtomicOutput::~TAtomicOutput() {
  if (committed_) return;
  stream_.reset();
  if (!temp_.empty()) {
    TTerminationSignalsBlocked block;
    sys::RemoveFileIn(*directory_, temp_);
    sys::ReleaseTemporaryFile(slot_);
  }
}

namespace {
// The seconds since 1970 of a local DOS time stamp; false for an invalid one.
bool UnixTimeOfDosTime(uint32_t dosTime, std::time_t& time);
}  // namespace

void TAtomicOutput::Commit(bool executable, uint32_t dosTime) {
  if (temp_.empty() && !unnamed_) {  // a device, written directly
    stream_->Close();
    committed_ = true;
    return;
  }
  const std::string name = PathText(target_);
  // Permissions and time go through the open file, after its last write:
  // its name is not looked up again. It was made with the permissions of a
  // new file; only permission to run it is added.
  stream_->Flush();
  try {
    if (executable) sys::AddRunPermission(stream_->File(), name);
  } catch (const EStreamError& error) {
    throw FileError("cannot set permissions", name, error);
  }
  std::time_t time = 0;
  const bool timed = dosTime != 0 && UnixTimeOfDosTime(dosTime, time);
  const bool timeSet = timed && sys::SetOpenFileTime(stream_->File(), time);
  if (unnamed_) {
    bool named = false;
    try {
      // A time that must be set by name is set under a temporary one.
      named = !(timed && !timeSet) && sys::NameUnnamedFileIn(stream_->File(), *directory_, leaf_);
    } catch (const EStreamError& error) {
      throw FileError("cannot create", name, error);
    }
    if (named) {
      // Complete as far as the system is concerned: its writes were flushed
      // before it took the name.
      committed_ = true;
      stream_->Close();
      return;
    }
    // Something took the name meanwhile: the file replaces it as a named
    // temporary file would.
    PlaceAtTemporaryName(
        [&](const std::string& temp) { return sys::NameUnnamedFileIn(stream_->File(), *directory_, temp); });
    unnamed_ = false;
  }
  stream_->Close();
  if (timed && !timeSet) sys::SetFileTimeIn(*directory_, temp_, time);
  try {
    TTerminationSignalsBlocked block;
    sys::MoveFileOverIn(*directory_, temp_, leaf_);
    sys::ReleaseTemporaryFile(slot_);
    committed_ = true;
  } catch (const EStreamError& error) {
    throw FileError("cannot replace it", name, error);
  }
}

namespace {

// Local broken-down time of a file clock value.
bool ToLocal(fs::file_time_type time, std::tm& out) {
  const auto sys = std::chrono::file_clock::to_sys(time);
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
  return sys::LocalTimeOf(t, out);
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
  return LocalDosTime(file_clock::from_sys(sys_seconds{seconds{unixSeconds}}));
}

uint32_t LocalDosTime(fs::file_time_type time) {
  std::tm local{};
  if (!ToLocal(time, local)) return (0u << 25 | 1u << 21 | 1u << 16);  // 1980-01-01 00:00
  const int year = local.tm_year + 1900;
  if (year < 1980) return 1u << 21 | 1u << 16;
  if (year > 2107) return 127u << 25 | 12u << 21 | 31u << 16 | 23u << 11 | 59u << 5 | 29u;
  const uint32_t date = static_cast<uint32_t>((year - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  const uint32_t timeOfDay = static_cast<uint32_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  return date << 16 | timeOfDay;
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

bool UnixTimeOfDosTime(uint32_t dosTime, std::time_t& time) {
  std::tm local;
  if (!DecodeDosTime(dosTime, local)) return false;
  time = sys::UnixTimeOfLocal(local);
  return time != static_cast<std::time_t>(-1);
}

void SetFileUnixTime(const fs::path& path, std::time_t time) {
  const auto sys = std::chrono::system_clock::from_time_t(time);
  std::error_code ignored;
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys), ignored);
}

}  // namespace

void SetFileDosTime(const fs::path& path, uint32_t dosTime) {
  if (std::time_t time = 0; UnixTimeOfDosTime(dosTime, time)) SetFileUnixTime(path, time);
}

std::string FormatDosTime(uint32_t dosTime) {
  std::tm local;
  if (!DecodeDosTime(dosTime, local)) return "----------------";
  // "%04d-%02d-%02d %02d:%02d" of fields that are never negative, spelt out
  // for the reason TemporaryName gives.
  std::string text;
  const auto append = [&text](int value, size_t width) {
    const std::string digits = std::to_string(value);
    text.append(digits.size() < width ? width - digits.size() : 0, '0').append(digits);
  };
  append(local.tm_year + 1900, 4);
  text += '-';
  append(local.tm_mon + 1, 2);
  text += '-';
  append(local.tm_mday, 2);
  text += ' ';
  append(local.tm_hour, 2);
  text += ':';
  append(local.tm_min, 2);
  return text;
}

void RemoveTemporaryFilesOnSignals() { sys::RemoveTemporaryFilesOnSignals(); }

}  // namespace qx
