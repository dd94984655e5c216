// A stream that reads another ahead in large blocks: an archive walked
// member by member asks for a header, a name and a small body at a time,
// which would otherwise cost a seek and a read each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/stream.h"

namespace qx::tools {

class TReadAheadStream : public TStream {
 public:
  static constexpr int32_t kBlockBytes = 64 * 1024;

  explicit TReadAheadStream(std::unique_ptr<TStream> base);

  // Reads of a block or more go straight to the base, after what the block
  // still holds of them.
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void*, int32_t) override { return 0; }
  // Only moves the position: the base is sought when a block is read.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override { return base_->Size(); }
  std::string StreamName() const override { return base_->StreamName(); }
  int LastSystemError() const override { return base_->LastSystemError(); }

 private:
  std::unique_ptr<TStream> base_;
  std::unique_ptr<uint8_t[]> block_;
  int64_t blockStart_ = 0;  // the base's offset of block_[0]
  int32_t blockFill_ = 0;   // bytes of block_ that hold data
  int64_t position_ = 0;
};

}  // namespace qx::tools
