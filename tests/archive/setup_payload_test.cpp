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

// The launch-mode slot: its bytes per mode, where it lies, and that nothing
// about it can be taken for the payload marker.
TEST(LaunchModeSlot, ModesReadBackFromTheirBytes) {
  const auto marker = LaunchModeMarkerBytes();
  EXPECT_EQ(std::string(marker.begin(), marker.end()), "QXI_ARGS");
  for (const TLaunchMode mode : {TLaunchMode::Default, TLaunchMode::PassThrough}) {
    EXPECT_EQ(LaunchModeOf(LaunchModeSlotBytes(mode).data()), mode);
  }
  // Only exactly "PASS" turns it on.
  for (const char* other : {"----", "XXXX", "pass", "PAS\0", "\0\0\0\0", "PASs"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(LaunchModeOf(reinterpret_cast<const uint8_t*>(other)), TLaunchMode::Default);
  }
}

// Every 12-byte launch-mode constant, alone, beside the payload marker's
// constant in either order, or with the payload marker's bytes cut at every
// point around it, leaves the payload scan to the payload marker alone.
TEST(LaunchModeSlot, IsNeverTakenForThePayloadMarker) {
  const auto payload = PayloadMarkerBytes();
  const auto launch = LaunchModeMarkerBytes();
  for (const TLaunchMode mode : {TLaunchMode::Default, TLaunchMode::PassThrough}) {
    const auto slot = LaunchModeSlotBytes(mode);
    Bytes constant(launch.begin(), launch.end());
    constant.insert(constant.end(), slot.begin(), slot.end());
    // Alone in a file whose size lets any 4 bytes pass as an offset.
    Bytes alone(100000, 0x11);
    std::copy(constant.begin(), constant.end(), alone.begin() + 200);
    TMemoryStream aloneFile(alone);
    EXPECT_EQ(LocatePayloadBlock(aloneFile), 0);
    // With the payload constant right before or after it, and with each
    // head and tail of the payload marker against it.
    for (size_t cut = 0; cut <= payload.size(); ++cut) {
      Bytes image(100000, 0x22);
      std::copy(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(cut), image.begin() + 100);
      std::copy(constant.begin(), constant.end(), image.begin() + 100 + static_cast<std::ptrdiff_t>(cut));
      std::copy(payload.begin() + static_cast<std::ptrdiff_t>(cut), payload.end(), image.begin() + 112 + static_cast<std::ptrdiff_t>(cut));
      TMemoryStream file(image);
      EXPECT_EQ(LocatePayloadBlock(file), 0) << "cut " << cut;
    }
    Bytes both(100000, 0x33);
    for (const bool launchFirst : {true, false}) {
      SCOPED_TRACE(launchFirst ? "launch-mode constant first" : "payload constant first");
      Bytes pair = constant;
      Bytes payloadConstant(payload.begin(), payload.end());
      payloadConstant.insert(payloadConstant.end(), {0x40, 0x0D, 0x00, 0x00});  // 3392
      pair.insert(launchFirst ? pair.end() : pair.begin(), payloadConstant.begin(), payloadConstant.end());
      std::copy(pair.begin(), pair.end(), both.begin() + 500);
      TMemoryStream file(both);
      EXPECT_EQ(LocatePayloadBlock(file), 3392);
    }
  }
}

TEST(LaunchModeSlot, IsFoundInTheLauncherPartOnly) {
  Bytes stub = FakeStub();
  const auto launch = LaunchModeMarkerBytes();
  std::copy(launch.begin(), launch.end(), stub.begin() + 400);
  std::memcpy(&stub[408], "----", 4);
  EXPECT_EQ(FindLaunchModeSlot(stub.data(), stub.size()), std::optional<size_t>(408));
  EXPECT_EQ(FindLaunchModeSlot(stub.data(), 300), std::nullopt);
  EXPECT_THROW(FindLaunchModeSlot(stub.data(), 410), Exception);  // the slot cut off

  test::ScratchDir dir;
  // An archive whose member holds another launcher's constant, patched on:
  // the payload is not the launcher, and its bytes are never read as one.
  Bytes foreign(launch.begin(), launch.end());
  foreign.insert(foreign.end(), {'P', 'A', 'S', 'S'});
  const Bytes archive = test::BuildArchive({{"Installer\\QXInstall.exe", foreign}});
  for (const char* slot : {"----", "PASS"}) {
    SCOPED_TRACE(slot);
    std::memcpy(&stub[408], slot, 4);
    test::WriteFileBytes(dir / "stub", stub);
    test::MakeSetup(dir / "stub", dir / "setup", {archive});
    TFileStream setup((dir / "setup").string(), FileMode::OpenReadShared);
    EXPECT_EQ(SetupLaunchMode(setup), LaunchModeOf(reinterpret_cast<const uint8_t*>(slot)));
  }
  // A launcher without the slot, and a file without payload.
  test::WriteFileBytes(dir / "old stub", FakeStub());
  test::MakeSetup(dir / "old stub", dir / "old setup", {archive});
  TFileStream oldSetup((dir / "old setup").string(), FileMode::OpenReadShared);
  EXPECT_EQ(SetupLaunchMode(oldSetup), std::nullopt);
  TFileStream bare((dir / "stub").string(), FileMode::OpenReadShared);
  EXPECT_EQ(SetupLaunchMode(bare), std::nullopt);

  // Two markers in the launcher: which one it reads is not clear.
  std::copy(launch.begin(), launch.end(), stub.begin() + 450);
  EXPECT_THROW(FindLaunchModeSlot(stub.data(), stub.size()), Exception);
}

}  // namespace
}  // namespace qx
