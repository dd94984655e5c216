// The "LZH" encoder.
#include <bit>
#include <cstring>
#include <memory>

#include "codec/codecs.h"
#include "codec/lzh_encode.h"

namespace qx {
namespace lzh {

void LzhEncoder::LzhInitMatchTrees() {
  for (int32_t i = LzhFirstRoot; i < LzhFirstRoot + LzhTreeCount; ++i) MatchRight[i] = LzhNil;
  for (int32_t i = 0; i < LzhWindowSize; ++i) MatchParent[i] = LzhNil;
}

inline void LzhEncoder::InsertStringInline(int32_t r) {
  const uint8_t* const window = LzhWindow;
  MatchRight[r] = LzhNil;
  MatchLeft[r] = LzhNil;
  MatchLength = 0;
  // All strings of one tree share their first byte; i counts the bytes r is
  // known to share with p, cmp is the sign of r against p. The descent
  // starts to the right of the root, the only side a root uses.
  int32_t p = LzhTreeRoot(r);
  int32_t e = MatchRight[p];
  int32_t i = 1;
  int32_t cmp = 1;
  // The best match met on the path: the longest, and of equally long ones
  // the nearest, kept as (length << 12) | (4096 - distance) so that one
  // comparison picks it without branches. Strings shorter than a match are
  // ranked too: they lose to every real match, and a best below length 3
  // means that there is none.
  uint32_t best = 0;
  while (e != LzhNil) {
    p = e;
    const int32_t h = MatchShared[p];
    // h > i: r differs from p where it differed from p's parent, the same
    // way, so i and cmp stay. Otherwise r and p agree on their first h bytes
    // (and differ right there when h < i, since p parts from its parent at
    // h and r does not); compare on from h. Here h < i or h = i < 60.
    if (h <= i) {
      // Eight bytes at a time, read big-endian, so that the first differing
      // byte decides the order of the two words and cmp needs no byte loads.
      int32_t k = h;
      while (true) {
        const uint64_t x = LoadBigEndian64(window + r + k);
        const uint64_t y = LoadBigEndian64(window + p + k);
        if (x != y) {
          k += std::countl_zero(x ^ y) >> 3;
          cmp = x > y ? 1 : -1;
          break;
        }
        k += 8;
        if (k >= LzhMaxMatch) break;
      }
      i = k;
      if (i >= LzhMaxMatch) {
        i = LzhMaxMatch;
        const uint32_t candidate =
            static_cast<uint32_t>(LzhMaxMatch) << 12 | static_cast<uint32_t>((p - r) & LzhWindowMask);
        best = candidate > best ? candidate : best;
        break;
      }
    }
    // p != r, so (p - r) mod 4096 is 4096 - distance, from 1 to 4095.
    const uint32_t candidate = static_cast<uint32_t>(i) << 12 | static_cast<uint32_t>((p - r) & LzhWindowMask);
    best = candidate > best ? candidate : best;
    const int32_t left = MatchLeft[p];
    const int32_t right = MatchRight[p];
    e = cmp >= 0 ? right : left;
  }
  if ((best >> 12) >= LzhMinMatch) {
    MatchLength = static_cast<uint16_t>(best >> 12);
    MatchPosition = static_cast<uint16_t>(LzhWindowMask - (best & LzhWindowMask));
  }
  if (i < LzhMaxMatch) {
    // Hang r where the descent left the tree.
    (cmp >= 0 ? MatchRight[p] : MatchLeft[p]) = static_cast<int16_t>(r);
    MatchParent[r] = static_cast<int16_t>(p);
    MatchShared[r] = static_cast<uint8_t>(i);
    return;
  }
  // The first node met that equals r in all 60 bytes ends the search: r
  // takes p's place and p leaves the tree.
  MatchShared[r] = MatchShared[p];
  MatchParent[r] = MatchParent[p];
  MatchLeft[r] = MatchLeft[p];
  MatchRight[r] = MatchRight[p];
  MatchParent[MatchLeft[p]] = static_cast<int16_t>(r);
  MatchParent[MatchRight[p]] = static_cast<int16_t>(r);
  const int32_t parent = MatchParent[p];
  if (MatchRight[parent] == p) {
    MatchRight[parent] = static_cast<int16_t>(r);
  } else {
    MatchLeft[parent] = static_cast<int16_t>(r);
  }
  MatchParent[p] = LzhNil;
}

void LzhEncoder::LzhInsertString(int32_t r) { InsertStringInline(r); }

inline void LzhEncoder::DeleteStringInline(int32_t n) {
  if (MatchParent[n] == LzhNil) return;
  int32_t q;
  if (MatchRight[n] == LzhNil) {
    q = MatchLeft[n];
    if (q != LzhNil) LzhReparentShared(MatchParent[n], n, q);
  } else if (MatchLeft[n] == LzhNil) {
    q = MatchRight[n];
    LzhReparentShared(MatchParent[n], n, q);
  } else {
    // Two children: n's in-order predecessor takes its place.
    q = MatchLeft[n];
    if (MatchRight[q] != LzhNil) {
      do {
        q = MatchRight[q];
      } while (MatchRight[q] != LzhNil);
      const int32_t qParent = MatchParent[q];
      const int32_t qLeft = MatchLeft[q];
      if (qLeft != LzhNil) LzhReparentShared(qParent, q, qLeft);
      LzhMeasureShared(1, q, MatchLeft[n]);
      MatchRight[qParent] = static_cast<int16_t>(qLeft);
      MatchParent[qLeft] = static_cast<int16_t>(qParent);
      MatchLeft[q] = MatchLeft[n];
      MatchParent[MatchLeft[n]] = static_cast<int16_t>(q);
    }
    LzhMeasureShared(1, MatchParent[n], q);
    LzhMeasureShared(1, q, MatchRight[n]);
    MatchRight[q] = MatchRight[n];
    MatchParent[MatchRight[n]] = static_cast<int16_t>(q);
  }
  const int32_t parent = MatchParent[n];
  MatchParent[q] = static_cast<int16_t>(parent);
  if (MatchRight[parent] == n) {
    MatchRight[parent] = static_cast<int16_t>(q);
  } else {
    MatchLeft[parent] = static_cast<int16_t>(q);
  }
  MatchParent[n] = LzhNil;
}

void LzhEncoder::LzhDeleteString(int32_t n) { DeleteStringInline(n); }

void LzhEncoder::Encode() {
  LzhStartHuffman();
  LzhInitMatchTrees();
  // Spaces everywhere, the lookahead and the copies at 4096..4154 included:
  // the copies are then true copies of 0..58 from the start, and entries that
  // never receive input compare the same way in every run.
  std::memset(LzhWindow, LzhFillByte, sizeof LzhWindow);
  int32_t s = 0;                 // oldest position, next to be overwritten
  int32_t r = LzhStartPosition;  // current position, 60 behind s
  int32_t len = 0;               // input bytes from r on
  while (len < LzhMaxMatch) {
    const uint8_t c = ReadSourceByte();
    if (Frame.SourceExhausted) break;
    LzhWindow[r + len] = c;
    ++len;
  }
  if (len == 0) return;
  for (int32_t k = 1; k <= LzhMaxMatch; ++k) LzhInsertString(r - k);
  LzhInsertString(r);
  do {
    if (MatchLength > len) MatchLength = static_cast<uint16_t>(len);
    if (MatchLength < LzhMinMatch) {
      MatchLength = 1;
      LzhPutSymbol(LzhWindow[r]);
    } else {
      LzhPutSymbol(LzhLengthSymbol(MatchLength));
      LzhPutPosition(MatchPosition);
    }
    const int32_t last = MatchLength;
    int32_t i = 0;
    for (; i < last; ++i) {
      const uint8_t c = ReadSourceByte();
      if (Frame.SourceExhausted) break;
      DeleteStringInline(s);
      LzhWindow[s] = c;
      if (s < LzhMaxMatch - 1) LzhWindow[s + LzhWindowSize] = c;
      s = (s + 1) & LzhWindowMask;
      r = (r + 1) & LzhWindowMask;
      InsertStringInline(r);
    }
    // Out of input: the lookahead shrinks instead.
    for (; i < last; ++i) {
      LzhDeleteString(s);
      s = (s + 1) & LzhWindowMask;
      r = (r + 1) & LzhWindowMask;
      --len;
      if (len > 0) LzhInsertString(r);
    }
  } while (len > 0);
  LzhFlushBits();
}

}  // namespace lzh

void LzhEncode(CodecFrame& frame) {
  auto encoder = std::make_unique<lzh::LzhEncoder>(frame);
  encoder->Encode();
}

}  // namespace qx
