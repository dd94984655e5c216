/*
 * Implements the tools' file helpers over the platform layer: path text, the standard and
 * temporary streams, an output that is either replaced atomically or spooled and copied on Commit,
 * whole-stream reads, DOS and command-line times, and terminal queries.
 */
#include "common/tool_files.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/codepage.h"

namespace qx::tools {

namespace fs = std::filesystem;

std::string GenericPathText(const std::filesystem::path& relative) {
  std::string text;
  for (const fs::path& part : relative) {
    if (!text.empty()) text += '/';
    text += PathText(part);
  }
  return text;
}

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  // Only regular files compare; a missing file, a directory or any error gives false.
  if (!std::filesystem::is_regular_file(a, ec) || !std::filesystem::is_regular_file(b, ec)) return false;
  const bool same = std::filesystem::equivalent(a, b, ec);
  return !ec && same;
}

std::unique_ptr<TStdioStream> OpenStdin() {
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
    // An error without a file name is reported against the temporary directory.
    const std::string name = error.FileName().empty() ? "temporary directory" : error.FileName();
    throw EToolFileError("cannot create a temporary file: " + error.SystemReason(), name, error.SystemError(),
                         error.SystemReason());
  }
}

TNamedOutput::TNamedOutput(const std::string& name, bool standardOutput)
    : name_(name), standardOutput_(standardOutput) {
  std::error_code ec;
  const fs::path path = sys::SystemPath(name);
  // symlink_status looks at a link itself, so a link takes the spool branch and is written through
  // at Commit.
  const fs::file_status status = fs::symlink_status(path, ec);
  // A name not taken yet, a regular file or a directory gets the atomic output; anything else, or
  // standard output, is spooled.
  if (!standardOutput && (!fs::exists(status) || fs::is_regular_file(status) || fs::is_directory(status))) {
    atomic_ = std::make_unique<TAtomicOutput>(path);
  } else {
    spool_ = OpenTemporaryFile();
  }
}

TNamedOutput::~TNamedOutput() = default;

TStdioStream& TNamedOutput::Stream() { return atomic_ ? atomic_->Stream() : *spool_; }

void TNamedOutput::Commit(bool executable) {
  if (atomic_) {
    atomic_->Commit(executable);
    return;
  }
  std::unique_ptr<TStdioStream> out;
  if (standardOutput_) {
    out = OpenStdout();
  } else {
    bool regular = false;
    std::FILE* file = nullptr;
    try {
      // The target is opened only now, so a pipe is not opened before the output is complete.
      file = sys::OpenForWritingThrough(name_, executable, regular);
      // What a link leads to is emptied only now that the new content is
      // complete.
      if (regular) sys::TruncateOpenFile(file, name_);
    } catch (const EStreamError& error) {
      // The handle is closed before the error is raised, so it is not left open.
      if (file != nullptr) std::fclose(file);
      throw EToolFileError("cannot open: " + error.SystemReason(), name_, error.SystemError(), error.SystemReason());
    }
    out = std::make_unique<TStdioStream>(file, name_, false);
  }
  out->CopyFrom(*spool_, 0);
  out->Close();
  spool_.reset();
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
    // Grow by one chunk, read into it, then shrink to the bytes actually read.
    data.resize(used + kChunk);
    const int32_t n = stream.Read(data.data() + used, kChunk);
    data.resize(used + static_cast<size_t>(n));
    // Checked before the end test, so exactly maxSize bytes pass and one more fails.
    if (static_cast<int64_t>(data.size()) > maxSize) throw Exception(tooLargeMessage);
    if (n == 0) break;
  }
  return data;
}

uint32_t DosTimeUtc(int64_t unixSeconds) {
  using namespace std::chrono;
  const sys_seconds time{seconds{unixSeconds}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const int y = static_cast<int>(date.year());
  // Before 1980 gives the smallest stamp: 1980-01-01 00:00:00.
  if (y < 1980) return 1u << 21 | 1u << 16;
  // After 2107 gives the largest: 2107-12-31 23:59:58.
  if (y > 2107) return 127u << 25 | 12u << 21 | 31u << 16 | 23u << 11 | 59u << 5 | 29u;
  const hh_mm_ss<seconds> clock{time - day};
  // The date word holds year-1980 in bits 9-15, the month in 5-8 and the day in 0-4; 2000-01-02
  // packs as 20<<9 | 1<<5 | 2.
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
    // The whole rest after "@" must be one number that fits a long long.
    if (errno != 0 || end == text.c_str() + 1 || *end != '\0') return std::nullopt;
    return value;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  // %n gives the characters read; requiring 10 rejects a short form such as "1999-1-5".
  const int fields = std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used);
  if (fields != 3 || used != 10) return std::nullopt;
  if (text.size() > 10) {
    int more = 0;
    // "THH:MM" must be exactly 6 characters.
    if (std::sscanf(text.c_str() + 10, "T%2d:%2d%n", &h, &mi, &more) != 2 || more != 6) return std::nullopt;
    used += more;
    if (text.size() > static_cast<size_t>(used)) {
      more = 0;
      // ":SS" must be exactly 3 characters.
      if (std::sscanf(text.c_str() + used, ":%2d%n", &sec, &more) != 1 || more != 3) return std::nullopt;
      used += more;
    }
    if (text.size() != static_cast<size_t>(used)) return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // date.ok() rejects days such as February 30; the negative checks are needed because %2d accepts
  // a sign.
  if (!date.ok() || h > 23 || mi > 59 || sec > 59 || h < 0 || mi < 0 || sec < 0) return std::nullopt;
  return (sys_days{date}.time_since_epoch() + hours{h} + minutes{mi} + seconds{sec}) / seconds{1};
}

bool StdoutIsTerminal() { return sys::IsTerminal(sys::StandardStream::Output); }
bool StdoutIsFile(const fs::path& path) { return sys::IsStandardStreamFile(sys::StandardStream::Output, PathText(path)); }
bool StderrIsTerminal() { return sys::IsTerminal(sys::StandardStream::Error); }

int TerminalColumns() {
  // The terminal's own width comes first; COLUMNS is used only as a whole number from 1 to 10000.
  if (const int width = sys::TerminalWidth(sys::StandardStream::Error); width > 0) return width;
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
    char* end = nullptr;
    const long width = std::strtol(columns, &end, 10);
    if (end != columns && *end == '\0' && width > 0 && width <= 10000) return static_cast<int>(width);
  }
  return 80;
}

}  // namespace qx::tools
