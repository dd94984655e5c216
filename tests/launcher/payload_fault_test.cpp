// Fault injection over the launcher's payload copy: every read of the
// executable and every write to the temporary file fails in turn; the copy
// ends in the stream's error and the temporary file keeps exactly the whole
// chunks written before it.
#include <gtest/gtest.h>

#include <random>

#include "launcher/launcher.h"
#include "support/fault_stream.h"
#include "support/test_util.h"

namespace qx::launcher {
namespace {

using test::Bytes;
using test::FaultKind;
using test::TFaultStream;

constexpr int32_t kOffset = 5000;

// A stand-in executable: image bytes, then one payload block (size field
// and archive bytes) of three copy chunks, then a second block.
Bytes Executable(uint32_t sizeField, size_t payloadSize) {
  std::mt19937 random(5);
  Bytes exe(static_cast<size_t>(kOffset) + 4 + payloadSize + 300);
  for (uint8_t& b : exe) b = static_cast<uint8_t>(random());
  StoreLE32(&exe[kOffset], sizeField);
  return exe;
}

struct Outcome {
  Bytes Temp;
  std::string Error;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) { *os << "{" << o.Temp.size() << " bytes, \"" << o.Error << "\"}"; }

struct Fault {
  int Read = 0;
  int Write = 0;
  FaultKind Kind = FaultKind::Short;
};

Outcome Copy(const Bytes& exeBytes, const Fault& fault, std::vector<TFaultStream::Call>* reads = nullptr,
             std::vector<TFaultStream::Call>* writes = nullptr) {
  TMemoryStream exeInner(exeBytes), tempInner;
  TFaultStream exe(exeInner), temp(tempInner);
  exe.FailRead = fault.Read;
  exe.Kind = temp.Kind = fault.Kind;
  exe.Watch = &tempInner;
  temp.FailWrite = fault.Write;
  temp.PartialWrite = 1000;
  Outcome outcome;
  try {
    CopyPayload(exe, kOffset, temp);
  } catch (const Exception& e) {
    outcome.Error = e.ClassName();
  }
  outcome.Temp = tempInner.Data();
  if (reads) *reads = exe.Reads();
  if (writes) *writes = temp.Writes();
  return outcome;
}

TEST(PayloadCopyFaults, EveryReadAndWriteFailsInTurn) {
  constexpr size_t kPayload = 150000;
  const Bytes regular = Executable(kPayload, kPayload);
  // A size field of 0 copies the whole executable from its first byte.
  const Bytes sizeZero = Executable(0, kPayload);
  const std::vector<std::pair<const char*, std::pair<const Bytes*, Bytes>>> cases = {
      {"payload", {&regular, Bytes(regular.begin() + kOffset + 4, regular.begin() + kOffset + 4 + kPayload)}},
      {"size field 0", {&sizeZero, sizeZero}},
  };
  for (const auto& [label, c] : cases) {
    const auto& [exe, expected] = c;
    SCOPED_TRACE(label);
    std::vector<TFaultStream::Call> reads, writes;
    ASSERT_EQ(Copy(*exe, {}, &reads, &writes), (Outcome{expected, ""}));
    // The size field, then whole chunks.
    ASSERT_GE(reads.size(), 4u);
    ASSERT_EQ(writes.size(), reads.size() - 1);
    for (size_t n = 1; n <= reads.size(); ++n) {
      SCOPED_TRACE(::testing::Message() << "read " << n);
      const Outcome kept{Bytes(expected.begin(), expected.begin() + reads[n - 1].WatchSize), "EReadError"};
      EXPECT_EQ(Copy(*exe, {static_cast<int>(n), 0, FaultKind::Short}), kept);
      EXPECT_EQ(Copy(*exe, {static_cast<int>(n), 0, FaultKind::Raise}), kept);
    }
    for (size_t n = 1; n <= writes.size(); ++n) {
      SCOPED_TRACE(::testing::Message() << "write " << n);
      const auto before = static_cast<size_t>(writes[n - 1].Position);
      // A disk that fills up mid-write keeps that write's start.
      const size_t partial = std::min<size_t>(1000, static_cast<size_t>(writes[n - 1].Count));
      EXPECT_EQ(Copy(*exe, {0, static_cast<int>(n), FaultKind::Short}),
                (Outcome{Bytes(expected.begin(), expected.begin() + before + partial), "EWriteError"}));
      EXPECT_EQ(Copy(*exe, {0, static_cast<int>(n), FaultKind::Raise}),
                (Outcome{Bytes(expected.begin(), expected.begin() + before), "EWriteError"}));
    }
  }
}

// Short reads of the executable are short transfers for the copy, which
// reads whole chunks with read-all: it fails rather than copy a hole.
TEST(PayloadCopyFaults, ShortReadsFailTheCopy) {
  const Bytes exeBytes = Executable(100000, 100000);
  TMemoryStream exeInner(exeBytes), temp;
  test::TShortReadStream exe(exeInner, {4, 8192});
  EXPECT_THROW(CopyPayload(exe, kOffset, temp), EReadError);
  EXPECT_TRUE(temp.Data().empty());
}

TEST(PayloadCopyFaults, AFullDiskRaisesTheWriteErrorAndReleasesTheFiles) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  test::ScratchDir dir;
  const auto exe = dir / "setup";
  test::WriteFileBytes(exe, Executable(150000, 150000));
  const int filesBefore = test::OpenFileCount();
  try {
    CopyPayload(exe.string(), kOffset, "/dev/full");
    ADD_FAILURE() << "no exception";
  } catch (const EWriteError& e) {
    EXPECT_EQ(e.Message(), "Stream write error");
    EXPECT_EQ(e.FileName(), "/dev/full");
  }
  EXPECT_EQ(test::OpenFileCount(), filesBefore);
}

}  // namespace
}  // namespace qx::launcher
