/*
 * Runs a table of texts through convert_argument: white space and one sign may lead, reading stops
 * at the first non-digit, and no digits give 0.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <climits>

TEST(ConvertArgument, FollowsTheAtoiRuleAndSaturates) {
  // Values outside int stop at the nearest limit. 4294967296 is 2 to the 32nd, which 32-bit
  // arithmetic that wraps would turn into 0.
  static const struct {
    const char* text;
    int value;
  } cases[] = {
      {"250", 250},
      {" 7", 7},
      {"\t7", 7},
      {"\n7", 7},
      {"\v7", 7},
      {"\f7", 7},
      {"\r7", 7},
      {" \t\n\v\f\r-7", -7},
      {"+7", 7},
      {"-7", -7},
      {"+-7", 0},
      {"- 7", 0},
      {" + 7", 0},
      {"12abc", 12},
      {"12 34", 12},
      {"1.5", 1},
      {"abc", 0},
      {"", 0},
      {"0x10", 0},
      {"0007", 7},
      {"-0", 0},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"4294967296", INT_MAX},
      {"99999999999999999999999999999999", INT_MAX},
      {"000000000000000000002147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-2147483649", INT_MIN},
      {"-99999999999999999999999999999999", INT_MIN},
      {"-2147483647", -INT_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\"");
    EXPECT_EQ(convert_argument(c.text), c.value);
  }
}
