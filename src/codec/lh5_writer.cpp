/*
 * Writes one buffered block of literals and matches as LH5 output: the block's symbol code is
 * built from its counts and its lengths are sent through a code-length code, then the position
 * code is sent, then every item. The code-length and position codes take turns in AuxLen and
 * AuxCode, so each one is fully written before the next is built.
 */
#include "codec/lh5_writer.h"

namespace qx::lh5 {

void Lh5BlockWriter::WriteBlock() {
  const uint16_t root = BuildHuffmanCode(Tree, Lh5SymbolCount, SymbolFreq, SymbolLen, SymbolCode);
  // The root's weight is the sum of all counts, which is the number of items in the block.
  const uint16_t size = SymbolFreq[root];
  WriteBits(Lh5BlockSizeBits, size);

  // A root below the alphabet size is a leaf, so the block uses only one symbol.
  if (root >= Lh5SymbolCount) {
    CountLenCodeFreq(SymbolLen, LenCodeFreq);
    const uint16_t r = BuildHuffmanCode(Tree, Lh5LenCodeCount, LenCodeFreq, AuxLen, AuxCode);
    // Here too, an r below the alphabet size means a single code-length symbol; a count of 0
    // followed by that symbol signals this.
    if (r >= Lh5LenCodeCount) {
      WriteAuxLengths(Lh5LenCodeCount, Lh5LenCodeCountBits, Lh5LenCodeSkipIndex);
    } else {
      WriteBits(Lh5LenCodeCountBits, 0);
      WriteBits(Lh5LenCodeCountBits, r);
    }
    WriteSymbolLengths();
  } else {
    // One symbol: single-code forms of the code-length and symbol alphabets.
    WriteBits(Lh5LenCodeCountBits, 0);
    WriteBits(Lh5LenCodeCountBits, 0);
    WriteBits(Lh5SymbolCountBits, 0);
    WriteBits(Lh5SymbolCountBits, root);
  }

  // The position code replaces the code-length code, which is done with.
  const uint16_t r = BuildHuffmanCode(Tree, Lh5PosCount, PosFreq, AuxLen, AuxCode);
  if (r >= Lh5PosCount) {
    WriteAuxLengths(Lh5PosCount, Lh5PosCountBits, -1);
  } else {
    WriteBits(Lh5PosCountBits, 0);
    WriteBits(Lh5PosCountBits, r);
  }

  int32_t pos = 0;
  uint8_t flags = 0;
  for (int32_t i = 0; i < size; ++i) {
    if (i % 8 == 0) {
      // Every eighth item opens a group whose flag byte comes first; otherwise the shift makes bit
      // 7 mark the current item.
      flags = BlockBuffer[pos++];
    } else {
      flags = static_cast<uint8_t>(flags << 1);
    }
    if (flags & 0x80) {
      // The stored byte is length - 3, so adding 256 gives length + 253.
      EncodeSymbol(static_cast<uint16_t>(BlockBuffer[pos] + 256));
      EncodeMatchPos(static_cast<uint16_t>(BlockBuffer[pos + 1] << 8 | BlockBuffer[pos + 2]));
      pos += 3;
    } else {
      EncodeSymbol(BlockBuffer[pos++]);
    }
  }

  for (int32_t i = 0; i < Lh5SymbolCount; ++i) SymbolFreq[i] = 0;
  for (int32_t i = 0; i < Lh5PosCount; ++i) PosFreq[i] = 0;
  FlushBits();
}

void Lh5BlockWriter::WriteAuxLengths(int16_t n, uint8_t countBits, int16_t skipIndex) {
  while (n > 0 && AuxLen[n - 1] == 0) --n;
  WriteBits(countBits, static_cast<uint16_t>(n));
  int32_t i = 0;
  while (i < n) {
    const uint8_t k = AuxLen[i++];
    if (k < Lh5AuxLenEscape) {
      WriteBits(Lh5AuxLenFieldBits, k);
    } else {
      // The escape's three 1 bits, then k - 7 more 1 bits and a closing 0.
      WriteBits(static_cast<uint8_t>(Lh5AuxLenFieldBits + (k - Lh5AuxLenEscape) + 1), 0xFFFE);
    }
    if (i == skipIndex) {
      // Up to three zero lengths after the first skipIndex, counted in a
      // short field.
      constexpr int32_t maxSkip = (1 << Lh5LenCodeSkipBits) - 1;
      while (i < skipIndex + maxSkip && AuxLen[i] == 0) ++i;
      // For example, zeros at indices 3 and 4 followed by a nonzero length leave i at 5, so 2 is
      // written.
      WriteBits(Lh5LenCodeSkipBits, static_cast<uint16_t>(i - skipIndex));
    }
  }
}

void Lh5BlockWriter::WriteSymbolLengths() {
  WriteBits(Lh5SymbolCountBits, static_cast<uint16_t>(SentSymbolLengths(SymbolLen)));
  // Each step writes one code-length symbol, then its run length in extra bits when it has any.
  ForEachLenCode(SymbolLen, [&](int32_t code, int32_t extraBits, int32_t extra) {
    WriteLenCode(code);
    if (extraBits > 0) WriteBits(static_cast<uint8_t>(extraBits), static_cast<uint16_t>(extra));
  });
}

}  // namespace qx::lh5
