// The straightforward "LZH" decoder: one bit at a time from a 16-bit
// buffer, through the shared adaptive tree and a 4096-byte ring. The fast
// decoder must match it exactly; it serves as the oracle for the tests and
// the benchmark.
#pragma once

#include <cstdint>

#include "codec/frame.h"
#include "codec/lzh_tree.h"

namespace qx::lzh {

// Expands one body into exactly DestSize bytes (or up to 59 more when the
// last symbol is a match, which is always copied whole).
class LzhDecoder : public LzhTree {
 public:
  explicit LzhDecoder(CodecFrame& frame) : Frame(frame) {}
  void Decode(int32_t DestSize);

  uint8_t LzhWindow[LzhWindowSize];
  // Unread bits with the next one in bit 15.
  uint16_t LzhInBits = 0;
  uint8_t LzhInCount = 0;

  int32_t LzhReadBit() {
    LzhFillBits();
    const int32_t bit = LzhInBits >> 15;
    LzhInBits = static_cast<uint16_t>(LzhInBits << 1);
    --LzhInCount;
    return bit;
  }
  int32_t LzhReadByte() {
    LzhFillBits();
    const int32_t byte = LzhInBits >> 8;
    LzhInBits = static_cast<uint16_t>(LzhInBits << 8);
    LzhInCount = static_cast<uint8_t>(LzhInCount - 8);
    return byte;
  }
  // REQUIRES: 1 <= n <= 6.
  int32_t LzhReadBits(int32_t n) {
    LzhFillBits();
    const int32_t bits = LzhInBits >> (16 - n);
    LzhInBits = static_cast<uint16_t>(LzhInBits << n);
    LzhInCount = static_cast<uint8_t>(LzhInCount - n);
    return bits;
  }
  int32_t LzhReadSymbol() {
    int32_t c = HuffChild[LzhRoot];
    while (c < LzhNodeCount) c = HuffChild[c + LzhReadBit()];
    const int32_t s = c - LzhNodeCount;
    LzhUpdateTree(s);
    return s;
  }
  int32_t LzhReadPosition() {
    const int32_t v = LzhReadByte();
    const int32_t length = LzhPosition.LzhPosLen[v];
    const int32_t e = LzhReadBits(length - 2);
    // v holds the code and the first 8 - length low bits; e the other ones.
    return LzhPosition.LzhPosHigh[v] * 64 + (((v << (length - 2)) + e) & 63);
  }

 private:
  // One source byte per refill, so the bytes taken from the source are fixed
  // by the bits consumed; past the end of the input the bits read as zero.
  // The reader holds at most 16 bits: it runs at most 2 bytes ahead of the
  // bits it has used (one of them partly used), and once more bytes were
  // taken as zeros than it holds unread bits, a zero bit has been used.
  void LzhFillBits() {
    if (LzhInCount > 8) return;
    NoteZerosUsed();
    uint8_t b = Frame.ReadSourceByte();
    if (Frame.SourceExhausted) {
      b = 0;
      ++ZerosTaken;
    }
    LzhInBits = static_cast<uint16_t>(LzhInBits | (b << (8 - LzhInCount)));
    LzhInCount = static_cast<uint8_t>(LzhInCount + 8);
  }

  void NoteZerosUsed() {
    if (8 * ZerosTaken > LzhInCount) Frame.NoteReadPastInput();
  }

  CodecFrame& Frame;
  int32_t ZerosTaken = 0;  // bytes taken as zeros after the input ended
};

}  // namespace qx::lzh

namespace qx {

// Runs LzhDecoder over one body; the oracle for the tests and the fuzz
// targets. Same contract as LzhDecode.
void LzhDecodeReference(CodecFrame& frame, int32_t DestSize);

}  // namespace qx
