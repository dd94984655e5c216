// The LH5 decoder on hand-made bitstreams (codewords written out beside each
// field) and on streams written by the test-side block writer.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "codec/codecs.h"
#include "codec/frame.h"
#include "codec/reference/lh5_decode.h"
#include "codec/lh5_decode_stream_writer.h"
#include "support/codec_samples.h"

namespace qx {
namespace {

using lh5test::BitWriter;
using lh5test::Block;
using lh5test::Code;
using lh5test::Item;


struct Expansion {
  std::vector<uint8_t> output;
  uint32_t checksum = 0;
  int64_t sourcePosition = 0;  // how far the frame read the body
};

Expansion Expand(const std::vector<uint8_t>& body, int32_t count) {
  test::CodecRun run = test::ExpandRun(MethodNumber(TMethod::Lh5), body, count);
  return {std::move(run.Output), run.Checksum, run.SourcePosition};
}

std::vector<uint8_t> Repeat(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }

// Header of a block whose alphabets are all in single-code form:
// block size, code-length list (count 0, value 0), symbol list (count 0,
// value `symbol`), position list (count 0, value `positionClass`).
BitWriter& SingleCodeHeader(BitWriter& w, uint16_t blockSize, uint16_t symbol, uint16_t positionClass) {
  return w.Put(16, blockSize)
      .Bits("00000 00000")  // code lengths: single-code form, 0
      .Put(9, 0)
      .Put(9, symbol)       // symbols: single-code form
      .Put(4, 0)
      .Put(4, positionClass);  // positions: single-code form
}

// Block of two symbols, 'a' (code 0) and the match of length 10 (code 1),
// position classes in single-code form 0.
BitWriter& LiteralAndMatchHeader(BitWriter& w, uint16_t blockSize) {
  return w.Put(16, blockSize)
      // Code-length alphabet, 4 entries: 0, 0, 1, skip field 0, 1.
      // t = 2 (long zero run) gets code 0, t = 3 (length 1) code 1.
      .Bits("00100 000 000 001 00 001")
      // Symbol lengths, 264 entries.
      .Bits("100001000")
      .Bits("0 001001101")  // t = 2: 77 + 20 = 97 zeros (symbols 0..96)
      .Bits("1")            // t = 3: symbol 97 ('a') has length 1
      .Bits("0 010010001")  // t = 2: 145 + 20 = 165 zeros (98..262)
      .Bits("1")            // t = 3: symbol 263 (match of 10) has length 1
      .Bits("0000 0000");   // positions: single-code form, class 0
}

TEST(Lh5Decode, CountZeroTouchesNothing) {
  const Expansion e = Expand({0xFF, 0xFF, 0xFF, 0xFF}, 0);
  EXPECT_TRUE(e.output.empty());
  EXPECT_EQ(e.checksum, 0u);
  EXPECT_EQ(e.sourcePosition, 0);
}

// The reader takes exactly its first two bytes (the frame's SourceSum
// counts what was consumed: 0x11 + 0x22); the rest, garbage that would fail
// as a block header, is never decoded. A body of one byte is exhausted.
TEST(Lh5Decode, NegativeCountPrimesTheReaderAndWritesNothing) {
  const struct {
    const char* name;
    void (*decode)(CodecFrame&, int32_t);
  } decoders[] = {{"fast", &Lh5Decode}, {"reference", &Lh5DecodeReference}};
  const struct {
    std::vector<uint8_t> body;
    uint32_t consumedSum;
    bool exhausted;
  } bodies[] = {{{0x11, 0x22, 0xFF, 0xFF, 0xFF, 0xFF}, 0x33, false}, {{0x11}, 0x11, true}};
  for (const auto& d : decoders) {
    for (const auto& b : bodies) {
      for (const int32_t count : {-1, INT32_MIN}) {
        SCOPED_TRACE(::testing::Message() << d.name << ", " << b.body.size() << " bytes, count " << count);
        TMemoryStream source(b.body);
        TMemoryStream dest;
        CodecFrame frame({}, dest, source, static_cast<int32_t>(b.body.size()), true, false);
        d.decode(frame, count);
        frame.FlushFinal();
        EXPECT_EQ(frame.SourceSum, b.consumedSum);
        EXPECT_EQ(frame.SourceExhausted, b.exhausted);
        EXPECT_EQ(frame.DestCount, 0);
        EXPECT_EQ(frame.DestSum, 0u);
        EXPECT_TRUE(dest.Data().empty());
      }
    }
  }
}

struct FixtureCase {
  const char* name;
  std::vector<uint8_t> body;
  int32_t count;
  std::vector<uint8_t> expected;
};

std::vector<FixtureCase> FixtureCases() {
  std::vector<FixtureCase> cases;
  {
    // Match of 5 (symbol 258) at position 0 as the first symbol: it copies
    // the spaces the window starts with.
    BitWriter w;
    SingleCodeHeader(w, 1, 258, 0);
    cases.push_back({"FirstSymbolMatchCopiesSpaces", w.Bytes(), 5, Repeat(0x20, 5)});
  }
  {
    BitWriter w;
    LiteralAndMatchHeader(w, 2).Bits("0 1");  // 'a', match of 10 at position 0
    cases.push_back({"LiteralThenOverlappingMatch", w.Bytes(), 11, Repeat('a', 11)});
    // The match runs past the count and is still copied whole.
    cases.push_back({"MatchPastCountIsCopiedWhole", w.Bytes(), 2, Repeat('a', 11)});
  }
  {
    // Input that ends after the header is read as zero bits: code 0, 'a'.
    BitWriter w;
    LiteralAndMatchHeader(w, 100);
    cases.push_back({"TruncatedInputDecodesZeroBits", w.Bytes(), 20, Repeat('a', 20)});
  }
  {
    // Single-code symbol form: literals take no bits at all; the next block
    // header follows the first one directly.
    BitWriter w;
    SingleCodeHeader(w, 3, 'x', 0);
    SingleCodeHeader(w, 1, 'y', 0);
    cases.push_back({"SingleCodeSymbolsTakeNoBits", w.Bytes(), 4, {'x', 'x', 'x', 'y'}});
  }
  {
    // Single-code form of the code-length alphabet: t = 5 everywhere, so the
    // 8 symbol lengths are all 3 and take no bits. Symbols 0..7 get the
    // codes 000..111.
    BitWriter w;
    w.Put(16, 8)
        .Bits("00000 00101")  // code lengths: single-code form, t = 5
        .Bits("000001000")    // 8 symbol lengths
        .Bits("0000 0000")    // positions: single-code form, class 0
        .Bits("111 101 011 001 000 110 010 100");
    cases.push_back({"SingleCodeLengthCodeTakesNoBits", w.Bytes(), 8, {7, 5, 3, 1, 0, 6, 2, 4}});
  }
  {
    // Block size 0 stands for 65536 symbols.
    BitWriter w;
    SingleCodeHeader(w, 0, 'a', 0);
    SingleCodeHeader(w, 1, 'b', 0);
    std::vector<uint8_t> expected = Repeat('a', 65536);
    expected.push_back('b');
    cases.push_back({"BlockSizeZeroIs65536", w.Bytes(), 65537, expected});
  }
  {
    // Symbol 509, a match of 256, with a single position class 13: the
    // 12 extra bits 1..1 give position 8191.
    BitWriter w;
    SingleCodeHeader(w, 1, 509, 13).Bits("1111 1111 1111");
    cases.push_back({"LongestMatchAtLastPosition", w.Bytes(), 256, Repeat(0x20, 256)});
  }
  return cases;
}

TEST(Lh5Decode, HandMadeStreams) {
  for (const FixtureCase& c : FixtureCases()) {
    SCOPED_TRACE(c.name);
    const Expansion e = Expand(c.body, c.count);
    EXPECT_EQ(e.output, c.expected);
    EXPECT_EQ(e.checksum, std::accumulate(c.expected.begin(), c.expected.end(), 0u));
  }
}

// The skip field follows the third length whenever the count is 3 or more.
// Each list is followed by a single-code symbol list ('A') and position
// list, which are only found where they are if the skip field was read
// exactly when it should be.
TEST(Lh5Decode, SkipFieldAfterTheThirdLength) {
  const struct {
    const char* name;
    const char* lengthList;  // code-length alphabet
  } cases[] = {
      {"count 2: no skip field", "00010 001 001"},
      {"count 3: skip field even with no length after it", "00011 001 001 000 11"},
      {"count 4: skipped zero fills the fourth entry", "00100 001 001 000 01"},
      {"count 5: one zero skipped, then the fifth length", "00101 001 001 000 01 000"},
      {"count 9: lengths 1..8, 8; 7 and 8 as 1110 and 11110", "01001 001 010 011 00 100 101 110 1110 11110 11110"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    w.Put(16, 1).Bits(c.lengthList).Bits("000000000 001000001").Bits("0000 0000");
    EXPECT_EQ(Expand(w.Bytes(), 1).output, std::vector<uint8_t>{'A'});
  }
}

// A count larger than the alphabet stores lengths that no table looks at,
// even one of 20 (the longest run of 1-bits the field can hold).
TEST(Lh5Decode, LengthsPastTheAlphabetAreIgnored) {
  BitWriter w;
  w.Put(16, 1)
      .Bits("10100")                  // code-length count 20, one more than the alphabet
      .Bits("001 001 000 11")         // lengths 1, 1, 0; skip 3 zeros (entries 3..5)
      .Bits("000 000 000 000 000 000 000 000 000 000 000 000 000")  // entries 6..18
      .Bits("111 1111111111111 0")    // entry 19: length 20
      .Bits("000000000 001000001")    // symbols: single-code form, 'A'
      .Bits("0000 0000");
  EXPECT_EQ(Expand(w.Bytes(), 1).output, std::vector<uint8_t>{'A'});
}

// Symbol length lists whose zero runs end at the last symbol, and a count of
// 511 whose extra entry, a length or the end of a zero run, is ignored.
TEST(Lh5Decode, SymbolListReachingTheLastSymbol) {
  const struct {
    const char* name;
    const char* symbolList;
  } cases[] = {
      {"run ends at 509", "111111110 1 1 0 111101000"},
      {"count 511, extra length", "111111111 1 1 0 111101000 1"},
      {"count 511, run ends at 510", "111111111 1 1 0 111101001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    w.Put(16, 3)
        .Bits("00100 000 000 001 00 001")  // t = 2 code 0, t = 3 code 1
        .Bits(c.symbolList)                // symbols 0 and 1 of length 1, 508 zeros
        .Bits("0000 0000")
        .Bits("1 0 1");
    EXPECT_EQ(Expand(w.Bytes(), 3).output, (std::vector<uint8_t>{1, 0, 1}));
  }
}

// Codes longer than the lookup width in all three alphabets, which walk the
// tree, and small-alphabet lengths 7..16, which use the run of 1-bits: a
// code-length code with lengths 1..12 and 14..16, a symbol code of lengths
// 1..16 and a position code of lengths 1..13.
TEST(Lh5Decode, LongCodesInEveryAlphabet) {
  // t = 0..18: lengths 1..12, 14, 14, 15, 15, 15, 16, 16.
  const std::vector<uint8_t> lenCodeLengths{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 14, 15, 15, 15, 16, 16};
  std::vector<uint8_t> symbolLengths(510, 0);
  const int chain[] = {'e', 't', 'a', 'o', 256, 'n', 509, 's', 'h', 300, 'r', 'd', 'l', 'u', 'c', 'm', 'w'};
  for (int i = 0; i < 16; ++i) symbolLengths[static_cast<size_t>(chain[i])] = static_cast<uint8_t>(i + 1);
  symbolLengths[static_cast<size_t>(chain[16])] = 16;
  std::vector<uint8_t> positionLengths(14, 0);
  for (int k = 0; k < 13; ++k) positionLengths[static_cast<size_t>(k)] = static_cast<uint8_t>(k + 1);
  positionLengths[13] = 13;

  Block block;
  block.lenCodes = Code::Lengths(lenCodeLengths);
  block.symbols = Code::Lengths(symbolLengths);
  block.positions = Code::Lengths(positionLengths);
  for (const int s : chain) block.items.push_back(s < 256 ? Item::Literal(static_cast<uint8_t>(s)) : Item{static_cast<uint16_t>(s), 0});
  // A match (symbol 256) of every position class.
  for (int k = 0; k < 14; ++k) block.items.push_back(Item::Match(3, k == 0 ? 0 : (1 << (k - 1)) + k % 3));
  block.items.push_back(Item::Match(3, 8191));

  const auto expected = lh5test::ExpandItems(block.items);
  EXPECT_EQ(Expand(lh5test::WriteStream({block}), static_cast<int32_t>(expected.size())).output, expected);
}

// A single position class takes no bits; its matches read only the extra
// bits (class 3: two).
TEST(Lh5Decode, SingleCodePositionClassReadsOnlyExtraBits) {
  Block block;
  for (const char c : std::string("qrstuvwx")) block.items.push_back(Item::Literal(static_cast<uint8_t>(c)));
  block.items.insert(block.items.end(), {Item::Match(3, 4), Item::Match(3, 7), Item::Match(4, 5)});
  block.positions = Code::Single(3);
  EXPECT_EQ(Expand(lh5test::WriteStream({block}), 18).output,
            (std::vector<uint8_t>{'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 't', 'u', 'v', 't', 'u', 'v', 't', 'u', 'v', 't'}));
}

// Position 8191 reaches the byte at the write index itself: the oldest of
// the window, written 8192 bytes before.
TEST(Lh5Decode, Position8191CopiesTheOldestByte) {
  Block block;
  for (int i = 0; i < 8192; ++i) block.items.push_back(Item::Literal(static_cast<uint8_t>(i * 7 + i / 256)));
  block.items.push_back(Item::Match(10, 8191));
  const Expansion e = Expand(lh5test::WriteStream({block}), 8192 + 10);
  ASSERT_EQ(e.output.size(), 8192u + 10);
  for (size_t k = 0; k < 10; ++k) EXPECT_EQ(e.output[8192 + k], e.output[k]) << k;
}

// Streams of many blocks with random items and random codes (single-code
// forms included) decode to what the items expand to.
TEST(Lh5Decode, RandomValidStreamsRoundTrip) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::vector<Block> blocks(1 + rng() % 4);
    std::vector<Item> all;
    for (Block& block : blocks) {
      const auto kind = static_cast<unsigned>(rng() % 5);  // 0: one symbol only; 1: literals only
      const int items = 1 + static_cast<int>(rng() % 1000);
      const uint16_t only = static_cast<uint16_t>(rng() % 510);
      for (int i = 0; i < items; ++i) {
        uint16_t s = kind == 0 ? only : static_cast<uint16_t>(rng() % (kind == 1 ? 256 : 510));
        if (kind > 1 && rng() % 3 == 0) s = static_cast<uint16_t>('a' + rng() % 4);  // skew the counts
        const uint16_t pos = static_cast<uint16_t>(s >= 256 ? (rng() % 2 ? rng() % 8192 : rng() % 40) : 0);
        block.items.push_back({s, pos});
      }
      all.insert(all.end(), block.items.begin(), block.items.end());
    }
    const auto body = lh5test::WriteStream(blocks, &rng);
    const auto expected = lh5test::ExpandItems(all);
    const Expansion e = Expand(body, static_cast<int32_t>(expected.size()));
    ASSERT_EQ(e.output, expected);
    EXPECT_EQ(e.checksum, std::accumulate(expected.begin(), expected.end(), 0u));
  }
}

// The decoder keeps nothing between runs: the same body decodes the same way
// after a run that ended with an error.
TEST(Lh5Decode, RunsAreIndependent) {
  BitWriter good;
  LiteralAndMatchHeader(good, 2).Bits("0 1");
  BitWriter bad;
  bad.Put(16, 1).Bits("00001 001");  // one code of length 1
  EXPECT_EQ(Expand(good.Bytes(), 11).output, Repeat('a', 11));
  EXPECT_THROW(Expand(bad.Bytes(), 1), ELZHBadDecodeTable);
  EXPECT_EQ(Expand(good.Bytes(), 11).output, Repeat('a', 11));
}

}  // namespace
}  // namespace qx
