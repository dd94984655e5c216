// The operating-system services the launcher and the codecs need. One
// backend per platform implements them (posix/, win32/); nothing else in the
// code base knows which system it runs on.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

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

// Starts program (named explicitly, never searched for) with the given
// command line; on POSIX the arguments are taken from `parameters`, split as
// Windows splits a command line. When wait is true, blocks until it ends,
// peeking the message queue between 100 ms waits. Returns the exit code, or
// -1 when the program could not be started.
int32_t StartProgram(const std::string& program, const std::string& commandLine,
                     const std::string& parameters, uint16_t showCommand, bool wait);

// Splits a command line as Windows does for argv (double quotes group,
// backslashes before a quote escape it).
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// The one signal the launcher gives: a beep.
void MessageBeep();

// Gives up the rest of the time slice.
void YieldTimeSlice();

// Reports an exception that nothing caught ("Application Error", its class,
// the module and the message). The caller then exits with code 1.
void ReportUnhandledException(const std::exception& error);

}  // namespace qx::sys
