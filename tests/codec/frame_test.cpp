#include <gtest/gtest.h>

#include <vector>

#include "codec/frame.h"

namespace qx {
namespace {

TEST(PercentDone, BothBranches) {
  EXPECT_EQ(PercentDone(8192, 20000), 40);
  EXPECT_EQ(PercentDone(8192, 1000000), 0);
  EXPECT_EQ(PercentDone(1000000, 1000000), 100);
}

}  // namespace
}  // namespace qx
