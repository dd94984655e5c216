#include "codec/lh5_encode.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/codecs.h"
#include "codec/frame.h"
#include "codec/reference/lh5_decode.h"
#include "codec/lh5_writer.h"
#include "support/codec_samples.h"
#include "support/fault_stream.h"

namespace qx::lh5 {
namespace {

using test::RandomBytes;
using test::TextLike;

using Bytes = std::vector<uint8_t>;


Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Compresses data with RunCodec; unlimited unless told otherwise.
Bytes Compress(const Bytes& data, int32_t key = 0, bool unlimited = true, uint32_t* checksum = nullptr) {
  const test::CodecRun run = test::CompressRun(MethodNumber(TMethod::Lh5), data, key, unlimited);
  EXPECT_EQ(run.Count, static_cast<int32_t>(run.Output.size()));
  if (checksum) *checksum = run.Checksum;
  return run.Output;
}

// The same, from a source that delivers its bytes in reads of at most the
// given sizes in turn: block boundaries fall elsewhere for the encoder.
Bytes CompressInPieces(const Bytes& data, std::vector<int32_t> pieces) {
  TCodecSettings settings;
  settings.UnlimitedOutput = true;
  TMemoryStream memory(data);
  test::TShortReadStream source(memory, std::move(pieces));
  TMemoryStream dest;
  uint32_t checksum = 0;
  RunCodec(settings, dest, source, static_cast<int32_t>(data.size()), 0, MethodNumber(TMethod::Lh5), checksum,
           /*Expand=*/false, /*Locked=*/false);
  return dest.Data();
}

Bytes Expand(const Bytes& body, size_t size, int32_t key = 0, bool locked = false) {
  return test::ExpandRun(MethodNumber(TMethod::Lh5), body, static_cast<int32_t>(size), key, locked).Output;
}

// A bit string written out as '0'/'1' (spaces for readability) packed into
// bytes, most significant bit first, the last byte padded with zero bits.
Bytes PackBits(const std::string& pattern) {
  Bytes out;
  int n = 0;
  for (const char c : pattern) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

std::string BitString(uint32_t value, int bits) {
  std::string s;
  for (int i = bits - 1; i >= 0; --i) s += ((value >> i) & 1) ? '1' : '0';
  return s;
}

// A block writer over a frame that collects its output; Finish() pads the
// last byte and returns the bytes.
class WriterRig {
 public:
  WriterRig()
      : frame_(std::make_unique<CodecFrame>(Unlimited(), dest_, source_, 0, /*expand=*/false, /*locked=*/false)),
        writer_(std::make_unique<Lh5BlockWriter>(*frame_)) {
    writer_->Reset();
  }
  Lh5BlockWriter& W() { return *writer_; }
  Bytes Finish() {
    writer_->WriteBits(7, 0);
    writer_->FlushBits();
    frame_->FlushFinal();
    return dest_.Data();
  }

 private:
  static TCodecSettings Unlimited() {
    TCodecSettings s;
    s.UnlimitedOutput = true;
    return s;
  }
  TMemoryStream source_;
  TMemoryStream dest_;
  std::unique_ptr<CodecFrame> frame_;
  std::unique_ptr<Lh5BlockWriter> writer_;
};

// The items of a body, read back with the decoder's own symbol reader.
struct Item {
  int len;       // 0 for a literal
  int value;     // the literal byte, or the position field (distance - 1)
  bool operator==(const Item&) const = default;
};
struct ParsedBody {
  std::vector<Item> items;
  std::vector<int> blockSizes;
};

ParsedBody Parse(const Bytes& body, size_t size) {
  TCodecSettings settings;
  TMemoryStream source(body);
  TMemoryStream dest;
  auto frame = std::make_unique<CodecFrame>(settings, dest, source, static_cast<int32_t>(body.size()), true, false);
  auto decoder = std::make_unique<Lh5Decoder>(*frame);
  decoder->SkipBits(16);
  ParsedBody parsed;
  size_t produced = 0;
  while (produced < size) {
    const bool header = decoder->BlockRemaining == 0;
    const uint16_t s = decoder->DecodeSymbol();
    if (header) parsed.blockSizes.push_back(decoder->BlockRemaining + 1);
    if (s < 256) {
      parsed.items.push_back({0, s});
      ++produced;
    } else {
      parsed.items.push_back({s - 253, decoder->DecodeMatchPos()});
      produced += s - 253;
    }
  }
  return parsed;
}

Item Lit(char c) { return {0, static_cast<uint8_t>(c)}; }
Item Match(int len, int distance) { return {len, distance - 1}; }

// Test data, made here.

Bytes Repeat(const Bytes& unit, size_t n) {
  Bytes out;
  out.reserve(n);
  while (out.size() < n) out.push_back(unit[out.size() % unit.size()]);
  return out;
}

// Executable- and table-like binary: fixed records with counters, small
// numbers, repeated tags and some noise, mixed with stretches of code-like
// bytes.
Bytes BinaryLike(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  uint32_t id = 1000;
  while (out.size() < n) {
    if (rng() % 4 == 0) {
      // "Code": a small set of opcodes with operands.
      static const uint8_t ops[] = {0x8B, 0x89, 0xE8, 0x55, 0xC3, 0x83, 0x50, 0x74, 0x0F, 0x85};
      for (int i = 0; i < 200; ++i) {
        out.push_back(ops[rng() % 10]);
        if (rng() % 3 == 0) out.push_back(static_cast<uint8_t>(rng() % 16));
      }
    } else {
      for (int i = 0; i < 40; ++i) {
        ++id;
        const auto small = static_cast<uint32_t>(rng() % 100);
        const uint8_t rec[16] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id >> 16), 0,
                                 static_cast<uint8_t>(small), 0, 0, 0, 'R', 'E', 'C', static_cast<uint8_t>('0' + small % 4),
                                 static_cast<uint8_t>(rng()), 0, 0xFF, 0xFF};
        out.insert(out.end(), rec, rec + 16);
      }
    }
  }
  out.resize(n);
  return out;
}

uint32_t ByteSum(const Bytes& data) {
  uint32_t sum = 0;
  for (uint8_t b : data) sum += b;
  return sum;
}

// Every match of a parsed body lies within the window and copies what it
// stands for.
void ExpectItemsRebuild(const ParsedBody& parsed, const Bytes& data) {
  size_t at = 0;
  for (const Item& item : parsed.items) {
    if (item.len == 0) {
      ASSERT_EQ(item.value, data[at]) << "literal at " << at;
      ++at;
      continue;
    }
    ASSERT_GE(item.len, 3);
    ASSERT_LE(item.len, 256);
    const size_t distance = static_cast<size_t>(item.value) + 1;
    ASSERT_LE(distance, at) << "match at " << at;
    ASSERT_LE(distance, 8191u);
    ASSERT_LE(at + item.len, data.size());
    for (int k = 0; k < item.len; ++k) ASSERT_EQ(data[at + k], data[at + k - distance]) << "match at " << at;
    at += item.len;
  }
  EXPECT_EQ(at, data.size());
}

// ---------------------------------------------------------------------------
// Exact bodies.

TEST(Lh5Encode, EmptyInputWritesNothing) { EXPECT_TRUE(Compress({}).empty()); }

TEST(Lh5Encode, SingleByteIsOneSingleSymbolBlock) {
  // 0000000000000001  block of 1 item
  // 00000 00000        code-length alphabet: single code 0
  // 000000000 001000001  symbol alphabet: single code 0x41
  // 0000 0000          no position class
  // (the literal takes no bits) 0000 padding
  EXPECT_EQ(Compress({0x41}), (Bytes{0x00, 0x01, 0x00, 0x00, 0x04, 0x10, 0x00}));
}

TEST(Lh5Encode, FourEqualBytesAreALiteralAndAMatch) {
  // Literal 'a', then a match of 3 at distance 1 (position field 0).
  EXPECT_EQ(Compress(ToBytes("aaaa")), (Bytes{0x00, 0x02, 0x20, 0x04, 0x30, 0x11, 0x36, 0x45, 0x40, 0x10}));
}

TEST(Lh5Encode, DocumentedBodiesForLongerInputs) {
  // "abcabcabc": three literals and a match of 6 at distance 3 (the match
  // overlaps the bytes it produces).
  const Bytes data = ToBytes("abcabcabc");
  const Bytes body = Compress(data);
  EXPECT_EQ(Parse(body, data.size()).items,
            (std::vector<Item>{Lit('a'), Lit('b'), Lit('c'), Match(6, 3)}));
}

// ---------------------------------------------------------------------------
// Block writer, bit by bit.

TEST(Lh5BlockWriter, CodeBitsFillBytesFromTheTop) {
  WriterRig rig;
  rig.W().WriteBits(3, 0xFFFD);           // 101: only the low 3 bits count
  rig.W().WriteCodeBits(0, 0);            // nothing
  rig.W().WriteCodeBits(2, 0x4000);       // 01: the top 2 bits of a left-aligned code
  rig.W().WriteBits(16, 0xABCD);          // crosses two byte boundaries
  rig.W().WriteCodeBits(16, 0x8001);
  EXPECT_EQ(rig.Finish(), PackBits("101 01 1010101111001101 1000000000000001"));
}

TEST(Lh5BlockWriter, ClosingPadWritesNothingOnAByteBoundary) {
  WriterRig rig;
  rig.W().WriteBits(8, 0x5A);
  EXPECT_EQ(rig.Finish(), (Bytes{0x5A}));
}

TEST(Lh5BlockWriter, TinyBlockWrittenOutByHand) {
  // Items: 'a', 'b', a match of 3 with position field 2.
  // Symbol code (frequencies 1, 1, 1): 'b' = 0, 'a' = 10, symbol 256 = 11.
  // Symbol lengths to send (257 entries): 97 zeros, 2, 1, 157 zeros, 2; so
  // the code-length symbols 2 (twice), 4 (twice) and 3 (once), coded as
  // 2 = 0, 3 = 10, 4 = 11.
  WriterRig rig;
  rig.W().BufferItem('a', 0);
  rig.W().BufferItem('b', 0);
  rig.W().BufferItem(256, 2);
  rig.W().WriteBlock();
  EXPECT_EQ(rig.Finish(),
            PackBits("0000000000000011"         // 3 items
                     "00101"                    // 5 code-length lengths:
                     "000 000 001 00 010 010"   //   0, 0, 1, skip 0, 2, 2
                     "100000001"                // 257 symbol lengths:
                     "0 001001101"              //   run of 97 zeros (20 + 77)
                     "11 10"                    //   2, 1
                     "0 010001001"              //   run of 157 zeros (20 + 137)
                     "11"                       //   2
                     "0000 0010"                // position classes: single code 2
                     "10 0"                     // 'a', 'b'
                     "11 0"));                  // symbol 256, class 2 (no bits), extra bit 0
}

TEST(Lh5BlockWriter, SingleSymbolBlock) {
  // Three literals 'z' and nothing else: single-code forms for the
  // code-length and symbol alphabets, the literals take no bits.
  WriterRig rig;
  for (int i = 0; i < 3; ++i) rig.W().BufferItem('z', 0);
  rig.W().WriteBlock();
  EXPECT_EQ(rig.Finish(), PackBits("0000000000000011 00000 00000 000000000 001111010 0000 0000"));
}

TEST(Lh5BlockWriter, SingleMatchSymbolStillWritesPositions) {
  // Two matches of 256 (symbol 509, stored as 253) at positions 0 and 8191:
  // one symbol, so no symbol bits; the position classes 0 and 13 get codes
  // 0 and 1, and class 13 carries twelve extra bits.
  WriterRig rig;
  rig.W().BufferItem(509, 0);
  rig.W().BufferItem(509, 8191);
  EXPECT_EQ(rig.W().BlockBuffer[1], 253);
  rig.W().WriteBlock();
  EXPECT_EQ(rig.Finish(), PackBits("0000000000000010 00000 00000 000000000 111111101"
                                   "1110"                                       // 14 class lengths:
                                   "001 000 000 000 000 000 000 000 000 000 000 000 000 001"
                                   "0"                                          // class 0
                                   "1 111111111111"));                          // class 13, extra bits
}

TEST(Lh5BlockWriter, AllByteValuesOnceGiveEightBitLiterals) {
  WriterRig rig;
  for (int b = 0; b < 256; ++b) rig.W().BufferItem(static_cast<uint16_t>(b), 0);
  rig.W().WriteBlock();
  // Only code-length symbol 10 (length 8) occurs; the 256 lengths take no bits.
  std::string bits = "0000000100000000 00000 01010 100000000 0000 0000";
  for (int b = 0; b < 256; ++b) bits += BitString(b, 8);
  EXPECT_EQ(rig.Finish(), PackBits(bits));
}

TEST(Lh5BlockWriter, SmallAlphabetLengthsAndSkipField) {
  struct Case {
    const char* name;
    std::vector<uint8_t> lens;
    int16_t n;
    uint8_t countBits;
    int16_t skipIndex;
    const char* bits;
  };
  const std::vector<Case> cases = {
      // 7 and up in unary after 111; trailing zeros are dropped.
      {"LongLengths", {7, 16, 0, 8, 0, 0}, 14, 4, -1, "0100 1110 1111111111110 000 11110"},
      // Symbols 3..5 of length 0 are skipped with 3 in the skip field.
      {"SkipThree", {1, 2, 3, 0, 0, 0, 4}, 19, 5, 3, "00111 001 010 011 11 100"},
      {"SkipOne", {1, 2, 3, 0, 4}, 19, 5, 3, "00101 001 010 011 01 100"},
      // With exactly three lengths the skip field still follows.
      {"CountThree", {2, 1, 2}, 19, 5, 3, "00011 010 001 010 11"},
      {"CountTwo", {1, 1}, 19, 5, 3, "00010 001 001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterRig rig;
    std::fill(rig.W().AuxLen.begin(), rig.W().AuxLen.end(), 0);
    std::copy(c.lens.begin(), c.lens.end(), rig.W().AuxLen.begin());
    rig.W().WriteAuxLengths(c.n, c.countBits, c.skipIndex);
    EXPECT_EQ(rig.Finish(), PackBits(c.bits));
  }
}

TEST(Lh5BlockWriter, SymbolLengthZeroRuns) {
  // Code-length code for this test: 0 = 00, 1 = 01, 2 = 10, 3 (length 1) = 11.
  WriterRig rig;
  auto& w = rig.W();
  std::fill(w.AuxLen.begin(), w.AuxLen.end(), 0);
  for (int t = 0; t < 4; ++t) {
    w.AuxLen[t] = 2;
    w.AuxCode[t] = static_cast<uint16_t>(t << 14);
  }
  std::fill(w.SymbolLen.begin(), w.SymbolLen.end(), 0);
  // Lengths of 1 separated by runs of 19, 18, 20, 2 and 1 zeros.
  int i = 0;
  for (int run : {19, 18, 20, 2, 1}) {
    w.SymbolLen[i] = 1;
    i += run + 1;
  }
  w.SymbolLen[i] = 1;
  ASSERT_EQ(i, 65);
  w.WriteSymbolLengths();
  EXPECT_EQ(rig.Finish(), PackBits("001000010"           // 66 entries
                                   "11 00 01 1111"       // 1; 19 zeros: 0, then 1 with 15
                                   "11 01 1111"          // 1; 18 zeros
                                   "11 10 000000000"     // 1; 20 zeros
                                   "11 00 00"            // 1; 2 zeros
                                   "11 00"               // 1; 1 zero
                                   "11"));
}

TEST(Lh5BlockWriter, MatchPositionExtraBits) {
  struct Case {
    uint16_t pos;
    const char* extra;
  };
  // Position class code for this test: every class 4 bits long, class k = k.
  for (const Case& c : {Case{0, ""}, Case{1, ""}, Case{2, "0"}, Case{3, "1"}, Case{6, "10"},
                        Case{4096, "000000000000"}, Case{8191, "111111111111"}}) {
    SCOPED_TRACE(c.pos);
    WriterRig rig;
    for (int k = 0; k < 14; ++k) {
      rig.W().AuxLen[k] = 4;
      rig.W().AuxCode[k] = static_cast<uint16_t>(k << 12);
    }
    rig.W().EncodeMatchPos(c.pos);
    EXPECT_EQ(rig.Finish(), PackBits(BitString(PositionClass(c.pos), 4) + c.extra));
  }
}

// ---------------------------------------------------------------------------
// Item choice.

TEST(Lh5Encode, OneAndTwoBytesAreLiterals) {
  EXPECT_EQ(Parse(Compress(ToBytes("x")), 1).items, (std::vector<Item>{Lit('x')}));
  EXPECT_EQ(Parse(Compress(ToBytes("xx")), 2).items, (std::vector<Item>{Lit('x'), Lit('x')}));
  EXPECT_EQ(Parse(Compress(ToBytes("xxx")), 3).items, (std::vector<Item>{Lit('x'), Lit('x'), Lit('x')}));
}

TEST(Lh5Encode, RunIsOneLiteralThenMatchesAtDistanceOne) {
  const Bytes data(1000, 'q');
  EXPECT_EQ(Parse(Compress(data), data.size()).items,
            (std::vector<Item>{Lit('q'), Match(256, 1), Match(256, 1), Match(256, 1), Match(231, 1)}));
}

TEST(Lh5Encode, LongerMatchAtTheNextPositionDefersTheCurrentOne) {
  // At the second "abcde" the match "abc" (3) is beaten by "bcde" (4) one
  // position later: 'a' goes out as a literal.
  const Bytes data = ToBytes("abc_bcde_abcde");
  std::vector<Item> expected;
  for (char c : std::string("abc_bcde_a")) expected.push_back(Lit(c));
  expected.push_back(Match(4, 6));
  EXPECT_EQ(Parse(Compress(data), data.size()).items, expected);
}

TEST(Lh5Encode, EqualMatchAtTheNextPositionDoesNotDefer) {
  const Bytes data = ToBytes("abc_bcd_abcd");
  std::vector<Item> expected;
  for (char c : std::string("abc_bcd_")) expected.push_back(Lit(c));
  expected.push_back(Match(3, 8));
  expected.push_back(Lit('d'));
  EXPECT_EQ(Parse(Compress(data), data.size()).items, expected);
}

TEST(Lh5Encode, MatchesStopAtTheEndOfTheInput) {
  // The spaces that stand past the end of the input in the window would
  // extend the match; it is cut to the input.
  const Bytes data = ToBytes("ab  ab ");
  const ParsedBody parsed = Parse(Compress(data), data.size());
  ExpectItemsRebuild(parsed, data);
  EXPECT_EQ(parsed.items.back(), Match(3, 4));
}

TEST(Lh5Encode, PeriodOfWindowMinusOneIsMatchedAtThatDistance) {
  const Bytes data = Repeat(RandomBytes(8191, 7), 3 * 8191);
  const Bytes body = Compress(data);
  const ParsedBody parsed = Parse(body, data.size());
  ExpectItemsRebuild(parsed, data);
  size_t at = 0;
  for (const Item& item : parsed.items) {
    if (at >= 8191 + 3) {
      EXPECT_EQ(item.len == 0 ? -1 : item.value, 8190) << "item at " << at;
    }
    at += item.len == 0 ? 1 : item.len;
  }
  EXPECT_LT(body.size(), 8191u + 8191u / 8);
}

TEST(Lh5Encode, PeriodOfTheWindowIsOutOfReach) {
  const Bytes data = Repeat(RandomBytes(8192, 8), 3 * 8192);
  const ParsedBody parsed = Parse(Compress(data), data.size());
  ExpectItemsRebuild(parsed, data);
  size_t matched = 0;
  for (const Item& item : parsed.items) matched += item.len;
  EXPECT_LT(matched, data.size() / 100);
}

TEST(Lh5BlockWriter, FullBlockHolds14544Literals) {
  // 1,818 groups of eight literals fill the buffer to 16,362 bytes; the
  // group after them opens a new block.
  WriterRig rig;
  for (int i = 0; i < 14545; ++i) rig.W().BufferItem(static_cast<uint16_t>(i % 251), 0);
  rig.W().WriteBlock();
  EXPECT_EQ(Parse(rig.Finish(), 14545).blockSizes, (std::vector<int>{14544, 1}));
}

TEST(Lh5BlockWriter, FullBlockOfMatchesEndsOnAGroupBoundary) {
  // Groups of eight matches take 25 bytes: the block is written when a group
  // would open at 16,375 (655 groups), after 5,240 items.
  WriterRig rig;
  size_t produced = 0;
  for (int i = 0; i < 5241; ++i) {
    const int len = 3 + i % 254;
    rig.W().BufferItem(static_cast<uint16_t>(len + 253), static_cast<uint16_t>(i * 7 % 8192));
    produced += len;
  }
  rig.W().WriteBlock();
  const ParsedBody parsed = Parse(rig.Finish(), produced);
  EXPECT_EQ(parsed.blockSizes, (std::vector<int>{5240, 1}));
  ASSERT_EQ(parsed.items.size(), 5241u);
  for (int i = 0; i < 5241; ++i) {
    ASSERT_EQ(parsed.items[i], (Item{3 + i % 254, i * 7 % 8192})) << i;
  }
}

TEST(Lh5Encode, LongInputsSpanSeveralBlocks) {
  const Bytes data = RandomBytes(40000, 9);
  const ParsedBody parsed = Parse(Compress(data), data.size());
  ASSERT_EQ(parsed.blockSizes.size(), 3u);
  EXPECT_EQ(parsed.blockSizes[0] + parsed.blockSizes[1] + parsed.blockSizes[2], static_cast<int>(parsed.items.size()));
  ExpectItemsRebuild(parsed, data);
}

// ---------------------------------------------------------------------------
// Round trips.

struct RoundTripCase {
  const char* name;
  Bytes data;
};
// Printed by its name where a failure or the test list shows the parameter.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class Lh5RoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(Lh5RoundTrip, ExpandGivesTheInputBack) {
  const Bytes& data = GetParam().data;
  uint32_t checksum = 0;
  const Bytes body = Compress(data, 0, true, &checksum);
  EXPECT_EQ(checksum, ByteSum(data));
  const Bytes back = Expand(body, data.size());
  ASSERT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "first difference at "
                            << (std::mismatch(back.begin(), back.end(), data.begin()).first - back.begin());
  // Compressing again gives the same bytes, however the source's reads cut
  // the input.
  for (const std::vector<int32_t>& pieces : {std::vector<int32_t>{1, 8191, 2}, std::vector<int32_t>{7, 8192, 300},
                                             std::vector<int32_t>{5000, 1, 1, 8190}}) {
    EXPECT_EQ(CompressInPieces(data, pieces), body) << ::testing::PrintToString(pieces);
  }
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Lh5Encode, Lh5RoundTrip,
    testing::Values(
        RoundTripCase{"Empty", {}},
        RoundTripCase{"OneByte", {0x00}},
        RoundTripCase{"TwoBytes", {0xFF, 0x01}},
        RoundTripCase{"Spaces", Bytes(3000, ' ')},
        RoundTripCase{"ShortRuns", Concat({Bytes(5, 'a'), Bytes(300, 'b'), Bytes(257, 'c'), Bytes(4, 'd')})},
        RoundTripCase{"Random5000", RandomBytes(5000, 1)},
        RoundTripCase{"Text", TextLike(7000, 2)},
        RoundTripCase{"PeriodThree", Repeat(ToBytes("abc"), 20000)},
        // Strings equal for 256 bytes: newer leaves replace older ones.
        RoundTripCase{"PeriodThirty", Repeat(RandomBytes(30, 3), 50000)},
        RoundTripCase{"JustPastFirstSlide", TextLike(7937, 4)},
        RoundTripCase{"FirstSlideExactly", TextLike(7936 + 256, 5)},
        RoundTripCase{"SeveralSlides", TextLike(60000, 6)},
        RoundTripCase{"RandomSeveralBlocks", RandomBytes(50000, 10)},
        RoundTripCase{"Period8191", Repeat(RandomBytes(8191, 11), 40000)},
        RoundTripCase{"Period8192", Repeat(RandomBytes(8192, 12), 40000)},
        RoundTripCase{"Period8193", Repeat(RandomBytes(8193, 13), 40000)},
        RoundTripCase{"MixedLarge", Concat({TextLike(100000, 14), RandomBytes(20000, 15), BinaryLike(100000, 16),
                                            Bytes(70000, 0), TextLike(50000, 14)})},
        RoundTripCase{"TextLikeMegabytes", TextLike(3 << 20, 17)},
        RoundTripCase{"BinaryLikeMegabytes", BinaryLike(3 << 20, 18)}),
    [](const testing::TestParamInfo<RoundTripCase>& test) { return std::string(test.param.name); });

TEST(Lh5Encode, RealisticDataCompresses) {
  const Bytes text = TextLike(1 << 20, 20);
  EXPECT_LT(Compress(text).size(), text.size() / 2);
  const Bytes binary = BinaryLike(1 << 20, 21);
  EXPECT_LT(Compress(binary).size(), binary.size() / 2);
}

// ---------------------------------------------------------------------------
// Frame interplay.

TEST(Lh5Encode, IncompressibleInputHitsTheOutputLimit) {
  const Bytes data = RandomBytes(17000, 30);
  try {
    Compress(data, 0, /*unlimited=*/false);
    FAIL() << "no exception";
  } catch (const EUnableToCompress& e) {
    EXPECT_STREQ(e.what(), "Could not compress data");
  }
  // Without the limit it codes to a little more than its size.
  EXPECT_GT(Compress(data).size(), data.size());
}

// The first field of the match finder that differs from what
// InitMatchFinder leaves, or "" when none does.
std::string MatchFinderDifference(const Lh5Encoder& e) {
  if (e.FreeNodeHead != 1) return "the free list starts at " + std::to_string(e.FreeNodeHead);
  for (int32_t i = 1; i <= Lh5InternalNodes; ++i) {
    if (e.Links[i].Next != (i < Lh5InternalNodes ? i + 1 : 0)) return "free node " + std::to_string(i) + " is out of order";
  }
  for (int32_t i = Lh5RootBase; i < Lh5RootBase + 256; ++i) {
    if (e.Nodes[i].Level != 1 || e.Nodes[i].Position != 0) return "root " + std::to_string(i) + " changed";
  }
  for (int32_t i = Lh5RootBase; i < Lh5SlidePoint; ++i) {
    if (e.Links[i].Parent != 0) return "leaf " + std::to_string(i) + " is still in the tree";
  }
  for (int32_t i = Lh5ListHeadBase; i < Lh5ListHeadEnd; ++i) {
    if (e.Links[i].Next != 0) return "child list " + std::to_string(i) + " is not empty";
  }
  return "";
}

// One workspace carried through runs of every kind (empty, tiny, small,
// several blocks with slides, a run cut off by the output limit, keyed,
// then small again): each body is the one a new encoder writes, so the
// reset leaves nothing of the run before that matters. A reset that leaves
// a stale link would make the next run walk a list for ever: the reset
// state is checked first, and the run is only made once it holds.
TEST(Lh5Encode, AReusedWorkspaceWritesTheBodiesOfNewEncoders) {
  struct Case {
    Bytes data;
    bool unlimited = true;
    int32_t key = 0;
  };
  const std::vector<Case> cases = {
      {TextLike(3000, 40)}, {{}}, {{0x41}}, {ToBytes("aaaa")}, {TextLike(45, 41)},
      {TextLike(7900, 42)}, {TextLike(100000, 43)},  // slides the window
      {TextLike(2000, 44)}, {RandomBytes(17000, 45), false},  // raises part way through
      {TextLike(500, 46)}, {TextLike(20000, 47), true, 0x1234567}, {TextLike(3000, 40)},
      {Bytes(9000, 0x20)}, {TextLike(64, 48)}};
  TCodecWorkspace workspace;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    const auto run = [&](TCodecWorkspace* use) {
      TMemoryStream source(c.data), dest;
      TCodecSettings settings;
      settings.Key = c.key;
      settings.UnlimitedOutput = c.unlimited;
      settings.Workspace = use;
      uint32_t checksum = 0;
      try {
        RunCodec(settings, dest, source, static_cast<int32_t>(c.data.size()), 0, MethodNumber(TMethod::Lh5), checksum,
                 false, false);
      } catch (const EUnableToCompress&) {
        return Bytes{'!'};
      }
      return dest.Data();
    };
    const Bytes fresh = run(nullptr);
    if (workspace.Lh5Encoder != nullptr) {
      workspace.Lh5Encoder->PrepareMatchFinder();
      ASSERT_EQ(MatchFinderDifference(*workspace.Lh5Encoder), "");
    }
    EXPECT_EQ(run(&workspace), fresh);
    ASSERT_TRUE(workspace.Lh5Encoder != nullptr);
  }
}

TEST(Lh5Encode, CompressibleInputFitsTheLimit) {
  const Bytes data = TextLike(20000, 31);
  EXPECT_EQ(Compress(data, 0, /*unlimited=*/false), Compress(data));
}

TEST(Lh5Encode, KeyScramblesTheBodyAndLockedExpandReadsIt) {
  const Bytes data = TextLike(30000, 32);
  const int32_t key = 0x1234ABCD;
  const Bytes plain = Compress(data);
  const Bytes locked = Compress(data, key);
  ASSERT_EQ(locked.size(), plain.size());
  const uint8_t keyBytes[4] = {0xCD, 0xAB, 0x34, 0x12};
  for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(locked[i], plain[i] ^ keyBytes[i % 4]) << i;
  EXPECT_EQ(Expand(locked, data.size(), key, /*locked=*/true), data);
}

// ---------------------------------------------------------------------------
// Match finder structure.

// Checks the tree's bookkeeping: child lists are doubly linked and agree with
// the parent links, every internal node in the tree has as many children as it
// counts and at least two, its recorded position lies in the window, and the
// internal nodes in the tree and on the free list add up to all of them.
void ExpectTreeConsistent(const Lh5Encoder& e) {
  // Where the string of a leaf number starts in the window now.
  auto stringAt = [&](int n) { return n > e.Lh5CurrentPos ? n - Lh5WindowSize : n; };
  std::vector<int> children(Lh5RootBase + 256, 0);
  for (int h = Lh5ListHeadBase; h < Lh5ListHeadEnd; ++h) {
    int prev = h;
    for (int r = e.Links[h].Next; r != 0; r = e.Links[r].Next) {
      ASSERT_EQ(e.NodePrev[r], prev) << "list " << h;
      const int q = e.Links[r].Parent;
      ASSERT_NE(q, 0) << "node " << r << " listed but not in the tree";
      // The edge from q to r begins with the byte after q's prefix in any
      // string below r; the list must be the one for that byte.
      const int below = r >= Lh5RootBase ? r : (e.Nodes[r].Position & 0x7FFF);
      const int c = e.Lh5Window[stringAt(below) + e.Nodes[q].Level];
      ASSERT_EQ(Lh5ListHead(q, c), h) << "node " << r << " in a foreign list";
      ++children[e.Links[r].Parent];
      prev = r;
    }
  }
  int inTree = 0;
  for (int q = 1; q < Lh5RootBase; ++q) {
    if (e.Links[q].Parent == 0) continue;
    ++inTree;
    ASSERT_GE(children[q], 2) << "node " << q;
    ASSERT_EQ(e.Nodes[q].ChildCount, children[q]) << "node " << q;
    // The recorded string lies below q: from its leaf (or the leaf that
    // replaced it) the parents lead up to q. A number above the current
    // position stands for the string one window lower; the current
    // position itself is the string just inserted.
    int leaf = e.Nodes[q].Position & 0x7FFF;
    ASSERT_GE(leaf, Lh5RootBase) << "node " << q;
    for (int hops = 0; e.Links[leaf].Parent == 0; ++hops) {
      ASSERT_LT(hops, 300) << "node " << q << ": replacement chain does not end";
      leaf = e.Links[leaf].Next;
    }
    int up = e.Links[leaf].Parent;
    while (up != q && up < Lh5RootBase) up = e.Links[up].Parent;
    ASSERT_EQ(up, q) << "node " << q << " records a string that is not below it";
  }
  int free = 0;
  for (int q = e.FreeNodeHead; q != 0; q = e.Links[q].Next) {
    ASSERT_EQ(e.Links[q].Parent, 0);
    ASSERT_LE(++free, Lh5InternalNodes);
  }
  EXPECT_EQ(inTree + free, Lh5InternalNodes);
}

TEST(Lh5MatchFinder, TreeStaysConsistentAcrossSlides) {
  // Text, a long run, a short period and random bytes, to split, replace,
  // delete and slide; the finder is stepped the way the encoder steps it.
  const Bytes data = Concat({TextLike(20000, 40), Bytes(3000, 'z'), Repeat(ToBytes("xyz"), 3000), RandomBytes(9000, 41),
                             TextLike(12000, 42)});
  TCodecSettings settings;
  settings.UnlimitedOutput = true;
  TMemoryStream source(data);
  TMemoryStream dest;
  auto frame = std::make_unique<CodecFrame>(settings, dest, source, static_cast<int32_t>(data.size()), false, false);
  auto e = std::make_unique<Lh5Encoder>(*frame);
  e->InitMatchFinder();
  e->Lh5CurrentPos = Lh5FirstPos;
  for (int i = Lh5FirstPos; i < Lh5WindowEnd; ++i) {
    e->Lh5Window[i] = frame->ReadSourceByte();
    ++e->Lh5Remaining;
  }
  e->InsertPosition();
  // The data as the window sees it: position i of the input sits at window
  // index i + 8448 before the first slide.
  int64_t at = 0;  // input index of the current position
  int step = 0;
  auto expectValidMatch = [&] {
    if (e->Lh5MatchLen < 3) return;
    int64_t distance = e->Lh5CurrentPos - e->Lh5MatchPos;
    ASSERT_GT(distance, 0) << "at " << at;
    ASSERT_LE(distance, 8191) << "at " << at;
    const int64_t len = std::min<int64_t>(e->Lh5MatchLen, static_cast<int64_t>(data.size()) - at);
    for (int64_t k = 0; k < len; ++k) ASSERT_EQ(data[at + k], data[at - distance + k]) << "at " << at;
  };
  auto advance = [&] {
    e->AdvancePosition();
    ++at;
    expectValidMatch();
  };
  while (e->Lh5Remaining > 0) {
    const int len = e->Lh5MatchLen;
    advance();
    if (testing::Test::HasFatalFailure()) return;
    if (len >= 3 && len >= e->Lh5MatchLen) {
      for (int i = 1; i < len; ++i) advance();
    }
    if (e->Lh5MatchLen > e->Lh5Remaining) e->Lh5MatchLen = e->Lh5Remaining;
    if (++step % 997 == 0) {
      ExpectTreeConsistent(*e);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
  ExpectTreeConsistent(*e);
}

}  // namespace
}  // namespace qx::lh5
