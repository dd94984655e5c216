#include "archive/inst_compress.h"

#include <gtest/gtest.h>

#include <ostream>

#include "archive/archive_writer.h"
#include "codec/frame.h"
#include "support/fault_stream.h"
#include "support/test_util.h"

namespace qx {
namespace {

using test::Bytes;
using test::RawMember;
using test::ToBytes;

// Writes the archive to a file and expands MemberName from it.
class ExpandFileTest : public ::testing::Test {
 protected:
  Bytes Expand(const Bytes& archive, const std::string& memberName) {
    test::WriteFileBytes(path_, archive);
    TMemoryStream dest;
    component_.ExpandFile(path_.string(), dest, memberName);
    return dest.Data();
  }

  // Expands and returns the exception's class and message ("" when none).
  std::string ExpandError(const Bytes& archive, const std::string& memberName, Bytes* written = nullptr) {
    test::WriteFileBytes(path_, archive);
    TMemoryStream dest;
    try {
      component_.ExpandFile(path_.string(), dest, memberName);
    } catch (const Exception& e) {
      if (written) *written = dest.Data();
      return std::string(e.ClassName()) + ": " + e.Message();
    }
    if (written) *written = dest.Data();
    return "";
  }

  test::ScratchDir dir_;
  std::filesystem::path path_ = dir_ / "a.qxa";
  TQXInstCompress component_;
};

TEST_F(ExpandFileTest, HeaderChecksRaiseTheirNamedExceptions) {
  const Bytes good = test::BuildArchive({{"x", ToBytes("abc")}});
  const Bytes headerOnly(good.begin(), good.begin() + TArchiveHeader::kSize);
  const struct {
    const char* name;
    Bytes archive;
    size_t at;          // where the bytes below are written over the archive
    std::string bytes;
    const char* error;
  } cases[] = {
      {"bad signature", good, 4, "\x1B", "EInvalidHeader: Can't recognize compressed file header"},
      // Exactly a header's size: the header is read and checked.
      {"21 bytes, bad signature", headerOnly, 0, "v", "EInvalidHeader: Can't recognize compressed file header"},
      {"bad archive type", good, 12, std::string(1, '\0'), "EInvalidHeaderArchiveType: Archive type must be caMulti"},
      // Ids compare case-sensitively: lower case is not a known method.
      {"lower-case id", good, 5, "lh5",
       "EUnrecognizedCompressionMethod: Unrecognized compression method: \"lh5\" in header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes archive = c.archive;
    std::copy(c.bytes.begin(), c.bytes.end(), archive.begin() + static_cast<std::ptrdiff_t>(c.at));
    EXPECT_EQ(ExpandError(archive, "x"), c.error);
  }
}

// A file shorter than a header is not read: whatever it holds, it yields
// nothing.
TEST_F(ExpandFileTest, ShortFileYieldsNothing) {
  Bytes badSignature20(20, 'v');
  EXPECT_EQ(Expand(badSignature20, "x"), Bytes{});
  EXPECT_EQ(Expand(Bytes{'V', 'A', 'R', 'N'}, "x"), Bytes{});
  EXPECT_EQ(Expand(Bytes{}, "x"), Bytes{});
}

TEST_F(ExpandFileTest, RecognizeAsksTheHandlerOnlyForUnknownIds) {
  std::vector<std::string> asked;
  component_.OnRecognize = [&](const std::string& id, bool& recognized) {
    asked.push_back(id);
    recognized = id == "ZIP";
  };
  EXPECT_EQ(component_.RecognizeMethod("LH5"), 4);
  EXPECT_EQ(component_.RecognizeMethod("NON"), 0);
  EXPECT_EQ(component_.RecognizeMethod("ZIP"), 3);
  EXPECT_THROW(component_.RecognizeMethod("RAR"), EUnrecognizedCompressionMethod);
  EXPECT_EQ(asked, (std::vector<std::string>{"ZIP", "RAR"}));
  // An archive with an id the handler accepts opens; its members expand by
  // their own method.
  EXPECT_EQ(Expand(test::BuildArchive({{"x", ToBytes("abc")}}, "ZIP"), "x"), ToBytes("abc"));
}

TEST_F(ExpandFileTest, NamesMatchWithAsciiCaseFoldedOnly) {
  const Bytes archive = test::BuildArchive({
      {"Installer\\QXInstall.exe", ToBytes("one")},
      {"other", ToBytes("zz")},
      {"INSTALLER\\qxinstall.EXE", ToBytes("two")},
      {"\xC9t\xE9", ToBytes("accent")},
      {"zip{", ToBytes("brace")},
      {"@", ToBytes("at")},
  });
  EXPECT_EQ(Expand(archive, "installer\\qxinstall.exe"), ToBytes("onetwo"));
  EXPECT_EQ(Expand(archive, "\xC9T\xE9"), ToBytes("accent"));  // ASCII t folds
  EXPECT_EQ(Expand(archive, "\xE9t\xE9"), Bytes{});              // é does not fold
  // Folding takes in a to z and nothing beside them: '{' and '`' follow 'z'
  // and precede 'a' as '[' and '@' follow 'Z' and precede 'A'.
  EXPECT_EQ(Expand(archive, "ZIP{"), ToBytes("brace"));
  EXPECT_EQ(Expand(archive, "ZIP["), Bytes{});
  EXPECT_EQ(Expand(archive, "`"), Bytes{});
  EXPECT_EQ(Expand(archive, "missing"), Bytes{});
  EXPECT_EQ(Expand(archive, "othe"), Bytes{});
}

TEST_F(ExpandFileTest, WalkStopsOnceTotalSizeIsPassed) {
  const std::vector<RawMember> members = {{"a", ToBytes("11")}, {"b", ToBytes("22")}, {"a", ToBytes("33")}};
  EXPECT_EQ(Expand(test::BuildArchive(members), "a"), ToBytes("1133"));
  EXPECT_EQ(Expand(test::BuildArchive(members, "NON", 4), "a"), ToBytes("11"));
  EXPECT_EQ(Expand(test::BuildArchive(members, "NON", 3), "a"), ToBytes("11"));
  EXPECT_EQ(Expand(test::BuildArchive(members, "NON", 5), "a"), ToBytes("1133"));
  EXPECT_EQ(Expand(test::BuildArchive(members, "NON", 0), "a"), Bytes{});
}

TEST_F(ExpandFileTest, StoredMembersCopyExactlyTheirBody) {
  // Size 0 copies nothing (a count of 0 would mean the whole source); the
  // walk then reads the next header right behind it.
  const Bytes archive = test::BuildArchive({{"e", {}}, {"e", ToBytes("after")}}, "NON", 5);
  EXPECT_EQ(Expand(archive, "e"), ToBytes("after"));
  // A locked stored member is copied without any key or checksum test.
  RawMember locked{"s", ToBytes("plain")};
  locked.LockFlag = 2;
  locked.Checksum = 12345;
  EXPECT_EQ(Expand(test::BuildArchive({locked}), "s"), ToBytes("plain"));
}

TEST_F(ExpandFileTest, DamageIsReportedWhenTheWalkReachesIt) {
  RawMember negativeName{"abc", ToBytes("x")};
  negativeName.NameLength = -3;
  EXPECT_EQ(ExpandError(test::BuildArchive({negativeName}), "abc"),
            "EArchiveDamaged: Damaged archive: a member header has a negative name length");

  RawMember negativeSize{"n", ToBytes("x")};
  negativeSize.CompressedSize = -30;
  EXPECT_EQ(ExpandError(test::BuildArchive({{"a", ToBytes("1")}, negativeSize}), "a"),
            "EArchiveDamaged: Damaged archive: member \"n\" has a negative compressed size");

  // A compressed body cut short is refused before anything is decoded.
  RawMember cut{"c", ToBytes("xyz")};
  cut.Method = kMethodLh5;
  cut.CompressedSize = 50;
  cut.ExpandedSize = 10;
  Bytes written;
  EXPECT_EQ(ExpandError(test::BuildArchive({cut}), "c", &written),
            "EArchiveDamaged: Damaged archive: the body of member \"c\" runs past the end of the file");
  EXPECT_TRUE(written.empty());

  // A stored body cut short ends in the stream copy's read error.
  RawMember shortStored{"s", Bytes(100, 7)};
  shortStored.CompressedSize = 200;
  EXPECT_EQ(ExpandError(test::BuildArchive({shortStored}), "s"), "EReadError: Stream read error");

  // Damage past TotalSize is never examined.
  EXPECT_EQ(ExpandError(test::BuildArchive({{"a", ToBytes("1")}, negativeName}, "NON", 1), "a"), "");
}

// The custom handler receives the archive's method id, whatever the
// member's own method.
TEST_F(ExpandFileTest, CustomMembersGetTheArchivesMethodId) {
  RawMember custom{"c", ToBytes("body")};
  custom.Method = kMethodCustom;
  std::vector<std::string> ids;
  component_.OnExpand = [&](TStream& dest, TStream& source, int32_t sourceSize, int32_t, const std::string& id,
                            int32_t& checksum) {
    ids.push_back(id);
    dest.CopyFrom(source, sourceSize);
    checksum = static_cast<int32_t>(test::ByteSum(ToBytes("body")));
  };
  EXPECT_EQ(Expand(test::BuildArchive({custom}, "LH5"), "c"), ToBytes("body"));
  EXPECT_EQ(Expand(test::BuildArchive({custom}, "NON"), "c"), ToBytes("body"));
  EXPECT_EQ(ids, (std::vector<std::string>{"LH5", "NON"}));
}

TEST_F(ExpandFileTest, MissingArchiveNamesThePath) {
  TMemoryStream dest;
  try {
    component_.ExpandFile((dir_ / "none.qxa").string(), dest, "x");
    FAIL() << "no exception";
  } catch (const EFOpenError& e) {
    EXPECT_NE(e.Message().find("none.qxa"), std::string::npos) << e.Message();
    EXPECT_EQ(e.FileName(), (dir_ / "none.qxa").string());
  }
}

// The verification of ExpandMember, driven through the custom method (whose
// handler reports any sum we like) and an unknown method (sum 0).
struct VerifyCase {
  const char* label;
  uint8_t method;
  int32_t lockFlag;
  int32_t key;
  int32_t handlerSum;
  uint32_t checksum;
  const char* error;  // class name, or "" for success
};
// Printed by its name where a failure or the test list shows the parameter.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.label; }

class ExpandMemberVerifyTest : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(ExpandMemberVerifyTest, FollowsTheTable) {
  const VerifyCase& c = GetParam();
  TQXInstCompress component;
  component.Key = c.key;
  bool handlerCalled = false;
  component.OnExpand = [&](TStream& dest, TStream& source, int32_t sourceSize, int32_t, const std::string& id,
                           int32_t& checksum) {
    handlerCalled = true;
    EXPECT_EQ(id, "NON");
    Bytes body(static_cast<size_t>(sourceSize));
    source.ReadBuffer(body.data(), sourceSize);
    dest.WriteBuffer(body.data(), sourceSize);
    checksum = c.handlerSum;
  };
  TMemoryStream source(ToBytes("body"));
  TMemoryStream dest;
  std::string error;
  try {
    component.ExpandMember(dest, source, 4, 4, static_cast<int32_t>(c.checksum), c.method, "NON", c.lockFlag);
  } catch (const Exception& e) {
    error = e.ClassName();
  }
  EXPECT_EQ(error, c.error);
  if (c.method == kMethodCustom && !(c.lockFlag > 0 && c.key == 0)) {
    EXPECT_TRUE(handlerCalled);
    EXPECT_EQ(dest.Data(), ToBytes("body"));
  } else {
    EXPECT_FALSE(handlerCalled);
    EXPECT_TRUE(dest.Data().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandMemberVerifyTest,
    ::testing::Values(
        VerifyCase{"open_sum_matches", 3, 0, 0, 1000, 1000, ""},
        VerifyCase{"open_sum_differs", 3, 0, 0, 1000, 1001, "EBadChecksum"},
        VerifyCase{"open_with_key_differs", 3, 0, 77, 1000, 1077, "EBadChecksum"},
        VerifyCase{"locked_no_key", 3, 2, 0, 1000, 1000, "EInvalidKey"},
        VerifyCase{"lockflag_1_no_key", 3, 1, 0, 1000, 1000, "EInvalidKey"},
        VerifyCase{"locked_plain_sum", 3, 2, 77, 1000, 1000, ""},
        VerifyCase{"locked_sum_plus_key", 3, 2, 77, 1000, 1077, ""},
        VerifyCase{"locked_sum_plus_key_wraps", 3, 2, -1, 5, 4, ""},
        VerifyCase{"locked_neither", 3, 2, 77, 1000, 1078, "EInvalidKey"},
        VerifyCase{"lockflag_1_tested_as_locked", 3, 1, 77, 1000, 1077, ""},
        VerifyCase{"negative_lockflag_is_open", 3, -5, 77, 1000, 1077, "EBadChecksum"},
        VerifyCase{"unknown_method_checksum_0", 9, 0, 0, 0, 0, ""},
        VerifyCase{"unknown_method_checksum_set", 9, 0, 0, 0, 5, "EBadChecksum"},
        VerifyCase{"unknown_locked_checksum_key", 9, 2, 77, 0, 77, ""},
        VerifyCase{"unknown_locked_other", 9, 2, 77, 0, 78, "EInvalidKey"},
        VerifyCase{"unknown_locked_no_key", 9, 2, 0, 0, 0, "EInvalidKey"}),
    [](const auto& test) { return std::string(test.param.label); });

TEST(ExpandMember, CustomWithoutHandlerReadsNothing) {
  TQXInstCompress component;
  TMemoryStream source(ToBytes("body"));
  TMemoryStream dest;
  EXPECT_THROW(component.ExpandMember(dest, source, 4, 4, 1, kMethodCustom, "NON", 0), EBadChecksum);
  EXPECT_EQ(source.Position(), 0);
  component.ExpandMember(dest, source, 4, 4, 0, kMethodCustom, "NON", 0);
  EXPECT_TRUE(dest.Data().empty());
}

TEST(TQXInstCompress, SettingsAndHeaders) {
  TQXInstCompress component;
  component.SetTargetPath("");
  EXPECT_EQ(component.TargetPath(), "");
  component.SetTargetPath("C:\\dir");
  EXPECT_EQ(component.TargetPath(), "C:\\dir\\");
  component.SetTargetPath("C:\\dir\\");
  EXPECT_EQ(component.TargetPath(), "C:\\dir\\");

  // The codec runs of a component yield their time slices unless the host
  // turns that off.
  EXPECT_EQ(component.CodecSettings().YieldTimeSlice, &DefaultYieldTimeSlice);
  component.NoTimeSliceYields = true;
  EXPECT_EQ(component.CodecSettings().YieldTimeSlice, nullptr);

  TArchiveHeader header;
  for (const auto& [key, lock] : std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {5, 2}, {-5, 0}}) {
    component.Key = key;
    component.MakeArchiveHeader(header, "LH5xyz", caMulti, 1234);
    EXPECT_EQ(header.LockFlag, lock);
    const auto bytes = header.Encode();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()),
              (Bytes{'V', 'A', 'R', 'N', 0x1A, 'L', 'H', '5', 0xD2, 0x04, 0, 0, 1, 0, 0, 0, 0,
                     static_cast<uint8_t>(lock), 0, 0, 0}));
  }
}

// The progress handler given to the one-call interface reaches the codec:
// a 20,000-byte body is read in blocks of 8192, and a handler that answers
// -1 stops the expansion at its first report.
TEST(ExtractArchiveMember, PassesTheProgressHandler) {
  test::ScratchDir dir;
  const auto path = dir / "a.qxa";
  Bytes body(20000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>('a' + i % 26);  // no RLE flag byte
  RawMember member{"m", body};
  member.Method = kMethodRle;
  test::WriteFileBytes(path, test::BuildArchive({member}));

  std::vector<int32_t> reports;
  TMemoryStream dest;
  ExtractArchiveMember(path.string(), dest, "m", [&](int32_t& percent) { reports.push_back(percent); });
  EXPECT_EQ(reports, (std::vector<int32_t>{40, 81, 100}));
  EXPECT_EQ(dest.Data(), body);

  int calls = 0;
  TMemoryStream aborted;
  EXPECT_THROW(ExtractArchiveMember(path.string(), aborted, "m",
                                    [&](int32_t& percent) {
                                      ++calls;
                                      percent = -1;
                                    }),
               EBadChecksum);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(aborted.Data().empty());
}

TEST(ArchiveWriter, StoredMembersReadBack) {
  test::ScratchDir dir;
  TFileStream archive((dir / "w.qxa").string(), FileMode::CreateExclusive);
  TQXInstCompress component;
  TArchiveHeader header;
  component.MakeArchiveHeader(header, "NON", caMulti, 9);
  WriteArchiveHeader(archive, header);
  TMemoryStream one(ToBytes("hello")), two(ToBytes("four"));
  const TMemberHeader h1 = AppendMember(archive, {"dir\\one.txt", &one, 5}, kMethodStored, 0);
  AppendMember(archive, {"two", &two, 4}, kMethodStored, 0);
  EXPECT_EQ(h1.Checksum, static_cast<int32_t>(test::ByteSum(ToBytes("hello"))));
  EXPECT_EQ(h1.NameLength, 11);

  TMemoryStream dest;
  ExtractArchiveMember((dir / "w.qxa").string(), dest, "DIR\\ONE.TXT", {});
  EXPECT_EQ(dest.Data(), ToBytes("hello"));
}

// A member holds exactly the bytes its source delivered. A source that ends
// before Size (a file that shrank, or one under /sys reporting 4096 bytes
// and holding 23) fails for every method instead of leaving bytes that were
// never read to the reader; short reads that are no end (a pipe) are taken
// as they come, by the stored path too.
TEST(ArchiveWriter, AMemberHoldsOnlyBytesThatWereRead) {
  Bytes text;
  for (int i = 0; text.size() < 50000; ++i) {
    const Bytes line = ToBytes("line " + std::to_string(i % 113) + " of a text that compresses\n");
    text.insert(text.end(), line.begin(), line.end());
  }
  Bytes noise(30000);
  uint32_t x = 12345;
  for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  for (const uint8_t method : {kMethodStored, kMethodLzh, kMethodLh5}) {
    for (const Bytes* data : {&text, &noise}) {
      SCOPED_TRACE(std::string(kMethodIds[method]) + (data == &text ? " text" : " noise"));
      const auto size = static_cast<int32_t>(data->size());
      for (const int32_t held : {23, size - 1}) {
        TMemoryStream source(Bytes(data->begin(), data->begin() + held));
        TMemoryStream archive;
        try {
          AppendMember(archive, {"x", &source, size}, method, 0);
          ADD_FAILURE() << "a source of " << held << " bytes for " << size << " was taken";
        } catch (const ESourceChanged& error) {
          EXPECT_STREQ(error.what(), "file changed while it was read");
        }
      }

      test::ScratchDir dir;
      {
        TFileStream archive((dir / "w.qxa").string(), FileMode::CreateExclusive);
        TQXInstCompress component;
        TArchiveHeader header;
        component.MakeArchiveHeader(header, kMethodIds[method], caMulti, size);
        WriteArchiveHeader(archive, header);
        TMemoryStream inner(*data);
        test::TShortReadStream source(inner, {1, 700, 4093, 3});
        AppendMember(archive, {"x", &source, size}, method, 0);
      }
      TMemoryStream dest;
      ExtractArchiveMember((dir / "w.qxa").string(), dest, "x", {});
      EXPECT_TRUE(dest.Data() == *data);
    }
  }
}

// A compressed body longer than the writer holds in memory goes into the
// archive behind a provisional header that is completed afterwards; one that
// turns out, late, to be no shorter than its data is written over by the
// stored member. Either way the archive holds what a body held whole gives,
// with nothing left behind it.
TEST(ArchiveWriter, LongBodiesAreWrittenInPlaceAsIfHeldWhole) {
  // 16 letters compress to about half, a body well past 1 MiB; noise does
  // not compress and fails near its end.
  Bytes letters(3 << 20);
  Bytes noise(3 << 20);
  uint32_t x = 99;
  for (auto& b : letters) b = static_cast<uint8_t>('a' + ((x = x * 1103515245u + 12345u) >> 16) % 16);
  for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  const Bytes tail = ToBytes("a short member behind it");
  for (const uint8_t method : {kMethodLzh, kMethodLh5}) {
    for (const int32_t key : {0, 0x5A17}) {
      for (const Bytes* data : {&letters, &noise}) {
        SCOPED_TRACE(std::string(kMethodIds[method]) + " key " + std::to_string(key) +
                     (data == &letters ? " letters" : " noise"));
        const auto size = static_cast<int32_t>(data->size());
        TArchiveHeader archiveHeader;
        TQXInstCompress component;
        component.MakeArchiveHeader(archiveHeader, kMethodIds[method], caMulti, size);
        TMemoryStream archive;
        WriteArchiveHeader(archive, archiveHeader);
        TMemoryStream source(*data);
        const TMemberHeader written = AppendMember(archive, {"x", &source, size}, method, key);
        TMemoryStream tailSource(tail);
        AppendMember(archive, {"y", &tailSource, static_cast<int32_t>(tail.size())}, kMethodStored, 0);

        // The same member from a body compressed whole beforehand.
        TMemoryStream body;
        TMemberHeader h;
        h.Attributes = 0x20;
        h.ExpandedSize = size;
        h.Checksum = static_cast<int32_t>(test::ByteSum(*data));
        try {
          TCodecSettings settings;
          settings.Key = key;
          TMemoryStream plain(*data);
          uint32_t sum = 0;
          h.CompressedSize = RunCodec(settings, body, plain, size, 0, method, sum, false, false);
          h.Method = method;
          h.LockFlag = key != 0 ? 2 : 0;
          EXPECT_GT(h.CompressedSize, 1 << 20);  // longer than what is held in memory
        } catch (const EUnableToCompress&) {
          body = TMemoryStream(*data);
          h.CompressedSize = size;
        }
        EXPECT_EQ(data == &letters, h.Method == method);
        EXPECT_EQ(written.Method, h.Method);
        EXPECT_EQ(written.CompressedSize, h.CompressedSize);
        TMemoryStream expected;
        WriteArchiveHeader(expected, archiveHeader);
        WriteMemberHeader(expected, h, "x");
        expected.WriteBuffer(body.Data().data(), h.CompressedSize);
        TMemberHeader t;
        t.Attributes = 0x20;
        t.ExpandedSize = t.CompressedSize = static_cast<int32_t>(tail.size());
        t.Checksum = static_cast<int32_t>(test::ByteSum(tail));
        WriteMemberHeader(expected, t, "y");
        expected.WriteBuffer(tail.data(), static_cast<int32_t>(tail.size()));
        EXPECT_TRUE(archive.Data() == expected.Data());
      }
    }
  }
}

}  // namespace
}  // namespace qx
