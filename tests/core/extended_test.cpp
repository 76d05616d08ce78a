/*
 * Checks how a long double becomes a 32-bit integer: halves go to the even neighbour, huge values
 * stop at the limits, NaN gives 0.
 */
#include <gtest/gtest.h>

#include "tone/extended.h"

namespace sonvex {
namespace {

TEST(RoundToInt32, TiesToEvenAndSaturates) {
  EXPECT_EQ(RoundToInt32(1000.5L), 1000);
  EXPECT_EQ(RoundToInt32(1001.5L), 1002);
  EXPECT_EQ(RoundToInt32(-2.5L), -2);
  EXPECT_EQ(RoundToInt32(1e30L), 2147483647);
  EXPECT_EQ(RoundToInt32(-1e30L), -2147483647 - 1);
  EXPECT_EQ(RoundToInt32(std::numeric_limits<long double>::quiet_NaN()), 0);
}

}  // namespace
}  // namespace sonvex
