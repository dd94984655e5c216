// The output half of the LH5 encoder: gathers literals and matches into
// blocks, builds each block's Huffman codes from its exact counts and writes
// the block as the LH5 bit stream through the codec frame.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "codec/frame.h"
#include "codec/huffman.h"
#include "codec/lh5_format.h"

namespace qx::lh5 {

// Pending items of a block: groups of up to eight items behind a flag byte
// (bit 7 for the group's first item; a set bit marks a match). A literal is
// its byte; a match is its length - 3, then the high and low byte of its
// position field.
inline constexpr int32_t BlockBufferSize = 16385;
// A group is only opened below this index, so its flag byte and eight
// matches (25 bytes) always fit.
inline constexpr int32_t BlockBufferFillLimit = 16360;

// Position class of a position field: its number of significant bits (0 for
// 0, 1 for 1, 2 for 2-3, ..., 13 for 4096-8191).
inline constexpr int32_t PositionClass(uint16_t p) { return std::bit_width(p); }

class Lh5BlockWriter {
 public:
  explicit Lh5BlockWriter(CodecFrame& frame) : frame_(&frame) {}
  Lh5BlockWriter(const Lh5BlockWriter&) = delete;
  Lh5BlockWriter& operator=(const Lh5BlockWriter&) = delete;

  // Writes through another frame from now on (a writer reused for the next
  // run).
  void Bind(CodecFrame& frame) { frame_ = &frame; }

  // Empties the counts, the item buffer and the pending bits for a new
  // encoding (a run that raised may have left some behind).
  void Reset() {
    BitAcc = 0;
    BitCount = 0;
    OutFill = 0;
    for (int32_t i = 0; i < Lh5SymbolCount; ++i) SymbolFreq[i] = 0;
    for (int32_t i = 0; i < Lh5PosCount; ++i) PosFreq[i] = 0;
    BlockBuffer[0] = 0;
    BlockBufferPos = 0;
    FlagMask = 0;
    FlagBytePos = 0;
  }

  // Writes the top n (0..16) bits of the left-aligned code x. REQUIRES: the
  // bits of x below its top n are zero, as in every code the builder makes.
  void WriteCodeBits(uint8_t n, uint16_t x) {
    // Pending bits sit left-aligned in 64 bits; whole 32-bit words go to the
    // output bytes as soon as they are complete, so at most 31 bits wait.
    BitAcc |= static_cast<uint64_t>(x) << (48 - BitCount);
    BitCount += n;
    if (BitCount >= 32) {
      const auto word = static_cast<uint32_t>(BitAcc >> 32);
      OutBytes[OutFill] = static_cast<uint8_t>(word >> 24);
      OutBytes[OutFill + 1] = static_cast<uint8_t>(word >> 16);
      OutBytes[OutFill + 2] = static_cast<uint8_t>(word >> 8);
      OutBytes[OutFill + 3] = static_cast<uint8_t>(word);
      OutFill += 4;
      BitAcc <<= 32;
      BitCount -= 32;
      if (OutFill >= OutBytesSize) FlushOutput();
    }
  }

  // Hands every completed byte to the frame; a partial byte stays pending.
  // Until then output bytes wait in the writer, so the frame (and its output
  // limit) sees them later, but in the same order and before the encoder
  // reads any more input.
  void FlushBits() {
    while (BitCount >= 8) {
      OutBytes[OutFill++] = static_cast<uint8_t>(BitAcc >> 56);
      BitAcc <<= 8;
      BitCount -= 8;
    }
    FlushOutput();
  }

  // Writes the low n (1..16) bits of value, most significant first.
  void WriteBits(uint8_t n, uint16_t value) {
    WriteCodeBits(n, static_cast<uint16_t>(value << (16 - n)));
  }

  // Appends a literal (c < 256, p = 0) or a match (c = length + 253, p = its
  // position field); writes the buffered block first when it is full.
  void BufferItem(uint16_t c, uint16_t p) {
    FlagMask = static_cast<uint16_t>(FlagMask >> 1);
    if (FlagMask == 0) {
      FlagMask = 0x80;
      if (BlockBufferPos >= BlockBufferFillLimit) {
        WriteBlock();
        BlockBufferPos = 0;
      }
      FlagBytePos = BlockBufferPos;
      BlockBuffer[FlagBytePos] = 0;
      ++BlockBufferPos;
    }
    BlockBuffer[BlockBufferPos++] = static_cast<uint8_t>(c);
    ++SymbolFreq[c];
    if (c >= 256) {
      BlockBuffer[FlagBytePos] = static_cast<uint8_t>(BlockBuffer[FlagBytePos] | FlagMask);
      BlockBuffer[BlockBufferPos++] = static_cast<uint8_t>(p >> 8);
      BlockBuffer[BlockBufferPos++] = static_cast<uint8_t>(p);
      ++PosFreq[PositionClass(p)];
    }
  }

  // Writes the buffered items as one block with its code tables and clears
  // the counts. The caller resets BlockBufferPos.
  void WriteBlock();

  // Writes AuxLen[0..n-1] with a count field of countBits bits; skipIndex
  // (3 for the code-length alphabet, -1 for none) is where the 2-bit field of
  // omitted zero lengths goes.
  void WriteAuxLengths(int16_t n, uint8_t countBits, int16_t skipIndex);

  // Writes SymbolLen, zero runs coded with the code-length alphabet.
  void WriteSymbolLengths();

  void EncodeSymbol(uint16_t c) { WriteCodeBits(SymbolLen[c], SymbolCode[c]); }

  void EncodeMatchPos(uint16_t p) {
    const int32_t k = PositionClass(p);
    WriteCodeBits(AuxLen[k], AuxCode[k]);
    if (k > 1) WriteBits(static_cast<uint8_t>(k - 1), p);
  }

  // Counts and codes. SymbolFreq's entries from 510 up are the code
  // builder's node sums; AuxLen/AuxCode serve the code-length alphabet and
  // then the position classes within one block.
  std::array<uint16_t, 2 * Lh5SymbolCount> SymbolFreq{};
  std::array<uint8_t, Lh5SymbolCount + 1> SymbolLen{};
  std::array<uint16_t, Lh5SymbolCount + 1> SymbolCode{};
  std::array<uint8_t, 129> AuxLen{};
  std::array<uint16_t, 129> AuxCode{};
  std::array<uint16_t, 2 * Lh5PosCount> PosFreq{};
  std::array<uint16_t, 2 * Lh5LenCodeCount> LenCodeFreq{};
  HuffmanTree Tree;

  std::array<uint8_t, BlockBufferSize> BlockBuffer{};
  uint16_t BlockBufferPos = 0;  // next free byte
  uint16_t FlagBytePos = 0;     // flag byte of the current group
  uint16_t FlagMask = 0;        // bit of the current item; 0: the next item opens a group

  // Bits not yet handed on, left-aligned, and their number (0..31 between
  // calls); the completed bytes wait in OutBytes.
  uint64_t BitAcc = 0;
  int32_t BitCount = 0;

 private:
  static constexpr int32_t OutBytesSize = 256;

  void FlushOutput() {
    if (OutFill > 0) frame_->WriteDestBytes(OutBytes.data(), OutFill);
    OutFill = 0;
  }

  std::array<uint8_t, OutBytesSize> OutBytes{};
  int32_t OutFill = 0;
  void WriteLenCode(int32_t t) { WriteCodeBits(AuxLen[t], AuxCode[t]); }

  CodecFrame* frame_;
};

}  // namespace qx::lh5
