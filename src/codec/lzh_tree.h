// The "LZH" codec: LZ77 over a 4096-byte window whose literals and match
// lengths share one adaptive Huffman code, and whose match positions use a
// fixed prefix code for their upper six bits and six plain bits below.
//
// This header holds the format's constants and the adaptive tree, which the
// decoders and the encoder derive from and must update in lock step. One
// object holds the whole state of one run (the tables are members, so the
// object is the allocation and its destruction the release).
#pragma once

#include <cstdint>

namespace qx::lzh {

inline constexpr int32_t LzhWindowSize = 4096;  // ring; positions taken modulo 4096
inline constexpr int32_t LzhWindowMask = LzhWindowSize - 1;
inline constexpr int32_t LzhMaxMatch = 60;
inline constexpr int32_t LzhMinMatch = 3;
inline constexpr int32_t LzhSymbolCount = 314;  // literals 0..255, lengths 3..60 as 256..313
inline constexpr int32_t LzhNodeCount = 627;    // leaves and internal nodes of the code tree
inline constexpr int32_t LzhRoot = LzhNodeCount - 1;
inline constexpr uint16_t LzhMaxFreq = 0x8000;  // root weight that forces a rebuild
// First write position: the window before it starts as spaces, and the
// encoder keeps the 60 bytes from here on as its lookahead.
inline constexpr int32_t LzhStartPosition = LzhWindowSize - LzhMaxMatch;
// The ring plus the encoder's copies of positions 0..58 at 4096..4154, so
// that a 60-byte string starting anywhere in the ring reads on unbroken.
inline constexpr int32_t LzhWindowTableSize = LzhWindowSize + LzhMaxMatch;
// Bytes after the table that only the encoder's eight-byte comparisons read;
// their content never decides anything.
inline constexpr int32_t LzhWindowSlack = 8;
inline constexpr uint8_t LzhFillByte = 0x20;

// A symbol of the adaptive code for a match of the given length, and back.
constexpr int32_t LzhLengthSymbol(int32_t length) { return length + 253; }
constexpr int32_t LzhSymbolLength(int32_t symbol) { return symbol - 253; }

// The prefix code of a position's upper six bits u: u = 0 has 3 bits, 1..3
// have 4, 4..11 have 5, 12..23 have 6, 24..47 have 7 and 48..63 have 8. The
// code is canonical: consecutive values take consecutive codes, and each
// length group starts at the code after the previous group's last, shifted
// left by the difference in length.
struct LzhPositionCode {
  uint8_t LzhPosHigh[256];    // decoder: the u whose code prefixes the next eight bits v
  uint8_t LzhPosLen[256];     // decoder: that code's length
  uint8_t LzhPosCode[64];     // encoder: the code of u, left-aligned in a byte
  uint8_t LzhPosCodeLen[64];  // encoder: its length
};

constexpr LzhPositionCode MakeLzhPositionCode() {
  constexpr int32_t groupSizes[] = {1, 3, 8, 12, 24, 16};  // lengths 3..8
  LzhPositionCode table{};
  int32_t code = 0;
  int32_t u = 0;
  for (int32_t length = 3; length <= 8; ++length) {
    for (int32_t n = 0; n < groupSizes[length - 3]; ++n, ++u, ++code) {
      const int32_t first = code << (8 - length);
      table.LzhPosCode[u] = static_cast<uint8_t>(first);
      table.LzhPosCodeLen[u] = static_cast<uint8_t>(length);
      for (int32_t v = first; v < first + (1 << (8 - length)); ++v) {
        table.LzhPosHigh[v] = static_cast<uint8_t>(u);
        table.LzhPosLen[v] = static_cast<uint8_t>(length);
      }
    }
    code <<= 1;
  }
  return table;
}

inline constexpr LzhPositionCode LzhPosition = MakeLzhPositionCode();
static_assert(LzhPosition.LzhPosHigh[255] == 63 && LzhPosition.LzhPosCode[63] == 0xFF,
              "the position code must fill all eight-bit prefixes exactly");

// The adaptive Huffman tree, shared by both directions.
//
// Nodes 0..626 are kept in order of non-decreasing weight; the root is 626.
// An internal node's children sit at HuffChild[c] (bit 0) and HuffChild[c]+1
// (bit 1); a leaf holds symbol s as HuffChild = s + 627, and HuffParent[s + 627]
// is the leaf of s.
class LzhTree {
 public:
  // The initial tree (every symbol of weight 1).
  void LzhStartHuffman();

  // Counts one more occurrence of symbol s, keeping the weight order by
  // exchanging each node that grows past its successors with the last of them.
  void LzhUpdateTree(int32_t s) {
    if (HuffFreq[LzhRoot] == LzhMaxFreq) LzhRebuildTree();
    int32_t c = HuffParent[s + LzhNodeCount];
    do {
      const uint16_t k = ++HuffFreq[c];
      // The root's successor is the sentinel 0xFFFF, so c + 2 below stays
      // within the table and the scan stops at the sentinel at the latest.
      if (k > HuffFreq[c + 1]) {
        int32_t l = c + 2;
        while (k > HuffFreq[l]) ++l;
        --l;
        HuffFreq[c] = HuffFreq[l];
        HuffFreq[l] = k;
        const int32_t i = HuffChild[c];
        HuffParent[i] = static_cast<int16_t>(l);
        if (i < LzhNodeCount) HuffParent[i + 1] = static_cast<int16_t>(l);
        const int32_t j = HuffChild[l];
        HuffParent[j] = static_cast<int16_t>(c);
        if (j < LzhNodeCount) HuffParent[j + 1] = static_cast<int16_t>(c);
        HuffChild[l] = static_cast<int16_t>(i);
        HuffChild[c] = static_cast<int16_t>(j);
        c = l;
      }
      c = HuffParent[c];  // the root's parent entry is 0
    } while (c != 0);
  }

  // Halves every leaf weight (rounding up) and builds the internal nodes anew.
  void LzhRebuildTree();

  // Weights with the sentinel 0xFFFF from entry 627 on: the update's scan
  // stops there at the latest, and the fast decoder's scan reads eight
  // entries at a time.
  static constexpr int32_t kFreqPadding = 8;
  uint16_t HuffFreq[LzhNodeCount + kFreqPadding];
  int16_t HuffChild[LzhNodeCount + 1];
  // Nodes, then the leaf of every symbol, then a slot that takes the second
  // parent link of a leaf (which has none), so that an exchange may store it
  // without a branch.
  static constexpr int32_t kParentSink = LzhNodeCount + LzhSymbolCount;
  int16_t HuffParent[kParentSink + 1];
};

}  // namespace qx::lzh
