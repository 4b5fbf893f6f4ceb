/*
 * Checks how a phase's row in kPhases decides the name it is found by, the unit of its rate and
 * the form of its line. Phases are looked up with phase_named first, and the row found is passed
 * on to phase_rate or print_rate_line.
 */
#include "phases/phases.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

TEST(RateLine, TakesItsFormFromThePhasesRow) {
  // The spacing belongs to the phase: creat has two blanks after "in", read and delete have one.
  static const struct {
    const char* phase;
    long long files;
    int size;
    double elapsed;
    const char* line;
  } cases[] = {
      {"creat", 1000, 4096, 0.5,
       "creat: 1000 4096-byte files in  0.500000 sec = 8192.000000 KB/sec\n"},
      {"read", 1000, 4096, 0.25,
       "read: 1000 4096-byte files in 0.250000 sec = 16384.000000 KB/sec\n"},
      // A phase that counts files names no size.
      {"delete", 1000, 4096, 0.125,
       "delete: 1000 files in 0.125000 sec = 8000.000000 files/sec\n"},
      // Totals of many ranks, past 2^31 files and bytes.
      {"creat", 3000000000LL, 40960, 1000,
       "creat: 3000000000 40960-byte files in  1000.000000 sec = "
       "122880000.000000 KB/sec\n"},
      {"delete", -5, 100, 0.5,
       "delete: -5 files in 0.500000 sec = -10.000000 files/sec\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Phase* phase = phase_named(c.phase);
    ASSERT_NE(phase, nullptr);
    testing::internal::CaptureStdout();
    print_rate_line(*phase, c.files, c.size, c.elapsed);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
  }
}

TEST(PhaseRate, CountsBytesOrFilesAsTheRowSays) {
  // 10 files of 3000 bytes in 2 s are 15 KB/sec, a KB being 1000 bytes; delete ignores the size
  // and gives 5.
  EXPECT_DOUBLE_EQ(phase_rate(*phase_named("read"), 10, 3000, 2), 15);
  EXPECT_DOUBLE_EQ(phase_rate(*phase_named("delete"), 10, 3000, 2), 5);
  // Unguarded, as small's rates are.
  EXPECT_TRUE(std::isinf(phase_rate(*phase_named("delete"), 10, 0, 0)));
}

TEST(PhaseNamed, KnowsTheTableOnly) {
  // Compares addresses: the row itself is returned, not a copy.
  for (const Phase& phase : kPhases) EXPECT_EQ(phase_named(phase.name), &phase);
  EXPECT_EQ(phase_named("create"), nullptr);
  EXPECT_EQ(phase_named(""), nullptr);
}
