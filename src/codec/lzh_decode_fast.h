// The fast "LZH" decoder. It produces the same bytes as the straightforward
// LzhDecoder and takes its input from the frame at the same points, so the
// progress reports, an abort and the end of the input fall exactly where
// they fall for the reference; only the work in between is done faster:
//
// - bits come from a 64-bit buffer filled a word at a time out of the
//   frame's current block while the block has a safe margin left; near the
//   end of a block the decoder switches to a reader that takes one byte per
//   refill, exactly as the reference does, and back once a fresh block
//   gives room again;
// - the tree walk records the slots it passes, so the update climbs that
//   path without loading parent links until its first node exchange;
// - the exchange scan compares eight sorted weights at a time (four where
//   the target has no SSE2);
// - a position is read in one table step, and the output goes to a linear
//   window from which matches copy by words and which is handed to the
//   frame in bulk.
#pragma once

#include <cstdint>

#include "codec/frame.h"
#include "codec/linear_output.h"
#include "codec/lzh_tree.h"

namespace qx {

namespace lzh {

// Output through a linear window that starts with the reference ring's
// fill. A match may start just below kSlideAt and runs 60 bytes; the word
// copy writes up to 7 beyond.
class LzhFastDecoder : public LzhTree, private LinearOutput<LzhWindowSize, LzhMaxMatch + 8> {
 public:
  explicit LzhFastDecoder(CodecFrame& frame) : Frame(frame) {}
  LzhFastDecoder(const LzhFastDecoder&) = delete;
  LzhFastDecoder& operator=(const LzhFastDecoder&) = delete;

  // Expands one body into exactly DestSize bytes (or up to 59 more when the
  // last symbol is a match, which is always copied whole).
  void Decode(int32_t DestSize);

 private:
  // The fast loop runs while the block holds at least this many unloaded
  // bytes at the start of a symbol: the word refill takes up to 7, and the
  // reference never reads more than 2 bytes beyond the bits it has used.
  static constexpr int32_t kFastMargin = 16;
  // Deepest walk the fast loop takes from one refill (56 bits, minus 14 for
  // the position). Trees with root weight at most 0x8000 are far shallower
  // (about 22 levels); a deeper walk falls back to the exact reader.
  static constexpr int32_t kFastMaxDepth = 40;

  // The update of LzhTree::LzhUpdateTree for the symbol in the leaf at
  // path[depth], where path[0..depth] are the slots from the root down to
  // that leaf as the walk found them; inlined into the decode loops.
  void UpdatePath(const int16_t* path, int32_t depth);
  void FlushPending() { FlushPendingTo(Frame); }
  void SlideIfFull() {
    if (Write >= kSlideAt) Slide();
  }
  void Slide() { SlideTo(Frame); }
  void PutLiteral(uint8_t b) { Out[Write++] = b; }
  void CopyMatch(int32_t position, int32_t length);

  // The exact reader: one source byte per refill, as LzhDecoder does. Bits
  // holds Count unread bits, left-aligned.
  void FillBitsExact() {
    if (Count > 8) return;
    NoteZerosUsed();
    if (Frame.SourceAvailable() == 0) FlushPending();  // the read may report progress
    uint8_t b = Frame.ReadSourceByte();
    if (Frame.SourceExhausted) {
      b = 0;
      ++ZerosTaken;
    }
    Bits |= static_cast<uint64_t>(b) << (56 - Count);
    Count += 8;
  }
  // As in the reference: more bytes taken as zeros than bits unread means a
  // zero bit was used. The output so far goes to the frame first, as the
  // reference's has when it fails here.
  void NoteZerosUsed() {
    if (8 * ZerosTaken > Count && !Frame.ReadPastInput) {
      FlushPending();
      Frame.NoteReadPastInput();
    }
  }
  int32_t TakeBits(int32_t n) {
    const auto v = static_cast<int32_t>(Bits >> (64 - n));
    Bits <<= n;
    Count -= n;
    return v;
  }
  // One symbol and its copy through the exact reader.
  void DecodeSymbolExact(int64_t& remaining);
  // As many symbols as the block allows through the word reader; returns
  // with the reader back in the exact state of the reference.
  void DecodeFast(int64_t& remaining);

  CodecFrame& Frame;
  uint64_t Bits = 0;
  int32_t Count = 0;
  int32_t ZerosTaken = 0;  // bytes taken as zeros after the input ended
  int16_t Path[LzhNodeCount];  // the walk's slots, root first
};

}  // namespace lzh
}  // namespace qx
