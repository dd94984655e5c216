// File services of an installer: output files that report why a write
// failed, files written completely or not at all, and file times from the
// DOS time stamps of an archive. What differs between systems comes from
// the platform layer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/exceptions.h"
#include "platform/stream.h"

namespace qx {

namespace sys {
class TDirectory;
}
class TMemberDirectory;

// A stream over a C file. Unlike a short write of the platform's file
// stream, a failed write here raises EWriteError with the system's reason
// ("No space left on device"), and Close() reports errors that only show
// when buffered bytes reach the disk.
class TStdioStream : public TStream {
 public:
  // Takes ownership of file unless borrowed (stdin, stdout).
  TStdioStream(std::FILE* file, std::string name, bool borrowed);
  ~TStdioStream() override;
  TStdioStream(const TStdioStream&) = delete;
  TStdioStream& operator=(const TStdioStream&) = delete;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  std::string StreamName() const override { return name_; }

  // Flushes and, for an owned file, closes it; raises EWriteError on failure.
  void Close();
  // Hands the buffered bytes to the system; raises EWriteError on failure.
  void Flush();
  // The open file (nullptr once closed).
  std::FILE* File() const { return file_; }
  // Gathers writes in a buffer of size bytes, so that they reach the system
  // in few large calls. Only before the first read or write.
  void SetBufferSize(size_t size);

 private:
  std::unique_ptr<char[]> buffer_;  // outlives the file: closed first
  std::FILE* file_;
  std::string name_;
  bool borrowed_;
};

// An output file that appears under its name only when complete. Where
// nothing has the name yet and the system can (Linux), the bytes go to a
// file without a name in the target's directory, which Commit() names:
// nothing of it can be left behind. Otherwise they go to a new temporary
// file with a short name of its own (".qxarc-*.tmp") there, and Commit()
// renames that over the target. Either is made with the permissions of a
// new file there (the umask, or the directory's default ACL). The directory
// is held open meanwhile: the file is made, named and renamed through it. Destroyed without Commit(), it removes the
// temporary file and leaves an existing target untouched; so does a SIGINT,
// SIGTERM or SIGHUP once RemoveTemporaryFilesOnSignals() has been called.
class TAtomicOutput {
 public:
  // What an existing non-regular file at the target means.
  enum class Target {
    // A file the user named: a device or pipe there (/dev/full,
    // /dev/stdout) is written directly, since it cannot be replaced; a
    // link to a regular file is replaced.
    Named,
    // A file an archive names: a link there is replaced, never followed,
    // whatever it points to; any other non-regular file there is refused.
    Extracted,
  };

  explicit TAtomicOutput(const std::filesystem::path& target, Target kind = Target::Named);
  // The same when the caller has just looked at the target: status is what
  // it found there (followed for Named, not for Extracted).
  TAtomicOutput(const std::filesystem::path& target, Target kind, const std::filesystem::file_status& status);
  // A file name (one part) in a member's directory, made through the
  // directory held open, not through its path: a directory on the way
  // swapped for a link meanwhile cannot lead it elsewhere. status, where
  // given, is what the caller has just found there (directory.Status).
  TAtomicOutput(const TMemberDirectory& directory, const std::filesystem::path& name,
                Target kind = Target::Extracted);
  TAtomicOutput(const TMemberDirectory& directory, const std::filesystem::path& name, Target kind,
                const std::filesystem::file_status& status);
  ~TAtomicOutput();
  TAtomicOutput(const TAtomicOutput&) = delete;
  TAtomicOutput& operator=(const TAtomicOutput&) = delete;

  TStdioStream& Stream() { return *stream_; }
  // Closes the stream and moves the file into place. executable: the
  // result may be run (permission bits where the system has them). A
  // dosTime other than 0 becomes the modification time, set before the
  // file takes its name, so that nothing at the final name is touched.
  void Commit(bool executable = false, uint32_t dosTime = 0);

 private:
  void Open(Target kind, const std::filesystem::file_status& status);
  void PlaceAtTemporaryName(const std::function<bool(const std::string&)>& place);

  std::filesystem::path target_;
  std::shared_ptr<const sys::TDirectory> directory_;  // the target's, held open
  std::string leaf_;            // the target's name in it
  std::string temp_;            // the temporary file's name there; empty when writing the target directly or unnamed
  bool unnamed_ = false;        // a file without a name until Commit
  std::unique_ptr<TStdioStream> stream_;
  int slot_ = -1;  // the temporary file's entry in the list removed on signals
  bool committed_ = false;
};

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files of the
// TAtomicOutputs in flight before the program dies of the signal as it
// would have without this. Signals the program was started ignoring stay
// ignored. Does nothing where the system has no such signals.
void RemoveTemporaryFilesOnSignals();

// A failure of the file handling here, naming the file and the reason.
QX_DECLARE_EXCEPTION(EFileError, EStreamError);

// The packed DOS time stamp (date in the high word) of a file's last
// modification, in local time, clamped to the years 1980 to 2107.
uint32_t FileDosTime(const std::filesystem::path& path);
// The same for a time in seconds since 1970 (UTC) or on the file clock.
uint32_t LocalDosTime(int64_t unixSeconds);
uint32_t LocalDosTime(std::filesystem::file_time_type time);
// Sets a file's modification time from a packed DOS time stamp; an invalid
// stamp is ignored.
void SetFileDosTime(const std::filesystem::path& path, uint32_t dosTime);
// "2026-12-11 17:45" for a packed DOS time stamp.
std::string FormatDosTime(uint32_t dosTime);

// A path as UTF-8/8-bit text for messages and member names.
std::string PathText(const std::filesystem::path& path);

}  // namespace qx
