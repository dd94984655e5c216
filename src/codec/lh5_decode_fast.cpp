// The fast "LH5" decoder.
#include "codec/lh5_decode_fast.h"

#include "codec/bit_helpers.h"
#include "codec/codecs.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace qx::lh5 {
namespace {

using Entry = Lh5FastDecoder::Entry;

// The most bits one symbol takes: its code, then for a match the class code
// of a complete position code over 14 classes (13 bits at most) and up to 12
// extra bits. One refill covers a whole symbol, and two codes in a row
// (a literal and the next symbol's code) before the position's refill.
constexpr int kMaxPosClassCodeBits = Lh5PosCount - 1;
constexpr int kMaxPosExtraBits = Lh5PosCount - 2;
constexpr int kMaxSymbolBits = Lh5MaxCodeLen + kMaxPosClassCodeBits + kMaxPosExtraBits;
static_assert(kMaxSymbolBits <= RefillMinBits, "one refill must cover a whole symbol");
static_assert(2 * Lh5MaxCodeLen <= RefillMinBits, "one refill must cover two symbol codes");
static_assert(kMaxSymbolBits <= 6 * 8, "a symbol must take fewer than six bytes");

inline void Copy8(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, 8); }
inline void Copy16(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, 16); }

// Copies a match of `length` bytes from `dist` + 1 bytes back, as the byte
// loop of the reference does (a source that overlaps the output repeats
// it). Writes up to 15 bytes past the match; later output overwrites them.
inline void CopyMatch(uint8_t* out, uint32_t dist, uint32_t length) {
  const uint8_t* src = out - dist - 1;
  if (dist >= 15) {
    // The source runs at least 16 bytes behind, so every block read holds
    // bytes that are already final.
    Copy16(out, src);
    for (uint32_t i = 16; i < length; i += 16) Copy16(out + i, src + i);
  } else if (dist >= 7) {
    Copy8(out, src);
    Copy8(out + 8, src + 8);
    for (uint32_t i = 16; i < length; i += 8) Copy8(out + i, src + i);
  } else if (dist == 0) {
    const uint64_t v = src[0] * uint64_t{0x0101010101010101};
    for (uint32_t i = 0; i < length; i += 8) std::memcpy(out + i, &v, 8);
  } else {
    for (uint32_t i = 0; i < length; ++i) out[i] = src[i];
  }
}

// Sets `count` slots (a power of two) to `entry`, four at a time where it
// can: most codes of a block fill several slots each.
inline void FillSlots(uint32_t* slots, uint32_t count, uint32_t entry) {
  if (count >= 4) {
    const uint32_t four[4] = {entry, entry, entry, entry};
    for (uint32_t i = 0; i < count; i += 4) std::memcpy(slots + i, four, sizeof four);
  } else {
    slots[0] = entry;
    if (count == 2) slots[1] = entry;
  }
}

inline uint32_t SymbolEntry(uint32_t symbol, uint32_t len, uint32_t /*code*/) { return Entry::MakeFinal(symbol, len); }

// Class c and its code (len bits, left-aligned in code16); see the header
// for the fields.
inline uint32_t PosEntry(uint32_t c, uint32_t len, uint32_t code16) {
  const uint32_t extra = c >= 2 ? c - 1 : 0;
  const uint32_t base = c == 0 ? 0 : 1u << (c - 1);
  const uint32_t code = len == 0 ? 0 : code16 >> (16 - len);
  const uint32_t adjust = (base - (code << extra)) & static_cast<uint32_t>(Lh5WindowMask);
  return Entry::MakePosition(adjust, c, extra, len + extra);
}

// Fills `table` (2^tableBits first-level slots, then the second-level
// tables) for the canonical code given by lengths[0..n). Raises
// ELZHBadDecodeTable where the reference's table build does: a length above
// 16, or a set that is neither complete nor empty. An empty set leaves
// every slot unassigned.
template <typename MakeEntry>
void BuildDecodeTable(const uint8_t* lengths, int n, int tableBits, uint32_t* table, MakeEntry make) {
  uint32_t count[Lh5MaxCodeLen + 1] = {};
  for (int i = 0; i < n; ++i) {
    CheckTable(lengths[i] <= Lh5MaxCodeLen);
    ++count[lengths[i]];
  }
  // The first code of every length, left-aligned in 16 bits.
  uint32_t next[Lh5MaxCodeLen + 1] = {};
  uint32_t total = 0;
  for (int l = 1; l <= Lh5MaxCodeLen; ++l) {
    next[l] = total;
    total += count[l] << (16 - l);
  }
  const uint32_t size = 1u << tableBits;
  if (total == 0) {
    std::fill_n(table, size, Entry::kUnassigned);
    return;
  }
  // As in the reference: only the complete code passes (an over-full one,
  // with a sum of a multiple of 65536, would need slots twice over).
  CheckTable(total == 0x10000);

  // Codes longer than the first level, ordered by length and symbol, which
  // is the order of their code values.
  uint16_t order[Lh5SymbolCount];
  uint32_t slot[Lh5MaxCodeLen + 1] = {};
  int longCount = 0;
  for (int l = tableBits + 1; l <= Lh5MaxCodeLen; ++l) {
    slot[l] = static_cast<uint32_t>(longCount);
    longCount += static_cast<int>(count[l]);
  }
  uint32_t codes[Lh5SymbolCount];
  for (int s = 0; s < n; ++s) {
    const uint32_t len = lengths[s];
    if (len == 0) continue;
    const uint32_t code = next[len];
    next[len] += 1u << (16 - len);
    codes[s] = code;
    if (static_cast<int>(len) <= tableBits) {
      FillSlots(table + (code >> (16 - tableBits)), 1u << (tableBits - len), make(s, len, code));
    } else {
      order[slot[len]++] = static_cast<uint16_t>(s);
    }
  }
  // One second-level table per first-level prefix of the long codes, as
  // wide as the longest code under it; the codes under a prefix are
  // consecutive in `order`, the longest last.
  uint32_t free = size;
  for (int i = 0; i < longCount;) {
    const uint32_t prefix = codes[order[i]] >> (16 - tableBits);
    int j = i + 1;
    while (j < longCount && codes[order[j]] >> (16 - tableBits) == prefix) ++j;
    const uint32_t maxLen = lengths[order[j - 1]];
    const uint32_t sub = maxLen - static_cast<uint32_t>(tableBits);
    table[prefix] = Entry::MakeLink(free, sub);
    for (int k = i; k < j; ++k) {
      const uint32_t s = order[k];
      const uint32_t len = lengths[s];
      const uint32_t index = ((codes[s] << tableBits) & 0xFFFF) >> (16 - sub);
      FillSlots(table + free + index, 1u << (maxLen - len), make(s, len, codes[s]));
    }
    free += 1u << sub;
    i = j;
  }
}

// The entry for the code at the top of `peek` (16 bits), following a
// second-level link. An unassigned slot comes back as it is.
inline uint32_t Lookup(const uint32_t* table, int tableBits, uint32_t peek) {
  uint32_t e = table[peek >> (16 - tableBits)];
  if (Entry::IsLink(e)) {
    e = table[Entry::LinkOffset(e) + (((peek << tableBits) & 0xFFFF) >> (16 - Entry::LinkWidth(e)))];
  }
  return e;
}

// The same for the code at the top of the 64-bit buffer of the fast loop.
template <int TableBits>
inline uint32_t LookupTop(const uint32_t* table, uint64_t bits) {
  uint32_t e = table[bits >> (64 - TableBits)];
  if (Entry::IsLink(e)) [[unlikely]] {
    e = table[Entry::LinkOffset(e) + ((bits << TableBits) >> (64 - Entry::LinkWidth(e)))];
  }
  return e;
}

// Drops the n bits just decoded from the top of the fast loop's buffer.
[[gnu::always_inline]] inline void Consume(uint64_t& bits, uint32_t& count, uint32_t n) {
  bits <<= n;
  count -= n;
}

// The distance field of a match from its position entry and the buffer
// that starts with the class code: the code and its extra bits read as one
// number, which the entry's adjustment turns into the distance.
[[gnu::always_inline]] inline uint32_t MatchDistance(uint32_t pe, uint64_t bits) {
  const uint32_t total = Entry::Bits(pe);
  return (Entry::PosAdjust(pe) + static_cast<uint32_t>((bits >> 32) >> (32 - total))) &
         static_cast<uint32_t>(Lh5WindowMask);
}

}  // namespace

void Lh5FastDecoder::FillBits() {
  while (Count < 16) {
    uint8_t b = 0;
    // Once the input has ended (or a report has stopped it) only zero bits
    // enter, and the frame is not asked again.
    if (!Frame.SourceExhausted) {
      if (Frame.SourceAvailable() == 0) FlushPending();  // the read may report progress
      b = Frame.ReadSourceByte();
    }
    Bits |= static_cast<uint64_t>(b) << (56 - Count);
    Count += 8;
    // As in the reference: a third zero byte means bits past the input were
    // used. The output so far goes to the frame first, as the reference's
    // has when it fails here.
    if (Frame.SourceExhausted && ++ZerosTaken > Lh5LookAheadBytes && !Frame.ReadPastInput) {
      FlushPending();
      Frame.NoteReadPastInput();
    }
  }
}

void Lh5FastDecoder::FailUnassigned(int lookupBits) {
  SkipBits(lookupBits);
  FlushPending();
  throw ELZHBadDecodeTable();
}

void Lh5FastDecoder::ReadAuxLengths(int N, int CountBits, int SkipIndex, uint32_t* table, int tableBits,
                                    bool positions) {
  const int n = static_cast<int>(ReadBits(CountBits));
  if (n == 0) {
    // Single-code form: every code of this alphabet is c and takes no bits.
    const uint32_t c = ReadBits(CountBits);
    CheckTable(c < static_cast<uint32_t>(N));
    std::fill_n(table, 1u << tableBits, positions ? PosEntry(c, 0, 0) : SymbolEntry(c, 0, 0));
    return;
  }
  int i = 0;
  while (i < n) {
    // 3 bits; 7 continues as a run of 1-bits (at most 13) and a 0-bit.
    int v = static_cast<int>(PeekBits16() >> (16 - Lh5AuxLenFieldBits));
    if (v == Lh5AuxLenEscape) {
      for (uint32_t mask = 0x1000; (PeekBits16() & mask) != 0; mask >>= 1) ++v;
    }
    int skip = v < Lh5AuxLenEscape ? Lh5AuxLenFieldBits : v - 3;
    if (skip > 16) {
      SkipBits(16);
      skip -= 16;
    }
    SkipBits(skip);
    AuxLen[i++] = static_cast<uint8_t>(v);
    if (i == SkipIndex) {
      for (uint32_t k = ReadBits(Lh5LenCodeSkipBits); k > 0; --k) AuxLen[i++] = 0;
    }
  }
  while (i < N) AuxLen[i++] = 0;
  // Entries at or above N (a count larger than the alphabet) are ignored.
  if (positions) {
    BuildDecodeTable(AuxLen, N, tableBits, table, PosEntry);
  } else {
    BuildDecodeTable(AuxLen, N, tableBits, table, SymbolEntry);
  }
}

void Lh5FastDecoder::ReadSymbolLengths() {
  const int n = static_cast<int>(ReadBits(Lh5SymbolCountBits));
  if (n == 0) {
    const uint32_t c = ReadBits(Lh5SymbolCountBits);
    CheckTable(c < static_cast<uint32_t>(Lh5SymbolCount));
    std::fill_n(SymbolTable, 1u << kSymbolBits, SymbolEntry(c, 0, 0));
    return;
  }
  // n is at most 511, so single entries stay within SymbolLen.
  int i = 0;
  while (i < n) {
    const uint32_t e = Lookup(LenCodeTable, kLenCodeBits, PeekBits16());
    // An all-zero code-length code: the reference fails before consuming.
    CheckTable(!Entry::IsBad(e));
    SkipBits(static_cast<int>(Entry::Bits(e)));
    const uint32_t t = Entry::Symbol(e);
    if (t > static_cast<uint32_t>(Lh5LenCodeLengthBase)) {
      SymbolLen[i++] = static_cast<uint8_t>(t - Lh5LenCodeLengthBase);
    } else if (t == Lh5LenCodeZero) {
      SymbolLen[i++] = 0;
    } else {
      const int run = t == Lh5LenCodeShortRun ? static_cast<int>(ReadBits(Lh5ShortRunBits)) + Lh5ShortRunBase
                                              : static_cast<int>(ReadBits(Lh5LongRunBits)) + Lh5LongRunBase;
      // A run may end in the one entry past the alphabet, not beyond.
      CheckTable(i + run <= Lh5SymbolLenEntries);
      std::fill_n(SymbolLen + i, run, 0);
      i += run;
    }
  }
  while (i < Lh5SymbolCount) SymbolLen[i++] = 0;
  BuildDecodeTable(SymbolLen, Lh5SymbolCount, kSymbolBits, SymbolTable, SymbolEntry);
}

void Lh5FastDecoder::ReadBlockHeader() {
  // Everything decoded so far is in the frame's hands, as with the
  // reference, before a bad table can end the run.
  FlushPending();
  const uint32_t size = ReadBits(Lh5BlockSizeBits);
  BlockRemaining = size == 0 ? 65536 : static_cast<int32_t>(size);
  ReadAuxLengths(Lh5LenCodeCount, Lh5LenCodeCountBits, Lh5LenCodeSkipIndex, LenCodeTable, kLenCodeBits, false);
  ReadSymbolLengths();
  ReadAuxLengths(Lh5PosCount, Lh5PosCountBits, -1, PosTable, kPosBits, true);
}

void Lh5FastDecoder::DecodeSymbolExact(int64_t& remaining) {
  if (BlockRemaining == 0) ReadBlockHeader();
  --BlockRemaining;
  if (Write >= kSlideAt) Slide();
  const uint32_t e = Lookup(SymbolTable, kSymbolBits, PeekBits16());
  if (Entry::IsBad(e)) FailUnassigned(kSymbolBits);
  SkipBits(static_cast<int>(Entry::Bits(e)));
  const uint32_t s = Entry::Symbol(e);
  if (s < 256) {
    Out[Write++] = static_cast<uint8_t>(s);
    --remaining;
    return;
  }
  // The class code and the extra bits in two reads: the exact reader holds
  // only 16 bits.
  const uint32_t pe = Lookup(PosTable, kPosBits, PeekBits16());
  if (Entry::IsBad(pe)) FailUnassigned(kPosBits);
  const int extra = static_cast<int>(Entry::PosExtraBits(pe));
  const uint32_t c = Entry::PosClass(pe);
  SkipBits(static_cast<int>(Entry::Bits(pe)) - extra);
  const uint32_t dist = c == 0 ? 0 : ReadBits(static_cast<int>(c) - 1) + (1u << (c - 1));
  const uint32_t length = s - Lh5MatchOffset;
  CopyMatch(Out + Write, dist, length);
  Write += static_cast<int32_t>(length);
  remaining -= length;
}

// Bits hold the reference's unread bits when this starts and again when it
// returns. In between the buffer runs ahead of the reference within the
// current block; the margin keeps every byte the reference would read for
// these symbols inside the block, so no refill falls in between.
void Lh5FastDecoder::DecodeFast(int64_t& remaining) {
  const uint8_t* const start = Frame.SourcePeek();
  const uint8_t* const end = start + Frame.SourceAvailable();
  const uint8_t* p = start;
  uint64_t bits = Bits;
  uint32_t count = static_cast<uint32_t>(Count);
  uint8_t* out = Out + Write;
  const uint32_t* const symbols = SymbolTable;
  const uint32_t* const positions = PosTable;
  int failLookup = 0;  // first-level width of an unassigned slot met
  for (;;) {
    // A symbol takes at most 41 bits (16 for its code, 13 for the class code
    // of a complete position code, 12 extra), so k symbols need fewer than
    // 6k bytes; with the 16 more each word load stays inside the block.
    int64_t k = (end - p - 16) / 6;
    if (k > BlockRemaining) k = BlockRemaining;
    if (k <= 0) break;
    if (out >= Out + kSlideAt) {
      Write = static_cast<int32_t>(out - Out);
      Slide();
      out = Out + Write;
    }
    uint8_t* const outStart = out;
    uint8_t* const outLimit = out + std::min<int64_t>(Out + kSlideAt - out, remaining);
    auto n = static_cast<int32_t>(k);
    // Two symbols per refill while the first is a literal: a literal code
    // leaves at least 40 of the 56 bits, enough for the next code; a match
    // after it refills for its position. Both symbols must be in the block
    // and the second must start below the output limit.
    while (n >= 2 && out + 1 < outLimit) {
      RefillWord(bits, count, p);

      uint32_t e = LookupTop<kSymbolBits>(symbols, bits);
      if (Entry::IsBad(e)) [[unlikely]] {
        failLookup = kSymbolBits;
        break;
      }
      --n;
      Consume(bits, count, Entry::Bits(e));
      if (Entry::IsLiteral(e)) {
        const auto literal = static_cast<uint8_t>(Entry::Symbol(e));
        e = LookupTop<kSymbolBits>(symbols, bits);
        *out++ = literal;
        if (Entry::IsBad(e)) [[unlikely]] {
          failLookup = kSymbolBits;
          break;
        }
        --n;
        Consume(bits, count, Entry::Bits(e));
        if (Entry::IsLiteral(e)) {
          *out++ = static_cast<uint8_t>(Entry::Symbol(e));
          continue;
        }
        RefillWord(bits, count, p);
      }
      uint32_t pe = LookupTop<kPosBits>(positions, bits);
      if (Entry::IsBad(pe)) [[unlikely]] {
        failLookup = kPosBits;
        break;
      }
      const uint32_t dist = MatchDistance(pe, bits);
      Consume(bits, count, Entry::Bits(pe));
      const uint32_t length = Entry::Symbol(e) - Lh5MatchOffset;
      CopyMatch(out, dist, length);
      out += length;
    }
    // One symbol at a time up to the edges.
    while (failLookup == 0 && n > 0 && out < outLimit) {
      RefillWord(bits, count, p);

      uint32_t e = LookupTop<kSymbolBits>(symbols, bits);
      if (Entry::IsBad(e)) [[unlikely]] {
        failLookup = kSymbolBits;  // nothing of this symbol consumed
        break;
      }
      --n;
      Consume(bits, count, Entry::Bits(e));
      const uint32_t s = Entry::Symbol(e);
      if (s < 256) {
        *out++ = static_cast<uint8_t>(s);
        continue;
      }
      uint32_t pe = LookupTop<kPosBits>(positions, bits);
      if (Entry::IsBad(pe)) [[unlikely]] {
        failLookup = kPosBits;  // the match symbol is consumed
        break;
      }
      const uint32_t dist = MatchDistance(pe, bits);
      Consume(bits, count, Entry::Bits(pe));
      const uint32_t length = s - Lh5MatchOffset;
      CopyMatch(out, dist, length);
      out += length;
    }
    BlockRemaining -= static_cast<int32_t>(k) - n;
    remaining -= out - outStart;
    if (failLookup != 0 || remaining <= 0 || BlockRemaining == 0) break;
  }
  Write = static_cast<int32_t>(out - Out);

  // Back to the reference's state: after C bits it has read
  // ceil((16 + C) / 8) bytes, which leaves 16..23 bits unread.
  while (count > 23) {
    --p;
    count -= 8;
  }
  bits &= ~uint64_t{0} << (64 - count);
  while (count < 16) {
    bits |= static_cast<uint64_t>(*p++) << (56 - count);
    count += 8;
  }
  Frame.SourceSkip(static_cast<int32_t>(p - start));
  Bits = bits;
  Count = static_cast<int32_t>(count);
  if (failLookup != 0) FailUnassigned(failLookup);
}

void Lh5FastDecoder::Decode(int32_t DestSize) {
  // The reference's first SkipBits(16): two bytes into the reader.
  FillBits();
  std::memset(Out, 0x20, kHistory);
  int64_t remaining = DestSize;
  while (remaining > 0) {
    // The word reader needs a block header read, a block with room, and
    // bytes that read as themselves (after an abort or the end of the
    // input only zero bits enter).
    if (BlockRemaining > 0 && !Frame.SourceExhausted && Frame.SourceAvailable() >= kFastEntry) {
      DecodeFast(remaining);
      if (remaining <= 0) break;
    }
    DecodeSymbolExact(remaining);
  }
  FlushPending();
}

}  // namespace qx::lh5

namespace qx {

// Same bytes, failures, reports and input positions as Lh5DecodeReference.
void Lh5Decode(CodecFrame& frame, int32_t DestSize) {
  if (DestSize == 0) return;
  auto decoder = std::make_unique<lh5::Lh5FastDecoder>(frame);
  decoder->Decode(DestSize);
}

}  // namespace qx
