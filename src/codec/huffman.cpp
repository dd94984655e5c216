#include "codec/huffman.h"

#include <cassert>

namespace qx::lh5 {

namespace {

// The working state of one build. It lives on the stack for one call of
// BuildHuffmanCode, so builds in different threads never share anything.
class CodeBuild {
 public:
  CodeBuild(HuffmanTree& tree, int16_t n, std::span<uint16_t> freq, std::span<uint8_t> len,
            std::span<uint16_t> code)
      : tree_(tree), n_(n), freq_(freq), len_(len), code_(code) {}

  uint16_t Run();

 private:
  void HeapPushDown(int32_t i);
  void CountLeafDepths(int32_t node);
  void AssignCodeLengths(int32_t root);
  void AssignCanonicalCodes();

  HuffmanTree& tree_;
  const int16_t n_;
  const std::span<uint16_t> freq_;
  const std::span<uint8_t> len_;
  // Doubles as the sort list (the used symbols in the order they leave the
  // heap) until the codes overwrite it.
  const std::span<uint16_t> code_;

  // A 1-based min-heap of symbol and node numbers, ordered by freq.
  std::array<int16_t, HuffmanMaxAlphabet + 1> heap_{};
  int32_t heapSize_ = 0;
  std::array<uint16_t, HuffmanMaxCodeLen + 1> lenCount_{};
  uint8_t TreeDepth = 0;
};

uint16_t CodeBuild::Run() {
  int32_t nextNode = n_;
  heapSize_ = 0;
  heap_[1] = 0;
  for (int32_t i = 0; i < n_; ++i) {
    len_[i] = 0;
    if (freq_[i] != 0) heap_[++heapSize_] = static_cast<int16_t>(i);
  }
  if (heapSize_ < 2) {
    code_[heap_[1]] = 0;
    return static_cast<uint16_t>(heap_[1]);
  }

  for (int32_t i = heapSize_ / 2; i >= 1; --i) HeapPushDown(i);

  int32_t sortLen = 0;
  int32_t k = 0;
  do {
    const int32_t a = heap_[1];
    if (a < n_) code_[sortLen++] = static_cast<uint16_t>(a);
    heap_[1] = heap_[heapSize_--];
    HeapPushDown(1);
    const int32_t b = heap_[1];
    if (b < n_) code_[sortLen++] = static_cast<uint16_t>(b);
    k = nextNode++;
    freq_[k] = static_cast<uint16_t>(freq_[a] + freq_[b]);
    heap_[1] = static_cast<int16_t>(k);
    HeapPushDown(1);
    tree_.TreeLeft[k] = static_cast<uint16_t>(a);
    tree_.TreeRight[k] = static_cast<uint16_t>(b);
  } while (heapSize_ > 1);

  AssignCodeLengths(k);
  AssignCanonicalCodes();
  return static_cast<uint16_t>(k);
}

void CodeBuild::HeapPushDown(int32_t i) {
  const int16_t x = heap_[i];
  while (true) {
    int32_t j = 2 * i;
    if (j > heapSize_) break;
    // Between children of equal frequency the left one is taken.
    if (j < heapSize_ && freq_[heap_[j]] > freq_[heap_[j + 1]]) ++j;
    // An entry stays above a child of equal frequency.
    if (freq_[x] <= freq_[heap_[j]]) break;
    heap_[i] = heap_[j];
    i = j;
  }
  heap_[i] = x;
}

void CodeBuild::CountLeafDepths(int32_t node) {
  if (node < n_) {
    // Leaves deeper than the longest code are counted at its length; the
    // caller repairs the counts afterwards.
    ++lenCount_[TreeDepth < HuffmanMaxCodeLen ? TreeDepth : HuffmanMaxCodeLen];
    return;
  }
  ++TreeDepth;
  CountLeafDepths(tree_.TreeLeft[node]);
  CountLeafDepths(tree_.TreeRight[node]);
  --TreeDepth;
}

void CodeBuild::AssignCodeLengths(int32_t root) {
  lenCount_.fill(0);
  CountLeafDepths(root);

  // A complete code sums to exactly 65536, which is 0 in 16 bits; what is
  // left is the excess that the leaves counted at 16 have brought in.
  uint16_t cum = 0;
  for (int32_t i = 1; i <= HuffmanMaxCodeLen; ++i) {
    cum = static_cast<uint16_t>(cum + (lenCount_[i] << (HuffmanMaxCodeLen - i)));
  }
  if (cum != 0) {
    // Drop the excess from the longest length, then let the longest shorter
    // lengths give up one code each for two codes one bit longer, which
    // keeps the sum and brings the count back.
    lenCount_[HuffmanMaxCodeLen] = static_cast<uint16_t>(lenCount_[HuffmanMaxCodeLen] - cum);
    for (; cum != 0; --cum) {
      for (int32_t i = HuffmanMaxCodeLen - 1; i >= 1; --i) {
        if (lenCount_[i] != 0) {
          --lenCount_[i];
          lenCount_[i + 1] = static_cast<uint16_t>(lenCount_[i + 1] + 2);
          break;
        }
      }
    }
  }

  // The least frequent symbols left the heap first and get the longest codes.
  int32_t next = 0;
  for (int32_t i = HuffmanMaxCodeLen; i >= 1; --i) {
    for (int32_t k = lenCount_[i]; k > 0; --k) len_[code_[next++]] = static_cast<uint8_t>(i);
  }
}

void CodeBuild::AssignCanonicalCodes() {
  // start[l]: the next code of length l; weight[l] = 2^(16 - l). Unused
  // symbols (length 0) get 0.
  std::array<uint16_t, HuffmanMaxCodeLen + 1> start{};
  std::array<uint16_t, HuffmanMaxCodeLen + 1> weight{};
  uint16_t c = 0;
  uint16_t w = 0x8000;
  for (int32_t l = 1; l <= HuffmanMaxCodeLen; ++l) {
    start[l] = c;
    weight[l] = w;
    c = static_cast<uint16_t>(c + lenCount_[l] * w);
    w >>= 1;
  }
  for (int32_t i = 0; i < n_; ++i) {
    const uint8_t l = len_[i];
    code_[i] = start[l];
    start[l] = static_cast<uint16_t>(start[l] + weight[l]);
  }
}

}  // namespace

uint16_t BuildHuffmanCode(HuffmanTree& tree, int16_t n, std::span<uint16_t> freq,
                          std::span<uint8_t> len, std::span<uint16_t> code) {
  assert(n >= 2 && n <= HuffmanMaxAlphabet);
  assert(freq.size() >= static_cast<size_t>(2 * n - 1));
  assert(len.size() >= static_cast<size_t>(n) && code.size() >= static_cast<size_t>(n));
  CodeBuild build(tree, n, freq, len, code);
  return build.Run();
}

void CountLenCodeFreq(std::span<const uint8_t> SymbolLen, std::span<uint16_t> LenCodeFreq) {
  for (int32_t i = 0; i < Lh5LenCodeCount; ++i) LenCodeFreq[static_cast<size_t>(i)] = 0;
  ForEachLenCode(SymbolLen, [&](int32_t code, int32_t, int32_t) { ++LenCodeFreq[static_cast<size_t>(code)]; });
}

}  // namespace qx::lh5
