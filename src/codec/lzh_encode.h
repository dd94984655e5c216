// The "LZH" encoder: hashed binary search trees as match finder, the shared
// adaptive code for literals and lengths, and the fixed position code.
#pragma once

#include <cstdint>

#include "codec/bit_helpers.h"
#include "codec/frame.h"
#include "codec/lzh_tree.h"

namespace qx::lzh {

// Compresses all input of the run. Every window position is a node of one of
// 4096 binary search trees (chosen by the first byte and a 4-bit hash of the
// next two); each node keeps how many leading bytes it shares with its
// parent, so a search need not compare those again.
class LzhEncoder : public LzhTree {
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
    return Mismatch(&LzhWindow[a], &LzhWindow[b], from, LzhMaxMatch);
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

  uint8_t LzhWindow[LzhWindowTableSize + LzhWindowSlack];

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
  CodecFrame& Frame;
};

}  // namespace qx::lzh
