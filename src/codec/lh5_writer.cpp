#include "codec/lh5_writer.h"

namespace qx::lh5 {

void Lh5BlockWriter::WriteBlock() {
  const uint16_t root = BuildHuffmanCode(Tree, Lh5SymbolCount, SymbolFreq, SymbolLen, SymbolCode);
  const uint16_t size = SymbolFreq[root];
  WriteBits(16, size);

  if (root >= Lh5SymbolCount) {
    CountLenCodeFreq(SymbolLen, LenCodeFreq);
    const uint16_t r = BuildHuffmanCode(Tree, Lh5LenCodeCount, LenCodeFreq, AuxLen, AuxCode);
    if (r >= Lh5LenCodeCount) {
      WriteAuxLengths(Lh5LenCodeCount, 5, 3);
    } else {
      WriteBits(5, 0);
      WriteBits(5, r);
    }
    WriteSymbolLengths();
  } else {
    // One symbol: single-code forms of the code-length and symbol alphabets.
    WriteBits(5, 0);
    WriteBits(5, 0);
    WriteBits(9, 0);
    WriteBits(9, root);
  }

  // The position code replaces the code-length code, which is done with.
  const uint16_t r = BuildHuffmanCode(Tree, Lh5PosCount, PosFreq, AuxLen, AuxCode);
  if (r >= Lh5PosCount) {
    WriteAuxLengths(Lh5PosCount, 4, -1);
  } else {
    WriteBits(4, 0);
    WriteBits(4, r);
  }

  int32_t pos = 0;
  uint8_t flags = 0;
  for (int32_t i = 0; i < size; ++i) {
    if (i % 8 == 0) {
      flags = BlockBuffer[pos++];
    } else {
      flags = static_cast<uint8_t>(flags << 1);
    }
    if (flags & 0x80) {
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
    if (k <= 6) {
      WriteBits(3, k);
    } else {
      // 7 and up: three 1 bits, then k - 7 more 1 bits and a closing 0.
      WriteBits(static_cast<uint8_t>(k - 3), 0xFFFE);
    }
    if (i == skipIndex) {
      while (i < 6 && AuxLen[i] == 0) ++i;
      WriteBits(2, static_cast<uint16_t>(i - 3));
    }
  }
}

void Lh5BlockWriter::WriteSymbolLengths() {
  int32_t n = Lh5SymbolCount;
  while (n > 0 && SymbolLen[n - 1] == 0) --n;
  WriteBits(9, static_cast<uint16_t>(n));
  int32_t i = 0;
  while (i < n) {
    const uint8_t k = SymbolLen[i++];
    if (k > 0) {
      WriteLenCode(k + 2);
      continue;
    }
    int32_t count = 1;
    while (i < n && SymbolLen[i] == 0) {
      ++i;
      ++count;
    }
    if (count <= 2) {
      for (int32_t j = 0; j < count; ++j) WriteLenCode(0);
    } else if (count <= 18) {
      WriteLenCode(1);
      WriteBits(4, static_cast<uint16_t>(count - 3));
    } else if (count == 19) {
      WriteLenCode(0);
      WriteLenCode(1);
      WriteBits(4, 15);
    } else {
      WriteLenCode(2);
      WriteBits(9, static_cast<uint16_t>(count - 20));
    }
  }
}

}  // namespace qx::lh5
