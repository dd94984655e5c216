#include <gtest/gtest.h>

#include <ostream>

#include "launcher/launcher.h"
#include "platform/exceptions.h"
#include "support/test_util.h"

namespace qx::launcher {
namespace {

using test::Bytes;

// The marker as the tests spell it; the program reads its own from the
// constant at run time.
const Bytes kMarker = test::ToBytes("QXI_SIZE");

// A file of `size` filler bytes with the marker at `at` and slot bytes
// behind it.
Bytes FileWithMarker(size_t size, size_t at, const Bytes& slot) {
  Bytes file(size, 0xAB);
  std::copy(kMarker.begin(), kMarker.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
  for (size_t i = 0; i < slot.size() && at + 8 + i < size; ++i) file[at + 8 + i] = slot[i];
  return file;
}

Bytes Le32(int32_t v) {
  Bytes b(4);
  StoreLE32(b.data(), static_cast<uint32_t>(v));
  return b;
}

struct LocateCase {
  const char* label;
  Bytes file;
  int32_t expected;
};
// Printed by its name where a failure or the test list shows the parameter.
void PrintTo(const LocateCase& c, std::ostream* os) { *os << c.label; }

class LocatePayloadTest : public ::testing::TestWithParam<LocateCase> {};

TEST_P(LocatePayloadTest, FindsTheSlotValue) {
  test::ScratchDir dir;
  const auto path = dir / "setup.bin";
  test::WriteFileBytes(path, GetParam().file);
  EXPECT_EQ(LocatePayload(path.string(), kMarker.data()), GetParam().expected);
}

Bytes TwoMarkers(size_t size, size_t first, const Bytes& firstSlot, size_t second, const Bytes& secondSlot) {
  Bytes file = FileWithMarker(size, first, firstSlot);
  const Bytes other = FileWithMarker(size, second, secondSlot);
  std::copy(other.begin() + static_cast<std::ptrdiff_t>(second),
            other.begin() + static_cast<std::ptrdiff_t>(second + 12), file.begin() + static_cast<std::ptrdiff_t>(second));
  return file;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocatePayloadTest,
    ::testing::Values(
        LocateCase{"in_first_block", FileWithMarker(40000, 100, Le32(30000)), 30000},
        // Starts in the last 7 bytes of the first block: found in the next
        // block, which begins 8 bytes before the first one ends.
        LocateCase{"across_block_boundary", FileWithMarker(40000, 16380, Le32(39100)), 39100},
        // Exactly the last 8 bytes of the block: its slot lies behind it.
        LocateCase{"at_block_end", FileWithMarker(40000, 16376, Le32(20000)), 20000},
        LocateCase{"in_third_block", FileWithMarker(40000, 33000, Le32(39999)), 39999},
        LocateCase{"unpatched_slot", FileWithMarker(40000, 100, test::ToBytes("XXXX")), 0},
        LocateCase{"negative_slot", FileWithMarker(40000, 100, Le32(-5)), -5},
        LocateCase{"slot_equals_size", FileWithMarker(40000, 100, Le32(40000)), 0},
        LocateCase{"slot_beyond_size", FileWithMarker(40000, 100, Le32(90000)), 0},
        LocateCase{"no_marker", Bytes(40000, 0x51), 0},
        LocateCase{"tiny_file", test::ToBytes("QXI_SIZE"), 0},
        LocateCase{"empty_file", Bytes{}, 0},
        LocateCase{"slot_cut_by_end_of_file", FileWithMarker(110, 100, Le32(7)), 0},
        // A 0 slot is passed over; a second marker in the same block is not
        // seen, one in the next block is.
        LocateCase{"zero_slot_hides_same_block", TwoMarkers(40000, 100, Le32(0), 5000, Le32(30000)), 0},
        LocateCase{"zero_slot_then_next_block", TwoMarkers(40000, 100, Le32(0), 20000, Le32(30000)), 30000},
        // An "X" slot ends the scan; later markers are not looked for.
        LocateCase{"unpatched_then_patched", TwoMarkers(40000, 100, test::ToBytes("XXXX"), 20000, Le32(30000)), 0},
        // The "X" alone marks the slot unpatched, whatever value the four
        // bytes would make (here 4184, inside the file).
        LocateCase{"x_with_small_value", FileWithMarker(40000, 100, Bytes{0x58, 0x10, 0, 0}), 0},
        LocateCase{"x_with_small_value_then_patched",
                   TwoMarkers(40000, 100, Bytes{0x58, 0x10, 0, 0}, 20000, Le32(30000)), 0},
        // After a 0 slot the next block starts exactly 8 bytes before the
        // first one ended: a marker there is found, one a byte earlier not.
        LocateCase{"zero_slot_then_overlap", TwoMarkers(40000, 100, Le32(0), 16376, Le32(30000)), 30000},
        LocateCase{"zero_slot_then_just_before_overlap", TwoMarkers(40000, 100, Le32(0), 16375, Le32(30000)), 0}),
    [](const auto& test) { return std::string(test.param.label); });

TEST(LocatePayload, MissingFileRaisesOpenError) {
  EXPECT_THROW(LocatePayload("/nonexistent/setup.exe"), EFOpenError);
}

// The installer path is cut to 255 characters, the parameters never.
TEST(InstallerCommandLine, CutsThePathTo255) {
  const std::string parameters = "\"/SOURCE=" + std::string(300, 's') + "\" \"/DATA=d\"";
  for (const size_t length : {254, 255, 256, 300}) {
    SCOPED_TRACE(length);
    std::string path(length, 'p');
    path.front() = '/';
    const std::string line = InstallerCommandLine(path, parameters);
    EXPECT_EQ(line, path.substr(0, std::min<size_t>(length, 255)) + " " + parameters);
  }
}

TEST(RunAndWait, ReportsExitCodeOrMinusOne) {
  test::ScratchDir dir;
  const auto script = dir / "prog with space";
  test::WriteFileBytes(script, test::ToBytes("#!/bin/sh\nexit 7\n"));
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  EXPECT_EQ(RunAndWait(script.string(), "\"/a=1\" \"/b=2\"", kShowNormal, true), 7);
  EXPECT_EQ(RunAndWait((dir / "missing").string(), "", kShowNormal, true), -1);
}

}  // namespace
}  // namespace qx::launcher
