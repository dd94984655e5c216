// The fast "LZH" decoder against the straightforward one: the same bytes,
// checksum, progress reports (with the output written by then), input
// position, aborts and failures, on bodies from the encoder and random ones,
// through short reads, keys and DestSize edges.
#include "codec/lzh_decode_fast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codec/codecs.h"
#include "codec/decoder_differential.h"
#include "codec/lzh_encode.h"
#include "platform/exceptions.h"
#include "platform/stream.h"

namespace qx {
namespace {

using namespace difftest;

constexpr DecoderPair kLzh{&LzhDecodeReference, &LzhDecode, 2};

// Both decoders on the same body; identical outcomes required.
Outcome ExpectSameAsReference(const Bytes& body, int32_t destSize, const Options& options = {}) {
  return kLzh.ExpectSame(body, destSize, options);
}

Bytes Encode(const Bytes& input, int32_t key = 0) { return kLzh.Encode(input, key); }

// Inputs made here: incompressible, text-like with a skewed alphabet and
// repeats, runs, and a mix whose statistics change halfway (so the tree is
// rebuilt from very different weights).
Bytes TextLike(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"the ", "decoder ", "tree ", "weight ", "of ", "a ", "window ",
                                       "match ", "\n", "position ", "symbol ", "bits ", "and ", "LZH "};
  std::mt19937 random(seed);
  Bytes data;
  while (data.size() < size) {
    if (data.size() > 100 && random() % 8 == 0) {
      // An exact repeat of something seen, near or far.
      const size_t length = 3 + random() % 80;
      const size_t from = data.size() - 1 - random() % std::min<size_t>(data.size() - 1, 5000);
      for (size_t i = 0; i < length; ++i) data.push_back(data[from + i]);
    } else {
      const std::string word = kWords[std::min<uint32_t>(random() % 16, random() % 14)];
      data.insert(data.end(), word.begin(), word.end());
    }
  }
  data.resize(size);
  return data;
}

Bytes Runs(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes data;
  while (data.size() < size) data.insert(data.end(), 1 + random() % 300, static_cast<uint8_t>(random() % 4));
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
  // Random bytes are one literal symbol each, so 150000 of them pass four
  // tree rebuilds (the first at symbol 32455).
  static const std::vector<Sample> samples = {
      {"Empty", {}},
      {"OneByte", {0x41}},
      {"Random150k", RandomBytes(150000, 1)},
      {"Text300k", TextLike(300000, 2)},
      {"Runs200k", Runs(200000, 3)},
      {"Shifting200k", Shifting(200000, 4)},
  };
  return samples;
}

TEST(LzhDecodeFast, EncodedBodiesMatchTheReference) {
  for (const Sample& sample : Samples()) {
    SCOPED_TRACE(sample.Name);
    const Bytes body = Encode(sample.Data);
    const auto size = static_cast<int32_t>(sample.Data.size());
    const Outcome fast = ExpectSameAsReference(body, size);
    EXPECT_TRUE(fast.Output == sample.Data);
    EXPECT_EQ(fast.Error, "");
  }
}

TEST(LzhDecodeFast, ShortReadsAndStalls) {
  // Blocks shorter than the fast loop's margin, of every length around it,
  // and reads that deliver nothing while data is left (each one costs the
  // reference a byte of zeros and a fresh read at the next byte).
  const std::vector<std::vector<int32_t>> chunkings = {
      {1}, {7}, {15, 16, 17, 31, 32, 33}, {1000, 3}, {8192, 0, 5000}, {0, 2, 0, 40, 9000}};
  ExpectSameOverChunkings(kLzh, TextLike(120000, 5), chunkings);
}

TEST(LzhDecodeFast, KeysAndLocking) { ExpectKeysAndLocking(kLzh, Shifting(60000, 6)); }

TEST(LzhDecodeFast, ProgressReportsAndAborts) {
  // An abort makes the rest of the input read as zero bits; answering -1
  // once lets the block after the aborted one read normally again.
  ExpectSameReportsAndAborts(kLzh, TextLike(200000, 7));
}

TEST(LzhDecodeFast, DestSizeEdges) {
  const Bytes data = TextLike(30000, 8);
  const Bytes body = Encode(data);
  const auto size = static_cast<int32_t>(data.size());
  // Zero reads nothing; negative sets up and reads nothing; sizes short of
  // the data end inside or just after a match, which is copied whole; sizes
  // beyond it decode the zero bits past the body's end.
  for (const int32_t destSize : {0, -1, -100000, 1, 2, 9, 100, 8191, 8192, size - 1, size - 2, size - 37, size,
                                 size + 1, size + 5000, size + 200000}) {
    SCOPED_TRACE(destSize);
    const Outcome fast = ExpectSameAsReference(body, destSize);
    if (destSize <= 0) {
      EXPECT_TRUE(fast.Output.empty());
      EXPECT_EQ(fast.SourcePosition, 0);
      EXPECT_TRUE(fast.Reports.empty());
    } else {
      EXPECT_GE(fast.Output.size(), static_cast<size_t>(destSize));
      EXPECT_LE(fast.Output.size(), static_cast<size_t>(destSize) + 59);
    }
  }
  // Every cut in a stretch of matches, so that the last symbol ends before,
  // at and after DestSize.
  for (int32_t destSize = 20000; destSize < 20100; ++destSize) {
    SCOPED_TRACE(destSize);
    ExpectSameAsReference(body, destSize);
  }
}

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
    const Outcome fast = ExpectSameAsReference(body, size, options);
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
    ExpectSameAsReference(body, destSize, options);
  }
}

TEST(LzhDecodeFast, DestinationFailures) {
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
