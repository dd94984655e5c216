// Test-side writer of LH5 streams: a bit writer for hand-made fixtures, a
// block writer that sends given items with given (or generated) codes, and a
// plain expander of the items that gives the expected output.
//
// It is written independently of the decoder: canonical codes are computed
// here by counting, not with the decoder's tables.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace qx::lh5test {

// Bits go into every byte from its most significant bit down.
class BitWriter {
 public:
  // The low `bits` bits of value, most significant first.
  BitWriter& Put(int bits, uint32_t value) {
    for (int i = bits - 1; i >= 0; --i) PutBit(static_cast<int>((value >> i) & 1));
    return *this;
  }
  // A pattern of '0' and '1'; spaces (for readability) are skipped.
  BitWriter& Bits(std::string_view pattern) {
    for (const char c : pattern) {
      if (c == '0' || c == '1') PutBit(c - '0');
    }
    return *this;
  }
  // The stream so far, the last byte padded with zero bits.
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  void PutBit(int bit) {
    if (bitCount_ % 8 == 0) bytes_.push_back(0);
    if (bit != 0) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bitCount_ % 8));
    ++bitCount_;
  }
  std::vector<uint8_t> bytes_;
  size_t bitCount_ = 0;
};

// A literal (symbol below 256) or a match (symbol 256..509 and a position).
struct Item {
  uint16_t symbol = 0;
  uint16_t pos = 0;
  static Item Literal(uint8_t b) { return {b, 0}; }
  static Item Match(int length, int pos) {
    return {static_cast<uint16_t>(length + 253), static_cast<uint16_t>(pos)};
  }
};

// The code of one alphabet in a block: a length per symbol, or the
// single-code form.
struct Code {
  std::vector<uint8_t> lengths;  // empty: single-code form
  uint16_t single = 0;
  static Code Single(uint16_t c) { return {{}, c}; }
  static Code Lengths(std::vector<uint8_t> l) { return {std::move(l), 0}; }
};

struct Block {
  std::vector<Item> items;
  std::optional<uint16_t> sizeField;  // default: the number of items
  // Codes left unset are made to fit the items: the single-code form when
  // one symbol (or none) is used, else a complete code over the used ones.
  std::optional<Code> symbols;
  std::optional<Code> positions;
  std::optional<Code> lenCodes;
};

// Position class of a match position: its number of significant bits.
inline int PositionClass(int pos) {
  int k = 0;
  while (pos >> k) ++k;
  return k;
}

// Canonical codes: shorter lengths first, symbol order within a length.
// Result: the code of each symbol in its low `length` bits.
inline std::vector<uint16_t> CanonicalCodes(const std::vector<uint8_t>& lengths) {
  std::vector<uint16_t> codes(lengths.size());
  uint32_t next = 0;  // left-aligned in 16 bits
  for (int l = 1; l <= 16; ++l) {
    for (size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s] != l) continue;
      codes[s] = static_cast<uint16_t>(next >> (16 - l));
      next += 1u << (16 - l);
    }
  }
  if (next != 0x10000) throw std::logic_error("test code is not complete");
  return codes;
}

// A complete code over `used` (two or more symbols) in an alphabet of N:
// balanced without rng; with it, random depths up to 16 that now and then
// run deep.
inline std::vector<uint8_t> CompleteLengths(int N, std::vector<int> used, std::mt19937* rng) {
  std::vector<uint8_t> lengths(static_cast<size_t>(N), 0);
  const size_t k = used.size();
  if (rng == nullptr) {
    int d = 0;
    while ((size_t{1} << d) < k) ++d;
    const size_t shallow = (size_t{1} << d) - k;
    for (size_t i = 0; i < k; ++i) lengths[static_cast<size_t>(used[i])] = static_cast<uint8_t>(i < shallow ? d - 1 : d);
    return lengths;
  }
  std::vector<int> depths{0};
  while (depths.size() < k) {
    size_t pick = (*rng)() % 4 == 0 ? depths.size() - 1 : (*rng)() % depths.size();
    while (depths[pick] >= 16) pick = (*rng)() % depths.size();
    depths[pick] += 1;
    depths.push_back(depths[pick]);
  }
  std::shuffle(used.begin(), used.end(), *rng);
  for (size_t i = 0; i < k; ++i) lengths[static_cast<size_t>(used[i])] = static_cast<uint8_t>(depths[i]);
  return lengths;
}

namespace detail {

inline Code FitCode(int N, const std::set<int>& used, std::mt19937* rng) {
  if (used.empty()) return Code::Single(static_cast<uint16_t>(rng != nullptr ? (*rng)() % static_cast<unsigned>(N) : 0));
  if (used.size() == 1) return Code::Single(static_cast<uint16_t>(*used.begin()));
  return Code::Lengths(CompleteLengths(N, std::vector<int>(used.begin(), used.end()), rng));
}

// A small-alphabet length: 3 bits, or 7 and then (length - 7) 1-bits and a
// 0-bit.
inline void PutAuxLength(BitWriter& w, int len) {
  if (len < 7) {
    w.Put(3, static_cast<uint32_t>(len));
  } else {
    w.Put(3, 7).Put(len - 7, 0xFFFF).Put(1, 0);
  }
}

// A small-alphabet length list; trailing zeros are left out, and zeros
// right after the third length go into the skip field.
inline void PutAuxList(BitWriter& w, const Code& code, int countBits, int skipIndex) {
  if (code.lengths.empty()) {
    w.Put(countBits, 0).Put(countBits, code.single);
    return;
  }
  int n = static_cast<int>(code.lengths.size());
  while (n > 0 && code.lengths[static_cast<size_t>(n - 1)] == 0) --n;
  w.Put(countBits, static_cast<uint32_t>(n));
  for (int i = 0; i < n;) {
    PutAuxLength(w, code.lengths[static_cast<size_t>(i++)]);
    if (i == skipIndex) {
      const int from = i;
      while (i < 6 && code.lengths[static_cast<size_t>(i)] == 0) ++i;
      w.Put(2, static_cast<uint32_t>(i - from));
    }
  }
}

struct LenStep {
  int t;
  int extraBits;
  uint32_t extra;
};

// The code-length symbols that send the first n symbol lengths.
inline std::vector<LenStep> SymbolLengthSteps(const std::vector<uint8_t>& lens, int n, std::mt19937* rng) {
  std::vector<LenStep> steps;
  int i = 0;
  while (i < n) {
    if (lens[static_cast<size_t>(i)] != 0) {
      steps.push_back({lens[static_cast<size_t>(i)] + 2, 0, 0});
      ++i;
      continue;
    }
    int run = 0;
    while (i < n && lens[static_cast<size_t>(i)] == 0) ++i, ++run;
    while (run > 0) {
      const auto choice = static_cast<unsigned>(rng != nullptr ? (*rng)() % 3 : 3);
      if (run >= 20 && choice >= 2) {
        const int r = rng != nullptr ? 20 + static_cast<int>((*rng)() % static_cast<unsigned>(std::min(run, 531) - 19)) : run;
        steps.push_back({2, 9, static_cast<uint32_t>(r - 20)});
        run -= r;
      } else if (run >= 3 && run != 19 && choice >= 1) {
        const int r = rng != nullptr ? 3 + static_cast<int>((*rng)() % static_cast<unsigned>(std::min(run, 18) - 2)) : std::min(run, 18);
        steps.push_back({1, 4, static_cast<uint32_t>(r - 3)});
        run -= r;
      } else {
        steps.push_back({0, 0, 0});
        run -= 1;
      }
    }
  }
  return steps;
}

inline void PutCode(BitWriter& w, const Code& code, const std::vector<uint16_t>& codes, int symbol) {
  if (code.lengths.empty()) return;  // single-code form: no bits
  if (code.lengths[static_cast<size_t>(symbol)] == 0) throw std::logic_error("test symbol has no code");
  w.Put(code.lengths[static_cast<size_t>(symbol)], codes[static_cast<size_t>(symbol)]);
}

}  // namespace detail

// Writes one block. With rng, runs of zero lengths are split in random ways
// and fitted codes get random depths.
inline void WriteBlock(BitWriter& w, const Block& block, std::mt19937* rng = nullptr) {
  std::set<int> usedSymbols, usedClasses;
  for (const Item& item : block.items) {
    usedSymbols.insert(item.symbol);
    if (item.symbol >= 256) usedClasses.insert(PositionClass(item.pos));
  }
  const Code symbols = block.symbols.value_or(detail::FitCode(510, usedSymbols, rng));
  const Code positions = block.positions.value_or(detail::FitCode(14, usedClasses, rng));

  w.Put(16, block.sizeField.value_or(static_cast<uint16_t>(block.items.size())));
  if (symbols.lengths.empty()) {
    detail::PutAuxList(w, block.lenCodes.value_or(Code::Single(0)), 5, 3);
    w.Put(9, 0).Put(9, symbols.single);
  } else {
    int n = 510;
    while (n > 0 && symbols.lengths[static_cast<size_t>(n - 1)] == 0) --n;
    const auto steps = detail::SymbolLengthSteps(symbols.lengths, n, rng);
    std::set<int> usedT;
    for (const auto& step : steps) usedT.insert(step.t);
    const Code lenCodes = block.lenCodes.value_or(detail::FitCode(19, usedT, rng));
    const auto lenCodeCodes = lenCodes.lengths.empty() ? std::vector<uint16_t>{} : CanonicalCodes(lenCodes.lengths);
    detail::PutAuxList(w, lenCodes, 5, 3);
    w.Put(9, static_cast<uint32_t>(n));
    for (const auto& step : steps) {
      detail::PutCode(w, lenCodes, lenCodeCodes, step.t);
      w.Put(step.extraBits, step.extra);
    }
  }
  detail::PutAuxList(w, positions, 4, -1);

  const auto symbolCodes = symbols.lengths.empty() ? std::vector<uint16_t>{} : CanonicalCodes(symbols.lengths);
  const auto positionCodes = positions.lengths.empty() ? std::vector<uint16_t>{} : CanonicalCodes(positions.lengths);
  for (const Item& item : block.items) {
    detail::PutCode(w, symbols, symbolCodes, item.symbol);
    if (item.symbol < 256) continue;
    const int k = PositionClass(item.pos);
    detail::PutCode(w, positions, positionCodes, k);
    if (k > 1) w.Put(k - 1, item.pos);
  }
}

inline std::vector<uint8_t> WriteStream(const std::vector<Block>& blocks, std::mt19937* rng = nullptr) {
  BitWriter w;
  for (const Block& block : blocks) WriteBlock(w, block, rng);
  return w.Bytes();
}

// What the items expand to: 8192 spaces stand before the first byte, and
// matches are copied forward byte by byte.
inline std::vector<uint8_t> ExpandItems(const std::vector<Item>& items) {
  std::vector<uint8_t> history(8192, 0x20);
  for (const Item& item : items) {
    if (item.symbol < 256) {
      history.push_back(static_cast<uint8_t>(item.symbol));
      continue;
    }
    const size_t from = history.size() - item.pos - 1;
    for (int k = 0; k < item.symbol - 253; ++k) history.push_back(history[from + static_cast<size_t>(k)]);
  }
  return {history.begin() + 8192, history.end()};
}

}  // namespace qx::lh5test
