// Payload archives of a setup file through the archive layer's locator.
#include "archive/setup_payload.h"

#include <gtest/gtest.h>

#include <cstring>

#include "archive/archive_reader.h"
#include "codec/errors.h"
#include "support/test_util.h"

namespace qx {
namespace {

using test::Bytes;

// A stand-in launcher: a PE-like head, the marker with an unpatched slot,
// and some bytes behind it.
Bytes FakeStub(int64_t certificateOffset = 0) {
  Bytes stub(512, 0);
  stub[0] = 'M';
  stub[1] = 'Z';
  stub[0x3C] = 0x40;
  std::memcpy(&stub[0x40], "PE\0\0", 4);
  const size_t optional = 0x40 + 24;
  stub[optional] = 0x0B;  // 32-bit optional header
  stub[optional + 1] = 0x01;
  stub[optional + 92] = 16;  // data directories
  if (certificateOffset > 0) {
    const size_t entry = optional + 96 + 8 * 4;
    for (int i = 0; i < 4; ++i) stub[entry + static_cast<size_t>(i)] = static_cast<uint8_t>(certificateOffset >> (8 * i));
    stub[entry + 4] = 16;  // table size
  }
  const auto marker = PayloadMarkerBytes();
  std::memcpy(&stub[300], marker.data(), marker.size());
  std::memcpy(&stub[308], "XXXX", 4);
  return stub;
}

TEST(SetupPayload, OpensEachArchiveAsAStreamOfItsOwn) {
  test::ScratchDir dir;
  test::WriteFileBytes(dir / "stub", FakeStub());
  const Bytes first = test::BuildArchive({{"Installer\\QXInstall.exe", test::ToBytes("installer")}});
  const Bytes second = test::BuildArchive({{"docs\\a.txt", test::ToBytes("alpha")}, {"b.txt", test::ToBytes("beta")}});
  test::MakeSetup(dir / "stub", dir / "setup", {first, second});
  const std::string setup = (dir / "setup").string();

  const auto archive = OpenPayloadArchive(setup, 2);
  ASSERT_EQ(archive->Size(), static_cast<int64_t>(second.size()));
  TQXInstCompress component;
  TArchiveReader reader(*archive, component, kStrictReading);
  std::vector<std::string> names;
  while (reader.Next()) {
    TMemoryStream out;
    reader.Expand(out);
    names.push_back(reader.Member().Name + "=" + std::string(out.Data().begin(), out.Data().end()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"docs\\a.txt=alpha", "b.txt=beta"}));
}

TEST(SetupPayload, MissingArchivesAreNamed) {
  test::ScratchDir dir;
  test::WriteFileBytes(dir / "stub", FakeStub());
  test::MakeSetup(dir / "stub", dir / "setup", {test::BuildArchive({{"a", test::ToBytes("a")}})});
  const struct {
    std::string file;
    int number;
    const char* message;
  } cases[] = {
      {"setup", 2, "no payload archive 2 (the setup carries 1)"},
      {"setup", 0, "no payload archive 0 (the setup carries 1)"},
      {"stub", 1, "not a setup, or a launcher with no payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.number));
    try {
      OpenPayloadArchive((dir / c.file).string(), c.number);
      ADD_FAILURE() << "no exception";
    } catch (const ENoPayloadArchive& error) {
      EXPECT_NE(error.Message().find(c.message), std::string::npos) << error.Message();
    }
  }
}

TEST(SetupPayload, CertificateTableWhereTheFirstBlockShouldBeIsDamage) {
  test::ScratchDir dir;
  test::WriteFileBytes(dir / "stub", FakeStub(512));
  test::MakeSetup(dir / "stub", dir / "setup", {test::BuildArchive({{"a", test::ToBytes("a")}})});
  EXPECT_THROW(OpenPayloadArchive((dir / "setup").string(), 1), EArchiveDamaged);
}

}  // namespace
}  // namespace qx
