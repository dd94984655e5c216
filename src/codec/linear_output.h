// The output side of the fast decoders: a linear buffer whose History bytes
// before Write are the window, so that a match copies by plain pointer
// arithmetic and by overlapping words. The bytes from Pending on have not
// been handed to the frame yet. When Write passes kSlideAt the pending bytes
// go to the frame and the last History bytes move to the front.
#pragma once

#include <cstdint>
#include <cstring>

#include "codec/frame.h"

namespace qx {

// Overrun: how far past kSlideAt one symbol and its word copies may write.
template <int32_t History, int32_t Overrun>
struct LinearOutput {
  static constexpr int32_t kHistory = History;
  static constexpr int32_t kSlideAt = kHistory + 65536;
  static constexpr int32_t kOutSize = kSlideAt + Overrun;

  void FlushPendingTo(CodecFrame& frame) {
    if (Write > Pending) frame.WriteDestBytes(Out + Pending, Write - Pending);
    Pending = Write;
  }
  void SlideTo(CodecFrame& frame) {
    FlushPendingTo(frame);
    std::memmove(Out, Out + Write - kHistory, kHistory);
    Write = kHistory;
    Pending = kHistory;
  }

  int32_t Write = kHistory;
  int32_t Pending = kHistory;
  uint8_t Out[kOutSize];
};

}  // namespace qx
