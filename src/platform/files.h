// The file and terminal services of the command-line tools: C streams with
// 64-bit positions, new files created without following links, finished
// files moved into place, temporary files, the standard streams, and the
// removal of unfinished files when a termination signal ends the program.
// The launcher needs none of them; they live in files of their own so that
// it does not link them.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/stream.h"

namespace qx::sys {

// The program's command line: its name, then its arguments. On Windows
// they are read as Unicode and given in UTF-8, and from then on this
// program's names and paths are UTF-8 (codepage.h) and reach the files
// through the system's wide functions, so that no argument, text or path,
// is limited to the ANSI code page. To be called once, before anything else
// and before any thread starts. On POSIX argv as it is.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

enum class StandardStream { Input, Output, Error };

// The C stream of a standard stream, switched to binary mode where the
// system would otherwise translate line ends.
std::FILE* BinaryStandardStream(StandardStream stream);
// True when the standard stream is a terminal.
bool IsTerminal(StandardStream stream);
// True when the standard stream is a regular file and path names that same
// file (through links or another path too).
bool IsStandardStreamFile(StandardStream stream, const std::string& path);
// The width in columns of the terminal on the standard stream; 0 when it is
// no terminal or does not say.
int TerminalWidth(StandardStream stream);

// True when the user's locale (LC_ALL, LC_CTYPE, LANG) has UTF-8 as its
// codeset; on Windows, when the console (else the system's code page) is
// UTF-8. The program's own locale is not changed.
bool LocaleIsUtf8();

// A file's size and last modification time (seconds since 1970, UTC) from
// one query of the system, following links; false when it cannot be asked
// (it is missing, or no regular file: then the sizes mean nothing).
bool RegularFileSizeAndTime(const std::string& path, int64_t& size, int64_t& unixTime);

// What one look at a name in a directory finds.
struct TFoundEntry {
  enum class Kind { Missing, Regular, Directory, Link, Other };
  Kind Type = Kind::Missing;
  int64_t Size = 0;
  int64_t Time = 0;  // last modification, seconds since 1970 (UTC)
  // Which file it is, where the system says (0 and 0 otherwise): a file
  // opened later by its path can be checked to be the one found.
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int Error = 0;  // the system's error when Missing
  // Nobody may write it: no write permission at all on POSIX, the read-only
  // attribute on Windows. An archive keeps that in the member's attributes.
  bool ReadOnly = false;
};

// A directory held open while a walk reads it. Its subdirectories are
// opened through it, never through a link, so that a directory swapped for
// a link meanwhile is not followed out of the tree.
class TOpenDirectory {
 public:
  // The directory at path, following links (one the user named). Raises
  // EFOpenError with the system's error.
  explicit TOpenDirectory(const std::string& path);
  ~TOpenDirectory();
  TOpenDirectory(const TOpenDirectory&) = delete;
  TOpenDirectory& operator=(const TOpenDirectory&) = delete;

  // The subdirectory name, nullptr with error set when it is no directory
  // (any more): a link there is never followed.
  std::unique_ptr<TOpenDirectory> OpenChild(const std::filesystem::path& name, int& error) const;
  // The names it holds, but "." and "..". Raises EReadError with the
  // system's error.
  std::vector<std::filesystem::path> Names() const;
  // One look at name; follow: a link is looked through (Link is then never
  // the answer).
  TFoundEntry Look(const std::filesystem::path& name, bool follow) const;

 private:
  TOpenDirectory(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  intptr_t handle_;
  std::string path_;
};

// A seam for the tests of files changed during a run: when the environment
// variable QX_TEST_PAUSE_FDS is "W,R", writes what and a line end to
// descriptor W and waits for a byte from descriptor R, one caller at a
// time. Otherwise it does nothing.
void PauseForTests(const std::string& what);

// Opens for reading a file that a walk found to be the regular file found.
// Opening never waits (a pipe put there since does not block); anything
// else there now, another file included, gives nullptr. Raises EFOpenError
// with the system's error when it cannot be opened.
std::unique_ptr<TFileStream> OpenFoundFileForReading(const std::string& path, const TFoundEntry& found);

// Local time of the file times: the C library's conversions share state
// (the zone, which mktime reads again each time), so these take turns
// between threads. LocalTimeOf: the local broken-down time of t; false
// where the system cannot say.
bool LocalTimeOf(std::time_t t, std::tm& out);
// The seconds since 1970 of a local broken-down time (tm_isdst -1), as
// mktime gives them; -1 where there are none.
std::time_t UnixTimeOfLocal(const std::tm& local);

// fseek and ftell with 64-bit positions: SeekFile returns false and
// TellFile -1 on failure, with errno saying why.
bool SeekFile(std::FILE* file, int64_t offset, SeekOrigin origin);
int64_t TellFile(std::FILE* file);

// Creates path as a new file, open for writing in binary mode, which only
// the owner may read while it is incomplete. Never opens an existing file
// and never follows a link: returns nullptr when anything has the name (a
// file, a directory, a link, even a dangling one). Raises EFCreateError with
// the system's error for any other failure.
std::FILE* CreateNewFile(const std::string& path);

// Gives a finished file the permissions a file newly created under its name
// would have (on systems with permission bits), with permission to run it
// where executable is set. Raises EStreamError with the system's error.
void SetNewFileMode(const std::string& path, bool executable);
// The same through the open file, whose buffered writes have been flushed;
// path names it in the error. Spares looking the name up again.
void SetNewFileMode(std::FILE* file, const std::string& path, bool executable);
// Sets an open file's modification time (seconds since 1970, UTC) through
// the file; false where the system cannot, and the caller sets it by name.
bool SetOpenFileTime(std::FILE* file, int64_t unixTime);

// A new file without a name in directory, open for writing in binary mode,
// with the permissions of a file newly created under a name (as
// SetNewFileMode gives without executable). It is invisible until
// NameUnnamedFile gives it a name, and nothing of it stays behind if the
// program ends before.
// nullptr where the system or the file system has no such files (the caller
// then writes a temporary file under a name of its own).
std::FILE* CreateUnnamedFile(const std::string& directory);
// Gives a file from CreateUnnamedFile, its writes flushed, the name path in
// one step, never following or replacing anything there: false, changing
// nothing, when anything has that name. Raises EStreamError with the
// system's error for any other failure.
bool NameUnnamedFile(std::FILE* file, const std::string& path);

// A directory held open: files are made, named and replaced in it through
// the handle, never by a path that a directory swapped for a link since
// could lead elsewhere. On POSIX systems it is a descriptor; on Windows the
// handles of it and of every directory above it up to the one the user
// named, held so that none of them can be renamed or removed meanwhile,
// which keeps its path leading to it.
class TDirectory {
 public:
  TDirectory(intptr_t handle, std::string path, std::shared_ptr<const TDirectory> parent)
      : handle_(handle), path_(std::move(path)), parent_(std::move(parent)) {}
  ~TDirectory();
  TDirectory(const TDirectory&) = delete;
  TDirectory& operator=(const TDirectory&) = delete;

  intptr_t Handle() const { return handle_; }
  // Its path as it was opened, for messages.
  const std::string& Path() const { return path_; }
  // The path of name in it, for messages.
  std::string PathOf(const std::string& name) const;

 private:
  intptr_t handle_;
  std::string path_;
  std::shared_ptr<const TDirectory> parent_;  // held on Windows only
};
using TDirectoryPtr = std::shared_ptr<const TDirectory>;

// Opens a directory the user named, following links. Raises EStreamError
// with the system's error.
TDirectoryPtr OpenDirectory(const std::string& path);
enum class DirectoryLookup { Opened, Link, NotDirectory };
// Opens the directory name (one part of a path) in parent into child, never
// following a symbolic link (nor, on Windows, any reparse point); a missing
// one is made first. Link and NotDirectory when something else has the
// name. Raises
// EStreamError with the system's error for any other failure.
DirectoryLookup OpenSubdirectory(const TDirectoryPtr& parent, const std::string& name, TDirectoryPtr& child);
// Opens the directory relative (parts joined by the system's separator)
// below base in one step where the system can refuse every symbolic link on
// the way by itself; nullptr where it cannot or the way is not all there
// (the caller then goes part by part).
TDirectoryPtr OpenExistingBeneath(const TDirectoryPtr& base, const std::string& relative);
// What has name in directory, a link not followed.
std::filesystem::file_status EntryStatus(const TDirectory& directory, const std::string& name);

// CreateNewFile for name in directory, with the permissions the system
// gives a new file there (the umask, or the directory's default ACL).
std::FILE* CreateNewFileIn(const TDirectory& directory, const std::string& name);
// CreateUnnamedFile in directory.
std::FILE* CreateUnnamedFileIn(const TDirectory& directory);
// NameUnnamedFile with name in directory.
bool NameUnnamedFileIn(std::FILE* file, const TDirectory& directory, const std::string& name);
// MoveFileOver for two names in directory.
void MoveFileOverIn(const TDirectory& directory, const std::string& finished, const std::string& target);
// Removes the file name in directory; false when it could not.
bool RemoveFileIn(const TDirectory& directory, const std::string& name);
// Sets the modification time of name in directory, not following a link;
// false where it could not.
bool SetFileTimeIn(const TDirectory& directory, const std::string& name, int64_t unixTime);
// Gives a file created with the permissions of a new file permission to run
// it, for those who may read it (on systems with permission bits). Raises
// EStreamError with the system's error; path names it in the error.
void AddRunPermission(std::FILE* file, const std::string& path);
// For the tests: names unnamed files through /proc, the way taken where the
// system does not let a process link a descriptor.
void NameUnnamedFilesThroughProcForTests(bool throughProc);
// Opens path for writing as it is, for a name that is no regular file of
// its own: a link is followed (the file it names is created when missing),
// a pipe or device is written to. Nothing is truncated yet. regular tells
// whether a regular file was reached (TruncateOpenFile empties it before it
// is written). Raises EFCreateError with the system's error.
std::FILE* OpenForWritingThrough(const std::string& path, bool executable, bool& regular);
// Empties a regular file opened by OpenForWritingThrough and moves to its
// start. Raises EStreamError with the system's error.
void TruncateOpenFile(std::FILE* file, const std::string& path);

// Moves the finished file over target in one step: whoever opens target
// finds either the old file or the new one. A link at target is replaced,
// not followed. Raises EStreamError with the system's error.
void MoveFileOver(const std::string& finished, const std::string& target);

// A new temporary file for reading and writing in the system's temporary
// directory (on POSIX: TMPDIR, else /tmp), removed when closed (or when the
// program ends; on POSIX it never keeps a name). Raises EFCreateError naming
// the directory, with the system's error.
std::FILE* OpenTemporaryFile();

// Temporary files that may be registered at once: one per thread writing,
// the tools' 64 jobs and their main thread, with room to spare.
inline constexpr int kMaxTemporaryFiles = 128;

// Registers a file that a termination signal should remove, before it is
// created (so that a signal in between removes it or finds nothing yet).
// Returns its slot, or -1 when the path is too long or all slots are taken:
// the file is then left behind by a signal, the run itself still works.
int RegisterTemporaryFile(const std::string& path);
// Forgets a registered file (renamed or removed); -1 is ignored.
void ReleaseTemporaryFile(int slot);

// A seam for the tests of termination signals, called by a thread that has
// just created a temporary file: when the environment variable
// QX_TEST_HOLD_FD names an open descriptor, it writes the path and a line
// end there and holds the thread until the program ends. Otherwise it does
// nothing.
void HoldAfterCreatingForTests(const std::string& path);

// A seam for the tests of directories changed during a run, called before
// a file is made in a member's directory: when the environment variable
// QX_TEST_PAUSE_FD names an open socket, it writes the path and a line end
// there and waits for a byte back; once the other end is closed, it does
// nothing any more. Otherwise it does nothing.
void PauseBeforeCreatingForTests(const std::string& path);

// Makes SIGINT, SIGTERM and SIGHUP remove the registered files before the
// program dies of the signal as it would have without this. Signals the
// program was started ignoring stay ignored. Does nothing where the system
// has no such signals.
void RemoveTemporaryFilesOnSignals();

// Holds SIGINT, SIGTERM and SIGHUP back in this thread for its lifetime, so
// that a temporary file is never created, renamed or removed without the
// signal handler knowing of it; threads started meanwhile keep them held, so
// that the signals reach the main thread. A handler running meanwhile on
// another thread waits until every such change under way is done before it
// removes the registered files; once it runs, a thread that would start a
// change waits here for the end of the program instead. Does nothing where
// the system has no such signals.
class TTerminationSignalsBlocked {
 public:
  TTerminationSignalsBlocked();
  ~TTerminationSignalsBlocked();
  TTerminationSignalsBlocked(const TTerminationSignalsBlocked&) = delete;
  TTerminationSignalsBlocked& operator=(const TTerminationSignalsBlocked&) = delete;

 private:
  alignas(8) std::array<unsigned char, 128> saved_;  // the thread's mask before
};

// For a thread that keeps SIGINT, SIGTERM and SIGHUP held all its life (a
// worker, so that the signals reach the main thread): holds them, and lets
// its TTerminationSignalsBlocked leave the mask alone.
void HoldTerminationSignalsInThisThread();

}  // namespace qx::sys
