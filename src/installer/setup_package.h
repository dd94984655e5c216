// What a stock setup carries besides its files, and what an installation
// leaves behind to be upgraded and removed: the settings member that
// `qxarc setup --from` writes into archive 1, the record of what an
// installation created, and the plan that turns an installed version into
// a new one. Nothing here touches the disk: the installer reads and writes
// these texts and carries out the plans through the file services.
#pragma once

#include <cstdint>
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
// case-sensitive. Unknown keys are ignored, so that an older installer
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

  // Parses the text; raises ESetupSettingsError for a line without "=", a
  // missing id, name or version, a format this code does not know, or a
  // path value that could leave the install folder.
  static TSetupSettings Parse(std::string_view text);
  // The text Parse reads back, keys in a fixed order, LF line ends.
  std::string Format() const;
};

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

  // Entries that are not safe relative names (absolute, "..", a drive) are
  // dropped: an uninstaller running elevated never follows them out of the
  // folder.
  static TInstallRecord Parse(std::string_view text);
  std::string Format() const;
};

inline constexpr const char* kInstallRecordFileName = "QXUninstall.dat";
inline constexpr const char* kUninstallerFileName = "Uninstall.exe";

// How to go from what is installed (old, possibly empty) to a new tree:
// files to write (new or replaced), files of the old version that the new
// one lacks (removed once the new files are in place), and the folders of
// old that end up empty of recorded files (removed when empty on disk).
// Names compare as Windows compares them: case-insensitively.
struct TUpgradePlan {
  std::vector<std::string> Write;        // every file of the new tree
  std::vector<std::string> Replace;      // those of Write that old also recorded
  std::vector<std::string> Remove;       // recorded by old, absent from new
  std::vector<std::string> RemoveFolders;// recorded by old, unused by new, deepest first

  static TUpgradePlan Make(const TInstallRecord& old, const std::vector<std::string>& newFiles,
                           const std::vector<std::string>& newFolders);
};

}  // namespace qx
