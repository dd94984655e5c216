// The archive tool's commands and what they share: options, error reports,
// the progress bar.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/frame.h"
#include "platform/exceptions.h"
#include "platform/stream.h"

namespace qx::qxarc {

// A command line that cannot be run; exit code 2.
QX_DECLARE_EXCEPTION(EUsage, Exception);

struct TOptions {
  std::string Command;
  std::optional<uint8_t> Method;  // -m
  std::optional<int32_t> Key;     // -k, never 0
  std::string Directory;          // -C
  bool Quiet = false;             // -q
  bool Force = false;             // -f
  std::string Stub;               // --stub
  std::string Output;             // -o
  std::optional<int32_t> Size;    // -s
  std::optional<unsigned> Jobs;   // -j, at least 1
  std::optional<int> Archive;     // --archive, at least 1
  bool SkipExisting = false;      // -n
  std::optional<int64_t> Mtime;   // --mtime, seconds since 1970
  std::vector<std::string> Excludes;  // --exclude
  std::vector<std::string> Operands;
};

// Each command returns the exit code: 0, or 1 when something failed (after
// reporting it). Failures that end a command at once are raised.
int RunCreate(const TOptions& options);
int RunList(const TOptions& options);
int RunTest(const TOptions& options);
int RunExtract(const TOptions& options);
int RunSetup(const TOptions& options);
int RunEncode(const TOptions& options);
int RunDecode(const TOptions& options);

// A signed PE image's certificate table: where it begins in the file and
// its size.
struct TCertificateTable {
  int64_t Offset = 0;
  int64_t Size = 0;
};
// The certificate table of a PE image, when it carries one.
std::optional<TCertificateTable> FindCertificateTable(TStream& image);

// One archive in a setup's payload: its number (from 1), where its bytes
// begin in the file and how many there are.
struct TPayloadArchive {
  int Number = 1;
  int64_t Offset = 0;
  int64_t Size = 0;
};
// The payload archives of a setup, found through the launcher's marker slot
// as the launcher finds them; nothing when the file is no setup. Raises
// EArchiveDamaged when the blocks do not fit the file.
std::optional<std::vector<TPayloadArchive>> PayloadArchives(TStream& file);

// "<context>: <reason>", naming the file a stream error names when it has
// one; context is the file (or member) the failure concerns.
std::string Describe(const std::string& context, const std::exception& error);
// Prints "qxarc: <text>" on stderr. The names in it come from archives and
// file systems, so control bytes are escaped as DisplayName does.
void ReportError(const std::string& text);

// The progress bar on stderr, drawn only when enabled (stderr a terminal,
// no -q). Counts bytes of the members handled so far plus the part of the
// current member that the codec frame's reports give. It fits the terminal's
// width and is redrawn at most ten times a second.
class TProgress {
 public:
  TProgress(bool enabled, int64_t totalBytes);
  ~TProgress();

  void BeginMember(const std::string& name, int64_t bytes);
  void EndMember();
  // The handler for the component's or the writer's OnShowProgress.
  TShowProgressEvent Handler();
  // Clears the bar so that a line can be printed; it returns on the next
  // update.
  void Clear();

 private:
  void Draw(int64_t done);

  bool enabled_;
  int64_t total_;
  int64_t done_ = 0;
  int64_t memberBytes_ = 0;
  int columns_;
  std::string name_;
  std::string shownName_;
  int lastPermille_ = -1;
  bool visible_ = false;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace qx::qxarc
