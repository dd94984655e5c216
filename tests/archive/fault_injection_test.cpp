// Fault injection over an archive extraction: every read of the archive and
// every write to the destination fails in turn, and each time the
// extraction ends in the exception that belongs to that point and the
// destination holds exactly what was written before it. Run under the
// sanitizers, this also shows that every table and buffer is released on
// each of those paths.
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "archive/inst_compress.h"
#include "support/fault_stream.h"
#include "support/member_bodies.h"
#include "support/test_util.h"

namespace qx {
namespace {

using test::Bytes;
using test::EncodeBody;
using test::SampleData;
using test::FaultKind;
using test::TFaultStream;

constexpr int32_t kKey = 0x3C5A9617;
const std::string kWanted = "Installer\\QXInstall.exe";

struct Outcome {
  Bytes Dest;
  std::string Error;  // exception class, "" for none

  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{" << o.Dest.size() << " bytes, error \"" << o.Error << "\"}";
}

// One member with its place in the archive.
struct Member {
  test::RawMember Raw;
  Bytes Data;  // what it expands to
  int64_t HeaderStart = 0;
  int64_t BodyStart = 0;
  int64_t BodyEnd = 0;
};

struct FaultCase {
  uint8_t Method;
  bool Locked;
};
// Printed by its name where a failure or the test list shows the parameter.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << kMethodIds[c.Method] << (c.Locked ? " locked" : ""); }

std::string CaseName(const ::testing::TestParamInfo<FaultCase>& info) {
  return std::string(kMethodIds[info.param.Method]) + (info.param.Locked ? "_locked" : "");
}

// An archive of three members of one method: one that is passed over, the
// wanted one of many blocks, and a second match behind it.
class ExtractionFaultTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    const FaultCase& c = GetParam();
    key_ = c.Locked ? kKey : 0;
    component_.Key = key_;
    const std::vector<std::pair<std::string, Bytes>> contents = {
        {"readme.txt", SampleData(20000, 1)},
        {kWanted, SampleData(130000, 2)},
        {"INSTALLER\\qxinstall.EXE", SampleData(20000, 3)}};
    std::vector<test::RawMember> raws;
    int64_t at = TArchiveHeader::kSize;
    for (const auto& [name, data] : contents) {
      Member m{{name, EncodeBody(c.Method, data, key_)}, data};
      m.Raw.Method = c.Method;
      m.Raw.ExpandedSize = static_cast<int32_t>(data.size());
      m.Raw.Checksum = test::ByteSum(data);
      m.Raw.LockFlag = c.Locked ? 2 : 0;
      m.HeaderStart = at;
      m.BodyStart = at + TMemberHeader::kSize + static_cast<int64_t>(name.size());
      m.BodyEnd = m.BodyStart + static_cast<int64_t>(m.Raw.Body.size());
      at = m.BodyEnd;
      raws.push_back(m.Raw);
      members_.push_back(std::move(m));
    }
    archive_ = test::BuildArchive(raws, kMethodIds[c.Method]);
    ASSERT_EQ(static_cast<int64_t>(archive_.size()), at);
    // The wanted body spans several blocks in every method.
    ASSERT_GT(members_[1].Raw.Body.size(), 3u * 8192);
    expected_ = members_[1].Data;
    expected_.insert(expected_.end(), members_[2].Data.begin(), members_[2].Data.end());
  }

  // The walk over the archive as a stream whose reads may fail.
  Outcome ExtractWithReadFault(int failRead, FaultKind kind, std::vector<TFaultStream::Call>* reads = nullptr) {
    TMemoryStream inner(archive_), dest;
    TFaultStream source(inner);
    source.FailRead = failRead;
    source.Kind = kind;
    source.Watch = &dest;
    Outcome outcome;
    try {
      component_.ExpandFile(source, dest, kWanted);
    } catch (const Exception& e) {
      outcome.Error = e.ClassName();
    }
    outcome.Dest = dest.Data();
    if (reads) *reads = source.Reads();
    return outcome;
  }

  // The walk over the archive file into a destination whose writes may fail.
  Outcome ExtractWithWriteFault(int failWrite, FaultKind kind, std::vector<TFaultStream::Call>* writes = nullptr) {
    TMemoryStream inner;
    TFaultStream dest(inner);
    dest.FailWrite = failWrite;
    dest.Kind = kind;
    dest.PartialWrite = 100;
    Outcome outcome;
    try {
      component_.ExpandFile(path_.string(), dest, kWanted);
    } catch (const Exception& e) {
      outcome.Error = e.ClassName();
    }
    outcome.Dest = inner.Data();
    if (writes) *writes = dest.Writes();
    return outcome;
  }

  // ExpandMember over the first bytes of a member's body: what a read that
  // fails there leaves, since the codec frame reads a failed read as the
  // end of the body and the stored copy fails on it.
  Outcome ExpandBodyPrefix(const Member& m, int64_t length) {
    TMemoryStream source(Bytes(m.Raw.Body.begin(), m.Raw.Body.begin() + length));
    return ExpandBody(m, source);
  }

  // ExpandMember of the member's body read from Source.
  Outcome ExpandBody(const Member& m, TStream& source) {
    TMemoryStream dest;
    Outcome outcome;
    try {
      component_.ExpandMember(dest, source, static_cast<int32_t>(m.Raw.Body.size()), *m.Raw.ExpandedSize,
                               static_cast<int32_t>(*m.Raw.Checksum), m.Raw.Method, kMethodIds[m.Raw.Method],
                               m.Raw.LockFlag);
    } catch (const Exception& e) {
      outcome.Error = e.ClassName();
    }
    outcome.Dest = dest.Data();
    return outcome;
  }

  // What a read that delivers nothing from the one at `position` on leaves.
  Outcome ExpectedAfterShortRead(int64_t position) {
    if (position < TArchiveHeader::kSize) return {{}, "EReadError"};  // the header's read-all
    Outcome expected;
    for (const Member& m : members_) {
      if (position < m.BodyStart) return expected;  // a header or name cut off: the walk ends quietly
      const bool wanted = SameNameIgnoringAsciiCase(m.Raw.Name, kWanted);
      if (position < m.BodyEnd) {
        EXPECT_TRUE(wanted) << "the body of a member passed over is never read";
        const Outcome rest = ExpandBodyPrefix(m, position - m.BodyStart);
        expected.Dest.insert(expected.Dest.end(), rest.Dest.begin(), rest.Dest.end());
        // After a member that still checks out, the next header is cut off.
        expected.Error = rest.Error;
        return expected;
      }
      if (wanted) expected.Dest.insert(expected.Dest.end(), m.Data.begin(), m.Data.end());
    }
    return expected;  // the read behind the last member, which finds the end
  }

  void SetUpFile() {
    path_ = dir_ / "faults.qxa";
    test::WriteFileBytes(path_, archive_);
  }

  int32_t key_ = 0;
  TQXInstCompress component_;
  std::vector<Member> members_;
  Bytes archive_;
  Bytes expected_;
  test::ScratchDir dir_;
  std::filesystem::path path_;
};

TEST_P(ExtractionFaultTest, EveryReadFailsInTurn) {
  std::vector<TFaultStream::Call> reads;
  ASSERT_EQ(ExtractWithReadFault(0, FaultKind::Short, &reads), (Outcome{expected_, ""}));
  // Header, two headers with names, the blocks of two bodies, the end.
  ASSERT_GT(reads.size(), 10u);
  for (size_t n = 1; n <= reads.size() + 1; ++n) {
    SCOPED_TRACE(::testing::Message() << "read " << n << " of " << reads.size());
    const int64_t position = n <= reads.size() ? reads[n - 1].Position : static_cast<int64_t>(archive_.size());
    EXPECT_EQ(ExtractWithReadFault(static_cast<int>(n), FaultKind::Short), ExpectedAfterShortRead(position));
    // A read that raises stops everything where it stands.
    const Outcome raised = ExtractWithReadFault(static_cast<int>(n), FaultKind::Raise);
    if (n <= reads.size()) {
      const auto written = static_cast<size_t>(reads[n - 1].WatchSize);
      EXPECT_EQ(raised, (Outcome{Bytes(expected_.begin(), expected_.begin() + written), "EReadError"}));
      // Members done before the read are whole; of the one being expanded
      // only whole blocks (codecs) or chunks (stored copy) have been written.
      size_t done = 0;
      for (const Member& m : members_) {
        if (m.BodyEnd <= position && SameNameIgnoringAsciiCase(m.Raw.Name, kWanted)) done += m.Data.size();
      }
      ASSERT_GE(written, done);
      EXPECT_EQ((written - done) % (GetParam().Method == kMethodStored ? 61440 : 8192), 0u) << written;
    } else {
      EXPECT_EQ(raised, (Outcome{expected_, ""}));
    }
  }
}

TEST_P(ExtractionFaultTest, EveryWriteFailsInTurn) {
  SetUpFile();
  std::vector<TFaultStream::Call> writes;
  const int filesBefore = test::OpenFileCount();
  ASSERT_EQ(ExtractWithWriteFault(0, FaultKind::Short, &writes), (Outcome{expected_, ""}));
  // Blocks of 8192 bytes from the codecs, chunks of 61440 from the copy.
  ASSERT_GE(writes.size(), GetParam().Method == kMethodStored ? 4u : 18u);
  for (size_t n = 1; n <= writes.size() + 1; ++n) {
    SCOPED_TRACE(::testing::Message() << "write " << n << " of " << writes.size());
    if (n > writes.size()) {
      EXPECT_EQ(ExtractWithWriteFault(static_cast<int>(n), FaultKind::Short), (Outcome{expected_, ""}));
      continue;
    }
    // Whole blocks (codecs) or chunks (stored copy) before the failing
    // write stay; a disk that fills up mid-write keeps that write's start.
    const auto before = static_cast<size_t>(writes[n - 1].Position);
    const size_t partial = std::min<size_t>(100, static_cast<size_t>(writes[n - 1].Count));
    EXPECT_EQ(ExtractWithWriteFault(static_cast<int>(n), FaultKind::Short),
              (Outcome{Bytes(expected_.begin(), expected_.begin() + before + partial), "EWriteError"}));
    EXPECT_EQ(ExtractWithWriteFault(static_cast<int>(n), FaultKind::Raise),
              (Outcome{Bytes(expected_.begin(), expected_.begin() + before), "EWriteError"}));
    EXPECT_EQ(test::OpenFileCount(), filesBefore) << "the archive file is closed";
  }
}

// Reads of a body may come back short: the codec frame takes what it gets,
// so the member expands to the same bytes; the stored copy reads whole
// chunks with read-all and fails on the first short one.
TEST_P(ExtractionFaultTest, ShortReadsOfABodyGiveTheSameResult) {
  const Member& m = members_[1];
  for (const std::vector<int32_t>& limits :
       {std::vector<int32_t>{1, 8191}, {8191}, {3, 8192, 700}, {4096, 1, 8000, 17}}) {
    SCOPED_TRACE(::testing::PrintToString(limits));
    TMemoryStream inner(m.Raw.Body);
    test::TShortReadStream source(inner, limits);
    const Outcome outcome = ExpandBody(m, source);
    if (m.Raw.Method == kMethodStored) {
      EXPECT_EQ(outcome, (Outcome{{}, "EReadError"}));
    } else {
      EXPECT_EQ(outcome, (Outcome{m.Data, ""}));
      EXPECT_EQ(inner.Position(), static_cast<int64_t>(m.Raw.Body.size()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, ExtractionFaultTest,
                         ::testing::Values(FaultCase{kMethodStored, false}, FaultCase{kMethodRle, false},
                                           FaultCase{kMethodLzh, false}, FaultCase{kMethodLh5, false},
                                           FaultCase{kMethodRle, true}, FaultCase{kMethodLzh, true},
                                           FaultCase{kMethodLh5, true}),
                         CaseName);

// A full disk: /dev/full takes nothing, and the extraction says so.
TEST(ExtractionToAFullDisk, RaisesTheWriteError) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  test::ScratchDir dir;
  const auto path = dir / "a.qxa";
  const int filesBefore = test::OpenFileCount();
  for (uint8_t method : {kMethodStored, kMethodLh5}) {
    SCOPED_TRACE(kMethodIds[method]);
    test::WriteFileBytes(path, test::BuildArchive({test::EncodedMember(kWanted, method, SampleData(30000, 4))}));
    try {
      TFileStream full("/dev/full", FileMode::CreateExclusive);
      ExtractArchiveMember(path.string(), full, kWanted, {});
      ADD_FAILURE() << "no exception";
    } catch (const EWriteError& e) {
      EXPECT_EQ(e.Message(), "Stream write error");
      EXPECT_EQ(e.FileName(), "/dev/full");
    }
    EXPECT_EQ(test::OpenFileCount(), filesBefore);
  }
}

}  // namespace
}  // namespace qx
