// The fast "LH5" decoder. It produces the same bytes as the straightforward
// Lh5Decoder, raises ELZHBadDecodeTable for the same streams, and takes its
// input from the frame at the same points, so the progress reports, an abort
// and the end of the input fall exactly where they fall for the reference;
// only the work in between is done faster:
//
// - bits come from a 64-bit buffer filled a word at a time out of the
//   frame's current block while the block has a safe margin left; near the
//   end of a block, in block headers and after the input has ended the
//   decoder uses a reader that takes one byte whenever fewer than 16 bits
//   are left, exactly as the reference does;
// - every code is resolved by one lookup of packed entries (symbol or
//   position and the bits to consume), with small second-level tables for
//   the few codes longer than the first level, instead of tree walks;
// - a position entry gives the class code and its extra bits as one field;
// - the output goes to a linear window from which matches copy by
//   overlapping words and which is handed to the frame in bulk.
#pragma once

#include <cstdint>

#include "codec/frame.h"
#include "codec/linear_output.h"
#include "codec/lh5_format.h"

namespace qx {

namespace lh5 {

// Output through a linear window that starts with the reference ring's
// spaces. A symbol may start just below kSlideAt and write 256 bytes; the
// block copies write up to 15 beyond.
class Lh5FastDecoder : private LinearOutput<Lh5WindowSize, Lh5MaxMatch + 16> {
 public:
  explicit Lh5FastDecoder(CodecFrame& frame) : Frame(frame) {}
  Lh5FastDecoder(const Lh5FastDecoder&) = delete;
  Lh5FastDecoder& operator=(const Lh5FastDecoder&) = delete;

  // Produces DestSize bytes through the frame (up to 255 more when the last
  // symbol is a match, which is always copied whole). Raises
  // ELZHBadDecodeTable on a damaged stream.
  void Decode(int32_t DestSize);

  // Table entries. Bits 0..7 of a final entry: the bits it consumes (for a
  // position, the class code and its extra bits together). Bit 6 marks a
  // second-level link (bits 8..12: its index width, bits 16..31: its offset)
  // and bit 7 with it a slot that no code reaches (an all-zero length set).
  // A symbol entry carries the symbol in bits 16..31. A position entry
  // carries the number of extra bits in bits 8..11, the class in bits 12..15
  // and in bits 16..31 the position minus the value of the code and extra
  // bits read as one number, modulo 8192.
  struct Entry {
    static constexpr uint32_t kLink = 1u << 6;
    static constexpr uint32_t kBad = 1u << 7;
    static constexpr uint32_t kUnassigned = kLink | kBad;

    static constexpr uint32_t MakeFinal(uint32_t symbol, uint32_t bits) { return symbol << 16 | bits; }
    static constexpr uint32_t MakePosition(uint32_t adjust, uint32_t posClass, uint32_t extra, uint32_t bits) {
      return adjust << 16 | posClass << 12 | extra << 8 | bits;
    }
    static constexpr uint32_t MakeLink(uint32_t offset, uint32_t width) { return offset << 16 | kLink | width << 8; }

    static constexpr bool IsBad(uint32_t e) { return (e & kBad) != 0; }
    static constexpr bool IsLink(uint32_t e) { return (e & (kLink | kBad)) == kLink; }
    static constexpr uint32_t Bits(uint32_t e) { return e & 0xFF; }
    static constexpr uint32_t Symbol(uint32_t e) { return e >> 16; }
    static constexpr bool IsLiteral(uint32_t e) { return Symbol(e) < 256; }
    static constexpr uint32_t LinkOffset(uint32_t e) { return e >> 16; }
    static constexpr uint32_t LinkWidth(uint32_t e) { return (e >> 8) & 31; }
    static constexpr uint32_t PosExtraBits(uint32_t e) { return (e >> 8) & 15; }
    static constexpr uint32_t PosClass(uint32_t e) { return (e >> 12) & 15; }
    static constexpr uint32_t PosAdjust(uint32_t e) { return e >> 16; }
  };

  // First-level widths and the room for second-level tables: a second-level
  // table of 2^s slots holds at least s + 1 codes, so all of them together
  // take at most N * max(2^s / (s + 1)) slots over the possible s.
  static constexpr int kSymbolBits = 12;
  static constexpr int kSymbolTableSize = (1 << kSymbolBits) + Lh5SymbolCount * 16 / 5 + 1;
  static constexpr int kPosBits = 8;
  static constexpr int kPosTableSize = (1 << kPosBits) + Lh5PosCount * 32 / 6 + 1;
  static constexpr int kLenCodeBits = 8;
  static constexpr int kLenCodeTableSize = (1 << kLenCodeBits) + Lh5LenCodeCount * 256 / 9 + 1;

 private:
  // Unread bytes in the block below which the word reader is not worth
  // starting.
  static constexpr int32_t kFastEntry = 64;

  void FlushPending() { FlushPendingTo(Frame); }
  void Slide() { SlideTo(Frame); }

  // The exact reader: Bits holds Count unread bits, left-aligned, and zeros
  // below them; between operations Count is 16..23, as the reference holds
  // them (its 16-bit BitBuffer and the rest of its last byte).
  void FillBits();
  void SkipBits(int n) {
    Bits <<= n;
    Count -= n;
    FillBits();
  }
  uint32_t PeekBits16() const { return static_cast<uint32_t>(Bits >> 48); }
  uint32_t ReadBits(int n) {
    const uint32_t v = n == 0 ? 0 : static_cast<uint32_t>(Bits >> (64 - n));
    SkipBits(n);
    return v;
  }

  // Block header, through the exact reader.
  void ReadBlockHeader();
  void ReadAuxLengths(int N, int CountBits, int SkipIndex, uint32_t* table, int tableBits, bool positions);
  void ReadSymbolLengths();
  // A slot that no code reaches: the reference consumes the looked-up bits
  // before it finds out, so the same bits are consumed (which may read
  // input) before the error is raised.
  [[noreturn]] void FailUnassigned(int lookupBits);

  // One symbol and its copy through the exact reader.
  void DecodeSymbolExact(int64_t& remaining);
  // As many symbols as the block, the output window and `remaining` allow
  // through the word reader; returns with the reader back in the exact
  // state of the reference.
  void DecodeFast(int64_t& remaining);

  CodecFrame& Frame;
  uint64_t Bits = 0;
  int32_t Count = 0;
  int32_t BlockRemaining = 0;  // symbols left in the block (a size field of 0 gives 65536)
  int32_t ZerosTaken = 0;      // bytes taken as zeros after the input ended
  uint32_t SymbolTable[kSymbolTableSize];
  uint32_t PosTable[kPosTableSize];
  uint32_t LenCodeTable[kLenCodeTableSize];
  uint8_t SymbolLen[Lh5SymbolLenEntries];
  uint8_t AuxLen[1 << Lh5LenCodeCountBits];
};

}  // namespace lh5
}  // namespace qx
