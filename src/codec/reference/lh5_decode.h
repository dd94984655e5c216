// The straightforward LH5 decoder: a bit reader over the frame's byte input,
// canonical Huffman tables with 12-bit (symbols) and 8-bit (small alphabets)
// direct lookup and a tree for the longer codes, and the window copy loop.
//
// It follows the format step by step and is kept as the reference that any
// faster decoder is checked against.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "codec/frame.h"
#include "codec/lh5_format.h"

namespace qx {

// One decoding run. Constructing the object allocates the tables (and
// leaves the bit reader empty); they live exactly as long as the object, so
// a run on another thread has tables of its own.
class Lh5Decoder {
 public:
  // A lookup slot that no code of the current set reaches. Only an all-zero
  // length set leaves such slots; decoding through one is a damaged stream.
  static constexpr uint16_t kUnassigned = 0xFFFF;

  explicit Lh5Decoder(CodecFrame& frame) : Frame(frame) {}
  Lh5Decoder(const Lh5Decoder&) = delete;
  Lh5Decoder& operator=(const Lh5Decoder&) = delete;

  // Produces DestSize bytes through the frame (more when the last match runs
  // past DestSize: matches are copied whole). Raises ELZHBadDecodeTable on a
  // damaged stream.
  void Decode(int32_t DestSize);

  // Bit reader. BitBuffer always holds the next 16 bits of the stream once
  // primed with SkipBits(16); after the input ends only zero bits enter.
  // After C bits it has taken ceil((16 + C) / 8) bytes: it runs exactly 2
  // bytes ahead of the bytes whose bits it used, so a third byte taken past
  // the input's end means bits past the end were used.
  void SkipBits(int n) {
    while (n > BitByteCount) {
      n -= BitByteCount;
      BitBuffer = static_cast<uint16_t>((static_cast<uint32_t>(BitBuffer) << BitByteCount) |
                                        (BitByte >> (8 - BitByteCount)));
      BitByte = Frame.SourceExhausted ? 0 : Frame.ReadSourceByte();
      BitByteCount = 8;
      if (Frame.SourceExhausted && ++ZerosTaken > lh5::Lh5LookAheadBytes) Frame.NoteReadPastInput();
    }
    BitByteCount = static_cast<uint8_t>(BitByteCount - n);
    BitBuffer = static_cast<uint16_t>((static_cast<uint32_t>(BitBuffer) << n) | (BitByte >> (8 - n)));
    BitByte = static_cast<uint8_t>(BitByte << n);
  }

  // The next n bits (0..16), most significant first.
  uint16_t ReadBits(int n) {
    const auto bits = static_cast<uint16_t>(n == 0 ? 0 : BitBuffer >> (16 - n));
    SkipBits(n);
    return bits;
  }

  // Fills Table (2^TableBits slots) and the tree links for the canonical
  // code given by Lengths (one per symbol). Raises ELZHBadDecodeTable unless
  // the lengths form a complete prefix code of at most 16 bits; an all-zero
  // set is accepted and leaves every slot kUnassigned.
  void BuildDecodeTable(std::span<const uint8_t> Lengths, int TableBits, std::span<uint16_t> Table);

  // Reads a small-alphabet length list (code-length alphabet or position
  // classes) into AuxLen and builds AuxLookup from it.
  void ReadAuxLengths(int N, int CountBits, int SkipIndex);
  // Reads the symbol length list into SymbolLen and builds SymbolLookup.
  void ReadSymbolLengths();
  // The next symbol 0..509, reading a block header first when the current
  // block is used up.
  uint16_t DecodeSymbol();
  // The position 0..8191 that follows a match symbol.
  uint16_t DecodeMatchPos();

  uint16_t BitBuffer = 0;      // the next 16 bits; bit 15 is the next bit
  uint8_t BitByte = 0;         // unread bits of the last byte, at the top
  uint8_t BitByteCount = 0;    // number of unread bits in BitByte (0..8)
  uint16_t BlockRemaining = 0; // symbols left in the block; wraps, so 0 means 65536
  int32_t ZerosTaken = 0;      // bytes taken as zeros after the input ended

 private:
  // Most entries a small-alphabet list can fill: a 5-bit count reaches 31,
  // and the skip field's zeros end at entry 5.
  static constexpr int kAuxLenCapacity = 1 << lh5::Lh5LenCodeCountBits;

  // Follows the tree from node `node` (at or above alphabetSize), taking
  // one bit of BitBuffer per step from `mask` downward, until a symbol is
  // reached. Consumes no bits.
  uint16_t WalkTree(uint16_t node, int alphabetSize, uint16_t mask) const;

  CodecFrame& Frame;
  std::array<uint8_t, lh5::Lh5WindowSize> Lh5Window{};
  std::array<uint16_t, lh5::Lh5TreeSize> TreeLeft{};   // child for bit 0
  std::array<uint16_t, lh5::Lh5TreeSize> TreeRight{};  // child for bit 1
  // One entry more than the alphabet: a count of 511 stores an extra one
  // that no table build looks at.
  std::array<uint8_t, lh5::Lh5SymbolLenEntries> SymbolLen{};
  std::array<uint8_t, kAuxLenCapacity> AuxLen{};
  std::array<uint16_t, 1 << lh5::Lh5AuxLookupBits> AuxLookup{};
  std::array<uint16_t, 1 << lh5::Lh5SymbolLookupBits> SymbolLookup{};
};

// Runs Lh5Decoder over one body; the oracle for the tests and the fuzz
// targets. Same contract as Lh5Decode.
void Lh5DecodeReference(CodecFrame& frame, int32_t DestSize);

}  // namespace qx
