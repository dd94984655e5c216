// The stock installer's work, apart from its window: reading the setup it
// came from, installing, upgrading, rolling back and uninstalling. The
// wizard and the silent mode both drive it; it never shows anything.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "installer/setup_package.h"

namespace qx::stock {

// The installer's exit codes, in the conventions fleet tools know.
inline constexpr int kExitInstalled = 0;
inline constexpr int kExitCancelled = 1602;
inline constexpr int kExitFailed = 1603;
inline constexpr int kExitRestartNeeded = 3010;

// What the engine reports while it writes; called on the thread running
// Install/Uninstall. Returning false asks for a cancel, which the engine
// honours between files and inside long files, then rolls back.
struct TProgress {
  std::function<bool(const std::wstring& file, uint64_t bytesDone, uint64_t bytesTotal)> OnProgress;
};

// The outcome of a run: the exit code and, for anything but kExitInstalled,
// a one-line reason (also written to the log when there is one).
struct TOutcome {
  int ExitCode = kExitInstalled;
  std::wstring Reason;
};

class TInstallEngine {
 public:
  // sourcePath: the setup file (/SOURCE=), dataPath: archive 1's copy
  // (/DATA=), which the engine removes once read. logPath: /LOG=, or empty.
  // Raises qx::Exception (UTF-8 message) when the setup cannot be read.
  TInstallEngine(const std::wstring& sourcePath, const std::wstring& dataPath, const std::wstring& logPath);
  ~TInstallEngine();

  const TSetupSettings& Settings() const;
  // The licence text (UTF-16), empty when the setup has none.
  const std::wstring& License() const;
  // The folder proposed: the installed one on upgrade, else the default
  // per-user or per-machine folder.
  std::wstring ProposedFolder() const;
  // True when this product id is installed already (an upgrade).
  bool IsUpgrade() const;
  // Bytes the files need (the sum of the members' expanded sizes).
  uint64_t SpaceNeeded() const;

  // Installs into folder (absolute, else kExitFailed); on failure or
  // cancel everything is put back as it was. Callable once.
  TOutcome Install(const std::wstring& folder, const TProgress& progress);

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

// What the uninstaller removes: the installation in Folder, whose entry is
// Id under HKLM (PerMachine) or HKCU.
struct TUninstallRequest {
  std::wstring Folder;
  std::wstring Id;
  bool PerMachine = false;
  std::wstring LogPath;  // /LOG=, or empty
};

// The product installed in folder, as its record names it: an uninstaller
// started without /ID= (double-clicked) finds its entry so. Id is empty
// when there is no record or it predates ids. Raises qx::Exception for a
// record that cannot be read.
struct TInstalledProduct {
  std::wstring Id;
  bool PerMachine = false;
};
TInstalledProduct InstalledProductIn(const std::wstring& folder);

// The uninstaller's run (the installed copy started with /UNINSTALL or as
// Uninstall.exe, through its temporary copy): removes what the record
// lists, the uninstaller and the record, the folders left empty, the
// shortcut and the entry. Files in use are removed at restart
// (kExitRestartNeeded).
TOutcome Uninstall(const TUninstallRequest& request, const TProgress& progress);

}  // namespace qx::stock
