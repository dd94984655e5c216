// File services that only the command-line tools need, beside the
// installer layer's (installer/file_io.h): the standard streams as byte
// streams, temporary files, times given on the command line, and the
// terminal. What differs between systems comes from the platform layer
// (platform/files.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installer/file_io.h"
#include "platform/files.h"
#include "platform/stream.h"

namespace qx::tools {

// Standard input and output in binary mode; "-" names them on command lines.
std::unique_ptr<TStdioStream> OpenStdin();
std::unique_ptr<TStdioStream> OpenStdout();

// A temporary file for reading and writing that is removed when closed.
std::unique_ptr<TStdioStream> OpenTemporaryFile();

// The file a command writes, named on its command line (or standard
// output). A regular file, or a name not taken yet, gets the file only when
// it is complete (TAtomicOutput). Any other name is written through, never
// replaced: a link is followed as tar follows it, a pipe or device is
// written to. Those, like standard output, cannot be relied on to seek: the
// output is made in a temporary file and copied there once complete, so
// that a failure writes nothing there either. Opening it does not block:
// a pipe is opened by Commit.
class TNamedOutput {
 public:
  // standardOutput: write to standard output; name is then what messages
  // call it.
  explicit TNamedOutput(const std::string& name, bool standardOutput = false);
  ~TNamedOutput();
  TNamedOutput(const TNamedOutput&) = delete;
  TNamedOutput& operator=(const TNamedOutput&) = delete;

  // True when the bytes go through a temporary file.
  bool Spooled() const { return spool_ != nullptr; }
  TStdioStream& Stream();
  // Puts the finished output in place. executable: a file it creates may be
  // run.
  void Commit(bool executable = false);

 private:
  std::string name_;
  bool standardOutput_;
  std::unique_ptr<TAtomicOutput> atomic_;
  std::unique_ptr<TStdioStream> spool_;
};

// Reads a whole stream (standard input included) into memory, refusing more
// than maxSize bytes with the given message. expectedSize, when known (a
// file's size), saves moving the bytes while they come.
std::vector<uint8_t> ReadWhole(TStream& stream, int64_t maxSize, const std::string& tooLargeMessage,
                               int64_t expectedSize = 0);

// A relative path as text with "/" between its parts, as patterns and
// comparisons take it (generic_string() cannot give every name on Windows).
std::string GenericPathText(const std::filesystem::path& relative);

// True when both paths exist and name the same file (also through links or
// another path).
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Temporary files that may be in flight at once (one per thread writing).
using sys::kMaxTemporaryFiles;

// Holds the termination signals back in this thread for its lifetime (see
// the platform's description).
using sys::TTerminationSignalsBlocked;

// A failure of the tools' own file handling, naming the file and the reason.
QX_DECLARE_EXCEPTION(EToolFileError, EFileError);

// The packed DOS time stamp of a time in seconds since 1970, in UTC (the
// same on every machine), clamped to the years 1980 to 2107.
uint32_t DosTimeUtc(int64_t unixSeconds);
// Parses "@SECONDS" or "YYYY-MM-DD[THH:MM[:SS]]" (in UTC) into seconds
// since 1970; nothing when the text is neither.
std::optional<int64_t> ParseUnixTime(const std::string& text);

// True when the standard output stream is a terminal.
bool StdoutIsTerminal();
// True when standard output is a regular file and path names that file.
bool StdoutIsFile(const std::filesystem::path& path);
// True when the standard error stream is a terminal.
bool StderrIsTerminal();
// The width of the terminal on standard error: what the terminal reports,
// else the COLUMNS variable, else 80.
int TerminalColumns();

}  // namespace qx::tools
