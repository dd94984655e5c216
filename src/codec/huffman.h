// The LH5 encoder's Huffman code builder: code lengths of at most 16 bits and
// the canonical codes that go with them, from symbol frequencies.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "codec/lh5_format.h"

namespace qx::lh5 {

// Longest code the builder hands out.
inline constexpr int32_t HuffmanMaxCodeLen = 16;
// Largest alphabet the builder serves (the LH5 symbol alphabet).
inline constexpr int32_t HuffmanMaxAlphabet = 510;
// Internal nodes are numbered from the alphabet size up, so the tree of the
// largest alphabet reaches node 2 * 510 - 2 = 1018.
inline constexpr int32_t HuffmanTreeEntries = 1020;

// Child links of a code tree's internal nodes: TreeLeft is the first of the
// two nodes taken from the heap, TreeRight the second.
struct HuffmanTree {
  std::array<uint16_t, HuffmanTreeEntries> TreeLeft{};
  std::array<uint16_t, HuffmanTreeEntries> TreeRight{};
};

// Builds the code of an alphabet of n symbols from freq[0..n-1].
//
// REQUIRES: 2 <= n <= 510; freq has at least 2n - 1 entries, len and code at
// least n; the frequencies sum to less than 65536 (node sums are 16 bits).
//
// Writes len[0..n-1] (0 for an unused symbol, else 1..16), code[] (the
// canonical code of every used symbol, left-aligned in 16 bits), the sum of
// every internal node at freq[node] and its children into tree.
//
// Returns the root. A result below n means that fewer than two symbols are
// used: it is the one used symbol (or 0 when none is), every length stays 0,
// code[result] is 0 and neither tree nor the node entries of freq are touched.
uint16_t BuildHuffmanCode(HuffmanTree& tree, int16_t n, std::span<uint16_t> freq,
                          std::span<uint8_t> len, std::span<uint16_t> code);

// How many symbol lengths a block header sends: trailing zero lengths are
// not sent.
inline int32_t SentSymbolLengths(std::span<const uint8_t> SymbolLen) {
  int32_t n = Lh5SymbolCount;
  while (n > 0 && SymbolLen[n - 1] == 0) --n;
  return n;
}

// The code-length items that send SymbolLen, in order: visit(code,
// extraBits, extra) for each, extraBits 0 where the code has no extra field.
// Zero runs are classed here once for both the counting and the writing:
// 1-2 as single zeros, 3-18 as one short run, 19 as a single zero and a run
// of 18, 20 and more as one long run.
template <typename Visit>
void ForEachLenCode(std::span<const uint8_t> SymbolLen, Visit&& visit) {
  const int32_t n = SentSymbolLengths(SymbolLen);
  constexpr int32_t maxShortRun = Lh5ShortRunBase + (1 << Lh5ShortRunBits) - 1;  // 18
  int32_t i = 0;
  while (i < n) {
    const uint8_t k = SymbolLen[static_cast<size_t>(i++)];
    if (k != 0) {
      visit(k + Lh5LenCodeLengthBase, 0, 0);
      continue;
    }
    int32_t run = 1;
    while (i < n && SymbolLen[static_cast<size_t>(i)] == 0) {
      ++i;
      ++run;
    }
    if (run < Lh5ShortRunBase) {
      for (int32_t j = 0; j < run; ++j) visit(Lh5LenCodeZero, 0, 0);
    } else if (run <= maxShortRun) {
      visit(Lh5LenCodeShortRun, Lh5ShortRunBits, run - Lh5ShortRunBase);
    } else if (run < Lh5LongRunBase) {
      visit(Lh5LenCodeZero, 0, 0);
      visit(Lh5LenCodeShortRun, Lh5ShortRunBits, run - 1 - Lh5ShortRunBase);
    } else {
      visit(Lh5LenCodeLongRun, Lh5LongRunBits, run - Lh5LongRunBase);
    }
  }
}

// Counts how often every symbol of the code-length alphabet is used when the
// symbol lengths are sent: SymbolLen[0..509] in, LenCodeFreq[0..18] out.
void CountLenCodeFreq(std::span<const uint8_t> SymbolLen, std::span<uint16_t> LenCodeFreq);

}  // namespace qx::lh5
