#include "ranks/ranks.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Runs parse_options over "small-mpi" and the words; `words` must outlive
// what the options point to.
bool parse(std::vector<std::string>* words, Options* options) {
  words->insert(words->begin(), "small-mpi");
  std::vector<char*> argv;
  for (std::string& word : *words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  return parse_options(int(words->size()), argv.data(), options);
}

std::string shown(const std::vector<std::string>& words) {
  std::string text = "words:";
  for (const std::string& word : words) text += " " + word;
  return text;
}

}  // namespace

TEST(ParseOptions, TakesOptionsThenTheTwoNumbers) {
  static const struct {
    std::vector<std::string> words;
    const char* flush_dir;
    bool flush;
    int shift;
    const char* ranks_csv;
    const char* num_files;
    const char* file_size;
  } cases[] = {
      {{"10", "100"}, nullptr, true, 0, nullptr, "10", "100"},
      {{"-5", "0100"}, nullptr, true, 0, nullptr, "-5", "0100"},
      {{"--no-flush", "10", "100"}, nullptr, false, 0, nullptr, "10", "100"},
      {{"--flush-dir", "/local", "--shift", "4", "--ranks-csv", "r.csv", "1",
        "2"},
       "/local",
       true,
       4,
       "r.csv",
       "1",
       "2"},
      // The last one counts; K is read as small reads its numbers.
      {{"--shift", "1", "--shift", "-3", "1", "2"},
       nullptr,
       true,
       -3,
       nullptr,
       "1",
       "2"},
      {{"--shift", "2x", "1", "2"}, nullptr, true, 2, nullptr, "1", "2"},
      {{"--shift", "99999999999", "1", "2"},
       nullptr,
       true,
       INT_MAX,
       nullptr,
       "1",
       "2"},
      // The value is the next word, whatever it looks like.
      {{"--shift", "--no-flush", "1", "2"},
       nullptr,
       true,
       0,
       nullptr,
       "1",
       "2"},
      {{"--flush-dir", "d", "--no-flush", "1", "2"},
       "d",
       false,
       0,
       nullptr,
       "1",
       "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    std::vector<std::string> words = c.words;
    Options options;
    ASSERT_TRUE(parse(&words, &options));
    EXPECT_STREQ(options.flush_dir, c.flush_dir);
    EXPECT_EQ(options.flush, c.flush);
    EXPECT_EQ(options.shift, c.shift);
    EXPECT_STREQ(options.ranks_csv, c.ranks_csv);
    EXPECT_STREQ(options.num_files, c.num_files);
    EXPECT_STREQ(options.file_size, c.file_size);
  }
}

TEST(ParseOptions, RefusesAnyOtherForm) {
  static const std::vector<std::string> cases[] = {
      {},
      {"10"},
      {"10", "100", "x"},
      {"--no-flush", "10"},
      {"10", "100", "--no-flush"},  // options come first
      {"--shift"},
      {"--shift", "1", "2"},
      {"--ranks-csv", "r.csv", "10"},
      {"--bogus", "10", "100"},  // three words after the options
      {"--shift=1", "10", "100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c));
    std::vector<std::string> words = c;
    Options options;
    EXPECT_FALSE(parse(&words, &options));
  }
}

TEST(ShiftedRank, StepsAroundTheRanksNeverNegative) {
  static const struct {
    int rank, shift, steps, ranks, target;
  } cases[] = {
      {0, 0, 1, 4, 0},       {3, 0, 2, 4, 3},  {0, 1, 1, 4, 1},
      {3, 1, 1, 4, 0},       {3, 1, 2, 4, 1},  {2, 4, 1, 8, 6},
      {6, 4, 2, 8, 6},       {1, -1, 1, 4, 0}, {0, -1, 1, 4, 3},
      {0, -1, 2, 4, 2},      {1, 5, 1, 4, 2},  {0, 7, 1, 1, 0},
      {2, INT_MAX, 2, 3, 1},  // 2 + 2 * (2^31 - 1) = 2^32, 1 mod 3
      {0, INT_MIN, 2, 3, 2},  // -2^32, 2 mod 3
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "rank " << c.rank << " shift " << c.shift << " steps "
                 << c.steps << " of " << c.ranks);
    EXPECT_EQ(shifted_rank(c.rank, c.shift, c.steps, c.ranks), c.target);
  }
}

TEST(SpreadOf, MedianOfAnEvenCountIsTheMeanOfTheMiddleTwo) {
  static const struct {
    std::vector<double> seconds;
    double min, median, max;
  } cases[] = {
      {{0.5}, 0.5, 0.5, 0.5},
      {{0.3, 0.1}, 0.1, 0.2, 0.3},
      {{0.12, 0.101, 0.11, 0.111}, 0.101, 0.1105, 0.12},
      {{3, 1, 2}, 1, 2, 3},
      {{4, 4, 1, 9, 4}, 1, 4, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds.size() << " ranks");
    Spread spread = spread_of(c.seconds);
    EXPECT_DOUBLE_EQ(spread.min, c.min);
    EXPECT_DOUBLE_EQ(spread.median, c.median);
    EXPECT_DOUBLE_EQ(spread.max, c.max);
  }
}
