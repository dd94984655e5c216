// The archive tool's commands and what they share: options, error reports,
// the progress bar.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/inst_compress.h"
#include "archive/setup_payload.h"
#include "codec/frame.h"
#include "common/name_code_page.h"
#include "platform/codepage.h"
#include "platform/exceptions.h"
#include "platform/stream.h"

namespace qx::qxarc {

// A command line that cannot be run; exit code 2.
QX_DECLARE_EXCEPTION(EUsage, Exception);

struct TOptions {
  std::string Command;
  std::optional<uint8_t> Method;  // -m
  std::string HostMethod;         // -m lzma or zstd: the host codecs
  std::optional<int> Level;       // --level, with a host method
  bool Solid = false;             // --solid, with a host method
  std::optional<int32_t> Key;     // -k, never 0
  std::string Directory;          // -C
  bool Quiet = false;             // -q
  bool Force = false;             // -f
  std::string Stub;               // --stub
  std::string StubFor;            // --stub-for: native, win32 or win64
  std::string Output;             // -o
  std::optional<int32_t> Size;    // -s
  std::optional<unsigned> Jobs;   // -j, at least 1
  std::optional<int> Archive;     // --archive, at least 1
  bool SkipExisting = false;      // -n
  std::optional<int64_t> Mtime;   // --mtime, seconds since 1970
  std::vector<std::string> Excludes;  // --exclude
  std::optional<uint32_t> CodePage;   // --codepage
  // The setup's resources.
  std::string Icon;                                              // --icon
  std::vector<std::pair<std::string, std::string>> VersionInfo;  // --version-info
  std::optional<uint16_t> VersionLanguage;                       // --version-lang
  std::string ExecutionLevel;                                    // --execution-level
  // --pass-through / --no-pass-through: whether the setup hands its
  // command-line tail to the installer and returns the installer's exit
  // code; unset leaves the launcher's slot as it is (off as built).
  std::optional<bool> PassThrough;
  // BEGIN setup --from: a stock setup made of a folder.
  std::string From;            // --from DIR
  std::string ProductName;     // --name
  std::string ProductVersion;  // --version (of setup)
  std::string Publisher;       // --publisher
  std::string SetupId;         // --id
  std::string License;         // --license FILE
  std::string Shortcut;        // --shortcut PATH-IN-DIR
  std::string RunAfter;        // --run PATH-IN-DIR
  bool PerMachine = false;     // --per-machine
  std::string Installer;       // --installer FILE
  // END setup --from
  std::vector<std::string> Operands;
};

// The code page of member names that --codepage chose, or names as bytes.
inline tools::TNameCodePage NameCodePage(const TOptions& options) {
  // Without one, the system's own default (on Windows the ANSI code page).
  const std::optional<uint32_t> codePage = options.CodePage ? options.CodePage : sys::DefaultNameCodePage();
  return codePage ? tools::TNameCodePage(*codePage) : tools::TNameCodePage();
}

// Each command returns the exit code: 0, or 1 when something failed (after
// reporting it). Failures that end a command at once are raised.
int RunCreate(const TOptions& options);
int RunList(const TOptions& options);
int RunTest(const TOptions& options);
int RunExtract(const TOptions& options);
int RunSetup(const TOptions& options);
// BEGIN setup --from
// What BuildSetup appends to the launcher: archive files, with the names
// its summary shows them by, and an icon other than --icon's.
struct TSetupParts {
  std::vector<std::string> Archives;
  std::vector<std::string> Shown;
  std::optional<std::vector<uint8_t>> Icon;  // the bytes of an .ico file
};
// Writes options.Output: the launcher with the resource options and the
// archives as payload; RunSetup with the archives of the command line.
int BuildSetup(const TOptions& options, const TSetupParts& parts);
// setup --from DIR: a stock setup of the folder DIR.
int RunSetupFrom(const TOptions& options);
// The launcher --stub-for TARGET names (native when empty), and the folder
// the Windows ones are installed in (PREFIX/libexec/qxinst/TARGET).
std::string FindStub(const std::string& target);
std::string InstalledStubDirectory(const std::string& target);
// END setup --from
int RunEncode(const TOptions& options);
int RunDecode(const TOptions& options);

// The host codecs (lzma, zstd), when qxarc is built with them; otherwise
// the first says no and the others do nothing.
bool HostCodecsBuiltIn();
// Lets the component read archives of the host codecs.
void EquipForHostArchives(TQXInstCompress& component);
// "lzma" or "zstd" for a member of such an archive; empty for any other.
std::string HostMethodName(const std::string& compressID, uint8_t method);
// The CompressID of an archive of the host method (options.HostMethod).
std::string HostArchiveID(const TOptions& options);
// Appends a member with the host method at the options' level.
TMemberHeader AppendHostMethodMember(TStream& archive, const TMemberSource& member, const TOptions& options,
                                     const TCodecSettings& settings);

// Expands one non-solid member body of the host method into exactly
// expandedSize bytes.
void ExpandHostMethodBody(TStream& dest, TStream& source, int64_t bodySize, int64_t expandedSize,
                          const TOptions& options);
// Whether an archive of that CompressID is solid: its members are expanded
// in order, by one component.
bool IsSolidHostArchiveID(const std::string& compressID);
// The stream of a solid archive being created (--solid).
class TSolidHostStream {
 public:
  virtual ~TSolidHostStream() = default;
  // Appends the next member; last: the archive's last one.
  virtual TMemberHeader Append(TStream& archive, const TMemberSource& member, bool last,
                               const TCodecSettings& settings) = 0;
};
std::unique_ptr<TSolidHostStream> StartSolidHostStream(const TOptions& options, int64_t totalSize);

// Whether the file holds the launcher's marker: a file that does but has
// no payload archives is a launcher with no payload.
bool CarriesMarker(TStream& file);

// Every failure is reported as one line on stderr: "qxarc: FILE: reason",
// or "qxarc: ARCHIVE: MEMBER: reason" for a member's own failure (damage, a
// wrong key, a name refused). The names in it come from archives and file
// systems, so control bytes are escaped as DisplayName does.
struct TFailure {
  std::string File;
  std::string Member;  // empty unless a member failed
  std::string Reason;
};
// The failure an exception reports: a stream error concerns the file it
// names (whose name is taken out of the message), anything else `file`.
// fileStream: the name the streams of `file` give, when it differs from
// `file` (a payload archive of a setup, standard input spooled).
TFailure FailureOf(const std::string& file, const std::exception& error, const std::string& fileStream = {});
// The same for a member of an archive: a failure of the archive's own file
// becomes the member's, one that names another file (the file it is
// extracted to) stays that file's.
TFailure MemberFailureOf(const std::string& archive, const std::string& member, const std::exception& error,
                         const std::string& archiveStream = {});
void Report(const TFailure& failure);
void ReportFailure(const std::string& file, const std::string& reason);
void ReportFailure(const std::string& file, const std::exception& error, const std::string& fileStream = {});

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
