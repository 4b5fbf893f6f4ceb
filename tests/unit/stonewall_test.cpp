#include "stonewall/stonewall.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// The end is start plus limit in nanoseconds, and reaching it already counts as past: 5 + 0.25 s
// ends at 250000005, so 250000004 is the last time before it.
TEST(Stonewall, StopsOnceTheLimitHasPassedSinceTheStart) {
  static const struct {
    int64_t start_ns;
    double seconds;
    int64_t now_ns;
    bool before;
  } cases[] = {
      {1000, 30.0, 1000, true},
      {1000, 30.0, 1000 + 29999999999, true},
      {1000, 30.0, 1000 + 30000000000, false},  // at the limit: no new file
      {1000, 30.0, 1000 + 90000000000, false},
      {0, 0.000000001, 0, true},
      {0, 0.000000001, 1, false},
      {5, 0.25, 250000004, true},
      {5, 0.25, 250000005, false},
      // A limit beyond the clock's range never comes.
      {INT64_MAX - 10, 1e12, INT64_MAX - 1, true},
      {0, 1e300, INT64_MAX - 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.start_ns << " + " << c.seconds << " s at " << c.now_ns);
    EXPECT_EQ(Stonewall(c.start_ns, c.seconds).before(c.now_ns), c.before);
  }
}

// Moving the start two seconds back makes a one-second limit expire without sleeping.
TEST(Stonewall, ReadsTheMonotonicClock) {
  int64_t now = monotonic_ns();
  EXPECT_TRUE(Stonewall(now, 3600).may_start());
  EXPECT_FALSE(Stonewall(now - 2000000000, 1).may_start());
  EXPECT_LE(now, monotonic_ns());
}

TEST(StonewallLine, GivesTheJobsSecondsAtTheLimitOrNotReached) {
  static const struct {
    StonewallCounts at;
    int n;
    double limit_seconds;  // the job's, from the first release to the last
                           // stop at a limit
    double phase_seconds;
    const char* line;
  } cases[] = {
      // The rate is over the job's seconds at the limit, and the wear-out
      // takes the rest of the phase.
      {{51234, 12101, 13020, 0},
       40000,
       30.112,
       32.116,
       "stonewall creat: 30.112 sec, 51234 files = 1701.4 files/sec, 12101 "
       "to 13020 per rank, wear-out to 13020 per rank in 2.004 sec\n"},
      // One rank reached the count, another stopped at the limit.
      {{1003, 3, 1000, 0},
       1000,
       0.5,
       0.75,
       "stonewall creat: 0.500 sec, 1003 files = 2006.0 files/sec, 3 to 1000 "
       "per rank, wear-out to 1000 per rank in 0.250 sec\n"},
      // Staggered ranks: 0.5 s limits spread over 1.25 s of the job's.
      {{460000, 2000, 5000, 0},
       100000,
       1.25,
       1.25,
       "stonewall creat: 1.250 sec, 460000 files = 368000.0 files/sec, 2000 "
       "to 5000 per rank, wear-out to 5000 per rank in 0.000 sec\n"},
      {{40000, 10000, 10000, 0},
       10000,
       0,
       12.3454,
       "stonewall creat: not reached, 40000 files in 12.345 sec\n"},
      {{0, 0, 0, 0},
       0,
       0,
       0.0001,
       "stonewall creat: not reached, 0 files in 0.000 sec\n"},
      {{0, 0, 0, 0},
       -5,
       0,
       0.0001,
       "stonewall creat: not reached, 0 files in 0.000 sec\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(
        stonewall_line("creat", c.at, c.n, c.limit_seconds, c.phase_seconds),
        c.line);
  }
}

TEST(StonewallLine, ReachedOnlyWhereARankStoppedShort) {
  EXPECT_TRUE(stonewall_reached({10, 1, 9, 0}, 9));
  EXPECT_TRUE(stonewall_reached({0, 0, 0, 0}, 1));
  EXPECT_FALSE(stonewall_reached({18, 9, 9, 0}, 9));
  EXPECT_FALSE(stonewall_reached({0, 0, 0, 0}, 0));
}
