#include "common/targets_in_flight.h"

#include <gtest/gtest.h>

#include <string>

namespace qx::tools {
namespace {

// Whether a member must wait for its turn while another is in flight: it
// waits where one could change what the other finds (a folder where a file
// was to go, or the same file under other ASCII case), and only there.
TEST(TargetsInFlight, AMemberWaitsOnlyWhereItCouldMeetOneInFlight) {
  const struct {
    const char* inFlight;
    const char* next;
    bool waits;
  } cases[] = {
      {"a/b", "a", true},      // its file is a folder of one in flight
      {"a", "a/b", true},      // one of its folders is the file in flight
      {"a", "A", true},        // the same file on a file system that folds case
      {"a/b", "a/c", false},   // the same folder, other files
      {"a/b", "a/b", true},    // the same file
      {"a/b/c", "A/B", true},  // a folder, in other case
      {"ab", "a/b", false},    // a name that only starts like a folder
      {"x/a", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.inFlight) + " in flight, then " + c.next);
    TTargetsInFlight inFlight;
    inFlight.Add(TTargetsInFlight::Fold(c.inFlight));
    EXPECT_EQ(inFlight.Collides(TTargetsInFlight::Fold(c.next)), c.waits);
    inFlight.Remove(TTargetsInFlight::Fold(c.inFlight));
    EXPECT_FALSE(inFlight.Collides(TTargetsInFlight::Fold(c.next)));  // written: nothing to wait for
  }
}

}  // namespace
}  // namespace qx::tools
