/*
 * Tests how TArchiveReader walks hand-built archives and expands or verifies their members under
 * different reader options. WalkCases pairs each archive with the names seen and the exception
 * expected under kComponentReading and under kStrictReading; Walk turns one pass into that text.
 * VerifyCases does the same for one member read through ExpandOrVerify under kComponentReading,
 * kStoredSumReading and kStrictReading. Every case rewrites the same scratch file before it is
 * read, so the cases run one after another.
 */
#include "archive/archive_reader.h"

#include <gtest/gtest.h>

#include <climits>

#include "support/codec_samples.h"
#include "support/test_util.h"

namespace qx {
namespace {

using test::Bytes;
using test::RawMember;
using test::ToBytes;

// Gives the class name and message, the form every expected string in the cases is written in.
std::string Describe(const Exception& e) { return std::string(e.ClassName()) + ": " + e.Message(); }

// The names the walk yields, then " / " and the exception that ended it.
std::string Walk(const std::filesystem::path& path, const TArchiveReaderOptions& options) {
  // A default component, so no key or expand handler set by another test takes part in the walk.
  TQXInstCompress component;
  std::string seen;
  try {
    TArchiveReader reader(path.string(), component, options);
    while (reader.Next()) seen += (seen.empty() ? "" : ",") + reader.Member().Name;
  } catch (const Exception& e) {
    // Names seen before the exception stay in the result, so a case shows how far the walk got;
    // with none seen the text starts with " / ".
    return seen + " / " + Describe(e);
  }
  return seen;
}

// Removes that many bytes from the end; bytes must not exceed data.size(), or the size wraps.
Bytes Cut(Bytes data, size_t bytes) {
  data.resize(data.size() - bytes);
  return data;
}

// An empty body whose header claims expandedSize, so the walk's running total can be driven
// without real data.
RawMember Sized(const std::string& name, int32_t expandedSize) {
  RawMember m{name, {}};
  m.ExpandedSize = expandedSize;
  return m;
}

// One archive and the walk text expected under each option set; "" means the walk ended with no
// member and no exception.
struct WalkCase {
  const char* label;
  Bytes archive;
  std::string componentRules;  // kComponentReading
  std::string strictRules;     // kStrictReading
};

// The tail strict reading adds where the component's walk ends quietly after the last whole
// member.
const std::string kCutOff =
    " / EArchiveDamaged: Damaged archive: the archive ends before its members add up to its total size (cut off?)";

std::vector<WalkCase> WalkCases() {
  const Bytes two = test::BuildArchive({{"a", ToBytes("11")}, {"b", ToBytes("22")}});
  RawMember negativeName{"n", ToBytes("x")};
  // The header claims -1 against the real one-byte name, so both option sets stop after "a".
  negativeName.NameLength = -1;
  RawMember negativeSize{"n", ToBytes("x")};
  negativeSize.CompressedSize = -30;
  RawMember cutLh5{"c", ToBytes("xyz")};
  cutLh5.Method = kMethodLh5;
  // Fifty bytes claimed against three present; for a coded body both option sets refuse before
  // yielding the member.
  cutLh5.CompressedSize = 50;
  RawMember cutStored{"s", ToBytes("xyz")};
  // The same overrun on a stored body: the component's walk still yields "s" before failing, the
  // strict walk refuses first.
  cutStored.CompressedSize = 50;
  const std::string pastEnd =
      "EArchiveDamaged: Damaged archive: the body of member \"s\" runs past the end of the file";
  return {
      {"empty file", {}, "", " / EArchiveDamaged: Not an archive: the file is empty"},
      {"shorter than a header", Bytes(two.begin(), two.begin() + 20), "",
       " / EArchiveDamaged: Not an archive: the file is shorter than an archive header"},
      {"whole", two, "a,b", "a,b"},
      {"cut inside a member header", Cut(two, 10), "a", "a" + kCutOff},
      {"cut inside a name", Cut(two, 3), "a", "a" + kCutOff},
      {"cut between members", Cut(two, 28), "a", "a" + kCutOff},
      {"negative name length", test::BuildArchive({{"a", ToBytes("1")}, negativeName}),
       "a / EArchiveDamaged: Damaged archive: a member header has a negative name length",
       "a / EArchiveDamaged: Damaged archive: a member header has a negative name length"},
      {"negative compressed size", test::BuildArchive({negativeSize}),
       " / EArchiveDamaged: Damaged archive: member \"n\" has a negative compressed size",
       " / EArchiveDamaged: Damaged archive: member \"n\" has a negative compressed size"},
      {"compressed body past the end", test::BuildArchive({cutLh5}),
       " / EArchiveDamaged: Damaged archive: the body of member \"c\" runs past the end of the file",
       " / EArchiveDamaged: Damaged archive: the body of member \"c\" runs past the end of the file"},
      // The component may still copy what there is of a stored body; the walk
      // cannot go on behind it.
      {"stored body past the end", test::BuildArchive({cutStored}), "s / " + pastEnd, " / " + pastEnd},
      // The running total wraps at 32 bits: after m2 it is negative again, so
      // m3 is examined; m3's negative size wraps it up to TotalSize.
      {"running total wraps",
       test::BuildArchive({Sized("m1", INT32_MAX - 1), Sized("m2", 3), Sized("m3", -2), Sized("m4", 1)}, "NON",
                          INT32_MAX),
       "m1,m2,m3", "m1,m2,m3"},
  };
}

TEST(TArchiveReader, WalksAndRefusesDamageAsItsOptionsSay) {
  test::ScratchDir dir;
  const auto path = dir / "a.qxa";
  // Each case is written over the same path and then walked twice, once per option set.
  for (const WalkCase& c : WalkCases()) {
    SCOPED_TRACE(c.label);
    test::WriteFileBytes(path, c.archive);
    EXPECT_EQ(Walk(path, kComponentReading), c.componentRules);
    EXPECT_EQ(Walk(path, kStrictReading), c.strictRules);
  }
}

// One member and what reading it gives under each of three option sets; "" means no exception.
struct VerifyCase {
  const char* label;
  RawMember member;
  std::string componentRules;  // Expand with kComponentReading
  std::string storedSumRules;  // Expand with kComponentReading's walk and TVerify::StoredSum
  std::string strictRules;     // Verify with kStrictReading
};

// The component's walk with stored sums checked, as the launcher reads.
constexpr TArchiveReaderOptions kStoredSumReading{kComponentReading.ShortFile, kComponentReading.CutOff,
                                                  kComponentReading.CutStoredBody,
                                                  TArchiveReaderOptions::TVerify::StoredSum};

std::vector<VerifyCase> VerifyCases() {
  RawMember flipped{"f", ToBytes("stored body")};
  // The sum is taken over the intact body before one bit is flipped, so only readings that check
  // stored sums report it.
  flipped.Checksum = test::ByteSum(flipped.Body);
  flipped.Body[3] ^= 1;
  RawMember longer{"l", ToBytes("stored body")};
  // Twelve bytes claimed against eleven stored; only strict reading reports the mismatch.
  longer.ExpandedSize = 12;
  // A four-byte body with checksum 0; "unknown method, empty" shows that method 200 with size 0
  // passes under every option set.
  const auto method = [](uint8_t number, int32_t expandedSize) {
    RawMember m{"m", ToBytes("body")};
    m.Method = number;
    m.ExpandedSize = expandedSize;
    m.Checksum = 0;
    return m;
  };
  // An RLE body that expands to one byte more than its header says, with
  // the sum of all it gives.
  RawMember rle{"r", ToBytes("abcd")};
  rle.Method = kMethodRle;
  // The header claims 3, but the body expands to 4 bytes, so strict reading reports the size.
  rle.ExpandedSize = 3;
  // Bodies that end before their data: the decoders read zeros on, and
  // the checksum is made to match what they give.
  RawMember emptyLh5{"z", {}};
  emptyLh5.Method = kMethodLh5;
  // With no body bytes, both stored-sum and strict reading report the body as cut short at 0
  // bytes.
  emptyLh5.ExpandedSize = 1000000;
  emptyLh5.Checksum = 0;
  RawMember emptyLzh{"z", {}};
  emptyLzh.Method = kMethodLzh;
  emptyLzh.ExpandedSize = 1000;
  emptyLzh.Checksum = test::ExpandRun(kMethodLzh, {}, 1000).Checksum;
  RawMember rleCut{"r", Bytes{'a', 'b', 0x94}};  // a count after the escape is missing
  rleCut.Method = kMethodRle;
  const auto cutShort = [](int bytes) {
    // Expected text for a body too short to expand; cutShort(3) matches rleCut's three bytes.
    return "EArchiveDamaged: Damaged archive: the member needs more than its " + std::to_string(bytes) +
           " compressed bytes to expand (cut short?)";
  };
  return {
      {"stored", {"s", ToBytes("stored body")}, "", "", ""},
      {"stored byte flipped", flipped, "", "EBadChecksum: Bad checksum during expansion -- data may be invalid",
       "EBadChecksum: Bad checksum during expansion -- data may be invalid"},
      {"stored size differs", longer, "", "",
       "EArchiveDamaged: Damaged archive: a stored body of 11 bytes for an expanded size of 12"},
      {"custom method without handler", method(kMethodCustom, 4), "", "",
       "EUnrecognizedCompressionMethod: cannot expand method 3"},
      {"unknown method", method(7, 4), "", "", "EUnrecognizedCompressionMethod: cannot expand method 7"},
      {"unknown method, empty", method(200, 0), "", "", ""},
      {"expands to more than its size", rle, "", "",
       "EArchiveDamaged: Damaged archive: the member expanded to 4 bytes, its header gives 3"},
      {"LH5 body of 0 bytes", emptyLh5, "", cutShort(0), cutShort(0)},
      {"LZH body of 0 bytes", emptyLzh, "", cutShort(0), cutShort(0)},
      {"RLE body cut after its escape", rleCut, "", cutShort(3), cutShort(3)},
  };
}

std::string ExpandOrVerify(const std::filesystem::path& path, const TArchiveReaderOptions& options,
                           TQXInstCompress& component) {
  try {
    TArchiveReader reader(path.string(), component, options);
    EXPECT_TRUE(reader.Next());
    // Only the strict options take this branch; the others expand into a memory stream that is
    // then dropped.
    if (options.Verify == TArchiveReaderOptions::TVerify::Complete) {
      reader.Verify();
    } else {
      TMemoryStream dest;
      reader.Expand(dest);
    }
  } catch (const Exception& e) {
    return Describe(e);
  }
  return "";
}

TEST(TArchiveReader, CompleteVerificationChecksWhatExpandMemberLeaves) {
  test::ScratchDir dir;
  const auto path = dir / "a.qxa";
  // One component serves all the cases and the custom tests below, so the OnExpand set afterwards
  // reaches none of the cases.
  TQXInstCompress component;
  for (const VerifyCase& c : VerifyCases()) {
    SCOPED_TRACE(c.label);
    // A TotalSize of 1 lets the walk reach even an empty member.
    test::WriteFileBytes(path, test::BuildArchive({c.member}, "NON", 1));
    EXPECT_EQ(ExpandOrVerify(path, kComponentReading, component), c.componentRules);
    EXPECT_EQ(ExpandOrVerify(path, kStoredSumReading, component), c.storedSumRules);
    EXPECT_EQ(ExpandOrVerify(path, kStrictReading, component), c.strictRules);
  }
  // With a handler the custom method can be expanded, and is checked.
  component.OnExpand = [](TStream& dest, TStream& source, int32_t sourceSize, int32_t, const std::string&,
                          int32_t& checksum) {
    // The handler copies sourceSize bytes straight through and reports their byte sum as the
    // checksum.
    Bytes body(static_cast<size_t>(sourceSize));
    source.ReadBuffer(body.data(), sourceSize);
    dest.WriteBuffer(body.data(), sourceSize);
    checksum = static_cast<int32_t>(test::ByteSum(body));
  };
  RawMember custom{"c", ToBytes("custom")};
  custom.Method = kMethodCustom;
  test::WriteFileBytes(path, test::BuildArchive({custom}));
  EXPECT_EQ(ExpandOrVerify(path, kStrictReading, component), "");
  // "custom" still gives six bytes while the header now claims seven, so strict reading refuses
  // the size although the handler ran.
  custom.ExpandedSize = 7;
  test::WriteFileBytes(path, test::BuildArchive({custom}));
  EXPECT_EQ(ExpandOrVerify(path, kStrictReading, component),
            "EArchiveDamaged: Damaged archive: the member expanded to 6 bytes, its header gives 7");
}

}  // namespace
}  // namespace qx
