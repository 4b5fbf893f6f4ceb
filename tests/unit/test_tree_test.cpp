#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "workload/workload.h"

TEST(FormatTestPath, DealsFilesOverTheHundredDirectories) {
  static const struct {
    int index;
    const char* path;
  } cases[] = {
      {0, "d0/g0"},
      {99, "d99/g99"},
      {100, "d0/g100"},
      {234, "d34/g234"},
      {1999999999, "d99/g1999999999"},  // the longest path: 15 characters
      {INT_MAX, "d47/g2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index);
    char out[kPathBytes];
    format_test_path(out, c.index);
    EXPECT_STREQ(out, c.path);
  }
}

TEST(FormatTestPath, GivesTheBytesOfThePrintfFormat) {
  char out[kPathBytes];
  char expected[kPathBytes];
  for (long long index = 0; index <= INT_MAX; index = index * 3 + 1) {
    for (int step = 0; step < 200 && index + step <= INT_MAX; step++) {
      int i = int(index + step);
      snprintf(expected, sizeof expected, "d%d/g%d", i % 100, i);
      format_test_path(out, i);
      ASSERT_STREQ(out, expected) << "index " << i;
    }
  }
}
