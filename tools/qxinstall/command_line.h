// The stock installer's command line, read the way fleet tools write it.
// Plain C++ so that it builds and is tested on every system.
#pragma once

#include <string>
#include <vector>

namespace qx::stock {

struct TInstallerArguments {
  std::wstring Source;      // /SOURCE=: the setup file (from the launcher)
  std::wstring Data;        // /DATA=: the launcher's copy of archive 1
  std::wstring Log;         // /LOG=: a file for the outcome and the restart-time renames
  std::wstring Folder;      // /D=: the install folder
  bool Silent = false;      // /S: no window at all
  bool Uninstall = false;   // /UNINSTALL: the uninstaller's run
  std::wstring Id;          // /ID=: the product whose entry the uninstaller removes
  bool PerMachine = false;  // /MACHINE: that entry is the machine's, not the user's
  // /FOLDER=: given by the uninstaller to its temporary copy, the
  // installation that copy removes.
  std::wstring UninstallFolder;
  std::vector<std::wstring> Unknown;  // anything else, reported in the log
};

// Reads a whole command line as the system hands it over (the program's
// own name first). Arguments are separated by blanks; double quotes group
// blanks into an argument and are dropped; backslashes are taken as they
// are, since paths end in them. Switches are case-insensitive. /D= is the
// last argument: it takes either one quoted argument ("/D=C:\A B" or
// /D="C:\A B") or the rest of the line as it stands, blanks and all.
TInstallerArguments ParseInstallerCommandLine(const std::wstring& line);

// True for a folder named from a root: "C:\..." (or "C:/..."), a UNC path
// "\\server\share\..." or the long forms "\\?\C:\..." and "\\?\UNC\...".
// "C:folder", "\folder" and plain relative names depend on the current
// drive or folder and are refused.
bool IsAbsoluteFolder(const std::wstring& folder);

// An argument quoted for a command line that ParseInstallerCommandLine
// reads back (a quote inside cannot occur in a Windows path).
std::wstring QuoteArgument(const std::wstring& argument);

}  // namespace qx::stock
