// The fast decoders against the straightforward ones: the same bytes,
// checksum, progress reports (with the output written by then), input
// position, aborts and failures. One suite over both methods for bodies
// from the encoders through short reads, keys, DestSize edges and write
// errors; then what only one method has: for LH5 streams made by the
// test-side writer (long codes, single-code forms, large blocks) and damaged
// ones, for LZH tree rebuilds and random bodies.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/codecs.h"
#include "codec/decoder_differential.h"
#include "codec/lh5_decode_stream_writer.h"
#include "codec/reference/lh5_decode.h"
#include "codec/reference/lzh_decode.h"
#include "codec/lzh_encode.h"
#include "platform/exceptions.h"
#include "platform/stream.h"
#include "support/codec_samples.h"

namespace qx {
namespace {

using namespace difftest;
using lh5test::BitWriter;
using lh5test::Block;
using lh5test::Code;
using lh5test::Item;
using test::TextLike;
using test::TextRepeats;

constexpr DecoderPair kLh5{&Lh5DecodeReference, &Lh5Decode, MethodNumber(TMethod::Lh5)};
constexpr DecoderPair kLzh{&LzhDecodeReference, &LzhDecode, MethodNumber(TMethod::Lzh)};

// Repeats as long and as far back as each window allows.
constexpr TextRepeats kLh5Repeats{300, 8191};
constexpr TextRepeats kLzhRepeats{80, 5000};

// Short-period runs: overlapping copies of every distance below a word.
Bytes Periodic(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes data;
  while (data.size() < size) {
    const size_t period = 1 + random() % 9;
    const size_t length = 3 + random() % 400;
    const auto base = static_cast<uint8_t>(random());
    for (size_t i = 0; i < length; ++i) data.push_back(static_cast<uint8_t>(base + i % period));
    if (random() % 3 == 0) data.push_back(static_cast<uint8_t>(random()));
  }
  data.resize(size);
  return data;
}

// Runs of a few byte values.
Bytes Runs(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes data;
  while (data.size() < size) data.insert(data.end(), 1 + random() % 300, static_cast<uint8_t>(random() % 4));
  data.resize(size);
  return data;
}

// Text, then noise: the statistics change halfway (for LZH the tree is
// rebuilt from very different weights).
Bytes Shifting(size_t size, uint32_t seed, TextRepeats repeats) {
  Bytes data = TextLike(size / 2, seed, repeats);
  const Bytes tail = RandomBytes(size - size / 2, seed + 1);
  data.insert(data.end(), tail.begin(), tail.end());
  return data;
}

struct FastCase {
  const char* Name;
  DecoderPair Pair;
  TextRepeats Repeats;
  int32_t MaxOverrun;  // bytes the last match may run past DestSize
  bool CanFail;        // the stream has tables that can be bad
  bool NegativeReads;  // a negative DestSize still primes the reader
  // Read sizes around the word reader's margins.
  std::vector<int32_t> MarginChunks;
  Bytes (*Repetitive)(size_t, uint32_t);
};
// Printed by its name where a failure or the test list shows the parameter.
void PrintTo(const FastCase& c, std::ostream* os) { *os << c.Name; }

const FastCase kFastCases[] = {
    {"Lh5", kLh5, kLh5Repeats, 255, true, true, {21, 22, 23, 63, 64, 65}, &Periodic},
    // Random bytes are one literal symbol each, so 150000 of them pass four
    // tree rebuilds (the first at symbol 32455).
    {"Lzh", kLzh, kLzhRepeats, 59, false, false, {15, 16, 17, 31, 32, 33}, &Runs},
};

class DecodeFast : public ::testing::TestWithParam<FastCase> {
 protected:
  Bytes Text(size_t size, uint32_t seed) const { return TextLike(size, seed, GetParam().Repeats); }
};

TEST_P(DecodeFast, EncodedBodiesMatchTheReference) {
  const FastCase& p = GetParam();
  const struct {
    const char* Name;
    Bytes Data;
  } samples[] = {
      {"Empty", {}},
      {"OneByte", {0x41}},
      {"Random150k", RandomBytes(150000, 1)},
      {"Text300k", Text(300000, 2)},
      {"Repetitive200k", p.Repetitive(200000, 3)},
      {"Shifting200k", Shifting(200000, 4, p.Repeats)},
  };
  for (const auto& sample : samples) {
    SCOPED_TRACE(sample.Name);
    const Bytes body = p.Pair.Encode(sample.Data);
    const Outcome fast = p.Pair.ExpectSame(body, static_cast<int32_t>(sample.Data.size()));
    EXPECT_TRUE(fast.Output == sample.Data);
    EXPECT_EQ(fast.Error, "");
  }
}

// A body cut anywhere before its end makes the decoder use bits it does not
// hold: the frame is told at the same bit by both decoders, which with the
// checking readers' setting fail there with the same output. The whole body
// needs no bit past its end, in whole blocks or read byte by byte. Every
// cut near either end, and some between.
TEST_P(DecodeFast, CutBodiesNeedBitsPastTheirEnd) {
  const FastCase& p = GetParam();
  for (const Bytes& data : {Text(3000, 11), RandomBytes(700, 12)}) {
    const Bytes body = p.Pair.Encode(data);
    const auto size = static_cast<int32_t>(data.size());
    for (size_t cut = 0; cut <= body.size(); cut += cut < 24 || cut + 24 >= body.size() ? 1 : 29) {
      SCOPED_TRACE(::testing::Message() << "cut at " << cut << " of " << body.size());
      const Bytes part(body.begin(), body.begin() + static_cast<ptrdiff_t>(cut));
      for (const std::vector<int32_t>& chunks : {std::vector<int32_t>{}, std::vector<int32_t>{1}}) {
        Options options;
        options.Chunks = chunks;
        const bool whole = cut == body.size();
        EXPECT_EQ(p.Pair.ExpectSame(part, size, options).ReadPastInput, !whole);
        options.RefuseReadPastInput = true;
        const Outcome refused = p.Pair.ExpectSame(part, size, options);
        EXPECT_EQ(refused.Error, whole ? "" : "EArchiveDamaged: Damaged archive: the member needs more than its " +
                                                  std::to_string(cut) + " compressed bytes to expand (cut short?)");
      }
    }
  }
}

TEST_P(DecodeFast, ShortReadsAndStalls) {
  // Blocks shorter than the word reader's margins, of every length around
  // them, and reads that deliver nothing while data is left (after one of
  // those the reference reads zero bits: LH5 for good, LZH one byte's worth
  // before a fresh read at the next byte).
  const std::vector<std::vector<int32_t>> chunkings = {
      {1}, {7}, GetParam().MarginChunks, {1000, 3}, {8192, 0, 5000}, {0, 2, 0, 40, 9000}, {300, 1, 1, 1, 1, 1, 1}};
  ExpectSameOverChunkings(GetParam().Pair, Text(120000, 5), chunkings);
}

TEST_P(DecodeFast, KeysAndLocking) {
  ExpectKeysAndLocking(GetParam().Pair, Shifting(60000, 6, GetParam().Repeats));
}

TEST_P(DecodeFast, ProgressReportsAndAborts) {
  // An abort makes the rest of the input read as zero bits (for LH5 they
  // soon decode to a bad table or to filler up to DestSize); answering -1
  // once lets the block after the aborted one read normally again.
  for (const Bytes& data : {Text(200000, 7), Shifting(200000, 7, GetParam().Repeats)}) {
    ExpectSameReportsAndAborts(GetParam().Pair, data);
  }
}

TEST_P(DecodeFast, DestSizeEdges) {
  const FastCase& p = GetParam();
  const Bytes data = Text(30000, 8);
  const Bytes body = p.Pair.Encode(data);
  const auto size = static_cast<int32_t>(data.size());
  // Zero reads nothing; negative writes nothing (and for LH5 primes the
  // reader); sizes short of the data end inside or just after a match,
  // which is copied whole; sizes beyond it decode the zero bits past the
  // body's end.
  for (const int32_t destSize : {0, -1, -100000, 1, 2, 9, 100, 8191, 8192, size - 1, size - 2, size - 37, size,
                                 size + 1, size + 5000, size + 200000}) {
    SCOPED_TRACE(destSize);
    const Outcome fast = p.Pair.ExpectSame(body, destSize);
    if (!p.CanFail) {
      EXPECT_EQ(fast.Error, "");
    }
    if (destSize <= 0) {
      EXPECT_TRUE(fast.Output.empty());
      if (destSize == 0 || !p.NegativeReads) {
        EXPECT_EQ(fast.SourcePosition, 0);
        EXPECT_TRUE(fast.Reports.empty());
      }
    } else if (fast.Error.empty()) {
      EXPECT_GE(fast.Output.size(), static_cast<size_t>(destSize));
      EXPECT_LE(fast.Output.size(), static_cast<size_t>(destSize + p.MaxOverrun));
    }
  }
  // Every cut in a stretch of matches, so that the last symbol ends before,
  // at and after DestSize; with one-byte reads after each longer one the
  // source position tells how many bytes the decoder took.
  Options tails;
  tails.Chunks = {200, 1, 1, 1, 1, 1, 1, 1, 1};
  for (int32_t destSize = 20000; destSize < 20100; ++destSize) {
    SCOPED_TRACE(destSize);
    p.Pair.ExpectSame(body, destSize);
    p.Pair.ExpectSame(body, destSize, tails);
  }
}

TEST_P(DecodeFast, DestinationFailures) {
  // A write error surfaces at the same block, with the same reports before.
  const Bytes data = Text(100000, 9);
  const Bytes body = GetParam().Pair.Encode(data);
  for (const int64_t failAfter : {0, 8191, 8192 * 5, 8192 * 12 - 1}) {
    SCOPED_TRACE(failAfter);
    Options options;
    options.FailAfter = failAfter;
    options.Chunks = {3000};
    const Outcome fast = GetParam().Pair.ExpectSame(body, static_cast<int32_t>(data.size()), options);
    EXPECT_NE(fast.Error, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, DecodeFast, ::testing::ValuesIn(kFastCases),
                         [](const ::testing::TestParamInfo<FastCase>& test) { return test.param.Name; });

// ---------------------------------------------------------------------------
// LH5 only

// Streams of several blocks with random items and random codes: depths up
// to 16 in all three alphabets (second-level lookups), single-code forms,
// zero runs split in random ways.
TEST(Lh5DecodeFast, WrittenStreamsWithRandomCodes) {
  std::mt19937 rng(20240613);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::vector<Block> blocks(1 + rng() % 4);
    std::vector<Item> all;
    for (Block& block : blocks) {
      const auto kind = static_cast<unsigned>(rng() % 6);  // 0: one symbol only; 1: literals only
      const int items = 1 + static_cast<int>(rng() % 6000);
      const auto only = static_cast<uint16_t>(rng() % 510);
      for (int i = 0; i < items; ++i) {
        auto s = kind == 0 ? only : static_cast<uint16_t>(rng() % (kind == 1 ? 256 : 510));
        if (kind > 1 && rng() % 3 == 0) s = static_cast<uint16_t>('a' + rng() % 4);
        const auto pos = static_cast<uint16_t>(s >= 256 ? (rng() % 2 ? rng() % 8192 : rng() % 10) : 0);
        block.items.push_back({s, pos});
      }
      all.insert(all.end(), block.items.begin(), block.items.end());
    }
    const Bytes body = lh5test::WriteStream(blocks, &rng);
    const Bytes expected = lh5test::ExpandItems(all);
    Options options;
    if (round % 3 == 1) options.Chunks = {static_cast<int32_t>(1 + rng() % 3000)};
    const Outcome fast = kLh5.ExpectSame(body, static_cast<int32_t>(expected.size()), options);
    EXPECT_TRUE(fast.Output == expected);
  }
}
TEST(Lh5DecodeFast, LargeAndCostlessBlocks) {
  // A block size of 0 (65536 symbols) of a literal that takes no bits, then
  // a block of the longest match at the farthest position (12 extra bits
  // each), then 8192 literals and a match that reaches the oldest byte.
  Block zeroBits;
  zeroBits.sizeField = 0;
  zeroBits.items.assign(65536, Item::Literal('z'));
  Block longest;
  longest.items.assign(3000, Item::Match(256, 8191));
  longest.positions = Code::Single(13);
  Block oldest;
  for (int i = 0; i < 8192; ++i) oldest.items.push_back(Item::Literal(static_cast<uint8_t>(i * 7 + i / 256)));
  oldest.items.push_back(Item::Match(10, 8191));
  std::vector<Item> all = zeroBits.items;
  for (const Block* block : {&longest, &oldest}) all.insert(all.end(), block->items.begin(), block->items.end());
  const Bytes body = lh5test::WriteStream({zeroBits, longest, oldest});
  const Bytes expected = lh5test::ExpandItems(all);
  for (const std::vector<int32_t>& chunks : {std::vector<int32_t>{}, std::vector<int32_t>{100, 7}}) {
    Options options;
    options.Chunks = chunks;
    EXPECT_TRUE(kLh5.ExpectSame(body, static_cast<int32_t>(expected.size()), options).Output == expected);
  }
}
// A valid first block long enough for the word reader, ending in long
// matches whose output spans several frame blocks, then a block whose table
// fails where it is read or used, then filler bytes. Both must have handed
// the frame the same output, and read the same input, when they fail.
TEST(Lh5DecodeFast, BadTablesAfterOutput) {
  Block first;
  std::mt19937 rng(99);
  const Bytes text = TextLike(40000, 10, kLh5Repeats);
  for (const uint8_t b : text) {
    if (rng() % 5 == 0) {
      first.items.push_back(Item::Match(3 + static_cast<int>(rng() % 60), static_cast<int>(rng() % 5000)));
    } else {
      first.items.push_back(Item::Literal(b));
    }
  }
  for (int i = 0; i < 100; ++i) first.items.push_back(Item::Match(256, 300));
  const auto firstSize = static_cast<int32_t>(lh5test::ExpandItems(first.items).size());
  const struct {
    const char* name;
    const char* bits;
  } cases[] = {
      {"over-full code-length code", "00100 001 001 001 00 001"},
      {"position length 20", "00000 00000 000000000 001000001 0010 111 1111111111111 0 001"},
      {"all-zero symbol code", "00000 00000 000000101 0000 0000"},
      {"all-zero position code used by a match", "00000 00000 000000000 100000010 0001 000"},
      {"all-zero position code, literals only", "00000 00000 000000000 001000001 0001 000"},
  };
  for (const auto& c : cases) {
    for (const int32_t blockSize : {1, 5000}) {
      BitWriter w;
      lh5test::WriteBlock(w, first, &rng);
      w.Put(16, static_cast<uint32_t>(blockSize)).Bits(c.bits);
      Bytes body = w.Bytes();
      const auto headerEnd = static_cast<int32_t>(body.size());
      const Bytes filler = RandomBytes(20000, 11);
      body.insert(body.end(), filler.begin(), filler.end());
      // Reads that end around the failing header, so that the bits the
      // reference consumes before it fails decide whether it reads on.
      std::vector<std::vector<int32_t>> chunkings = {{}, {1, 8191, 30}};
      for (int32_t d = -2; d <= 3; ++d) {
        std::vector<int32_t> chunks(20, 8192);
        chunks[0] = (headerEnd + d) % 8192;
        chunkings.push_back(chunks);
      }
      for (const std::vector<int32_t>& chunks : chunkings) {
        SCOPED_TRACE(::testing::Message() << c.name << ", block size " << blockSize << ", chunks "
                                          << ::testing::PrintToString(chunks));
        Options options;
        options.Chunks = chunks;
        kLh5.ExpectSame(body, firstSize + 50000, options);
      }
    }
  }
}
// Symbol length lists around the one entry past the alphabet: a zero run
// may end there, not beyond.
TEST(Lh5DecodeFast, SymbolListsAtTheExtraEntry) {
  const struct {
    const char* name;
    const char* symbolList;
    bool decodes;
  } cases[] = {
      {"run ends at 509", "111111110 1 1 0 111101000", true},
      {"count 511, run ends at 510", "111111111 1 1 0 111101001", true},
      {"count 509, run ends at 510", "111111101 1 1 0 111101001", true},
      {"run ends at 511", "111111111 1 1 0 111101010", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    w.Put(16, 3)
        .Bits("00100 000 000 001 00 001")  // t = 2 code 0, t = 3 code 1
        .Bits(c.symbolList)                // symbols 0 and 1 of length 1, then zeros
        .Bits("0000 0000")
        .Bits("1 0 1");
    const Outcome fast = kLh5.ExpectSame(w.Bytes(), 3);
    if (c.decodes) {
      EXPECT_EQ(fast.Error, "");
      EXPECT_TRUE(fast.Output == (Bytes{1, 0, 1}));
    } else {
      EXPECT_EQ(fast.Error, "ELZHBadDecodeTable: Bad decode table in archive!");
    }
  }
}

// Damage anywhere: both decoders raise the same exception at the same
// point, or produce the same bytes.
TEST(Lh5DecodeFast, DamagedAndRandomBodies) {
  std::mt19937 rng(31337);
  const Bytes data = Shifting(50000, 12, kLh5Repeats);
  const Bytes body = kLh5.Encode(data);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    Bytes damaged = body;
    for (int flips = static_cast<int>(1 + rng() % 4); flips > 0; --flips) {
      damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    Options options;
    if (round % 2 == 1) options.Chunks = {static_cast<int32_t>(1 + rng() % 9000)};
    kLh5.ExpectSame(damaged, static_cast<int32_t>(data.size()), options);
  }
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    Bytes random = RandomBytes(rng() % 20000, static_cast<uint32_t>(rng()));
    // Zero-heavy bodies reach the single-code forms more often.
    if (round % 2 == 0) {
      for (auto& b : random) b &= static_cast<uint8_t>(rng() & rng());
    }
    kLh5.ExpectSame(random, static_cast<int32_t>(rng() % 100000));
  }
}

// ---------------------------------------------------------------------------
// LZH only

// A body that always codes the symbol of node 0, the lightest leaf (a match
// with position 0). The rebuild keeps the leaves in order, so at every
// rebuild the symbol just decoded lands in node 0 again, whose slot number
// is also the parent entry that ends the climb.
Bytes LightestLeafBody(int32_t symbols, int32_t& expandedSize) {
  TCodecSettings settings;
  settings.UnlimitedOutput = true;
  TMemoryStream source;
  TMemoryStream dest;
  auto frame = std::make_unique<CodecFrame>(settings, dest, source, 0, false, false);
  auto encoder = std::make_unique<lzh::LzhEncoder>(*frame);
  encoder->LzhStartHuffman();
  expandedSize = 0;
  for (int32_t n = 0; n < symbols; ++n) {
    const int32_t s = encoder->HuffChild[0] - lzh::LzhNodeCount;
    encoder->LzhPutSymbol(s);
    if (s < 256) {
      ++expandedSize;
    } else {
      encoder->LzhPutPosition(0);
      expandedSize += lzh::LzhSymbolLength(s);
    }
  }
  encoder->LzhFlushBits();
  frame->FlushFinal();
  return dest.Data();
}
TEST(LzhDecodeFast, RebuildsThatPutTheDecodedLeafFirst) {
  // 100000 symbols pass five rebuilds; read in whole blocks (the word reader)
  // and in pieces too short for it (the exact reader).
  int32_t size = 0;
  const Bytes body = LightestLeafBody(100000, size);
  for (const std::vector<int32_t>& chunks : {std::vector<int32_t>{}, std::vector<int32_t>{7}}) {
    SCOPED_TRACE(::testing::PrintToString(chunks));
    Options options;
    options.Chunks = chunks;
    const Outcome fast = kLzh.ExpectSame(body, size, options);
    EXPECT_EQ(fast.Output.size(), static_cast<size_t>(size));
  }
}
TEST(LzhDecodeFast, RandomBodies) {
  // Random bits grow the tree unevenly and make matches from anywhere in the
  // window, including entries not yet written.
  std::mt19937 random(20240612);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const Bytes body = RandomBytes(random() % 40000, static_cast<uint32_t>(random()));
    const auto destSize = static_cast<int32_t>(random() % 150000);
    Options options;
    if (round % 3 == 1) options.Chunks = {static_cast<int32_t>(1 + random() % 9000)};
    if (round % 4 == 2) {
      options.Key = static_cast<int32_t>(random());
      options.Locked = true;
    }
    kLzh.ExpectSame(body, destSize, options);
  }
}

}  // namespace
}  // namespace qx
