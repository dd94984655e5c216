/*
 * Serves reads from one block of the base stream, keeping its own position and seeking the base
 * only when the block must be refilled or a large read goes straight through.
 */
#include "common/read_ahead.h"

#include <cstring>

namespace qx::tools {

TReadAheadStream::TReadAheadStream(std::unique_ptr<TStream> base)
    : base_(std::move(base)), block_(new uint8_t[kBlockBytes]), position_(base_->Position()) {}

int32_t TReadAheadStream::Read(void* buffer, int32_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t done = 0;
  while (done < count) {
    // The position lies inside the buffered block: copy from it.
    if (position_ >= blockStart_ && position_ < blockStart_ + blockFill_) {
      const auto at = static_cast<int32_t>(position_ - blockStart_);
      const int32_t n = std::min(count - done, blockFill_ - at);
      std::memcpy(out + done, block_.get() + at, static_cast<size_t>(n));
      done += n;
      position_ += n;
      continue;
    }
    // Seek only moved position_, so the base is placed here before any read.
    base_->SetPosition(position_);
    // What is left is at least a block: read it directly, without buffering.
    if (count - done >= kBlockBytes) {
      const int32_t n = base_->Read(out + done, count - done);
      if (n > 0) position_ += n;
      return done + (n > 0 ? n : 0);
    }
    blockStart_ = position_;
    blockFill_ = 0;
    const int32_t n = base_->Read(block_.get(), kBlockBytes);
    // The base is at its end or failed: return what was copied so far.
    if (n <= 0) break;
    blockFill_ = n;
  }
  return done;
}

int64_t TReadAheadStream::Seek(int64_t offset, SeekOrigin origin) {
  const int64_t from = origin == SeekOrigin::Begin ? 0 : origin == SeekOrigin::Current ? position_ : Size();
  const int64_t target = from + offset;
  if (target < 0) throw EStreamError("Seek before the start of the stream", StreamName());
  position_ = target;
  return position_;
}

}  // namespace qx::tools
