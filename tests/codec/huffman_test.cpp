#include "codec/huffman.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <string>
#include <vector>

namespace qx::lh5 {
namespace {

// The code builder's result for an alphabet of n symbols.
struct Built {
  uint16_t root;
  std::vector<uint16_t> freq;  // with the node sums
  std::vector<uint8_t> len;
  std::vector<uint16_t> code;
  HuffmanTree tree;
};

Built Build(const std::vector<uint16_t>& freqs) {
  Built b;
  const auto n = static_cast<int16_t>(freqs.size());
  b.freq = freqs;
  b.freq.resize(2 * freqs.size(), 0xEEEE);  // node entries: overwritten only when a tree is made
  b.len.assign(freqs.size(), 0xEE);
  b.code.assign(freqs.size(), 0xEEEE);
  b.root = BuildHuffmanCode(b.tree, n, b.freq, b.len, b.code);
  return b;
}

// The top len bits of a left-aligned code, as a string of 0 and 1.
std::string Bits(uint16_t code, uint8_t len) {
  std::string s;
  for (int i = 0; i < len; ++i) s += (code & (0x8000 >> i)) ? '1' : '0';
  return s;
}

std::vector<std::string> CodeStrings(const Built& b) {
  std::vector<std::string> out;
  for (size_t i = 0; i < b.len.size(); ++i) out.push_back(Bits(b.code[i], b.len[i]));
  return out;
}

struct KnownCode {
  const char* name;
  std::vector<uint16_t> freq;
  uint16_t root;
  std::vector<uint8_t> len;
  std::vector<std::string> codes;
};
// Printed by its name where a failure or the test list shows the parameter.
void PrintTo(const KnownCode& c, std::ostream* os) { *os << c.name; }

class KnownCodes : public testing::TestWithParam<KnownCode> {};

TEST_P(KnownCodes, LengthsAndCanonicalCodes) {
  const KnownCode& k = GetParam();
  const Built b = Build(k.freq);
  EXPECT_EQ(b.root, k.root);
  EXPECT_EQ(b.len, k.len);
  EXPECT_EQ(CodeStrings(b), k.codes);
  // Codes are left-aligned: nothing below the code's length.
  for (size_t i = 0; i < b.len.size(); ++i) {
    if (b.len[i] != 0 && b.len[i] < 16) {
      EXPECT_EQ(b.code[i] & (0xFFFF >> b.len[i]), 0) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    HuffmanCode, KnownCodes,
    testing::Values(
        KnownCode{"Skewed", {1, 1, 2, 4}, 6, {3, 3, 2, 1}, {"110", "111", "10", "0"}},
        KnownCode{"OuterHeavy", {3, 1, 1, 3}, 6, {1, 3, 3, 2}, {"0", "110", "111", "10"}},
        // Ties: the lengths come from the order in which symbols leave the heap
        // (0, 4, 1, 3, 2), not from each symbol's depth in the tree (symbol 0
        // sits at depth 2, symbol 3 at depth 3).
        KnownCode{"FiveEqual", {2, 2, 2, 2, 2}, 8, {3, 2, 2, 2, 3}, {"110", "00", "01", "10", "111"}},
        // Unused symbols get length 0 and stay out of the code.
        KnownCode{"WithUnused", {0, 7, 0, 7, 0}, 5, {0, 1, 0, 1, 0}, {"", "0", "", "1", ""}}),
    [](const testing::TestParamInfo<KnownCode>& test) { return std::string(test.param.name); });

TEST(HuffmanCode, NodeSumsAndTreeLinks) {
  const Built b = Build({1, 1, 2, 4});
  // Nodes 4, 5, 6: {0, 1}, {4, 2}, {5, 3}.
  EXPECT_EQ(b.freq[4], 2);
  EXPECT_EQ(b.freq[5], 4);
  EXPECT_EQ(b.freq[6], 8);
  EXPECT_EQ(b.tree.TreeLeft[4], 0);
  EXPECT_EQ(b.tree.TreeRight[4], 1);
  EXPECT_EQ(b.tree.TreeLeft[5], 4);
  EXPECT_EQ(b.tree.TreeRight[5], 2);
  EXPECT_EQ(b.tree.TreeLeft[6], 5);
  EXPECT_EQ(b.tree.TreeRight[6], 3);

  const Built five = Build({2, 2, 2, 2, 2});
  EXPECT_EQ(five.freq[5], 4);
  EXPECT_EQ(five.freq[6], 4);
  EXPECT_EQ(five.freq[7], 6);
  EXPECT_EQ(five.freq[8], 10);
}

TEST(HuffmanCode, FewerThanTwoSymbolsMakeNoTree) {
  const Built none = Build({0, 0, 0, 0});
  EXPECT_EQ(none.root, 0);
  EXPECT_EQ(none.code[0], 0);
  EXPECT_EQ(none.len, (std::vector<uint8_t>{0, 0, 0, 0}));

  const Built one = Build({0, 5, 0, 0});
  EXPECT_EQ(one.root, 1);
  EXPECT_EQ(one.code[1], 0);
  EXPECT_EQ(one.len, (std::vector<uint8_t>{0, 0, 0, 0}));
  // No node entry of freq is touched.
  for (size_t i = 4; i < one.freq.size(); ++i) EXPECT_EQ(one.freq[i], 0xEEEE);
}

TEST(HuffmanCode, DeepTreeIsLimitedToSixteenBits) {
  // Fibonacci frequencies make a tree 17 deep; the two deepest leaves are
  // counted at 16 (excess 1), and one length-15 code moves down to 16.
  std::vector<uint16_t> fib = {1, 1};
  while (fib.size() < 18) fib.push_back(static_cast<uint16_t>(fib[fib.size() - 1] + fib[fib.size() - 2]));
  ASSERT_EQ(fib.back(), 2584);
  const Built b = Build(fib);
  EXPECT_EQ(b.root, 18 + 16);
  EXPECT_EQ(b.len, (std::vector<uint8_t>{16, 16, 16, 16, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  // The codes still form a complete prefix code, shortest first.
  EXPECT_EQ(Bits(b.code[17], 1), "0");
  EXPECT_EQ(Bits(b.code[16], 2), "10");
  EXPECT_EQ(Bits(b.code[4], 14), "11111111111110");
  EXPECT_EQ(Bits(b.code[0], 16), "1111111111111100");
  EXPECT_EQ(Bits(b.code[3], 16), "1111111111111111");
}

// Kraft sum of a length set, in units of 2^-16.
uint32_t KraftSum(const std::vector<uint8_t>& len) {
  uint32_t sum = 0;
  for (uint8_t l : len) {
    if (l != 0) sum += 1u << (16 - l);
  }
  return sum;
}

TEST(HuffmanCode, LargeAlphabetsGiveCompleteCodesOfAtMostSixteenBits) {
  // Steep frequencies over all 510 symbols (total below 65536) force the
  // limit; a flat one gives lengths 8 and 9.
  std::vector<uint16_t> steep(510, 1);
  for (int i = 0; i < 28; ++i) steep[i] = static_cast<uint16_t>(1u << (13 - i / 2));
  uint32_t total = 0;
  for (uint16_t f : steep) total += f;
  ASSERT_LT(total, 65536u);
  const Built b = Build(steep);
  EXPECT_EQ(KraftSum(b.len), 65536u);
  for (uint8_t l : b.len) EXPECT_TRUE(l >= 1 && l <= 16);
  EXPECT_EQ(b.freq[b.root], total);
  EXPECT_EQ(*std::max_element(b.len.begin(), b.len.end()), 16);

  const Built flat = Build(std::vector<uint16_t>(510, 3));
  EXPECT_EQ(KraftSum(flat.len), 65536u);
  for (uint8_t l : flat.len) EXPECT_TRUE(l == 8 || l == 9);
  // Canonical order: codes of one length rise with the symbol number.
  for (size_t i = 1; i < flat.len.size(); ++i) {
    if (flat.len[i] == flat.len[i - 1]) {
      EXPECT_GT(flat.code[i], flat.code[i - 1]);
    }
  }
}

TEST(CountLenCodeFreq, RunClassesAndTrailingZeros) {
  struct Case {
    const char* name;
    std::vector<uint8_t> lens;  // the rest up to 510 is zero
    std::vector<uint16_t> expected;
  };
  auto zeros = [](int n) { return std::vector<uint8_t>(n, 0); };
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<Case> cases = {
      // 5 -> [7]; three zeros -> [1]; 3 -> [5]; twenty zeros -> [2]; 4 -> [6].
      {"Mixed", cat({{5}, zeros(3), {3}, zeros(20), {4}}), {0, 1, 1, 0, 0, 1, 1, 1}},
      {"RunsOfOneAndTwo", cat({{1}, zeros(1), {1}, zeros(2), {1}}), {3, 0, 0, 3}},
      {"RunOf18", cat({{2}, zeros(18), {2}}), {0, 1, 0, 0, 2}},
      {"RunOf19", cat({{2}, zeros(19), {2}}), {1, 1, 0, 0, 2}},
      {"LeadingRunOf500", cat({zeros(500), {16}}), {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> lens = c.lens;
    lens.resize(511, 0);
    std::vector<uint16_t> freq(38, 0xEEEE);
    CountLenCodeFreq(lens, freq);
    std::vector<uint16_t> expected = c.expected;
    expected.resize(19, 0);
    EXPECT_EQ(std::vector<uint16_t>(freq.begin(), freq.begin() + 19), expected);
  }
}

}  // namespace
}  // namespace qx::lh5
