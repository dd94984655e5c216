// The fast "LZH" decoder.
#include "codec/lzh_decode_fast.h"

#include "codec/bit_helpers.h"
#include "codec/codecs.h"

#include <bit>
#include <cstring>
#include <memory>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qx::lzh {

namespace {

// Node c has just grown to weight k, past its successor: exchanges it with
// the last node of weight below k and returns that node's slot. The weights
// from c + 1 on are sorted and end in sentinels, so the scan stops at the
// sentinels at the latest, and a node four ahead that is still lighter than
// k means all four are.
inline int32_t LzhExchange(uint16_t* freq, int16_t* child, int16_t* parent, int32_t c, uint16_t k) {
  int32_t l = c + 2;
#if defined(__SSE2__)
  // Eight weights per step: the lighter ones form a prefix of the eight,
  // so their count is the number of low mask bits set (two per weight).
  // Unsigned order through the signed compare by flipping the top bit.
  const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
  const __m128i key = _mm_set1_epi16(static_cast<short>(k ^ 0x8000));
  for (;;) {
    const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(freq + l)), flip);
    const auto lighter = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmplt_epi16(v, key)));
    if (lighter != 0xFFFF) {
      l += std::countr_one(lighter) / 2;
      break;
    }
    l += 8;
  }
#else
  while (freq[l + 3] < k) l += 4;
  while (freq[l] < k) ++l;
#endif
  --l;
  freq[c] = freq[l];
  freq[l] = k;
  const int32_t i = child[c];
  parent[i] = static_cast<int16_t>(l);
  parent[i < LzhNodeCount ? i + 1 : LzhTree::kParentSink] = static_cast<int16_t>(l);
  const int32_t j = child[l];
  parent[j] = static_cast<int16_t>(c);
  parent[j < LzhNodeCount ? j + 1 : LzhTree::kParentSink] = static_cast<int16_t>(c);
  child[l] = static_cast<int16_t>(i);
  child[c] = static_cast<int16_t>(j);
  return l;
}

}  // namespace

[[gnu::always_inline]] inline void LzhFastDecoder::UpdatePath(const int16_t* path, int32_t depth) {
  int32_t c;
  if (HuffFreq[LzhRoot] == LzhMaxFreq) {
    // The rebuild moves every node; the leaf is found again by its symbol.
    const int32_t leafCode = HuffChild[path[depth]];
    LzhRebuildTree();
    c = HuffParent[leafCode];
  } else {
    // Until the first exchange the climb retraces the walk, whose slots are
    // known in advance, so no parent link needs to be loaded.
    int32_t i = depth;
    c = path[i];
    for (;;) {
      const auto k = static_cast<uint16_t>(HuffFreq[c] + 1);
      HuffFreq[c] = k;
      if (k > HuffFreq[c + 1]) {
        c = HuffParent[LzhExchange(HuffFreq, HuffChild, HuffParent, c, k)];
        break;
      }
      if (--i < 0) return;  // the root is done
      c = path[i];
    }
  }
  // The reference's climb, from wherever the path was left. It counts c
  // before testing it: after a rebuild the leaf can sit in slot 0, the
  // lightest, which is also the root's parent entry.
  do {
    const auto k = static_cast<uint16_t>(HuffFreq[c] + 1);
    HuffFreq[c] = k;
    if (k > HuffFreq[c + 1]) c = LzhExchange(HuffFreq, HuffChild, HuffParent, c, k);
    c = HuffParent[c];
  } while (c != 0);
}

void LzhFastDecoder::CopyMatch(int32_t position, int32_t length) {
  uint8_t* dst = Out + Write;
  const uint8_t* src = dst - position - 1;
  if (position >= 7) {
    // The source runs at least 8 bytes behind, so each word reads bytes
    // that are already final; the last word may spill up to 7 bytes past
    // the match, which later output overwrites.
    for (int32_t i = 0; i < length; i += 8) std::memcpy(dst + i, src + i, 8);
  } else if (position == 0) {
    std::memset(dst, src[0], static_cast<size_t>(length));
  } else {
    for (int32_t i = 0; i < length; ++i) dst[i] = src[i];
  }
  Write += length;
}

void LzhFastDecoder::DecodeSymbolExact(int64_t& remaining) {
  SlideIfFull();
  int32_t depth = 0;
  Path[0] = LzhRoot;
  int32_t c = HuffChild[LzhRoot];
  while (c < LzhNodeCount) {
    FillBitsExact();
    const int32_t slot = c + TakeBits(1);
    Path[++depth] = static_cast<int16_t>(slot);
    c = HuffChild[slot];
  }
  UpdatePath(Path, depth);
  const int32_t s = c - LzhNodeCount;
  if (s < 256) {
    PutLiteral(static_cast<uint8_t>(s));
    --remaining;
    return;
  }
  FillBitsExact();
  const int32_t v = TakeBits(8);
  const int32_t length = LzhPosition.LzhPosLen[v];
  FillBitsExact();
  const int32_t e = TakeBits(length - 2);
  const int32_t position = LzhPosition.LzhPosHigh[v] * 64 + (((v << (length - 2)) + e) & 63);
  CopyMatch(position, LzhSymbolLength(s));
  remaining -= LzhSymbolLength(s);
}

// Bits hold the reference's unread bits when this starts and again when it
// returns. In between the buffer runs ahead of the reference within the
// current block; the margin keeps every byte the reference would read for
// these symbols inside the block, so no refill falls in between.
void LzhFastDecoder::DecodeFast(int64_t& remaining) {
  // A walk of at most kFastMaxDepth and the position after it (an eight-bit
  // prefix and six more bits) come out of one refill.
  static_assert(kFastMaxDepth + 8 + 6 <= RefillMinBits, "one refill must cover a whole symbol");
  const uint8_t* const start = Frame.SourcePeek();
  const uint8_t* const end = start + Frame.SourceAvailable();
  const uint8_t* p = start;
  uint64_t bits = Bits;
  int32_t count = Count;
  // The length of the reference's last bit operation, which fixes how many
  // bytes it has read (see below); at the start a value that reproduces
  // Count.
  int32_t lastOp = count > 8 ? 0 : 8;
  const int16_t* const child = HuffChild;
  int16_t* const path = Path;
  while (remaining > 0 && end - p >= kFastMargin) {
    if (Write >= kSlideAt) Slide();
    RefillWord(bits, count, p);

    int32_t depth = 0;
    path[0] = LzhRoot;
    int32_t c = child[LzhRoot];
    uint64_t walk = bits;
    while (c < LzhNodeCount) {
      const int32_t slot = c + static_cast<int32_t>(walk >> 63);
      walk <<= 1;
      path[++depth] = static_cast<int16_t>(slot);
      c = child[slot];
    }
    // Checked once the walk is done (Path has room for any depth of the
    // tree): a walk deeper than the bits at hand consumes nothing here.
    if (depth > kFastMaxDepth) goto done;
    bits = walk;
    count -= depth;
    UpdatePath(path, depth);

    const int32_t s = c - LzhNodeCount;
    if (s < 256) {
      Out[Write++] = static_cast<uint8_t>(s);
      --remaining;
      lastOp = 1;
    } else {
      // The position code and its six low bits in one step.
      const auto top = static_cast<int32_t>(bits >> 50);
      const int32_t v = top >> 6;
      const int32_t codeLength = LzhPosition.LzhPosLen[v];
      const int32_t position = LzhPosition.LzhPosHigh[v] * 64 + ((top >> (8 - codeLength)) & 63);
      bits <<= codeLength + 6;
      count -= codeLength + 6;
      lastOp = codeLength - 2;
      const int32_t length = LzhSymbolLength(s);
      CopyMatch(position, length);
      remaining -= length;
    }
  }
done:
  // The reference refills before each operation, one byte whenever 8 or
  // fewer bits are left, so after an operation that started at bit B it has
  // read B div 8 + 2 bytes. With q = (-B_end) mod 8 that leaves 16 - q
  // unread bits, or 8 - q when the last operation began in the byte before.
  const int32_t q = -count & 7;
  const int32_t exact = q >= lastOp ? 16 - q : 8 - q;
  while (count > exact) {
    --p;
    count -= 8;
  }
  bits = count == 0 ? 0 : bits & (~uint64_t{0} << (64 - count));
  while (count < exact) {
    bits |= static_cast<uint64_t>(*p++) << (56 - count);
    count += 8;
  }
  Frame.SourceSkip(static_cast<int32_t>(p - start));
  Bits = bits;
  Count = count;
}

void LzhFastDecoder::Decode(int32_t DestSize) {
  LzhStartHuffman();
  Bits = 0;
  Count = 0;
  std::memset(Out, LzhFillByte, kHistory);
  int64_t remaining = DestSize;
  while (remaining > 0) {
    // The word reader needs the reference's state after at least one
    // operation, a block with room, and bytes that read as themselves
    // (after an abort the rest of the block reads as zeros).
    if (Count > 0 && !Frame.SourceExhausted && Frame.SourceAvailable() >= 2 * kFastMargin) {
      DecodeFast(remaining);
      if (remaining <= 0) break;
    }
    DecodeSymbolExact(remaining);
  }
  FlushPending();
  NoteZerosUsed();
}

}  // namespace qx::lzh

namespace qx {

// Same bytes, reports and input positions as LzhDecodeReference.
void LzhDecode(CodecFrame& frame, int32_t DestSize) {
  if (DestSize == 0) return;
  auto decoder = std::make_unique<lzh::LzhFastDecoder>(frame);
  decoder->Decode(DestSize);
}

}  // namespace qx
