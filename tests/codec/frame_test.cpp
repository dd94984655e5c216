#include "codec/frame.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

#include "codec/codecs.h"
#include "support/test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#define QX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_TEST_ASAN 1
#endif
#endif
#ifdef QX_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace qx {
namespace {

using test::Bytes;

// A memory stream that records the size of every read request and write,
// and the buffer of the last of each.
class RecordingStream : public TMemoryStream {
 public:
  using TMemoryStream::TMemoryStream;
  int32_t Read(void* buffer, int32_t count) override {
    reads.push_back(count);
    readBuffer = static_cast<const uint8_t*>(buffer);
    return TMemoryStream::Read(buffer, count);
  }
  int32_t Write(const void* buffer, int32_t count) override {
    writes.push_back(count);
    writeBuffer = static_cast<const uint8_t*>(buffer);
    return TMemoryStream::Write(buffer, count);
  }
  std::vector<int32_t> reads, writes;
  const uint8_t* readBuffer = nullptr;
  const uint8_t* writeBuffer = nullptr;
};

struct RunResult {
  Bytes out;
  uint32_t checksum = 0xDEADBEEF;
};

RunResult Expand(uint8_t method, const Bytes& body, const TCodecSettings& settings = {}, bool locked = false) {
  TMemoryStream source(body);
  TMemoryStream dest;
  RunResult r;
  RunCodec(settings, dest, source, static_cast<int32_t>(body.size()), 0, method, r.checksum, true, locked);
  r.out = dest.Data();
  return r;
}

TEST(PercentDone, BothBranchesTruncate) {
  EXPECT_EQ(PercentDone(8192, 20000), 40);
  EXPECT_EQ(PercentDone(16384, 20000), 81);
  EXPECT_EQ(PercentDone(8192, 1000000), 0);
  EXPECT_EQ(PercentDone(1000000, 1000000), 100);
  EXPECT_EQ(PercentDone(100001, 100001), 100);
}

struct RleCase {
  const char* label;
  Bytes body;
  Bytes expanded;
};
// Printed by its name where a failure or the test list shows the parameter.
void PrintTo(const RleCase& c, std::ostream* os) { *os << c.label; }

class RleExpandTest : public ::testing::TestWithParam<RleCase> {};

TEST_P(RleExpandTest, ExpandsTheBody) {
  const RunResult r = Expand(1, GetParam().body);
  EXPECT_EQ(r.out, GetParam().expanded);
  EXPECT_EQ(r.checksum, test::ByteSum(GetParam().expanded));
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, RleExpandTest,
    ::testing::Values(RleCase{"empty", {}, {}},
                      RleCase{"literals", {0x41, 0x42}, {0x41, 0x42}},
                      RleCase{"run_of_five", {0x41, 0x94, 0x05}, Bytes(5, 0x41)},
                      // After a run code the remembered byte is the escape.
                      RleCase{"second_run_repeats_escape", {0x41, 0x94, 0x05, 0x94, 0x03},
                              {0x41, 0x41, 0x41, 0x41, 0x41, 0x94, 0x94}},
                      RleCase{"count_one_adds_nothing", {0x41, 0x94, 0x01}, {0x41}},
                      RleCase{"escaped_escape", {0x94, 0x00}, {0x94}},
                      RleCase{"run_of_escapes", {0x94, 0x00, 0x94, 0x04}, Bytes(4, 0x94)},
                      RleCase{"run_at_start_repeats_zero", {0x94, 0x03}, {0x00, 0x00}},
                      RleCase{"lone_trailing_escape", {0x41, 0x94}, {0x41, 0x94}}),
    [](const auto& test) { return std::string(test.param.label); });

TEST(CodecFrame, ReadsInBlocksAndReportsProgressPerBlock) {
  Bytes body(20000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i % 0x90);  // no escapes
  RecordingStream source(body);
  TMemoryStream dest;
  std::vector<int32_t> reports;
  TCodecSettings settings;
  settings.OnShowProgress = [&](int32_t& p) { reports.push_back(p); };
  uint32_t checksum = 0;
  RunCodec(settings, dest, source, 20000, 0, MethodNumber(TMethod::Rle), checksum, true, false);
  EXPECT_EQ(reports, (std::vector<int32_t>{40, 81, 100}));
  // The chunk shrinks to what is left and the source is never asked for more.
  EXPECT_EQ(source.reads, (std::vector<int32_t>{8192, 8192, 3616}));
  EXPECT_EQ(dest.Data(), body);
  EXPECT_EQ(checksum, test::ByteSum(body));
}

// The yield comes after each block read and before each block write (a
// full block written when the next byte arrives), and not at all when the
// settings carry none.
int g_yields = 0;
void CountYield() { ++g_yields; }

TEST(CodecFrame, YieldsAfterEachBlockReadAndBeforeEachBlockWriteWhenAsked) {
  const Bytes body(20000, 0x41);  // no escapes: expanded as it is, 3 blocks in and out
  for (const auto& [yield, expected] : std::vector<std::pair<TCodecSettings::TYieldProc, int>>{
           {&CountYield, 3 + 2}, {nullptr, 0}}) {
    TCodecSettings settings;
    settings.YieldTimeSlice = yield;
    g_yields = 0;
    EXPECT_EQ(Expand(MethodNumber(TMethod::Rle), body, settings).out, body);
    EXPECT_EQ(g_yields, expected);
  }
  EXPECT_EQ(TCodecSettings{}.YieldTimeSlice, &DefaultYieldTimeSlice) << "runs yield unless told not to";
}

TEST(CodecFrame, NeverReadsPastSourceSize) {
  RecordingStream source(Bytes(100, 0x41));
  TMemoryStream dest;
  uint32_t checksum = 0;
  RunCodec({}, dest, source, 30, 0, MethodNumber(TMethod::Rle), checksum, true, false);
  EXPECT_EQ(source.reads, (std::vector<int32_t>{30}));
  EXPECT_EQ(source.Position(), 30);
  EXPECT_EQ(dest.Data().size(), 30u);

  // SourceSize 0: the source is never touched and nothing is written.
  RecordingStream untouched(Bytes(100, 0x41));
  TMemoryStream empty;
  RunCodec({}, empty, untouched, 0, 0, MethodNumber(TMethod::Rle), checksum, true, false);
  EXPECT_TRUE(untouched.reads.empty());
  EXPECT_TRUE(empty.Data().empty());
  EXPECT_EQ(checksum, 0u);
}

// Only -1 aborts: a handler that leaves any other value, negative or not,
// lets the expansion run to its end.
TEST(CodecFrame, OnlyMinusOneFromTheHandlerStopsTheExpander) {
  const Bytes body(20000, 0x41);
  const struct {
    int32_t answer;
    int calls;
    Bytes out;
  } cases[] = {{-1, 1, {}}, {-2, 3, body}, {INT32_MIN, 3, body}, {0, 3, body}, {101, 3, body}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    TCodecSettings settings;
    int calls = 0;
    settings.OnShowProgress = [&](int32_t& p) {
      ++calls;
      p = c.answer;
    };
    const RunResult r = Expand(1, body, settings);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.checksum, test::ByteSum(c.out));
  }
}

TEST(CodecFrame, AbortedBlockIsStillHandedOutWithTheFlagSet) {
  TMemoryStream source(Bytes{1, 2, 3});
  TMemoryStream dest;
  TCodecSettings settings;
  settings.OnShowProgress = [](int32_t& p) { p = -1; };
  CodecFrame frame(settings, dest, source, 3, true, false);
  EXPECT_EQ(frame.ReadSourceByte(), 0);
  EXPECT_TRUE(frame.SourceExhausted);
  EXPECT_EQ(frame.ReadSourceByte(), 1);
  EXPECT_EQ(frame.ReadSourceByte(), 2);
  EXPECT_TRUE(frame.SourceExhausted);
  EXPECT_EQ(frame.SourceSum, 3u);
}

TEST(CodecFrame, UnscramblesLockedBodiesWithTheKeyStream) {
  TCodecSettings settings;
  settings.Key = 0x44332211;
  // The key's own bytes, least significant first, then around again: the
  // codec sees five zeros while the source sum counts the stored bytes.
  const Bytes stored = {0x11, 0x22, 0x33, 0x44, 0x11};
  TMemoryStream source(stored);
  TMemoryStream dest;
  CodecFrame frame(settings, dest, source, 5, true, true);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(frame.ReadSourceByte(), 0) << i;
  EXPECT_FALSE(frame.SourceExhausted);
  EXPECT_EQ(frame.SourceSum, test::ByteSum(stored));

  // Not locked, or no key: the bytes pass unchanged.
  EXPECT_EQ(Expand(1, stored, settings, false).out, stored);
  EXPECT_EQ(Expand(1, stored, {}, true).out, stored);
}

TEST(CodecFrame, ScramblesOutputInCompressModeWithAnyKey) {
  TCodecSettings settings;
  settings.Key = 0x0000FF01;
  TMemoryStream source, dest;
  CodecFrame frame(settings, dest, source, 100, false, false);
  for (int i = 0; i < 5; ++i) frame.WriteDestByte(0);
  frame.FlushFinal();
  EXPECT_EQ(dest.Data(), (Bytes{0x01, 0xFF, 0x00, 0x00, 0x01}));
  EXPECT_EQ(frame.DestSum, 0x101u);  // after scrambling
}

TEST(CodecFrame, OutputLimitRaisesAtByteLimitPlusOne) {
  TMemoryStream source, dest;
  CodecFrame frame({}, dest, source, 5, false, false);
  for (int i = 0; i < 5; ++i) frame.WriteDestByte(static_cast<uint8_t>(i));
  try {
    frame.WriteDestByte(5);
    FAIL() << "no exception";
  } catch (const EUnableToCompress& e) {
    EXPECT_STREQ(e.what(), "Could not compress data");
  }
  EXPECT_EQ(frame.DestCount, 5);

  TCodecSettings margin;
  margin.CompressMargin = 2;
  CodecFrame withMargin(margin, dest, source, 5, false, false);
  withMargin.WriteDestByte(0);
  withMargin.WriteDestByte(0);
  withMargin.WriteDestByte(0);
  EXPECT_THROW(withMargin.WriteDestByte(0), EUnableToCompress);
}

TEST(CodecFrame, WritesWholeBlocksAndTheLastOneAtTheEnd) {
  for (const auto& [size, expected] : std::vector<std::pair<int32_t, std::vector<int32_t>>>{
           {8192, {8192}}, {8193, {8192, 1}}, {20000, {8192, 8192, 3616}}}) {
    RecordingStream dest;
    TMemoryStream source(Bytes(static_cast<size_t>(size), 0x41));
    uint32_t checksum = 0;
    RunCodec({}, dest, source, size, 0, MethodNumber(TMethod::Rle), checksum, true, false);
    EXPECT_EQ(dest.writes, expected) << size;
  }
}

// The source, plain and destination blocks are allocations of their own:
// the byte just past each is poisoned, so that AddressSanitizer reports a
// codec running off the end of a block instead of letting it land in the
// next one.
TEST(CodecFrame, AByteJustPastEachBlockIsPoisoned) {
#ifdef QX_TEST_ASAN
  constexpr int32_t kBlock = CodecFrame::kBlockSize;
  TCodecSettings settings;
  settings.Key = 0x5A5A5A5A;
  RecordingStream source(Bytes(kBlock, 0x41)), dest;
  CodecFrame frame(settings, dest, source, kBlock, /*expand=*/true, /*locked=*/true);
  ASSERT_TRUE(frame.SourceNextBlock());
  ASSERT_EQ(frame.SourceAvailable(), kBlock);
  const uint8_t* plain = frame.SourcePeek();
  for (int32_t i = 0; i < kBlock; ++i) frame.WriteDestByte(0);
  frame.FlushFinal();
  ASSERT_EQ(dest.writes, std::vector<int32_t>{kBlock});
  for (const auto& [name, block] : {std::pair{"source", source.readBuffer}, std::pair{"plain", plain},
                                    std::pair{"destination", dest.writeBuffer}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(__asan_address_is_poisoned(block + kBlock - 1), 0);
    EXPECT_NE(__asan_address_is_poisoned(block + kBlock), 0);
  }
#else
  GTEST_SKIP() << "only an AddressSanitizer build (-DQX_SANITIZE=ON) can see poisoned memory";
#endif
}

TEST(RunCodec, MethodsWithoutCodecRunNothing) {
  for (uint8_t method : {MethodNumber(TMethod::Stored), MethodNumber(TMethod::Custom), uint8_t{kMethodCount}, uint8_t{255}}) {
    for (bool expand : {true, false}) {
      RecordingStream source(Bytes(10, 1));
      TMemoryStream dest;
      uint32_t checksum = 99;
      RunCodec({}, dest, source, 10, 10, method, checksum, expand, false);
      EXPECT_EQ(checksum, 0u);
      EXPECT_TRUE(source.reads.empty());
      EXPECT_TRUE(dest.Data().empty());
    }
  }
}

TEST(RunCodec, RleCompressionIsRefused) {
  TMemoryStream source(Bytes(10, 1)), dest;
  uint32_t checksum = 99;
  try {
    RunCodec({}, dest, source, 10, 0, MethodNumber(TMethod::Rle), checksum, false, false);
    FAIL() << "no exception";
  } catch (const EUnrecognizedCompressionMethod& e) {
    EXPECT_STREQ(e.what(), "RLE compression disabled in this build");
  }
  EXPECT_EQ(checksum, 99u);
  EXPECT_TRUE(dest.Data().empty());
}

TEST(RunCodec, ShortSourceEndsTheInput) {
  // The stream holds fewer bytes than declared: the expander ends with what
  // there was.
  const RunResult r = [] {
    TMemoryStream source(Bytes{0x41, 0x94, 0x03});
    TMemoryStream dest;
    RunResult result;
    RunCodec({}, dest, source, 50, 0, MethodNumber(TMethod::Rle), result.checksum, true, false);
    result.out = dest.Data();
    return result;
  }();
  EXPECT_EQ(r.out, Bytes(3, 0x41));
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// The bulk operations stand for the byte operations: same bytes, sums, key
// positions, block writes and limit.
TEST(CodecFrame, BulkOperationsMatchTheByteOperations) {
  Bytes input(20000);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 7 + i / 300);
  for (const auto& [expand, locked, key] : std::vector<std::tuple<bool, bool, int32_t>>{
           {true, false, 0}, {true, true, 0x5A17C3E1}, {false, false, 0x0BADF00D}}) {
    RecordingStream byteSource(input), bulkSource(input), byteDest, bulkDest;
    TCodecSettings settings;
    settings.Key = key;
    std::vector<int32_t> byteReports, bulkReports;
    settings.OnShowProgress = [&](int32_t& p) { byteReports.push_back(p); };
    CodecFrame byByte(settings, byteDest, byteSource, 20000, expand, locked);
    settings.OnShowProgress = [&](int32_t& p) { bulkReports.push_back(p); };
    CodecFrame inBulk(settings, bulkDest, bulkSource, 20000, expand, locked);

    Bytes byteRead, bulkRead;
    for (;;) {
      const uint8_t b = byByte.ReadSourceByte();
      if (byByte.SourceExhausted) break;
      byteRead.push_back(b);
      byByte.WriteDestByte(b);
    }
    for (;;) {
      // Odd steps, so that the key position moves across word boundaries.
      while (inBulk.SourceAvailable() > 0) {
        const int32_t n = std::min(inBulk.SourceAvailable(), 333);
        bulkRead.insert(bulkRead.end(), inBulk.SourcePeek(), inBulk.SourcePeek() + n);
        inBulk.WriteDestBytes(inBulk.SourcePeek(), n);
        inBulk.SourceSkip(n);
      }
      if (!inBulk.SourceNextBlock()) break;
    }
    byByte.FlushFinal();
    inBulk.FlushFinal();
    EXPECT_EQ(bulkRead, byteRead);
    EXPECT_EQ(bulkDest.Data(), byteDest.Data());
    EXPECT_EQ(bulkDest.writes, byteDest.writes);
    EXPECT_EQ(bulkReports, byteReports);
    EXPECT_EQ(inBulk.SourceSum, byByte.SourceSum);
    EXPECT_EQ(inBulk.DestSum, byByte.DestSum);
    EXPECT_EQ(inBulk.DestCount, byByte.DestCount);
  }

  // The limit raises at the same byte: L bytes go out, then the exception.
  TMemoryStream source, dest;
  CodecFrame frame({}, dest, source, 5, false, false);
  const uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_THROW(frame.WriteDestBytes(seven, 7), EUnableToCompress);
  EXPECT_EQ(frame.DestCount, 5);
}

}  // namespace
}  // namespace qx
