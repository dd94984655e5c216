// The "LZH" codec: hand-made bodies for the decoder, exact bodies from the
// encoder, the adaptive tree and position code, and round trips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/codecs.h"
#include "codec/reference/lzh_decode.h"
#include "codec/lzh_encode.h"
#include "platform/stream.h"
#include "support/codec_samples.h"

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;
using lzh::LzhTree;
using lzh::LzhDecoder;
using lzh::LzhEncoder;
using test::TextLike;

Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

using RunResult = test::CodecRun;


RunResult Expand(const Bytes& body, int32_t destSize, int32_t key = 0, bool locked = false) {
  return test::ExpandRun(MethodNumber(TMethod::Lzh), body, destSize, key, locked);
}

RunResult Compress(const Bytes& input, bool unlimited = true, int32_t key = 0) {
  return test::CompressRun(MethodNumber(TMethod::Lzh), input, key, unlimited);
}

uint32_t ByteSum(const Bytes& data) {
  uint32_t sum = 0;
  for (const uint8_t b : data) sum += b;
  return sum;
}

// A frame over memory streams, for driving the codec's parts directly.
struct MemoryFrame {
  MemoryFrame(Bytes source, bool expand) : Source(std::move(source)) {
    Settings.UnlimitedOutput = true;
    Frame = std::make_unique<CodecFrame>(Settings, Dest, Source, static_cast<int32_t>(Source.Size()), expand,
                                         false);
  }
  TCodecSettings Settings;
  TMemoryStream Source;
  TMemoryStream Dest;
  std::unique_ptr<CodecFrame> Frame;
};

// The symbols and positions of a body, read with the decoder's own parts.
struct CodedItem {
  int32_t Symbol;
  int32_t Position;  // -1 for a literal
  bool operator==(const CodedItem&) const = default;
};

std::vector<CodedItem> ReadItems(const Bytes& body, int32_t destSize) {
  MemoryFrame memory(body, true);
  auto decoder = std::make_unique<LzhDecoder>(*memory.Frame);
  decoder->LzhStartHuffman();
  std::vector<CodedItem> items;
  int32_t produced = 0;
  while (produced < destSize) {
    const int32_t s = decoder->LzhReadSymbol();
    if (s < 256) {
      items.push_back({s, -1});
      ++produced;
    } else {
      items.push_back({s, decoder->LzhReadPosition()});
      produced += lzh::LzhSymbolLength(s);
    }
  }
  return items;
}

// ---------------------------------------------------------------------------
// Decoder

struct DecodeCase {
  const char* Name;
  Bytes Body;
  int32_t DestSize;
  Bytes Expected;
  int64_t SourcePosition;  // how far the source is read: all of it, or nothing
};

TEST(LzhDecode, HandMadeBodies) {
  // In the initial tree the symbols 0..115 have nine-bit codes, 116..313
  // eight-bit ones: 0x00 = 110001100, 0x41 = 111001101, 0x74 = 00000000,
  // length 5 (symbol 258) = 10001110, length 7 (symbol 260) = 10010000.
  // A position is the prefix code of its upper six bits (u = 0: 000,
  // u = 63: 11111111) and then its lower six bits.
  const std::vector<DecodeCase> cases = {
      // 111001101 0000000
      {"LiteralA", {0xE6, 0x80}, 1, {0x41}, 2},
      // 110001100 0000000
      {"LiteralZero", {0xC6, 0x00}, 1, {0x00}, 2},
      // 111001101 | 10010000 (length 7) | 000 000000 (position 0) | padding
      {"RunByMatchAtPositionZero", {0xE6, 0xC8, 0x00, 0x00}, 8, Bytes(8, 0x41), 4},
      // 10001110 (length 5) | 000 000000: five bytes of the initial space fill
      {"MatchIntoInitialFill", {0x8E, 0x00, 0x00}, 5, Bytes(5, 0x20), 3},
      // 10001110 (length 5) | 11111111 111111 (position 4095) | 00: the copy
      // starts at the very entry being written, 4036, which no well-formed
      // body reads before writing; it holds a space too.
      {"MatchFromUnwrittenEntries", {0x8E, 0xFF, 0xFC}, 5, Bytes(5, 0x20), 3},
      // No body at all: the bits read as zero, 00000000 is the literal 0x74.
      {"EmptyBodyReadsZeroBits", {}, 1, {0x74}, 0},
      // A match is copied whole, past DestSize.
      {"MatchCopiedWhole", {0xE6, 0xC8, 0x00, 0x00}, 2, Bytes(8, 0x41), 4},
      // No DestSize: nothing is read, and the count and checksum are 0.
      {"DestSizeZero", {0xE6, 0x80}, 0, {}, 0},
      {"DestSizeNegative", {0xE6, 0x80}, -5, {}, 0},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const RunResult result = Expand(c.Body, c.DestSize);
    EXPECT_EQ(result.Output, c.Expected);
    EXPECT_EQ(result.Checksum, ByteSum(c.Expected));
    EXPECT_EQ(result.SourcePosition, c.SourcePosition);
    if (c.DestSize <= 0) {
      EXPECT_EQ(result.Count, 0);
    }
  }
}

TEST(LzhDecode, TruncatedBodyStillWritesDestSize) {
  // The body of "AAAAAAAA" cut after its first byte: the rest reads as zeros.
  for (const int32_t destSize : {3, 100, 5000}) {
    const RunResult result = Expand({0xE6}, destSize);
    EXPECT_GE(result.Output.size(), static_cast<size_t>(destSize));
    EXPECT_LE(result.Output.size(), static_cast<size_t>(destSize) + 59);
  }
}

TEST(LzhDecode, RandomBodiesNeverFail) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 300; ++round) {
    Bytes body(random() % 600);
    for (uint8_t& b : body) b = static_cast<uint8_t>(random());
    const auto destSize = static_cast<int32_t>(random() % 6000);
    const RunResult result = Expand(body, destSize);
    ASSERT_GE(result.Output.size(), static_cast<size_t>(destSize));
    ASSERT_LE(result.Output.size(), static_cast<size_t>(destSize) + 59);
    ASSERT_EQ(result.Checksum, ByteSum(result.Output));
  }
}

// ---------------------------------------------------------------------------
// The adaptive tree

void ExpectTreeSound(const LzhTree& tree) {
  std::vector<int> leafSeen(lzh::LzhSymbolCount, 0);
  for (int32_t i = 0; i < lzh::LzhNodeCount; ++i) {
    if (i + 1 < lzh::LzhNodeCount) {
      ASSERT_LE(tree.HuffFreq[i], tree.HuffFreq[i + 1]) << i;
    }
    const int32_t c = tree.HuffChild[i];
    if (c >= lzh::LzhNodeCount) {
      ASSERT_LT(c - lzh::LzhNodeCount, lzh::LzhSymbolCount);
      ++leafSeen[c - lzh::LzhNodeCount];
      ASSERT_EQ(tree.HuffParent[c], i);
    } else {
      ASSERT_EQ(c % 2, 0);
      ASSERT_LT(c + 1, i);
      ASSERT_EQ(tree.HuffFreq[i], tree.HuffFreq[c] + tree.HuffFreq[c + 1]) << i;
      ASSERT_EQ(tree.HuffParent[c], i);
      ASSERT_EQ(tree.HuffParent[c + 1], i);
    }
  }
  for (const int seen : leafSeen) ASSERT_EQ(seen, 1);
  ASSERT_EQ(tree.HuffFreq[lzh::LzhNodeCount], 0xFFFF);
}

TEST(LzhTree, InitialTree) {
  auto tree = std::make_unique<LzhTree>();
  tree->LzhStartHuffman();
  ExpectTreeSound(*tree);
  EXPECT_EQ(tree->HuffFreq[lzh::LzhRoot], 314);
  EXPECT_EQ(tree->HuffParent[lzh::LzhRoot], 0);
}

TEST(LzhTree, FirstRebuildStartsTheUpdateOfSymbol32455) {
  auto tree = std::make_unique<LzhTree>();
  tree->LzhStartHuffman();
  std::mt19937 random(7);
  // Skewed symbols, so that the tree takes many shapes and long codes.
  auto next = [&] { return static_cast<int32_t>(std::min<uint32_t>(static_cast<uint32_t>(random() % 400), static_cast<uint32_t>(random() % 314))); };
  for (int32_t n = 1; n <= 32454; ++n) {
    tree->LzhUpdateTree(next());
    ASSERT_EQ(tree->HuffFreq[lzh::LzhRoot], 314 + n);
    if (n % 4096 == 0) ExpectTreeSound(*tree);
  }
  EXPECT_EQ(tree->HuffFreq[lzh::LzhRoot], 0x8000);
  ExpectTreeSound(*tree);

  uint32_t halved = 0;
  for (int32_t i = 0; i < lzh::LzhNodeCount; ++i) {
    if (tree->HuffChild[i] >= lzh::LzhNodeCount) halved += (tree->HuffFreq[i] + 1u) / 2;
  }
  tree->LzhUpdateTree(next());
  EXPECT_EQ(tree->HuffFreq[lzh::LzhRoot], halved + 1);
  ExpectTreeSound(*tree);

  // Several more rebuilds keep the tree sound.
  for (int32_t n = 0; n < 100000; ++n) tree->LzhUpdateTree(next());
  ExpectTreeSound(*tree);
}

// ---------------------------------------------------------------------------
// The position code

TEST(LzhPositionCode, CanonicalTables) {
  const auto& table = lzh::LzhPosition;
  struct Range {
    int32_t FirstV, LastV, FirstU, Length;
  };
  // v ranges whose top bits are the code of u (one u per 2^(8 - length) v).
  for (const Range& range : {Range{0x00, 0x1F, 0, 3}, Range{0x20, 0x4F, 1, 4}, Range{0x50, 0x8F, 4, 5},
                             Range{0x90, 0xBF, 12, 6}, Range{0xC0, 0xEF, 24, 7}, Range{0xF0, 0xFF, 48, 8}}) {
    for (int32_t v = range.FirstV; v <= range.LastV; ++v) {
      SCOPED_TRACE(v);
      EXPECT_EQ(table.LzhPosLen[v], range.Length);
      EXPECT_EQ(table.LzhPosHigh[v], range.FirstU + ((v - range.FirstV) >> (8 - range.Length)));
    }
  }
  const uint8_t firstCodes[] = {0x00, 0x20, 0x30, 0x40, 0x50, 0x58};
  for (int32_t u = 0; u < 6; ++u) EXPECT_EQ(table.LzhPosCode[u], firstCodes[u]);
  EXPECT_EQ(table.LzhPosCode[12], 0x90);   // 100100
  EXPECT_EQ(table.LzhPosCode[23], 0xBC);   // 101111
  EXPECT_EQ(table.LzhPosCode[24], 0xC0);   // 1100000
  EXPECT_EQ(table.LzhPosCode[47], 0xEE);   // 1110111
  EXPECT_EQ(table.LzhPosCode[48], 0xF0);
  EXPECT_EQ(table.LzhPosCode[63], 0xFF);
  for (int32_t u = 0; u < 64; ++u) {
    EXPECT_EQ(table.LzhPosHigh[table.LzhPosCode[u]], u);
    EXPECT_EQ(table.LzhPosLen[table.LzhPosCode[u]], table.LzhPosCodeLen[u]);
  }
}

TEST(LzhPositionCode, EveryPositionReadsBack) {
  MemoryFrame out({}, false);
  auto encoder = std::make_unique<LzhEncoder>(*out.Frame);
  encoder->LzhStartHuffman();
  for (int32_t p = 0; p < 4096; ++p) encoder->LzhPutPosition(p);
  encoder->LzhFlushBits();
  out.Frame->FlushFinal();

  MemoryFrame in(out.Dest.Data(), true);
  auto decoder = std::make_unique<LzhDecoder>(*in.Frame);
  decoder->LzhStartHuffman();
  for (int32_t p = 0; p < 4096; ++p) ASSERT_EQ(decoder->LzhReadPosition(), p);
}

// ---------------------------------------------------------------------------
// Bit output

TEST(LzhBits, PutBitsPacksMostSignificantFirst) {
  MemoryFrame out({}, false);
  auto encoder = std::make_unique<LzhEncoder>(*out.Frame);
  encoder->LzhStartHuffman();
  encoder->LzhPutBits(3, 0xA000);   // 101
  encoder->LzhPutBits(16, 0xFFFF);  // sixteen ones: crosses two byte borders at once
  encoder->LzhPutBits(1, 0x0000);   // 0
  encoder->LzhPutBits(16, 0x8001);  // 1000000000000001
  encoder->LzhPutBits(5, 0x6800);   // 01101
  encoder->LzhFlushBits();
  out.Frame->FlushFinal();
  // 10111111 11111111 11101000 00000000 00010110 1(0000000)
  EXPECT_EQ(out.Dest.Data(), (Bytes{0xBF, 0xFF, 0xE8, 0x00, 0x16, 0x80}));
}

// ---------------------------------------------------------------------------
// Encoder

struct EncodeCase {
  const char* Name;
  Bytes Input;
  Bytes Body;
};

TEST(LzhEncode, ExactBodies) {
  const std::vector<EncodeCase> cases = {
      {"Empty", {}, {}},
      // 111001101 (literal 0x41) and seven zero bits of padding
      {"SingleByte", {0x41}, {0xE6, 0x80}},
      // 111001101 | 10010000 (length 7) | 000 000000 (position 0) | padding
      {"EightEqualBytes", Bytes(8, 0x41), {0xE6, 0xC8, 0x00, 0x00}},
      // 11000101 (length 60) | 000 111011 (position 59) | padding: the string
      // is found in the space fill, 60 bytes back.
      {"SixtySpaces", Bytes(60, 0x20), {0xC5, 0x1D, 0x80}},
      // 10001100 (length 3) | 000 111011 (position 59) | padding: the window
      // entries that hold no input yet are spaces, so the three spaces read
      // on as a 60-byte string of spaces, equal to the one at 3976.
      {"ThreeSpacesSeeTheFill", Bytes(3, 0x20), {0x8C, 0x1D, 0x80}},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const RunResult result = Compress(c.Input);
    EXPECT_EQ(result.Output, c.Body);
    EXPECT_EQ(result.Count, static_cast<int32_t>(c.Body.size()));
    EXPECT_EQ(result.Checksum, ByteSum(c.Input));
  }
}

TEST(LzhEncode, CodedItems) {
  // Of equally long matches the nearest is coded.
  EXPECT_EQ(ReadItems(Compress(FromText("abcabcabcabc")).Output, 12),
            (std::vector<CodedItem>{{'a', -1}, {'b', -1}, {'c', -1}, {lzh::LzhLengthSymbol(9), 2}}));
  EXPECT_EQ(ReadItems(Compress(Bytes(200, 0x07)).Output, 200),
            (std::vector<CodedItem>{{0x07, -1},
                                    {lzh::LzhLengthSymbol(60), 0},
                                    {lzh::LzhLengthSymbol(60), 0},
                                    {lzh::LzhLengthSymbol(60), 0},
                                    {lzh::LzhLengthSymbol(19), 0}}));
}

TEST(LzhEncode, OutputLimitInCompressMode) {
  // Two bytes of body for one byte of input.
  EXPECT_THROW(Compress({0x41}, false), EUnableToCompress);
  Bytes noise(5000);
  std::mt19937 random(3);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
  EXPECT_THROW(Compress(noise, false), EUnableToCompress);
  // Compressible input fits.
  const Bytes text = FromText(std::string(50, 'x') + "the end");
  const RunResult result = Compress(text, false);
  EXPECT_EQ(Expand(result.Output, static_cast<int32_t>(text.size())).Output, text);
}

TEST(LzhEncode, KeyScramblesTheBody) {
  const Bytes input = FromText("A locked member, scrambled with the key stream of its owner.");
  const int32_t key = 0x5A3C1F07;
  const RunResult plain = Compress(input);
  const RunResult locked = Compress(input, true, key);
  ASSERT_EQ(locked.Output.size(), plain.Output.size());
  const uint8_t keyBytes[] = {0x07, 0x1F, 0x3C, 0x5A};
  for (size_t i = 0; i < plain.Output.size(); ++i) {
    EXPECT_EQ(locked.Output[i], plain.Output[i] ^ keyBytes[i % 4]);
  }
  const auto size = static_cast<int32_t>(input.size());
  EXPECT_EQ(Expand(locked.Output, size, key, true).Output, input);
  EXPECT_NE(Expand(locked.Output, size, key, false).Output, input);
}

TEST(LzhEncode, AbortedInputGivesACompleteBodyForTheBytesTaken) {
  Bytes input(20000);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>("abcdefgh"[i % 8] + i / 997);
  TCodecSettings settings;
  settings.UnlimitedOutput = true;
  int reports = 0;
  settings.OnShowProgress = [&](int32_t& percentage) {
    if (++reports == 2) percentage = -1;
  };
  TMemoryStream source(input);
  TMemoryStream dest;
  uint32_t checksum = 0;
  RunCodec(settings, dest, source, static_cast<int32_t>(input.size()), 0, MethodNumber(TMethod::Lzh), checksum, false, false);
  const Bytes taken(input.begin(), input.begin() + CodecFrame::kBlockSize);
  EXPECT_EQ(Expand(dest.Data(), CodecFrame::kBlockSize).Output, taken);
}

// ---------------------------------------------------------------------------
// The match finder

// Checks every search tree: links, order, the shared-prefix counts, and that
// every node sits in the tree its first three bytes choose.
void ExpectMatchTreesSound(const LzhEncoder& encoder) {
  const int32_t nil = LzhEncoder::LzhNil;
  auto shared = [&](int32_t a, int32_t b) {
    int32_t k = 0;
    while (k < lzh::LzhMaxMatch && encoder.LzhWindow[a + k] == encoder.LzhWindow[b + k]) ++k;
    return k;
  };
  for (int32_t n = 0; n < lzh::LzhWindowSize; ++n) {
    const int32_t parent = encoder.MatchParent[n];
    if (parent == nil) continue;
    SCOPED_TRACE(n);
    if (parent > nil) {
      ASSERT_EQ(parent, encoder.LzhTreeRoot(n));
      ASSERT_EQ(encoder.MatchRight[parent], n);
      ASSERT_EQ(encoder.MatchShared[n], 1);
    } else {
      ASSERT_TRUE(encoder.MatchLeft[parent] == n || encoder.MatchRight[parent] == n);
      ASSERT_EQ(encoder.MatchShared[n], shared(parent, n));
      const bool right = encoder.MatchRight[parent] == n;
      const int order = std::memcmp(&encoder.LzhWindow[n], &encoder.LzhWindow[parent], lzh::LzhMaxMatch);
      ASSERT_TRUE(right ? order > 0 : order < 0);
    }
    for (const int32_t child : {encoder.MatchLeft[n], encoder.MatchRight[n]}) {
      if (child != nil) {
        ASSERT_EQ(encoder.MatchParent[child], n);
      }
    }
  }
}

TEST(LzhMatchFinder, TreesStaySoundAndFindTheLongestMatch) {
  // Slides the window over data from a small alphabet with long repeats, as
  // the encoder does when it codes literals, and checks the trees on the way.
  MemoryFrame unused({}, false);
  auto encoder = std::make_unique<LzhEncoder>(*unused.Frame);
  encoder->LzhStartHuffman();
  encoder->LzhInitMatchTrees();
  std::memset(encoder->LzhWindow, 'a', sizeof encoder->LzhWindow);
  std::mt19937 random(11);
  Bytes history;
  auto nextByte = [&]() -> uint8_t {
    // Mostly copies of earlier stretches, some fresh bytes from "abc".
    if (history.size() > 100 && random() % 8 != 0) {
      return history[history.size() - 1 - random() % 3 * 37];
    }
    return static_cast<uint8_t>('a' + random() % 3);
  };
  int32_t s = 0;
  int32_t r = lzh::LzhStartPosition;
  for (int32_t k = 0; k < lzh::LzhMaxMatch; ++k) encoder->LzhWindow[r + k] = nextByte();
  for (int32_t k = 1; k <= lzh::LzhMaxMatch; ++k) encoder->LzhInsertString(r - k);
  encoder->LzhInsertString(r);
  for (int32_t step = 0; step < 12000; ++step) {
    const uint8_t c = nextByte();
    history.push_back(c);
    encoder->LzhDeleteString(s);
    encoder->LzhWindow[s] = c;
    if (s < lzh::LzhMaxMatch - 1) encoder->LzhWindow[s + lzh::LzhWindowSize] = c;
    s = (s + 1) & lzh::LzhWindowMask;
    r = (r + 1) & lzh::LzhWindowMask;
    encoder->LzhInsertString(r);
    if (step % 211 != 0) continue;
    SCOPED_TRACE(step);
    ExpectMatchTreesSound(*encoder);
    // The longest match with any string in the trees, r's own excepted.
    int32_t best = 0;
    for (int32_t n = 0; n < lzh::LzhWindowSize; ++n) {
      if (n == r || encoder->MatchParent[n] == LzhEncoder::LzhNil) continue;
      int32_t k = 0;
      while (k < lzh::LzhMaxMatch && encoder->LzhWindow[n + k] == encoder->LzhWindow[r + k]) ++k;
      best = std::max(best, k);
    }
    ASSERT_EQ(encoder->MatchLength, best < 3 ? 0 : best);
    if (best >= 3) {
      const int32_t from = (r - encoder->MatchPosition - 1) & lzh::LzhWindowMask;
      ASSERT_EQ(std::memcmp(&encoder->LzhWindow[from], &encoder->LzhWindow[r], best), 0);
    }
  }
}

// ---------------------------------------------------------------------------
// Round trips

Bytes BinaryLike(size_t size, uint32_t seed) {
  // Records of little-endian fields with slowly changing values, some
  // zero padding and stretches of noise, like an executable's data.
  std::mt19937 random(seed);
  Bytes data;
  uint32_t counter = 0x401000;
  while (data.size() < size) {
    switch (random() % 4) {
      case 0:
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(counter >> (8 * i)));
        counter += static_cast<uint32_t>(4 * (random() % 16));
        break;
      case 1:
        data.insert(data.end(), random() % 24, 0);
        break;
      case 2:
        for (auto i = static_cast<int>(random() % 12); i > 0; --i) data.push_back(static_cast<uint8_t>(random()));
        break;
      default:
        data.push_back(static_cast<uint8_t>(0xE8 + random() % 3));
        break;
    }
  }
  data.resize(size);
  return data;
}

Bytes Periodic(size_t size, size_t period, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes unit(period);
  for (uint8_t& b : unit) b = static_cast<uint8_t>(random());
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = unit[i % period];
  return data;
}

Bytes Noise(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes data(size);
  for (uint8_t& b : data) b = static_cast<uint8_t>(random());
  return data;
}

struct RoundTripCase {
  const char* Name;
  Bytes Input;
};

TEST(LzhRoundTrip, EncodedBodiesDecodeToTheInput) {
  const std::vector<RoundTripCase> cases = {
      {"Empty", {}},
      {"OneByte", {0x00}},
      {"TwoBytes", {0xFF, 0x20}},
      {"ShorterThanTheLookahead", FromText("abcabcab")},
      {"Run", Bytes(10000, 0x94)},
      {"Spaces", Bytes(9000, 0x20)},
      {"Noise", Noise(50000, 1)},  // one literal per byte: rebuilds the tree
      {"Text", TextLike(100000, 2)},
      {"Period4095", Periodic(20000, 4095, 3)},
      {"Period4096", Periodic(20000, 4096, 4)},
      {"Period4097", Periodic(20000, 4097, 5)},
      {"TextLikeMegabytes", TextLike(2 << 20, 6)},
      {"BinaryLikeMegabyte", BinaryLike(1 << 20, 7)},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const RunResult body = Compress(c.Input);
    EXPECT_EQ(body.Checksum, ByteSum(c.Input));
    const RunResult back = Expand(body.Output, static_cast<int32_t>(c.Input.size()));
    ASSERT_EQ(back.Output.size(), c.Input.size());
    EXPECT_TRUE(back.Output == c.Input);
    EXPECT_EQ(back.Checksum, body.Checksum);
  }
}

TEST(LzhRoundTrip, ManySmallInputs) {
  std::mt19937 random(99);
  for (int round = 0; round < 200; ++round) {
    // Short inputs over small alphabets, so that matches end near the end of
    // the input and reach into entries that hold no input.
    Bytes input(random() % 300);
    const uint32_t alphabet = 1 + random() % 4;
    for (uint8_t& b : input) b = static_cast<uint8_t>(0x20 + random() % alphabet);
    const RunResult body = Compress(input);
    ASSERT_EQ(Expand(body.Output, static_cast<int32_t>(input.size())).Output, input) << round;
  }
}

}  // namespace
}  // namespace qx
