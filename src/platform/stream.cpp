/*
 * Gives every stream its size, its read-all and write-all and its chunked copy, built only on the
 * subclass's Read, Write and Seek, and implements the in-memory and windowed streams. ReadBuffer
 * and WriteBuffer turn a short transfer into an exception carrying LastSystemError, and CopyFrom
 * moves data through them.
 */
#include "platform/stream.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace qx {

// Size is found by seeking to the end, after which the caller's position is put back.
int64_t TStream::Size() {
  const int64_t saved = Position();
  const int64_t size = Seek(0, SeekOrigin::End);
  Seek(saved, SeekOrigin::Begin);
  return size;
}

namespace {

// Code 0 (no system error, as at end of file) gives an empty reason.
std::string ReasonOf(int code) { return code == 0 ? std::string() : sys::SystemErrorReason(code); }

}  // namespace

void TStream::ReadBuffer(void* buffer, int32_t count) {
  // A count of 0 never calls Read, so it never throws.
  if (count != 0 && Read(buffer, count) != count) {
    const int code = LastSystemError();
    throw EReadError("Stream read error", StreamName(), code, ReasonOf(code));
  }
}

void TStream::WriteBuffer(const void* buffer, int32_t count) {
  if (count != 0 && Write(buffer, count) != count) {
    const int code = LastSystemError();
    throw EWriteError("Stream write error", StreamName(), code, ReasonOf(code));
  }
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  constexpr int32_t kChunk = 61440;
  // Only a count of 0 rewinds the source; any other count copies from its current position.
  // Example: 100000 bytes go as 61440, then 38560.
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  const int64_t total = count;
  std::unique_ptr<uint8_t[]> chunk(new uint8_t[kChunk]);
  while (count > 0) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(count, kChunk));
    source.ReadBuffer(chunk.get(), n);
    WriteBuffer(chunk.get(), n);
    count -= n;
  }
  return total;
}

int32_t TMemoryStream::Read(void* buffer, int32_t count) {
  // A position past the end (Seek allows one) reads nothing.
  if (count <= 0 || position_ >= Size()) return 0;
  const int64_t n = std::min<int64_t>(count, Size() - position_);
  std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return static_cast<int32_t>(n);
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  const size_t end = static_cast<size_t>(position_) + static_cast<size_t>(count);
  // Writing beyond the end zero-fills the gap: position 10, size 4, 2 bytes written gives size 12.
  if (end > data_.size()) data_.resize(end);
  std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
  position_ = static_cast<int64_t>(end);
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
  int64_t base = 0;
  if (origin == SeekOrigin::Current) base = position_;
  if (origin == SeekOrigin::End) base = Size();
  // A negative target is clamped to 0, not refused.
  position_ = std::max<int64_t>(0, base + offset);
  return position_;
}

int32_t TSubStream::Read(void* buffer, int32_t count) {
  if (count <= 0 || position_ >= size_) return 0;
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, size_ - position_));
  // The base's position is set on every read because other users may move it. With offset 100,
  // size 50, position 40 and count 20, 10 bytes are read from base position 140.
  base_.SetPosition(offset_ + position_);
  const int32_t read = base_.Read(buffer, n);
  if (read > 0) position_ += read;
  return read;
}

int64_t TSubStream::Seek(int64_t offset, SeekOrigin origin) {
  const int64_t from = origin == SeekOrigin::Begin ? 0 : origin == SeekOrigin::Current ? position_ : size_;
  const int64_t target = from + offset;
  if (target < 0) throw EStreamError("Seek before the start of the stream", StreamName());
  position_ = target;
  return position_;
}

}  // namespace qx
