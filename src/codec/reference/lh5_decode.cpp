#include "codec/reference/lh5_decode.h"

#include <algorithm>
#include <memory>

#include "codec/bit_helpers.h"

namespace qx {

using namespace lh5;

void Lh5Decoder::BuildDecodeTable(std::span<const uint8_t> Lengths, int TableBits, std::span<uint16_t> Table) {
  const int alphabetSize = static_cast<int>(Lengths.size());
  const int shift = 16 - TableBits;

  // Indexed by code length 1..16; start[TableBits + 1] is read below.
  std::array<uint32_t, Lh5MaxCodeLen + 1> count{};
  std::array<uint32_t, Lh5MaxCodeLen + 1> start{};
  std::array<uint32_t, Lh5MaxCodeLen + 1> weight{};
  for (const uint8_t len : Lengths) {
    CheckTable(len <= Lh5MaxCodeLen);
    ++count[len];
  }

  // Canonical codes, left-aligned in 16 bits: each length's codes follow
  // those of all shorter lengths.
  uint32_t total = 0;
  for (int l = 1; l <= Lh5MaxCodeLen; ++l) {
    weight[l] = 1u << (16 - l);
    start[l] = total;
    total += count[l] * weight[l];
  }
  if (total == 0) {
    // No code at all. Legal as long as nothing is decoded with it (a
    // position code in a block without matches, say).
    std::fill(Table.begin(), Table.end(), kUnassigned);
    return;
  }
  // The stream's own test is total = 0 modulo 65536. A multiple above 65536
  // is an over-full code whose slots and links would collide, so only the
  // complete code passes here.
  CheckTable(total == 0x10000);

  for (int l = 1; l <= TableBits; ++l) {
    start[l] >>= shift;
    weight[l] >>= shift;
  }
  // Slots from `first` on are the roots of the longer codes' trees; they are
  // emptied so that the walks below can tell a fresh slot (0: node numbers
  // are never 0, and no symbol sits on another code's path).
  const uint32_t first = start[TableBits + 1] >> shift;
  std::fill(Table.begin() + first, Table.end(), 0);

  uint32_t nextNode = static_cast<uint32_t>(alphabetSize);
  for (int ch = 0; ch < alphabetSize; ++ch) {
    const int len = Lengths[ch];
    if (len == 0) continue;
    const uint32_t next = start[len] + weight[len];
    if (len <= TableBits) {
      std::fill(Table.begin() + start[len], Table.begin() + next, static_cast<uint16_t>(ch));
    } else {
      uint16_t* slot = &Table[start[len] >> shift];
      uint32_t code = start[len] << TableBits;  // the bits below the table's, from bit 15
      for (int depth = len - TableBits; depth > 0; --depth) {
        if (*slot == 0) {
          // A complete code over N symbols has fewer than N inner nodes.
          CheckTable(nextNode < Lh5TreeSize);
          TreeLeft[nextNode] = 0;
          TreeRight[nextNode] = 0;
          *slot = static_cast<uint16_t>(nextNode++);
        }
        slot = (code & 0x8000) != 0 ? &TreeRight[*slot] : &TreeLeft[*slot];
        code <<= 1;
      }
      *slot = static_cast<uint16_t>(ch);
    }
    start[len] = next;
  }
}

uint16_t Lh5Decoder::WalkTree(uint16_t node, int alphabetSize, uint16_t mask) const {
  while (node >= alphabetSize) {
    // An unassigned slot is out of range as a node; a complete code of at
    // most 16 bits reaches its symbol before the mask runs out.
    CheckTable(node < Lh5TreeSize && mask != 0);
    node = (BitBuffer & mask) != 0 ? TreeRight[node] : TreeLeft[node];
    mask >>= 1;
  }
  return node;
}

void Lh5Decoder::ReadAuxLengths(int N, int CountBits, int SkipIndex) {
  const int n = ReadBits(CountBits);
  if (n == 0) {
    // Single-code form: every code of this alphabet is c and takes no bits.
    const uint16_t c = ReadBits(CountBits);
    CheckTable(c < N);
    std::fill_n(AuxLen.begin(), N, 0);
    AuxLookup.fill(c);
    return;
  }
  int i = 0;
  while (i < n) {
    // The length is looked at before it is consumed: 3 bits, and for 7 the
    // run of 1-bits after them. The mask runs out after 13 bits at most.
    int v = BitBuffer >> (16 - Lh5AuxLenFieldBits);
    if (v == Lh5AuxLenEscape) {
      for (uint16_t mask = 0x1000; (BitBuffer & mask) != 0; mask >>= 1) ++v;
    }
    // 3 bits, or 3 bits plus (v - 7) 1-bits plus the closing 0-bit.
    SkipBits(v < Lh5AuxLenEscape ? Lh5AuxLenFieldBits : v - 3);
    AuxLen[i++] = static_cast<uint8_t>(v);
    if (i == SkipIndex) {
      for (int k = ReadBits(Lh5LenCodeSkipBits); k > 0; --k) AuxLen[i++] = 0;
    }
  }
  while (i < N) AuxLen[i++] = 0;
  // Entries at or above N (a count larger than the alphabet) are ignored.
  BuildDecodeTable(std::span<const uint8_t>(AuxLen).first(N), Lh5AuxLookupBits, AuxLookup);
}

void Lh5Decoder::ReadSymbolLengths() {
  const int n = ReadBits(Lh5SymbolCountBits);
  if (n == 0) {
    const uint16_t c = ReadBits(Lh5SymbolCountBits);
    CheckTable(c < Lh5SymbolCount);
    std::fill_n(SymbolLen.begin(), Lh5SymbolCount, 0);
    SymbolLookup.fill(c);
    return;
  }
  // n is at most 511, so i stays within SymbolLen for single entries.
  int i = 0;
  while (i < n) {
    // Decoded with the code-length code; the tree walk takes the bits after
    // the 8 looked up, and the whole code is consumed at once afterwards.
    uint16_t t = AuxLookup[BitBuffer >> (16 - Lh5AuxLookupBits)];
    if (t >= Lh5LenCodeCount) t = WalkTree(t, Lh5LenCodeCount, 0x80);
    SkipBits(AuxLen[t]);

    if (t > Lh5LenCodeLengthBase) {
      SymbolLen[i++] = static_cast<uint8_t>(t - Lh5LenCodeLengthBase);
    } else if (t == Lh5LenCodeZero) {
      SymbolLen[i++] = 0;
    } else {
      const int run = t == Lh5LenCodeShortRun ? ReadBits(Lh5ShortRunBits) + Lh5ShortRunBase
                                              : ReadBits(Lh5LongRunBits) + Lh5LongRunBase;
      // A run may end in the one entry past the alphabet, not beyond.
      CheckTable(i + run <= Lh5SymbolLenEntries);
      std::fill_n(SymbolLen.begin() + i, run, 0);
      i += run;
    }
  }
  while (i < Lh5SymbolCount) SymbolLen[i++] = 0;
  BuildDecodeTable(std::span<const uint8_t>(SymbolLen).first(Lh5SymbolCount), Lh5SymbolLookupBits,
                   SymbolLookup);
}

uint16_t Lh5Decoder::DecodeSymbol() {
  if (BlockRemaining == 0) {
    BlockRemaining = ReadBits(Lh5BlockSizeBits);
    ReadAuxLengths(Lh5LenCodeCount, Lh5LenCodeCountBits, Lh5LenCodeSkipIndex);
    ReadSymbolLengths();
    ReadAuxLengths(Lh5PosCount, Lh5PosCountBits, -1);
  }
  // Wraps from 0 to 65535: a block size of 0 stands for 65536 symbols.
  --BlockRemaining;

  uint16_t s = SymbolLookup[BitBuffer >> (16 - Lh5SymbolLookupBits)];
  if (s < Lh5SymbolCount) {
    SkipBits(SymbolLen[s]);
    return s;
  }
  SkipBits(Lh5SymbolLookupBits);
  s = WalkTree(s, Lh5SymbolCount, 0x8000);
  SkipBits(SymbolLen[s] - Lh5SymbolLookupBits);
  return s;
}

uint16_t Lh5Decoder::DecodeMatchPos() {
  uint16_t c = AuxLookup[BitBuffer >> (16 - Lh5AuxLookupBits)];
  if (c < Lh5PosCount) {
    SkipBits(AuxLen[c]);
  } else {
    SkipBits(Lh5AuxLookupBits);
    c = WalkTree(c, Lh5PosCount, 0x8000);
    SkipBits(AuxLen[c] - Lh5AuxLookupBits);
  }
  if (c == 0) return 0;
  return static_cast<uint16_t>(ReadBits(c - 1) + (1u << (c - 1)));
}

void Lh5Decoder::Decode(int32_t DestSize) {
  SkipBits(16);  // loads the first two bytes into BitBuffer
  Lh5Window.fill(0x20);
  uint16_t cur = 0;
  // 64 bits: a match that carries the count past 2^31 - 1 must still end
  // the loop (the frame's limit stops its bytes anyway).
  int64_t produced = 0;
  while (produced < DestSize) {
    const uint16_t s = DecodeSymbol();
    if (s <= 255) {
      const auto b = static_cast<uint8_t>(s);
      Lh5Window[cur] = b;
      Frame.WriteDestByte(b);
      cur = static_cast<uint16_t>((cur + 1) & Lh5WindowMask);
      ++produced;
    } else {
      const int len = s - Lh5MatchOffset;
      const uint16_t p = DecodeMatchPos();
      // Byte by byte, in order: a source that overlaps the bytes being
      // produced repeats them. The match is copied whole even past DestSize.
      const int src = (cur - p - 1) & Lh5WindowMask;
      produced += len;
      for (int k = 0; k < len; ++k) {
        const uint8_t b = Lh5Window[(src + k) & Lh5WindowMask];
        Lh5Window[cur] = b;
        Frame.WriteDestByte(b);
        cur = static_cast<uint16_t>((cur + 1) & Lh5WindowMask);
      }
    }
  }
}

void Lh5DecodeReference(CodecFrame& frame, int32_t DestSize) {
  if (DestSize == 0) return;
  // The decoder owns its tables; they are released on every way out.
  auto decoder = std::make_unique<Lh5Decoder>(frame);
  decoder->Decode(DestSize);
}

}  // namespace qx
