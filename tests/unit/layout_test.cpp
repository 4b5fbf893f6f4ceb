/*
 * Checks how a rank, a shift and a layout turn into a tree and a file path, who creates which
 * directories, how the layout is printed, and which directory counts are accepted. The path checks
 * run in the order a phase would: shifted_rank finds the owner, tree_of names that owner's
 * directory, and names_of feeds format_test_path the rest. The cases are tables of literals with a
 * SCOPED_TRACE per row, so a failure names its inputs. The tests share no state.
 */
#include "layout/layout.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "ranks/ranks.h"

// Where the file of a phase lies: rank `rank` works `steps` shifts of
// `shift` away, on file `index` of the rank it lands on.
TEST(Layout, PlacesEveryRanksFileByTheTable) {
  // Shift and steps act before the name is built. Rank 3 of 4 with shift 1 and one step gives (3 +
  // 1) mod 4 = 0, hence rank.0 or the mark .0. The directory is index mod dirs: 234 mod 100 = 34,
  // and 2147483647 mod 100000 = 83647.
  static const struct {
    bool shared;
    int dirs, ranks, rank, shift, steps, index;
    const char* tree;
    const char* path;
  } cases[] = {
      // A directory per rank: small's names in rank.R.
      {false, 100, 4, 0, 0, 0, 0, "rank.0", "d0/g0"},
      {false, 100, 4, 3, 0, 1, 234, "rank.3", "d34/g234"},
      {false, 100, 4, 3, 1, 1, 234, "rank.0", "d34/g234"},
      {false, 100, 4, 1, -1, 2, 5, "rank.3", "d5/g5"},
      {false, 7, 4, 2, 0, 0, 20, "rank.2", "d6/g20"},
      // Shared: one tree, rank R's mark after each name.
      {true, 100, 4, 0, 0, 0, 0, "shared", "d0/g0.0"},
      {true, 100, 4, 2, 0, 0, 17, "shared", "d17/g17.2"},
      {true, 100, 4, 2, 1, 1, 17, "shared", "d17/g17.3"},
      {true, 100, 4, 3, 1, 2, 117, "shared", "d17/g117.1"},
      {true, 100, 4, 1, -1, 1, 9, "shared", "d9/g9.0"},
      {true, 100, 4, 1, 4, 1, 9, "shared", "d9/g9.1"},  // no shift at all
      // --dirs 1: every file in d0, in both layouts.
      {true, 1, 4, 3, 0, 0, 12345, "shared", "d0/g12345.3"},
      {false, 1, 4, 3, 0, 0, 12345, "rank.3", "d0/g12345"},
      // The most directories, the largest index and rank: the longest path.
      {true, kMaxDirCount, 4, 1, 0, 0, 99999, "shared", "d99999/g99999.1"},
      {true, kMaxDirCount, INT_MAX, INT_MAX - 1, 1, 1, INT_MAX, "shared",
       "d83647/g2147483647.0"},
      {true, kMaxDirCount, INT_MAX, INT_MAX - 1, 0, 0, 2147399999, "shared",
       "d99999/g2147399999.2147483646"},
      {false, kMaxDirCount, 200000, 123456, 0, 0, 100000, "rank.123456",
       "d0/g100000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.shared ? "shared" : "per rank") << ", " << c.dirs
                 << " dirs, rank " << c.rank << " of " << c.ranks << ", shift "
                 << c.shift << " x " << c.steps << ", file " << c.index);
    Layout layout{c.shared, c.dirs};
    // Both the tree and the name mark must come from the owner, not from the rank doing the work;
    // otherwise a shifted phase would look for files nobody created.
    int owner = shifted_rank(c.rank, c.shift, c.steps, c.ranks);
    EXPECT_EQ(tree_of(layout, owner), c.tree);
    char path[kPathBytes];
    format_test_path(path, names_of(layout, owner), c.index);
    EXPECT_STREQ(path, c.path);
    // Strictly less, because the terminating null needs a byte too. The longest row,
    // d99999/g2147399999.2147483646, has 29 characters and so needs 30 bytes.
    EXPECT_LT(strlen(path), kPathBytes);
  }
}

TEST(Layout, SmallsNamesAreThePerRankLayoutsAtAHundred) {
  Layout layout;
  for (int index : {0, 1, 99, 100, 4321, INT_MAX}) {
    SCOPED_TRACE(index);
    char small[kPathBytes], mpi[kPathBytes];
    format_test_path(small, index);
    // Rank 5 is arbitrary: in the per-rank layout the rank shows in the tree and leaves no mark in
    // the file name.
    format_test_path(mpi, names_of(layout, 5), index);
    EXPECT_STREQ(mpi, small);
  }
}

TEST(Layout, RankZeroAloneMakesTheSharedTree) {
  static const struct {
    bool shared;
    int rank;
    bool makes_tree, makes_flush_directory;
  } cases[] = {
      {false, 0, true, false}, {false, 3, true, false}, {true, 0, true, true},
      {true, 1, false, true},  {true, 3, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.shared ? "shared" : "per rank") << ", rank " << c.rank);
    Layout layout{c.shared, 100};
    EXPECT_EQ(makes_tree(layout, c.rank), c.makes_tree);
    EXPECT_EQ(makes_flush_directory(layout), c.makes_flush_directory);
    // The flush directory is named after the rank in either layout, so ranks of a shared tree
    // still get separate ones.
    EXPECT_EQ(flush_directory(c.rank), "rank." + std::to_string(c.rank));
  }
}

TEST(Layout, SaysItselfInOneLine) {
  EXPECT_EQ(layout_line(Layout{}),
            "layout: a directory per rank, 100 directories\n");
  EXPECT_EQ(layout_line(Layout{true, 100}),
            "layout: shared, 100 directories\n");
  // A count of one takes the singular, "directory".
  EXPECT_EQ(layout_line(Layout{true, 1}), "layout: shared, 1 directory\n");
  EXPECT_EQ(layout_line(Layout{false, 100000}),
            "layout: a directory per rank, 100000 directories\n");
}

TEST(ReadDirCount, TakesWholeNumbersFromOneToTheMostOnly) {
  // Leading zeros do not mean octal: 0100 is 100, not 64. The long row of nines exceeds 64 bits
  // and must be refused, not wrapped into range. The dirs column is unused where taken is false.
  static const struct {
    const char* word;
    bool taken;
    int dirs;
  } cases[] = {
      {"1", true, 1},      {"100", true, 100},
      {"0100", true, 100}, {"100000", true, 100000},
      {"0", false, 0},     {"-3", false, 0},
      {"x", false, 0},     {"100001", false, 0},
      {"5x", false, 0},    {"", false, 0},
      {"+5", false, 0},    {" 5", false, 0},
      {"1e3", false, 0},   {"99999999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // The -1 is a marker no accepted word can produce; finding it afterwards shows that a refused
    // word leaves the output untouched.
    int dirs = -1;
    EXPECT_EQ(read_dir_count(c.word, &dirs), c.taken);
    EXPECT_EQ(dirs, c.taken ? c.dirs : -1);
  }
}
