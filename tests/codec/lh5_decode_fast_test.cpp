// The fast "LH5" decoder against the straightforward one: the same bytes,
// checksum, progress reports (with the output written by then), input
// position, aborts and failures, on bodies from the encoder, streams made
// by the test-side writer (long codes, single-code forms, large blocks) and
// damaged or random ones, through short reads, keys and DestSize edges.
#include "codec/lh5_decode_fast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codec/codecs.h"
#include "codec/decoder_differential.h"
#include "codec/lh5_decode_stream_writer.h"
#include "platform/exceptions.h"
#include "platform/stream.h"

namespace qx {
namespace {

using namespace difftest;
using lh5test::BitWriter;
using lh5test::Block;
using lh5test::Code;
using lh5test::Item;

constexpr DecoderPair kLh5{&Lh5DecodeReference, &Lh5Decode, 4};

// Both decoders on the same body; identical outcomes required.
Outcome ExpectSameAsReference(const Bytes& body, int32_t destSize, const Options& options = {}) {
  return kLh5.ExpectSame(body, destSize, options);
}

Bytes Encode(const Bytes& input, int32_t key = 0) { return kLh5.Encode(input, key); }

// Inputs made here: incompressible, text-like with a skewed alphabet and
// near and far repeats, short-period runs (overlapping copies of every
// distance below a word), and a mix whose statistics change halfway.
Bytes TextLike(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"the ", "decoder ", "table ", "block ", "of ", "a ", "window ",
                                       "match ", "\n", "position ", "symbol ", "bits ", "and ", "LH5 "};
  std::mt19937 random(seed);
  Bytes data;
  while (data.size() < size) {
    if (data.size() > 100 && random() % 8 == 0) {
      const size_t length = 3 + random() % 300;
      const size_t from = data.size() - 1 - random() % std::min<size_t>(data.size() - 1, 8191);
      for (size_t i = 0; i < length; ++i) data.push_back(data[from + i]);
    } else {
      const std::string word = kWords[std::min<uint32_t>(random() % 16, random() % 14)];
      data.insert(data.end(), word.begin(), word.end());
    }
  }
  data.resize(size);
  return data;
}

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

Bytes Shifting(size_t size, uint32_t seed) {
  Bytes data = TextLike(size / 2, seed);
  const Bytes tail = RandomBytes(size - size / 2, seed + 1);
  data.insert(data.end(), tail.begin(), tail.end());
  return data;
}

struct Sample {
  const char* Name;
  Bytes Data;
};

const std::vector<Sample>& Samples() {
  static const std::vector<Sample> samples = {
      {"Empty", {}},
      {"OneByte", {0x41}},
      {"Random150k", RandomBytes(150000, 1)},
      {"Text300k", TextLike(300000, 2)},
      {"Periodic200k", Periodic(200000, 3)},
      {"Shifting200k", Shifting(200000, 4)},
  };
  return samples;
}

TEST(Lh5DecodeFast, EncodedBodiesMatchTheReference) {
  for (const Sample& sample : Samples()) {
    SCOPED_TRACE(sample.Name);
    const Bytes body = Encode(sample.Data);
    const auto size = static_cast<int32_t>(sample.Data.size());
    const Outcome fast = ExpectSameAsReference(body, size);
    EXPECT_TRUE(fast.Output == sample.Data);
    EXPECT_EQ(fast.Error, "");
  }
}

TEST(Lh5DecodeFast, ShortReadsAndStalls) {
  // Blocks shorter than the word reader's margins, of every length around
  // them, and reads that deliver nothing while data is left (after one of
  // those the reference reads only zero bits).
  const std::vector<std::vector<int32_t>> chunkings = {
      {1}, {7}, {21, 22, 23, 63, 64, 65}, {1000, 3}, {8192, 0, 5000}, {0, 2, 0, 40, 9000}, {300, 1, 1, 1, 1, 1, 1}};
  ExpectSameOverChunkings(kLh5, TextLike(120000, 5), chunkings);
}

TEST(Lh5DecodeFast, KeysAndLocking) { ExpectKeysAndLocking(kLh5, Shifting(60000, 6)); }

TEST(Lh5DecodeFast, ProgressReportsAndAborts) {
  // An abort makes the rest of the input read as zero bits, which soon
  // decode to a bad table or to filler up to DestSize.
  ExpectSameReportsAndAborts(kLh5, Shifting(200000, 7));
}

TEST(Lh5DecodeFast, DestSizeEdges) {
  const Bytes data = TextLike(30000, 8);
  const Bytes body = Encode(data);
  const auto size = static_cast<int32_t>(data.size());
  // Zero reads nothing; negative primes the reader and writes nothing; sizes
  // short of the data end inside or just after a match, which is copied
  // whole; sizes beyond it decode the zero bits past the body's end.
  for (const int32_t destSize : {0, -1, -100000, 1, 2, 9, 100, 8191, 8192, size - 1, size - 2, size - 37, size,
                                 size + 1, size + 5000, size + 200000}) {
    SCOPED_TRACE(destSize);
    const Outcome fast = ExpectSameAsReference(body, destSize);
    if (destSize == 0) {
      EXPECT_TRUE(fast.Output.empty());
      EXPECT_EQ(fast.SourcePosition, 0);
    } else if (destSize < 0) {
      EXPECT_TRUE(fast.Output.empty());
    } else if (fast.Error.empty()) {
      EXPECT_GE(fast.Output.size(), static_cast<size_t>(destSize));
      EXPECT_LE(fast.Output.size(), static_cast<size_t>(destSize) + 255);
    }
  }
  // Every cut in a stretch of matches, so that the last symbol ends before,
  // at and after DestSize; with one-byte reads after each longer one the
  // source position tells how many bytes the decoder took.
  Options tails;
  tails.Chunks = {200, 1, 1, 1, 1, 1, 1, 1, 1};
  for (int32_t destSize = 20000; destSize < 20100; ++destSize) {
    SCOPED_TRACE(destSize);
    ExpectSameAsReference(body, destSize);
    ExpectSameAsReference(body, destSize, tails);
  }
}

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
      const unsigned kind = rng() % 6;  // 0: one symbol only; 1: literals only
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
    const Outcome fast = ExpectSameAsReference(body, static_cast<int32_t>(expected.size()), options);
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
    EXPECT_TRUE(ExpectSameAsReference(body, static_cast<int32_t>(expected.size()), options).Output == expected);
  }
}

// A valid first block long enough for the word reader, ending in long
// matches whose output spans several frame blocks, then a block whose table
// fails where it is read or used, then filler bytes. Both must have handed
// the frame the same output, and read the same input, when they fail.
TEST(Lh5DecodeFast, BadTablesAfterOutput) {
  Block first;
  std::mt19937 rng(99);
  const Bytes text = TextLike(40000, 10);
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
        ExpectSameAsReference(body, firstSize + 50000, options);
      }
    }
  }
}

// Damage anywhere: both decoders raise the same exception at the same
// point, or produce the same bytes.
TEST(Lh5DecodeFast, DamagedAndRandomBodies) {
  std::mt19937 rng(31337);
  const Bytes data = Shifting(50000, 12);
  const Bytes body = Encode(data);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    Bytes damaged = body;
    for (int flips = static_cast<int>(1 + rng() % 4); flips > 0; --flips) {
      damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    Options options;
    if (round % 2 == 1) options.Chunks = {static_cast<int32_t>(1 + rng() % 9000)};
    ExpectSameAsReference(damaged, static_cast<int32_t>(data.size()), options);
  }
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    Bytes random = RandomBytes(rng() % 20000, static_cast<uint32_t>(rng()));
    // Zero-heavy bodies reach the single-code forms more often.
    if (round % 2 == 0) {
      for (auto& b : random) b &= static_cast<uint8_t>(rng() & rng());
    }
    ExpectSameAsReference(random, static_cast<int32_t>(rng() % 100000));
  }
}

TEST(Lh5DecodeFast, DestinationFailures) {
  // A write error surfaces at the same block, with the same reports before.
  const Bytes data = TextLike(100000, 9);
  const Bytes body = Encode(data);
  for (const int64_t failAfter : {0, 8191, 8192 * 5, 8192 * 12 - 1}) {
    SCOPED_TRACE(failAfter);
    Options options;
    options.FailAfter = failAfter;
    options.Chunks = {3000};
    const Outcome fast = ExpectSameAsReference(body, static_cast<int32_t>(data.size()), options);
    EXPECT_NE(fast.Error, "");
  }
}

}  // namespace
}  // namespace qx
