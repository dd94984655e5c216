// Golden bodies: the exact output of both encoders over several megabytes of
// data made here, pinned by size and hash. Any change to the match finders,
// the code builders or the bit writers that alters a single output bit fails
// these tests, so the encoders can be reworked for speed with confidence.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "codec/frame.h"
#include "platform/stream.h"
#include "support/codec_samples.h"

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;


// A fixed generator (xorshift64*), so the data never depends on a library's
// distributions.
class TestRandom {
 public:
  explicit TestRandom(uint64_t seed) : state_(seed) {}
  uint32_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return static_cast<uint32_t>((state_ * 0x2545F4914F6CDD1DULL) >> 32);
  }
  // 0..n-1 (n > 0); the small bias of the modulo does not matter here.
  uint32_t Below(uint32_t n) { return Next() % n; }

 private:
  uint64_t state_;
};

// 64-bit FNV-1a.
uint64_t Fnv1a(const Bytes& data) {
  uint64_t h = 0xCBF29CE484222325ULL;
  for (const uint8_t b : data) {
    h ^= b;
    h *= 0x100000001B3ULL;
  }
  return h;
}

// Words from a small vocabulary with skewed frequencies, punctuation, line
// breaks and indentation: long and short matches at all distances.
Bytes MakeText(size_t size, uint64_t seed) {
  static const char* const kWords[] = {
      "the",     "of",      "and",      "to",       "in",       "a",       "is",       "that",
      "for",     "it",      "as",       "with",     "was",      "on",      "be",       "by",
      "archive", "member",  "setup",    "install",  "window",   "program", "file",     "directory",
      "header",  "offset",  "checksum", "compress", "expand",   "block",   "position", "length",
      "return",  "static",  "const",    "int32_t",  "uint8_t",  "while",   "if",       "else",
      "{",       "}",       "(",        ")",        "=",        "+=",      "==",       "0x20",
  };
  constexpr uint32_t kWordCount = sizeof kWords / sizeof kWords[0];
  TestRandom random(seed);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    // The smaller of two draws favours the first words of the list.
    const uint32_t a = random.Below(kWordCount);
    const uint32_t b = random.Below(kWordCount);
    const std::string word = kWords[a < b ? a : b];
    out.insert(out.end(), word.begin(), word.end());
    const uint32_t gap = random.Below(40);
    if (gap == 0) {
      out.push_back('\n');
      for (uint32_t k = random.Below(4) * 2; k > 0; --k) out.push_back(' ');
    } else if (gap == 1) {
      out.push_back(',');
      out.push_back(' ');
    } else if (gap == 2) {
      out.push_back('.');
      out.push_back(' ');
    } else {
      out.push_back(' ');
    }
  }
  out.resize(size);
  return out;
}

// Records like a program's tables and code: little-endian counters, small
// deltas, repeated opcode-like patterns and stretches of zeros.
Bytes MakeBinary(size_t size, uint64_t seed) {
  TestRandom random(seed);
  Bytes out;
  out.reserve(size);
  uint32_t counter = 0x00401000;
  Bytes patterns[8];
  for (Bytes& p : patterns) {
    p.resize(3 + random.Below(12));
    for (uint8_t& b : p) b = static_cast<uint8_t>(random.Next());
  }
  while (out.size() < size) {
    switch (random.Below(6)) {
      case 0:
      case 1: {  // a table entry: address, small value, flags
        counter += 4 + random.Below(64);
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(counter >> (8 * k)));
        out.push_back(static_cast<uint8_t>(random.Below(16)));
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(random.Below(3)));
        out.push_back(0);
        break;
      }
      case 2:
      case 3: {  // an instruction-like pattern with a random operand
        const Bytes& p = patterns[random.Below(8)];
        out.insert(out.end(), p.begin(), p.end());
        out.push_back(static_cast<uint8_t>(random.Next()));
        break;
      }
      case 4: {  // zero padding
        out.insert(out.end(), random.Below(48), 0);
        break;
      }
      default: {  // noise
        for (uint32_t k = random.Below(24); k > 0; --k) out.push_back(static_cast<uint8_t>(random.Next()));
        break;
      }
    }
  }
  out.resize(size);
  return out;
}

// Runs of one byte value, from single bytes to runs far beyond the longest
// match of either codec.
Bytes MakeRuns(size_t size, uint64_t seed) {
  TestRandom random(seed);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const uint8_t value = static_cast<uint8_t>(random.Below(4) == 0 ? random.Next() : random.Below(4));
    const uint32_t shape = random.Below(8);
    const uint32_t length = shape < 4 ? 1 + random.Below(8) : shape < 7 ? random.Below(300) : random.Below(3000);
    out.insert(out.end(), length, value);
  }
  out.resize(size);
  return out;
}

// Incompressible bytes.
Bytes MakeRandom(size_t size, uint64_t seed) {
  TestRandom random(seed);
  Bytes out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(random.Next());
  return out;
}

// All four kinds in slices of varied size, so the encoders cross from one to
// another within their windows and blocks.
Bytes MakeMixed(size_t size, uint64_t seed) {
  TestRandom random(seed);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const size_t slice = 500 + random.Below(40000);
    const uint64_t sliceSeed = random.Next() | 1;
    Bytes part;
    switch (random.Below(4)) {
      case 0: part = MakeText(slice, sliceSeed); break;
      case 1: part = MakeBinary(slice, sliceSeed); break;
      case 2: part = MakeRuns(slice, sliceSeed); break;
      default: part = MakeRandom(slice, sliceSeed); break;
    }
    out.insert(out.end(), part.begin(), part.end());
  }
  out.resize(size);
  return out;
}

// With the checking readers' setting: a pinned body needs no bit past its
// end.
Bytes Decode(const Bytes& body, int32_t size, uint8_t method) {
  TCodecSettings settings;
  settings.RefuseReadPastInput = true;
  TMemoryStream source(body);
  TMemoryStream dest;
  uint32_t checksum = 0;
  RunCodec(settings, dest, source, static_cast<int32_t>(body.size()), size, method, checksum, /*Expand=*/true,
           /*Locked=*/false);
  Bytes out = dest.Data();
  // The LZH decoder copies its last match whole; the member size cuts it.
  if (out.size() > static_cast<size_t>(size)) out.resize(static_cast<size_t>(size));
  return out;
}

uint32_t ByteSum(const Bytes& data) {
  uint32_t sum = 0;
  for (const uint8_t b : data) sum += b;
  return sum;
}

struct GoldenCase {
  const char* Name;
  Bytes (*Make)(size_t, uint64_t);
  size_t Size;
  uint64_t Seed;
  int32_t Lh5Size;
  uint64_t Lh5Hash;
  int32_t LzhSize;
  uint64_t LzhHash;
};

// Sizes are deliberately not multiples of the windows or blocks.
const GoldenCase kGoldenCases[] = {
    {"Text", MakeText, 1'500'007, 11,
     376997, 0x52da1d0a5e292accULL, 419770, 0x71f2a8907c2930a2ULL},
    {"Binary", MakeBinary, 1'200'003, 22,
     450844, 0x714d48c8aeb092edULL, 478802, 0xce19bff677545f9aULL},
    {"Runs", MakeRuns, 700'001, 33,
     6311, 0x9f34ba4f556f02c9ULL, 19857, 0x07af70280968903bULL},
    {"Random", MakeRandom, 300'017, 44,
     301014, 0x84d11f1caaa8c3b4ULL, 300314, 0xbe54a4283d8a5262ULL},
    {"Mixed", MakeMixed, 1'000'033, 55,
     492668, 0x07885a8c4b24fe91ULL, 517174, 0x2f5653198ecd39e4ULL},
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.Name; }

class GoldenBodies : public testing::TestWithParam<GoldenCase> {};

void CheckGolden(const GoldenCase& c, uint8_t method, int32_t expectedSize, uint64_t expectedHash) {
  const Bytes input = c.Make(c.Size, c.Seed);
  ASSERT_EQ(input.size(), c.Size);
  const test::CodecRun encoded = test::CompressRun(method, input);
  EXPECT_EQ(encoded.Checksum, ByteSum(input));
  EXPECT_EQ(static_cast<int32_t>(encoded.Output.size()), expectedSize);
  EXPECT_EQ(Fnv1a(encoded.Output), expectedHash) << "hash 0x" << std::hex << Fnv1a(encoded.Output);
  // The pinned bodies are also valid ones.
  EXPECT_TRUE(Decode(encoded.Output, static_cast<int32_t>(input.size()), method) == input);
}

TEST_P(GoldenBodies, Lh5BodyIsUnchanged) {
  const GoldenCase& c = GetParam();
  CheckGolden(c, MethodNumber(TMethod::Lh5), c.Lh5Size, c.Lh5Hash);
}

TEST_P(GoldenBodies, LzhBodyIsUnchanged) {
  const GoldenCase& c = GetParam();
  CheckGolden(c, MethodNumber(TMethod::Lzh), c.LzhSize, c.LzhHash);
}

INSTANTIATE_TEST_SUITE_P(Data, GoldenBodies, testing::ValuesIn(kGoldenCases),
                         [](const testing::TestParamInfo<GoldenCase>& test) { return std::string(test.param.Name); });

}  // namespace
}  // namespace qx
