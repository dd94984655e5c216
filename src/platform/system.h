// The operating-system services the launcher and the codecs need. One
// backend per platform implements them (posix/, win32/); nothing else in the
// code base knows which system it runs on.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/stream.h"

namespace qx::sys {

// Full path of the running executable.
std::string ModuleFileName();

// The system's temporary directory, ending in the path separator. Throws
// EOSError when there is no usable one.
std::string TempPath();

// Creates a new, unique, empty file "<prefix><unique>.tmp" in directory (which
// ends in a separator) and returns its full name. Never opens an existing
// file. Throws EOSError on failure.
std::string CreateTempFile(const std::string& directory, const std::string& prefix);

// The Windows directory, or nothing when the system has none or its name
// does not fit the 260 characters the launcher allows.
std::optional<std::string> WindowsDirectory();

// The separator this platform appends to directories.
char PathSeparator();
// True for the characters that end a path's directory part.
bool IsDirectoryDelimiter(char c);

// Starts program (named explicitly, never searched for): on Windows with the
// command line as given, on POSIX with exactly `arguments` behind the program
// path (nothing is re-split). A program that Windows will start only with
// administrator rights goes through the shell's elevation instead (the user
// is asked); the shell builds its command line from the quoted path and
// `arguments`, each quoted. When wait is true, blocks until it ends,
// peeking the message queue between 100 ms waits. Returns the exit code, or
// -1 when the program could not be started (also when the user declined
// the elevation); then *failure, when given, gets the system's reason. A
// program that the shell reports started without handing back a handle may
// be running, but cannot be waited for: -1, no failure, and *untracked,
// when given, is set.
int32_t StartProgram(const std::string& program, const std::string& commandLine,
                     const std::vector<std::string>& arguments, uint16_t showCommand, bool wait,
                     std::string* failure = nullptr, bool* untracked = nullptr);

// The installer program's file for one run of the launcher.
// POSIX: "<directory>QXI<unique>/<name>", in a new directory of the run's own
// (mode 0700, made like mkdtemp), the file created new: no other run shares
// the name, and a link is never followed.
// Windows: "<directory><name>", created or truncated (a link standing there
// is replaced, not followed). From its creation until the program has been
// started the file stays open, denying writes and deletion to others.
class TInstallerFile {
 public:
  // directory ends in a separator. Throws EFCreateError when the file
  // cannot be created there.
  TInstallerFile(const std::string& directory, const std::string& name);
  ~TInstallerFile();
  TInstallerFile(const TInstallerFile&) = delete;
  TInstallerFile& operator=(const TInstallerFile&) = delete;

  const std::string& Path() const { return path_; }
  // The file, open for writing until Start.
  TStream& Stream();
  // Closes the writing handle and starts the file as StartProgram does,
  // returning as it does. Whatever held the file is let go once the start
  // has returned, after the elevated one when that was needed.
  int32_t Start(const std::string& commandLine, const std::vector<std::string>& arguments, uint16_t showCommand,
                bool wait, std::string& failure, bool* untracked = nullptr);
  // Starts the file as Start does, with this program's own command-line
  // tail handed on behind `arguments`, exactly as it was received.
  // Windows: the tail is the text of GetCommandLineW behind the program's
  // name as the C runtime ends argv[0] (quotes toggle, a space or tab
  // outside them ends it) and the blanks after it; the command line is the
  // quoted path, `arguments` each quoted, one space and the tail, started
  // with the wide functions (the shell's for an elevated start), so that
  // no character is lost to the ANSI code page. POSIX: this program's
  // argv[1..] (from /proc/self/cmdline) follow `arguments`, one argument
  // each, as exec passes them.
  int32_t StartPassingOwnArguments(const std::vector<std::string>& arguments, uint16_t showCommand, bool wait,
                                   std::string& failure, bool* untracked = nullptr);
  // Removes the file and the run's own directory.
  void Remove();
  // After the program has ended: on POSIX the file and its directory go (no
  // one else knows of them); on Windows the file stays.
  void Finish();

 private:
  std::string directory_;  // the run's own directory (POSIX), else empty
  std::string path_;
  std::unique_ptr<TFileStream> stream_;
};

// Splits a command line as Windows does for argv (double quotes group,
// backslashes before a quote escape it).
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// The one signal the launcher gives: a beep.
void MessageBeep();

// Gives up the rest of the time slice.
void YieldTimeSlice();

// Writes one line that says why the run failed: to stderr on POSIX; on
// Windows, which shows no window for it, only under QX_ERROR_TO_STDERR.
void ReportError(const std::string& line);

// Reports an exception that nothing caught ("Application Error", its class,
// the module and the message). The caller then exits with code 1.
void ReportUnhandledException(const std::exception& error);

}  // namespace qx::sys
