// Byte streams: the abstract stream, file and memory streams, the stream copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/exceptions.h"

namespace qx {

enum class SeekOrigin { Begin, Current, End };

class TStream {
 public:
  virtual ~TStream() = default;

  // Reads up to count bytes; returns how many were delivered (may be fewer).
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  // Writes up to count bytes; returns how many were accepted.
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // Moves the position; returns the new position.
  virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;

  int64_t Position() { return Seek(0, SeekOrigin::Current); }
  void SetPosition(int64_t position) { Seek(position, SeekOrigin::Begin); }
  virtual int64_t Size();

  // Read-all and write-all: fail with EReadError / EWriteError on a short
  // transfer.
  void ReadBuffer(void* buffer, int32_t count);
  void WriteBuffer(const void* buffer, int32_t count);

  // Copies count bytes from source into this stream in whole chunks with
  // read-all and write-all. A count of 0 copies the whole source from its
  // first byte. Returns the number of bytes copied.
  int64_t CopyFrom(TStream& source, int64_t count);

  // Name used in error messages (a file name; empty for memory streams).
  virtual std::string StreamName() const { return {}; }
  // The system's error code behind the last short Read or Write (0 when the
  // system reported none, as at the end of a file); read-all and write-all
  // put it into their exceptions.
  virtual int LastSystemError() const { return 0; }
};

namespace sys {
// The system's text for an error code of this platform's file calls (errno
// on POSIX, a Win32 error code on Windows), without a final period or line
// break.
std::string SystemErrorReason(int code);
}  // namespace sys

// The three ways the system opens files.
enum class FileMode {
  OpenReadShared,     // read-only, others may read and write (own executable)
  OpenReadExclusive,  // read-only, no sharing (an archive being read)
  CreateExclusive,    // create or truncate, read and write, no sharing
};

// A stream over a named file. The open itself is the platform backend's.
class TFileStream : public TStream {
 public:
  // executable: on systems with permission bits, a created file may be run
  // (the launcher writes the installer program with it).
  TFileStream(const std::string& fileName, FileMode mode, bool executable = false);
  // Takes over a handle (a file descriptor on POSIX) that the platform layer
  // opened itself; the stream closes it.
  TFileStream(const std::string& fileName, intptr_t handle) : fileName_(fileName), handle_(handle) {}
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  std::string StreamName() const override { return fileName_; }
  int LastSystemError() const override { return lastError_; }
  const std::string& FileName() const { return fileName_; }
  // One read of the system (Read asks again until count bytes or the end):
  // a regular file delivers up to count bytes at once, so asking for one
  // more than its size reads it whole and tells whether it grew.
  int32_t ReadSome(void* buffer, int32_t count);

 private:
  std::string fileName_;
  intptr_t handle_;
  int lastError_ = 0;
};

// A read-only window onto bytes Offset to Offset + Size of another stream,
// with positions counted from the window's start: an archive embedded in a
// larger file reads as a file of its own. The base stream must outlive it.
class TSubStream : public TStream {
 public:
  TSubStream(TStream& base, int64_t offset, int64_t size) : base_(base), offset_(offset), size_(size) {}

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override { return size_; }
  std::string StreamName() const override { return base_.StreamName(); }
  int LastSystemError() const override { return base_.LastSystemError(); }

 private:
  TStream& base_;
  int64_t offset_;
  int64_t size_;
  int64_t position_ = 0;
};

// A growable stream in memory.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<uint8_t> data) : data_(std::move(data)) {}

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }

  const std::vector<uint8_t>& Data() const { return data_; }
  std::vector<uint8_t>& Data() { return data_; }

 private:
  std::vector<uint8_t> data_;
  int64_t position_ = 0;
};

}  // namespace qx
