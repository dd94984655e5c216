// Streams that fail on purpose, for fault-injection tests: a wrapper whose
// N-th read or write fails, and one whose reads come back short.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/stream.h"

namespace qx::test {

// How a failing call fails.
enum class FaultKind {
  // The call moves fewer bytes than asked (a read none, a write
  // PartialWrite), as the file stream reports an I/O error or a full disk;
  // read-all and write-all turn that into EReadError / EWriteError.
  Short,
  // The call raises EReadError / EWriteError itself.
  Raise,
};

// Passes every call to an inner stream until the FailRead-th read or the
// FailWrite-th write (counted from 1; 0 never fails). That call and every
// later one of its kind fail: a device that has failed stays failed.
class TFaultStream : public TStream {
 public:
  // One read or write as it reached this stream.
  struct Call {
    int64_t Position;   // of the inner stream before the call
    int32_t Count;      // bytes asked for
    int64_t WatchSize;  // size of the watched stream at the call, or -1
  };

  explicit TFaultStream(TStream& inner) : inner_(inner) {}

  int FailRead = 0;
  int FailWrite = 0;
  FaultKind Kind = FaultKind::Short;
  // Bytes that a failing write in Short mode still passes on.
  int32_t PartialWrite = 0;
  // When set, each call records this stream's size (e.g. the destination's,
  // to know what had been written when a read was made).
  TStream* Watch = nullptr;

  const std::vector<Call>& Reads() const { return reads_; }
  const std::vector<Call>& Writes() const { return writes_; }

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override { return inner_.Seek(offset, origin); }
  int64_t Size() override { return inner_.Size(); }
  std::string StreamName() const override { return inner_.StreamName(); }

 private:
  Call Record(int32_t count);

  TStream& inner_;
  std::vector<Call> reads_;
  std::vector<Call> writes_;
};

// Delivers at most the next limit of Limits (taken in turn, each at least 1)
// per read: short reads that never look like the end of the stream.
class TShortReadStream : public TStream {
 public:
  TShortReadStream(TStream& inner, std::vector<int32_t> limits) : inner_(inner), limits_(std::move(limits)) {}

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override { return inner_.Write(buffer, count); }
  int64_t Seek(int64_t offset, SeekOrigin origin) override { return inner_.Seek(offset, origin); }
  int64_t Size() override { return inner_.Size(); }

 private:
  TStream& inner_;
  std::vector<int32_t> limits_;
  size_t next_ = 0;
};

// The number of file descriptors this process holds open (-1 where that
// cannot be counted), to check that every file is released.
int OpenFileCount();

}  // namespace qx::test
