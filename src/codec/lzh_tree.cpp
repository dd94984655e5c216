// The adaptive Huffman tree of the "LZH" codec, shared by both directions.
#include <cstring>

#include "codec/lzh_tree.h"

namespace qx::lzh {

void LzhTree::LzhStartHuffman() {
  for (int32_t s = 0; s < LzhSymbolCount; ++s) {
    HuffFreq[s] = 1;
    HuffChild[s] = static_cast<int16_t>(s + LzhNodeCount);
    HuffParent[s + LzhNodeCount] = static_cast<int16_t>(s);
  }
  for (int32_t i = 0, j = LzhSymbolCount; j < LzhNodeCount; ++j, i += 2) {
    HuffFreq[j] = static_cast<uint16_t>(HuffFreq[i] + HuffFreq[i + 1]);
    HuffChild[j] = static_cast<int16_t>(i);
    HuffParent[i] = static_cast<int16_t>(j);
    HuffParent[i + 1] = static_cast<int16_t>(j);
  }
  for (int32_t i = LzhNodeCount; i < LzhNodeCount + kFreqPadding; ++i) HuffFreq[i] = 0xFFFF;
  HuffChild[LzhNodeCount] = 0;
  HuffParent[LzhRoot] = 0;
}

void LzhTree::LzhRebuildTree() {
  // The leaves move to the front in their present order, which keeps them
  // sorted by weight.
  int32_t j = 0;
  for (int32_t i = 0; i < LzhNodeCount; ++i) {
    if (HuffChild[i] >= LzhNodeCount) {
      HuffFreq[j] = static_cast<uint16_t>((HuffFreq[i] + 1) / 2);
      HuffChild[j] = HuffChild[i];
      ++j;
    }
  }
  // Each new internal node joins the next two nodes and goes after every node
  // of weight not above its own, so it always lands beyond its children.
  for (int32_t i = 0, k = LzhSymbolCount; k < LzhNodeCount; ++k, i += 2) {
    const auto f = static_cast<uint16_t>(HuffFreq[i] + HuffFreq[i + 1]);
    int32_t l = k - 1;
    while (f < HuffFreq[l]) --l;
    ++l;
    const auto moved = static_cast<size_t>(k - l);
    std::memmove(&HuffFreq[l + 1], &HuffFreq[l], moved * sizeof HuffFreq[0]);
    std::memmove(&HuffChild[l + 1], &HuffChild[l], moved * sizeof HuffChild[0]);
    HuffFreq[l] = f;
    HuffChild[l] = static_cast<int16_t>(i);
  }
  for (int32_t i = 0; i < LzhNodeCount; ++i) {
    const int32_t c = HuffChild[i];
    HuffParent[c] = static_cast<int16_t>(i);
    if (c < LzhNodeCount) HuffParent[c + 1] = static_cast<int16_t>(i);
  }
}

}  // namespace qx::lzh
