// File and process helpers of the Windows test programs, on the plain Win32
// API so that they do not depend on what they test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx::wintest {

using Bytes = std::vector<uint8_t>;

// Paths the driver was given: the programs under test and the work directory.
struct TestEnvironment {
  std::string Setup;         // the built Setup.exe
  std::string RunasSetup;    // a test build of it that starts the installer elevated
  std::string DeclinedSetup; // one whose elevation the user declines
  std::string UntrackedSetup; // one whose shell hands back no process handle
  std::string Installer;     // the recording test installer
  std::string Probe;         // the DLL probe with the protected entry
  std::string OpenProbe;     // the same probe without it
  std::string PlantedDll;    // the DLL the probes try to load
  std::string Qxarc;         // the archive tool built for Windows
  std::string WorkDir;       // scratch space, ends in a backslash
};
const TestEnvironment& Env();
void SetEnv(const TestEnvironment& env);

Bytes ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const Bytes& data);
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
// Creates the directory and its parents.
void MakeDirectories(const std::string& path);
// Removes a file or a directory tree; missing is fine.
void RemoveTree(const std::string& path);
// Names (not paths) of the entries of dir matching the wildcard pattern.
std::vector<std::string> ListNames(const std::string& dir, const std::string& pattern);
std::string DirectoryOf(const std::string& path);

// A fresh directory under the work directory, removed with its contents by
// the destructor. Path() ends in a backslash.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for this process (and the programs it starts)
// and restores the old value when it goes.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(const std::string& name, const std::string& value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool hadValue_;
};

struct ProcessResult {
  int64_t ExitCode = -1;  // -1 when the program could not be started
  std::string StdErr;
};

// Starts program (named explicitly) with the command line, in directory cwd
// (empty: ours), waits for it and returns its exit code and what it wrote to
// stderr.
ProcessResult RunProcess(const std::string& program, const std::string& commandLine, const std::string& cwd = {});
// The same with CreateProcessW: a command line of any characters, whatever
// the ANSI code page holds.
ProcessResult RunProcessWide(const std::wstring& program, const std::wstring& commandLine,
                             const std::wstring& cwd = {});

// Text in UTF-8, and from the ANSI code page, as the W functions take it.
std::string Utf8Of(const std::wstring& text);
std::wstring WideFromAnsi(const std::string& text);

// What the test installer records about its start, read back from the file
// named by QX_TEST_RECORD.
struct InstallerRecord {
  bool Present = false;
  std::string Module;       // its own full path
  std::string CommandLine;  // GetCommandLineA()
  std::string WideCommandLine;  // GetCommandLineW(), in UTF-8
  std::vector<std::string> Arguments;  // argv[1..] as its runtime split them
  std::string Directory;    // its working directory
  std::string DataOpen;     // "exclusive" when it could open /DATA= alone
  bool Ended = false;       // it got to its end (after its sleep)
};
InstallerRecord ReadRecord(const std::string& path);

}  // namespace qx::wintest
