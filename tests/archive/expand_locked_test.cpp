// Members compressed by the codecs, open and locked, expanded through the
// component.
#include <gtest/gtest.h>

#include "archive/archive_writer.h"
#include "archive/inst_compress.h"
#include "support/codec_samples.h"
#include "support/test_util.h"

namespace qx {
namespace {

using test::Bytes;
using test::ToBytes;

Bytes SampleData() {
  Bytes data;
  for (int i = 0; i < 30000; ++i) data.push_back(static_cast<uint8_t>("setup launcher payload "[i % 23] + (i / 997) % 3));
  return data;
}

// The compressed body of data for method with key (0: open).
Bytes Compress(const Bytes& data, uint8_t method, int32_t key) {
  return test::CompressRun(method, data, key, /*Unlimited=*/false).Output;
}

// Expands a body through ExpandMember; returns the error class or "". Out
// receives what was written, Read how far the body was read, also after an
// error.
std::string ExpandWith(const Bytes& body, const Bytes& data, uint8_t method, int32_t lockFlag, int32_t key,
                       uint32_t checksum, Bytes* out = nullptr, int64_t* read = nullptr) {
  TQXInstCompress component;
  component.Key = key;
  TMemoryStream source(body), dest;
  std::string error;
  try {
    component.ExpandMember(dest, source, static_cast<int32_t>(body.size()), static_cast<int32_t>(data.size()),
                           static_cast<int32_t>(checksum), method, "LH5", lockFlag);
  } catch (const Exception& e) {
    error = e.ClassName();
  }
  if (out) *out = dest.Data();
  if (read) *read = source.Position();
  return error;
}

class LockedMemberTest : public ::testing::TestWithParam<uint8_t> {};

TEST_P(LockedMemberTest, KeyRulesHold) {
  const uint8_t method = GetParam();
  const Bytes data = SampleData();
  const uint32_t sum = test::ByteSum(data);
  const int32_t key = 0x1234567;
  const Bytes locked = Compress(data, method, key);
  const Bytes open = Compress(data, method, 0);

  Bytes out;
  EXPECT_EQ(ExpandWith(locked, data, method, 2, key, sum, &out), "");
  EXPECT_EQ(out, data);
  // A stored checksum of sum + key is accepted for locked members too.
  EXPECT_EQ(ExpandWith(locked, data, method, 2, key, sum + static_cast<uint32_t>(key)), "");
  // No key at all: refused before a byte is read, for LockFlag 1 as for 2
  // (the open body would expand and pass its checksum).
  for (const auto& [body, lockFlag] : {std::pair{&locked, 2}, std::pair{&open, 1}}) {
    SCOPED_TRACE(lockFlag);
    int64_t read = -1;
    out = ToBytes("untouched");
    EXPECT_EQ(ExpandWith(*body, data, method, lockFlag, 0, sum, &out, &read), "EInvalidKey");
    EXPECT_EQ(read, 0);
    EXPECT_TRUE(out.empty());
  }
  // A wrong key fails in the tables or in the checksum: both are a key error.
  for (int32_t wrong : {key + 1, 0x7654321, -1, 1}) EXPECT_EQ(ExpandWith(locked, data, method, 2, wrong, sum), "EInvalidKey") << wrong;
  // LockFlag 1: read without unscrambling, tested with the locked rules.
  EXPECT_EQ(ExpandWith(open, data, method, 1, key, sum, &out), "");
  EXPECT_EQ(out, data);
  EXPECT_EQ(ExpandWith(locked, data, method, 1, key, sum), "EInvalidKey");
  // An open member with a key: no unscrambling, and a mismatch is a plain
  // checksum error.
  EXPECT_EQ(ExpandWith(open, data, method, 0, key, sum), "");
  EXPECT_EQ(ExpandWith(open, data, method, 0, key, sum + 1), "EBadChecksum");
}

INSTANTIATE_TEST_SUITE_P(Methods, LockedMemberTest, ::testing::Values(uint8_t{2}, uint8_t{4}),
                         [](const auto& test) { return test.param == 2 ? "LZH" : "LH5"; });

TEST(LockedMember, DamagedTablesOfAnOpenMemberNameTheTable) {
  // A block whose code-length count claims more than 19 entries.
  const Bytes body = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(ExpandWith(body, Bytes(10), 4, 0, 0, 0), "ELZHBadDecodeTable");
  EXPECT_EQ(ExpandWith(body, Bytes(10), 4, 2, 5, 0), "EInvalidKey");
}

TEST(ArchiveWriter, CompressedMembersRoundTripThroughTheArchive) {
  test::ScratchDir dir;
  const auto path = (dir / "c.qxa").string();
  const Bytes data = SampleData();
  for (uint8_t method : {uint8_t{2}, uint8_t{4}}) {
    for (int32_t key : {0, 99}) {
      {
        TFileStream archive(path, FileMode::CreateExclusive);
        TQXInstCompress component;
        component.Key = key;
        TArchiveHeader header;
        component.MakeArchiveHeader(header, kMethodIds[method], caMulti, static_cast<int32_t>(data.size()) + 3);
        WriteArchiveHeader(archive, header);
        TMemoryStream one(data), two(test::ToBytes("abc"));
        const TMemberHeader h = AppendMember(archive, {"big", &one, static_cast<int32_t>(data.size())}, method, key);
        EXPECT_EQ(h.Method, method);
        EXPECT_LT(h.CompressedSize, h.ExpandedSize);
        AppendMember(archive, {"small", &two, 3}, method, key);
      }
      TQXInstCompress component;
      component.Key = key;
      TMemoryStream big, small;
      component.ExpandFile(path, big, "BIG");
      component.ExpandFile(path, small, "small");
      EXPECT_EQ(big.Data(), data);
      EXPECT_EQ(small.Data(), test::ToBytes("abc"));
    }
  }
}

}  // namespace
}  // namespace qx
