// The "LZH" codec: LZ77 over a 4096-byte window whose literals and match
// lengths share one adaptive Huffman code, and whose match positions use a
// fixed prefix code for their upper six bits and six plain bits below.
//
// One object holds the whole state of one run (the tables are members, so the
// object is the allocation and its destruction the release). The decoder and
// the encoder derive from the same tree state, which both sides must update in
// lock step.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "codec/frame.h"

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

// The adaptive Huffman tree and the window, shared by both directions.
//
// Nodes 0..626 are kept in order of non-decreasing weight; the root is 626.
// An internal node's children sit at HuffChild[c] (bit 0) and HuffChild[c]+1
// (bit 1); a leaf holds symbol s as HuffChild = s + 627, and HuffParent[s + 627]
// is the leaf of s.
class LzhCodecState {
 public:
  // The initial tree (every symbol of weight 1) and cleared bit buffers.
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

  uint8_t LzhWindow[LzhWindowTableSize + LzhWindowSlack];
  uint16_t HuffFreq[LzhNodeCount + 1];  // entry 627: sentinel 0xFFFF
  int16_t HuffChild[LzhNodeCount + 1];
  int16_t HuffParent[LzhNodeCount + LzhSymbolCount + 1];  // nodes, then symbol -> leaf

  // Decoder bit input: unread bits with the next one in bit 15.
  uint16_t LzhInBits = 0;
  uint8_t LzhInCount = 0;
};

// Expands one body into exactly DestSize bytes (or up to 59 more when the
// last symbol is a match, which is always copied whole).
class LzhDecoder : public LzhCodecState {
 public:
  explicit LzhDecoder(CodecFrame& frame) : Frame(frame) {}
  void Decode(int32_t DestSize);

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
  void LzhFillBits() {
    if (LzhInCount > 8) return;
    uint8_t b = Frame.ReadSourceByte();
    if (Frame.SourceExhausted) b = 0;
    LzhInBits = static_cast<uint16_t>(LzhInBits | (b << (8 - LzhInCount)));
    LzhInCount = static_cast<uint8_t>(LzhInCount + 8);
  }

  CodecFrame& Frame;
};

// Compresses all input of the run. Every window position is a node of one of
// 4096 binary search trees (chosen by the first byte and a 4-bit hash of the
// next two); each node keeps how many leading bytes it shares with its
// parent, so a search need not compare those again.
class LzhEncoder : public LzhCodecState {
 public:
  static constexpr int32_t LzhNil = LzhWindowSize;  // no node
  static constexpr int32_t LzhFirstRoot = LzhWindowSize + 1;
  static constexpr int32_t LzhTreeCount = 4096;

  explicit LzhEncoder(CodecFrame& frame) : Frame(frame) {}
  void Encode();

  void LzhInitMatchTrees();
  // Inserts the string at r and leaves the best match met on the way in
  // MatchLength and MatchPosition; a string equal to r in all 60 bytes is
  // replaced by r.
  void LzhInsertString(int32_t r);
  // Removes node n (a no-op when n is in no tree).
  void LzhDeleteString(int32_t n);
  // The first index from `from` (below LzhMaxMatch) on at which the strings
  // at a and b differ, or LzhMaxMatch when they agree up to there. Compares
  // eight bytes at a time, reading at most seven bytes into the slack.
  int32_t LzhMismatch(int32_t a, int32_t b, int32_t from) const {
    for (int32_t k = from; k < LzhMaxMatch; k += 8) {
      uint64_t x;
      uint64_t y;
      std::memcpy(&x, &LzhWindow[a + k], sizeof x);
      std::memcpy(&y, &LzhWindow[b + k], sizeof y);
      if (const uint64_t d = x ^ y; d != 0) {
        // The first differing byte is the lowest one in memory order.
        const int32_t bit = std::endian::native == std::endian::little ? std::countr_zero(d) : std::countl_zero(d);
        k += bit / 8;
        return k < LzhMaxMatch ? k : LzhMaxMatch;
      }
    }
    return LzhMaxMatch;
  }
  // MatchShared[node] <- bytes shared with parent, comparing from start on.
  void LzhMeasureShared(int32_t start, int32_t parent, int32_t node) {
    if (parent >= LzhNil) {
      MatchShared[node] = 1;
      return;
    }
    const int32_t k = start < LzhMaxMatch ? LzhMismatch(parent, node, start) : start;
    MatchShared[node] = static_cast<uint8_t>(k);
  }
  // Fixes MatchShared of child when it takes old's place under newParent.
  void LzhReparentShared(int32_t newParent, int32_t old, int32_t child) {
    const int32_t a = MatchShared[old];
    const int32_t b = MatchShared[child];
    if (a == b) {
      LzhMeasureShared(a, newParent, child);
    } else if (a < b) {
      MatchShared[child] = static_cast<uint8_t>(a);
    }
  }

  // The root of the tree that holds the string at r.
  int32_t LzhTreeRoot(int32_t r) const {
    const int32_t x = LzhWindow[r + 1] ^ LzhWindow[r + 2];
    return LzhFirstRoot + LzhWindow[r] + 256 * ((x ^ (x >> 4)) & 15);
  }

  // REQUIRES: 1 <= n <= 16 and the bits of v below its top n are zero.
  void LzhPutBits(int32_t n, uint16_t v) {
    // Pending bits sit left-aligned in 64 bits; whole 32-bit words go to
    // OutBytes as soon as they are complete, so at most 31 bits wait.
    OutAcc |= static_cast<uint64_t>(v) << (48 - OutCount);
    OutCount += n;
    if (OutCount >= 32) {
      const auto word = static_cast<uint32_t>(OutAcc >> 32);
      OutBytes[OutFill] = static_cast<uint8_t>(word >> 24);
      OutBytes[OutFill + 1] = static_cast<uint8_t>(word >> 16);
      OutBytes[OutFill + 2] = static_cast<uint8_t>(word >> 8);
      OutBytes[OutFill + 3] = static_cast<uint8_t>(word);
      OutFill += 4;
      OutAcc <<= 32;
      OutCount -= 32;
      if (OutFill == OutBytesSize) {
        Frame.WriteDestBytes(OutBytes, OutFill);
        OutFill = 0;
      }
    }
  }
  // Hands every completed byte to the frame; a partial byte stays pending.
  // The encoder calls it before each input refill, so the frame has seen
  // every completed byte, in order, whenever it reads, reports progress or
  // stops, as if each byte had been written at once.
  void LzhFlushOutput() {
    while (OutCount >= 8) {
      OutBytes[OutFill++] = static_cast<uint8_t>(OutAcc >> 56);
      OutAcc <<= 8;
      OutCount -= 8;
    }
    if (OutFill > 0) Frame.WriteDestBytes(OutBytes, OutFill);
    OutFill = 0;
  }
  // Writes the current code of s, which may be longer than 16 bits, and
  // counts s in the tree.
  void LzhPutSymbol(int32_t s) {
    uint32_t code = 0;  // collected leaf first, so it ends up left-aligned
    int32_t length = 0;
    int32_t k = HuffParent[s + LzhNodeCount];
    do {
      code = (code >> 1) | (static_cast<uint32_t>(k & 1) << 31);
      ++length;
      k = HuffParent[k];
    } while (k != LzhRoot);
    if (length > 16) {
      LzhPutBits(16, static_cast<uint16_t>(code >> 16));
      LzhPutBits(length - 16, static_cast<uint16_t>(code));
    } else {
      LzhPutBits(length, static_cast<uint16_t>(code >> 16));
    }
    LzhUpdateTree(s);
  }
  void LzhPutPosition(int32_t p) {
    const int32_t u = p >> 6;
    LzhPutBits(LzhPosition.LzhPosCodeLen[u], static_cast<uint16_t>(LzhPosition.LzhPosCode[u] << 8));
    LzhPutBits(6, static_cast<uint16_t>((p & 63) << 10));
  }
  // Writes out everything, the last partial byte padded with zero bits.
  void LzhFlushBits() {
    LzhFlushOutput();
    if (OutCount > 0) Frame.WriteDestByte(static_cast<uint8_t>(OutAcc >> 56));
    OutAcc = 0;
    OutCount = 0;
  }

  // Node n (0..4095) is the string of up to 60 bytes at LzhWindow[n].
  int16_t MatchLeft[LzhWindowSize + 1];  // entry 4096 absorbs writes aimed at LzhNil
  // Entries 4097..8192 are the tree roots, each holding its top node here.
  int16_t MatchRight[LzhFirstRoot + LzhTreeCount + 1];
  int16_t MatchParent[LzhWindowSize + 2];  // a node, a root, or LzhNil when in no tree
  uint8_t MatchShared[LzhWindowSize + 2];  // bytes shared with the parent, at most 60
  uint16_t MatchLength = 0;                // 0, or 3..60
  uint16_t MatchPosition = 0;              // distance - 1

 private:
  void InsertStringInline(int32_t r);
  void DeleteStringInline(int32_t n);
  // The next input byte; the completed output goes to the frame first when
  // the byte needs a refill.
  uint8_t ReadSourceByte() {
    if (Frame.SourceAvailable() == 0) LzhFlushOutput();
    return Frame.ReadSourceByte();
  }

  // Output bits not yet handed on, left-aligned, and their number (0..31
  // between calls); the completed bytes wait in OutBytes.
  static constexpr int32_t OutBytesSize = 256;
  uint64_t OutAcc = 0;
  int32_t OutCount = 0;
  uint8_t OutBytes[OutBytesSize];
  int32_t OutFill = 0;
  // The eight bytes at b as a big-endian number: comparing two such numbers
  // compares the byte strings.
  static uint64_t LoadBigEndian(const uint8_t* b) {
    uint64_t v;
    std::memcpy(&v, b, sizeof v);
    return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
  }

  CodecFrame& Frame;
};

}  // namespace qx::lzh
