/*
 * Checks the median on small hand-worked samples of odd, even and zero length.
 */
#include "runtime/utilities/statistics.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quiltra::runtime {
namespace {

TEST(MedianOf, MiddleValueMeanOfTheTwoMiddleOnesOrNaN) {
  EXPECT_EQ(median_of({5.0, 1.0, 3.0}), 3.0);
  EXPECT_EQ(median_of({4.0, 1.0, 3.0, 2.0}), 2.5);  // unsorted, even count
  EXPECT_EQ(median_of({2.0, 2.0, 9.0, 2.0}), 2.0);  // repeated middle values
  EXPECT_EQ(median_of({7.0}), 7.0);
  // NaN compares unequal even to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(median_of({})));
}

}  // namespace
}  // namespace quiltra::runtime
