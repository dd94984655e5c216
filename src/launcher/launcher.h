// The Setup launcher: payload location, the temporary archive, extraction
// of the installer and starting it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive/setup_payload.h"
#include "platform/stream.h"

namespace qx::launcher {

inline constexpr int32_t kScanBlockSize = kPayloadScanBlockSize;
inline constexpr int32_t kMarkerLength = kPayloadMarkerLength;
inline constexpr const char* kInstallerFileName = "QXInstall.exe";
inline constexpr const char* kTempPrefix = "QXI";
inline constexpr const char* kSourceKey = "/SOURCE=";
inline constexpr const char* kDataKey = "/DATA=";
inline constexpr uint16_t kShowNormal = 1;  // the system's SW_SHOWNORMAL

// The 12-byte marker constant: 8 marker bytes, then the slot the build tool
// patches with the first payload block's file offset.
extern const volatile uint8_t PayloadMarker[12];

// The launch-mode constant: the 8 marker bytes "QXI_ARGS", then the slot the
// build tool patches to "PASS" to turn on pass-through (archive/
// setup_payload.h).
extern const volatile uint8_t LaunchModeConstant[12];

// Whether this launcher was built to pass its command-line tail to the
// installer and return the installer's exit code.
bool PassesThrough();

// The exit codes of a pass-through launcher that are its own, not the
// installer's: the installer could not be extracted (no payload, a damaged
// one, temporary files that could not be made), it could not be started,
// or it was started without a handle to learn its end from (the system's
// STILL_ACTIVE). Windows Installer's codes for a package that cannot be
// opened or is invalid, beside an installer's 0, 1602, 1603 and 3010; a
// POSIX system keeps their low 8 bits (83, 84 and 3).
inline constexpr int kExitCannotExtract = 1619;
inline constexpr int kExitCannotStart = 1620;
inline constexpr int kExitOutcomeUnknown = 259;

// The exit code after an exception that ended the run: 1, or
// kExitCannotExtract in pass-through mode, where nothing has been started.
int UnhandledExceptionExitCode();

// Scans the file for the marker and returns the slot value behind its first
// usable occurrence: 0 when there is none, a negative value unchanged.
int32_t LocatePayload(const std::string& ProgramPath);
// The same scan for a given 8-byte marker (the constant's own by default).
int32_t LocatePayload(const std::string& ProgramPath, const uint8_t* Marker);
// The same scan over an open file, from its first byte.
int32_t LocatePayload(TStream& Program);
int32_t LocatePayload(TStream& Program, const uint8_t* Marker);

// Creates a new empty temporary file named by the system with the prefix
// "QXI" and returns its path.
std::string MakeTempFileName();

// The Windows directory with a trailing separator, or nothing when there is
// none (the launcher then goes straight to its fallback).
std::optional<std::string> WindowsDirWithSlash();

// The installer's command line: ProgramPath cut to its first 255 characters,
// unquoted, one space, then Parameters (never cut).
std::string InstallerCommandLine(const std::string& ProgramPath, const std::string& Parameters);

// Starts ProgramPath with InstallerCommandLine (on POSIX with Parameters
// split as Windows splits them) and, when Wait is set, waits for it. Returns
// its exit code, or -1 when it could not be started.
int32_t RunAndWait(const std::string& ProgramPath, const std::string& Parameters, uint16_t ShowCommand, bool Wait);

// Copies the first payload block's archive out of the executable at
// ProgramPath, whose block starts at Offset, into the file TempPath (created
// or truncated). Stream errors pass; the file keeps what was written.
void CopyPayload(const std::string& ProgramPath, int32_t Offset, const std::string& TempPath);
// The same copy between open streams.
void CopyPayload(TStream& Exe, int32_t Offset, TStream& Temp);

// Expands the installer member of the archive file ArchivePath into Dest
// as ExtractArchiveMember does, and checks what the component leaves
// unchecked: a stored installer's byte sum must match its header
// (EBadChecksum), since bytes that failed their checks are never started.
void ExtractInstallerMember(const std::string& ArchivePath, TStream& Dest);

// The whole run of Setup; returns the exit code. Exceptions that escape are
// the caller's to report.
int RunSetup();

}  // namespace qx::launcher
