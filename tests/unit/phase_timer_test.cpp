/*
 * Checks the rate formulas with fixed numbers and the phase timer against the real clock. The
 * rates are pure functions of count, size and elapsed time, while start and stop share a stored
 * start time, so start has to come first.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "workload/workload.h"

TEST(RateArithmetic, CountsRequestedBytesInThousands) {
  // The rate is n * size / elapsed / 1000: 1000 files of 4096 bytes in 2 s give 2048. The product
  // must not be formed in 32 bits.
  static const struct {
    int n;
    int size;
    double elapsed;
    double kb_per_sec;
  } cases[] = {
      {1000, 4096, 2.0, 2048.0},
      {100000, 32768, 1.0, 3276800.0},        // n * size past 2^31
      {INT_MAX, 40960, 1.0, 87960930181.12},  // past 2^32 as well
      {-5, 100, 0.5, -1.0},                   // negative counts keep sign
      {250, 0, 0.1, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " x " << c.size);
    EXPECT_DOUBLE_EQ(kb_per_sec(c.n, c.size, c.elapsed), c.kb_per_sec);
  }
  EXPECT_DOUBLE_EQ(files_per_sec(500, 0.25), 2000.0);
  EXPECT_DOUBLE_EQ(files_per_sec(-5, 0.5), -10.0);
}

TEST(RateArithmetic, ZeroIntervalIsNotGuarded) {
  // IEEE division by zero gives an infinity with the count's sign, and 0 / 0 gives NaN.
  EXPECT_TRUE(std::isinf(kb_per_sec(10, 100, 0.0)));
  EXPECT_GT(kb_per_sec(10, 100, 0.0), 0);
  EXPECT_TRUE(std::isinf(kb_per_sec(-10, 100, 0.0)));
  EXPECT_LT(kb_per_sec(-10, 100, 0.0), 0);
  EXPECT_TRUE(std::isnan(kb_per_sec(0, 100, 0.0)));
  EXPECT_TRUE(std::isinf(files_per_sec(10, 0.0)));
  EXPECT_TRUE(std::isnan(files_per_sec(0, 0.0)));
}

TEST(PhaseTimer, MeasuresWallClockSeconds) {
  start();
  double first = stop();
  double second = stop();
  EXPECT_GE(first, 0.0);
  EXPECT_LT(first, 1.0);
  EXPECT_GE(second, first);  // stop leaves the start time as it was
}
