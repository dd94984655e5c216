// Limits that protect the user from damaged members: a decoder writes the
// member's ExpandedSize and at most the rest of its last match (255 bytes
// for LH5, 59 for LZH); a body that runs past the end of the file is refused
// when the walk reaches it; the walk finds every header where the body
// before it ends, whatever the codec left unread; and damage in a member
// that is passed over or lies beyond TotalSize is never looked at.
#include <gtest/gtest.h>

#include <random>

#include "archive/inst_compress.h"
#include "codec/frame.h"
#include "support/fault_stream.h"
#include "support/member_bodies.h"
#include "support/test_util.h"

namespace qx {
namespace {

using test::Bytes;
using test::RawMember;
using test::ToBytes;

size_t Overshoot(uint8_t method) { return method == kMethodLh5 ? 255 : 59; }

struct Walk {
  Bytes Dest;
  std::string Error;  // exception class, "" for none
  std::string Message;
};

// ExpandFile over the archive as a file; the file is closed on every path.
Walk ExpandFrom(const Bytes& archive, const std::string& name) {
  test::ScratchDir dir;
  test::WriteFileBytes(dir / "a.qxa", archive);
  const int filesBefore = test::OpenFileCount();
  TQXInstCompress component;
  TMemoryStream dest;
  Walk walk;
  try {
    component.ExpandFile((dir / "a.qxa").string(), dest, name);
  } catch (const Exception& e) {
    walk.Error = e.ClassName();
    walk.Message = e.Message();
  }
  EXPECT_EQ(test::OpenFileCount(), filesBefore);
  walk.Dest = dest.Data();
  return walk;
}

// Runs encode as one literal and then the longest matches, so most sizes
// stop inside a match: the match is finished, and that is all.
TEST(MemberLimits, TheLastMatchIsTheOnlyOvershoot) {
  const Bytes run(3000, 'a');
  for (uint8_t method : {kMethodLzh, kMethodLh5}) {
    SCOPED_TRACE(kMethodIds[method]);
    const Bytes body = test::EncodeBody(method, run);
    size_t largest = 0;
    for (int32_t size = 1; size <= 600; ++size) {
      TMemoryStream source(body), dest;
      uint32_t checksum = 0;
      RunCodec({}, dest, source, static_cast<int32_t>(body.size()), size, method, checksum, true, false);
      const size_t n = dest.Data().size();
      ASSERT_GE(n, static_cast<size_t>(size)) << size;
      ASSERT_LE(n, size + Overshoot(method)) << size;
      ASSERT_EQ(dest.Data(), Bytes(n, 'a')) << size;
      largest = std::max(largest, n - static_cast<size_t>(size));
    }
    EXPECT_EQ(largest, Overshoot(method));
  }
}

// Random bodies under random sizes: a wanted one stays within its limit and
// ends in the checksum test or a bad table; passed over, it is never read.
TEST(MemberLimits, DamagedBodiesStayWithinTheirSizes) {
  std::mt19937 random(8);
  const uint8_t methods[] = {kMethodRle, kMethodLzh, kMethodLh5};
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    const uint8_t method = methods[round % 3];
    Bytes body(random() % 3000);
    for (uint8_t& b : body) b = static_cast<uint8_t>(random());
    if (round % 2 == 1) {
      for (uint8_t& b : body) b &= static_cast<uint8_t>(random() & random());  // zero-heavy
    }
    RawMember damaged{"damaged", body};
    damaged.Method = method;
    damaged.ExpandedSize = static_cast<int32_t>(random() % 40000);
    damaged.Checksum = static_cast<uint32_t>(random());
    const Bytes archive = test::BuildArchive({{"app", ToBytes("one")}, damaged, {"APP", ToBytes("two")}});

    EXPECT_EQ(ExpandFrom(archive, "app").Dest, ToBytes("onetwo"));

    const Walk walk = ExpandFrom(archive, "damaged");
    const size_t size = static_cast<size_t>(*damaged.ExpandedSize);
    if (walk.Error == "ELZHBadDecodeTable") {
      // Only the whole blocks written before the bad table stay.
      ASSERT_EQ(method, kMethodLh5);
      EXPECT_EQ(walk.Dest.size() % 8192, 0u);
      EXPECT_LE(walk.Dest.size(), size + Overshoot(method));
      continue;
    }
    if (walk.Error.empty()) {
      EXPECT_EQ(test::ByteSum(walk.Dest), *damaged.Checksum);
    } else {
      EXPECT_EQ(walk.Error, "EBadChecksum");
    }
    if (method != kMethodRle) {
      EXPECT_GE(walk.Dest.size(), size);
      EXPECT_LE(walk.Dest.size(), size + Overshoot(method));
    }
  }
}

// The decoders stop at their size and leave the rest of the body unread;
// the next header is still found behind the whole body.
TEST(MemberLimits, TheNextHeaderFollowsTheWholeBody) {
  for (uint8_t method : {kMethodLzh, kMethodLh5}) {
    SCOPED_TRACE(kMethodIds[method]);
    const Bytes first = test::SampleData(20000, 11);
    const Bytes second = test::SampleData(9000, 12);
    RawMember a = test::EncodedMember("app", method, first);
    RawMember b = test::EncodedMember("APP", method, second);
    // A tail that reads like member headers of the wanted name.
    const Bytes decoy = test::BuildArchive({{"app", ToBytes("decoy")}});
    for (RawMember* m : {&a, &b}) m->Body.insert(m->Body.end(), decoy.begin() + TArchiveHeader::kSize, decoy.end());
    const Bytes archive = test::BuildArchive({a, {"mid", ToBytes("skipped")}, b});
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    const Walk walk = ExpandFrom(archive, "app");
    EXPECT_EQ(walk.Error, "");
    EXPECT_TRUE(walk.Dest == expected);
  }
}

// A body that runs past the end of the file, for every method, wanted or
// passed over, behind a wanted member that expands first: the wanted
// member stays in Dest and the damage is reported where the walk meets it.
// Beyond TotalSize it is never examined.
TEST(MemberLimits, ABodyPastTheEndOfTheFileIsRefusedWhenReached) {
  const std::vector<uint8_t> methods = {kMethodStored, kMethodRle, kMethodLzh, kMethodCustom, kMethodLh5, 7};
  for (const uint8_t method : methods) {
    for (const bool wanted : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "method " << int{method} << (wanted ? " wanted" : " passed over"));
      const uint8_t bodyMethod = method == 7 || method == kMethodCustom ? uint8_t{kMethodStored} : method;
      RawMember cut{wanted ? "app" : "other", test::EncodeBody(bodyMethod, test::SampleData(5000, 13))};
      cut.Method = method;
      cut.ExpandedSize = 5000;
      cut.CompressedSize = static_cast<int32_t>(cut.Body.size()) + 1;
      const Walk walk = ExpandFrom(test::BuildArchive({{"APP", ToBytes("first")}, cut}), "app");
      EXPECT_EQ(walk.Dest, ToBytes("first"));
      if (wanted && method == kMethodStored) {
        EXPECT_EQ(walk.Error, "EReadError");  // the stream copy's read-all
      } else {
        EXPECT_EQ(walk.Error, "EArchiveDamaged");
        EXPECT_NE(walk.Message.find("runs past the end of the file"), std::string::npos) << walk.Message;
      }
      const Walk beyond = ExpandFrom(test::BuildArchive({{"APP", ToBytes("first")}, cut}, "NON", 5), "app");
      EXPECT_EQ(beyond.Dest, ToBytes("first"));
      EXPECT_EQ(beyond.Error, "");
    }
  }
}

}  // namespace
}  // namespace qx
