// The RLE expander: one escape byte (0x94) followed by a count.
#include "codec/codecs.h"

namespace qx {

namespace {
constexpr uint8_t RleEscape = 0x94;
}

void RleExpand(CodecFrame& frame) {
  while (true) {
    const uint8_t b = frame.ReadSourceByte();
    if (frame.SourceExhausted) return;
    if (b != RleEscape) {
      frame.WriteDestByte(b);
    } else {
      // A lone trailing escape reads a count of 0 here: one 0x94.
      frame.RleRunCount = frame.ReadSourceByte();
      // The body ends inside the escape: its count was never written.
      if (frame.SourceExhausted) frame.NoteReadPastInput();
      if (frame.RleRunCount == 0) {
        frame.WriteDestByte(RleEscape);
      } else {
        --frame.RleRunCount;
        while (frame.RleRunCount > 0) {
          frame.WriteDestByte(frame.RlePrevByte);
          --frame.RleRunCount;
        }
      }
    }
    // After any escape code the remembered byte is the escape itself.
    frame.RlePrevByte = b;
  }
}

}  // namespace qx
