// What a stock setup carries besides its files, and what an installation
// leaves behind to be upgraded and removed: the settings member that
// `qxarc setup --from` writes into archive 1, the record of what an
// installation created, and the plan that turns an installed version into
// a new one. Nothing here touches the disk: the installer reads and writes
// these texts and carries out the plans through the file services.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exceptions.h"

namespace qx {

// A settings text or an installation record that cannot be read; the
// message names the line and what is wrong with it.
QX_DECLARE_EXCEPTION(ESetupSettingsError, Exception);

// The member of archive 1 that holds the settings, beside the installer.
inline constexpr const char* kSetupSettingsMemberName = "Installer\\QXSetup.ini";
// The member of archive 1 that holds the licence text, when there is one.
inline constexpr const char* kSetupLicenseMemberName = "Installer\\License.txt";

// The settings of a stock setup: UTF-8 text, one "key=value" a line (LF or
// CRLF), blank lines and lines starting with "#" or ";" ignored, keys
// case-sensitive (spaces around one ignored, a byte order mark skipped). Unknown keys are ignored, so that an older installer
// reads a newer setup's settings; a value cannot hold a line break.
struct TSetupSettings {
  int FormatVersion = 1;              // "format": raised when older installers must refuse
  std::string Id;                     // "id": the uninstall entry's key name
  std::string Name;                   // "name": the product's display name
  std::string Version;                // "version": "X.Y[.Z[.W]]"
  std::string Publisher;              // "publisher"
  bool PerMachine = false;            // "scope": "user" or "machine"
  bool HasLicense = false;            // "license": "1" when kSetupLicenseMemberName is present
  std::string Shortcut;               // "shortcut": a file of the tree ("bin\app.exe"), or empty
  std::string Run;                    // "run": a file of the tree offered on the finish page, or empty
  std::vector<std::string> Folders;   // "folder" (repeated): empty folders of the tree
  uint32_t CodePage = 65001;          // "codepage": the code page the tree's member names are
                                      // stored in (65001: UTF-8), since archives do not say

  // Parses the text; raises ESetupSettingsError for a line without "=", a
  // missing id, name or version, a format this code does not know, or a
  // path value that could leave the install folder. Also refused: a version
  // that IsSetupVersion refuses, an id holding "\" or a control character
  // (it names a registry key), a scope or licence flag of another value.
  // Path values come back backslash-separated, without "." or empty parts.
  static TSetupSettings Parse(std::string_view text);
  // The text Parse reads back, keys in a fixed order, LF line ends. Raises
  // ESetupSettingsError for a value holding a line break or a NUL byte,
  // which no line could carry.
  std::string Format() const;
};

// A name below the install folder in the form the record keeps it:
// components joined with "\", empty and "." components dropped. Nothing for
// a name that could leave the folder or is no file name: empty, absolute,
// holding ":" (a drive or a stream), a ".." component, a NUL or another
// control character.
std::optional<std::string> SafeInstalledName(std::string_view name);
// The key under which two installed names are the same file on Windows:
// separators made "\", letters folded as TUpgradePlan compares them.
std::string InstalledNameKey(std::string_view name);

// Whether text is a setup's version: two to four dot-separated decimal
// numbers of at most 65535 each ("1.0", "2.1.3.4"), as the version
// resource and the uninstall entry hold it.
bool IsSetupVersion(std::string_view text);

// The id a product gets when none is given: derived from the name alone,
// so that every version of the product finds the one before it.
std::string DefaultSetupId(std::string_view name);

// What one installation created below its folder, as member names
// ("bin\app.exe", backslash-separated, relative to the folder): its files
// and the folders it made, deepest last. Stored in the folder as
// kInstallRecordFileName; uninstalling removes exactly these.
struct TInstallRecord {
  std::vector<std::string> Files;
  std::vector<std::string> Folders;
  // The product installed ("id", "scope" lines), so that its uninstaller
  // finds the entry without being told; empty in records written before
  // they were kept, or when the id could not name a registry key.
  std::string Id;
  bool PerMachine = false;

  // Entries that are not safe relative names (absolute, "..", a drive) are
  // dropped: an uninstaller running elevated never follows them out of the
  // folder. So are repeats of an entry (compared as Windows compares
  // names). The text is "file=NAME" and "folder=NAME" lines under a
  // "format=1" line, as the settings are; raises ESetupSettingsError for a
  // line without "=" or a newer format.
  static TInstallRecord Parse(std::string_view text);
  std::string Format() const;
};

inline constexpr const char* kInstallRecordFileName = "QXUninstall.dat";
inline constexpr const char* kUninstallerFileName = "Uninstall.exe";

// How to go from what is installed (old, possibly empty) to a new tree:
// files to write (new or replaced), files of the old version that the new
// one lacks (removed once the new files are in place), and the folders of
// old that end up empty of recorded files (removed when empty on disk).
// Names compare as Windows compares them: case-insensitively (the letters
// of ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic fold; "/" and "\"
// are the same separator). The lists keep the names as new and old spell them.
struct TUpgradePlan {
  std::vector<std::string> Write;        // every file of the new tree
  std::vector<std::string> Replace;      // those of Write that old also recorded
  std::vector<std::string> Remove;       // recorded by old, absent from new
  std::vector<std::string> RemoveFolders;// recorded by old, unused by new, deepest first

  static TUpgradePlan Make(const TInstallRecord& old, const std::vector<std::string>& newFiles,
                           const std::vector<std::string>& newFolders);
};

}  // namespace qx
