/*
 * Pins the names, contents and listing arithmetic that the workload's phases depend on.
 * format_test_path makes the names that the phases create and open, and listed_slot turns a listed
 * name back into a place in an array of counts whose size comes from files_in_directory. These
 * have to agree: a change to the name format or to the order of slots must be made on both sides.
 * The content tests fix the exact bytes that a verified read is compared with.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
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

// Compares with snprintf over windows of 200 consecutive indices, so that each window meets every
// remainder by 100 unless INT_MAX cuts it short. The starts go 0, 1, 4, 13, 40 and so on up to
// 1743392200; the next, 5230176601, ends the loop and would overflow an int, hence the long long.
TEST(FormatTestPath, GivesTheBytesOfThePrintfFormat) {
  char out[kPathBytes];
  char expected[kPathBytes];
  for (long long index = 0; index <= INT_MAX; index = index * 3 + 1) {
    for (int step = 0; step < 200 && index + step <= INT_MAX; step++) {
      int i = int(index + step);
      snprintf(expected, sizeof expected, "d%d/g%d", i % 100, i);
      format_test_path(out, i);
      // ASSERT rather than EXPECT: one wrong digit would otherwise report thousands of indices.
      ASSERT_STREQ(out, expected) << "index " << i;
    }
  }
}

// The directory is the index modulo dirs, so 20 over 7 directories lands in d6, and the suffix is
// appended as it stands. The longest case checks that kPathBytes has room for its 29 characters
// and the terminator.
TEST(FormatTestPath, NamesByTheRunsDirectoriesAndSuffix) {
  static const struct {
    int dirs;
    const char* suffix;
    int index;
    const char* path;
  } cases[] = {
      {100, "", 234, "d34/g234"},
      {1, "", 234, "d0/g234"},
      {1, ".3", 0, "d0/g0.3"},
      {7, ".12", 20, "d6/g20.12"},
      {kMaxDirCount, ".2147483647", 2147399999,
       "d99999/g2147399999.2147483647"},  // of the longest: 29 characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dirs << " dirs, index " << c.index);
    TestNames names;
    names.dirs = c.dirs;
    snprintf(names.suffix, sizeof names.suffix, "%s", c.suffix);
    char out[kPathBytes];
    format_test_path(out, names, c.index);
    EXPECT_STREQ(out, c.path);
  }
}

// The header is the four letters, then owner, index and size as 32-bit numbers. The size given
// also bounds the pattern: bytes 16 to 39 are 0x5a and those from 40 on stay untouched.
TEST(Content, TheHeaderNamesTheFileAndThePatternFollows) {
  char block[64];
  memset(block, 0, sizeof block);
  write_content_header(block, 2, 17, 40);
  fill_content_pattern(block, 40);
  static const unsigned char header[kContentHeaderBytes] = {
      's', 'm', 'l', '1', 2, 0, 0, 0, 17, 0, 0, 0, 40, 0, 0, 0};
  EXPECT_EQ(memcmp(block, header, sizeof header), 0);
  for (int offset = kContentHeaderBytes; offset < 64; offset++)
    EXPECT_EQ((unsigned char)block[offset], offset < 40 ? 0x5a : 0) << offset;
  // Every byte of the numbers counts, least significant first.
  write_content_header(block, 0x01020304, INT_MAX, 40960);
  // 40960 is 0xa000, so its bytes are 00 a0 00 00.
  static const unsigned char wide[12] = {4,    3,    2,    1,    0xff, 0xff,
                                         0xff, 0x7f, 0x00, 0xa0, 0,    0};
  EXPECT_EQ(memcmp(block + 4, wide, sizeof wide), 0);
}

TEST(Content, AFileShorterThanTheHeaderHoldsItsFirstBytes) {
  // Room for the whole header even though the file has 5 bytes, since the header is written in
  // full and only the write to the file is cut. The 4 bytes after it would show a pattern that ran
  // on when the size is below the header's.
  char block[kContentHeaderBytes + 4];
  memset(block, 0, sizeof block);
  write_content_header(block, 1, 3, 5);
  fill_content_pattern(block, 5);  // nothing after the header
  // The fifth byte is the lowest one of owner 1. The explicit length keeps the comparison to the
  // bytes the file would hold.
  EXPECT_EQ(std::string(block, 5), std::string("sml1\x01", 5));
  for (int offset = kContentHeaderBytes; offset < int(sizeof block); offset++)
    EXPECT_EQ(block[offset], 0) << offset;
}

// Returns -1 when the first count bytes agree. "xbcx" differs from "abcd" at 0 and 3 and gives 0;
// "abcx" differs only at 3, which a count of 3 leaves out.
TEST(Content, FirstDifferenceIsTheLowestOffset) {
  static const struct {
    const char* got;
    const char* want;
    int count;
    int offset;
  } cases[] = {
      {"abcd", "abcd", 4, -1}, {"abcd", "abce", 4, 3}, {"xbcx", "abcd", 4, 0},
      {"abcx", "abcd", 3, -1}, {"", "", 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.got << " / " << c.want);
    EXPECT_EQ(first_difference(c.got, c.want, c.count), c.offset);
  }
}

// In a shared tree rank r takes every ranks-th directory from r on, and only rank 0 lists the
// root, so no directory is listed twice. A shared tree of one rank still has suffixed names, hence
// 1 and not 0 for its suffix ranks.
TEST(ListShare, DealsTheDirectoriesOfASharedTreeAndGivesAWholeTreeOtherwise) {
  static const struct {
    bool shared;
    int owner, ranks;
    bool root;
    int first, step, suffix_ranks;
  } cases[] = {
      {false, 0, 4, true, 0, 1, 0},  // the whole tree, names without suffix
      {false, 3, 4, true, 0, 1, 0},
      {true, 0, 4, true, 0, 4, 4},   // d0, d4, ... and the root
      {true, 3, 4, false, 3, 4, 4},  // d3, d7, ...
      {true, 0, 1, true, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "shared " << c.shared << " owner "
                                    << c.owner << " ranks " << c.ranks);
    ListShare share = list_share("tree", c.shared, 10, c.owner, c.ranks);
    EXPECT_STREQ(share.tree, "tree");
    EXPECT_EQ(share.dirs, 10);
    EXPECT_EQ(share.root, c.root);
    EXPECT_EQ(share.first, c.first);
    EXPECT_EQ(share.step, c.step);
    EXPECT_EQ(share.ranks, c.suffix_ranks);
  }
}

// Counts the indices below n whose remainder by 10 is dir, times the ranks in a shared tree. For
// d5 of 95 they are 5, 15 to 85, which is 9, or 36 for 4 ranks. The answer is given for
// directories outside the share too, such as d1 here, and a negative n counts as none.
TEST(ListShare, CountsTheFilesADirectoryShouldHold) {
  ListShare own = list_share("rank.0", false, 10, 0, 4);
  ListShare shared = list_share("shared", true, 10, 0, 4);
  static const struct {
    int dir, n;
    long long own, shared;
  } cases[] = {
      {0, 0, 0, 0},   {0, 1, 1, 4},  {1, 1, 0, 0},     {9, 10, 1, 4},
      {0, 11, 2, 8},  {1, 11, 1, 4}, {0, 100, 10, 40}, {3, 95, 10, 40},
      {5, 95, 9, 36}, {0, -5, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "d" << c.dir << " of " << c.n);
    EXPECT_EQ(files_in_directory(own, c.dir, c.n), c.own);
    EXPECT_EQ(files_in_directory(shared, c.dir, c.n), c.shared);
  }
}

// The slot is index / dirs * ranks + rank: g97.3 gives 9 * 4 + 3 = 39, the last of the 40 that
// files_in_directory allows. list_directory indexes its counts with the result, so any name that
// is not exactly a test file's must give -1, never a slot out of range. Spellings such as g07 or
// g7.01 are refused because they would count as a second g7 or g7.1.
TEST(ListShare, PlacesTheNamesOfTestFilesAndNoOther) {
  ListShare own = list_share("rank.1", false, 10, 1, 4);
  ListShare shared = list_share("shared", true, 10, 1, 4);
  static const struct {
    const ListShare* share;
    // -1 stands for the root, where the slot is the directory's own number.
    int dir;
    const char* entry;
    long long slot;
  } cases[] = {
      // d<dir>'s files, in the order of their indices, then of the ranks.
      {&own, 7, "g7", 0},
      {&own, 7, "g17", 1},
      {&own, 7, "g97", 9},
      {&shared, 7, "g7.0", 0},
      {&shared, 7, "g7.3", 3},
      {&shared, 7, "g17.0", 4},
      {&shared, 7, "g97.3", 39},
      {&own, 0, "g0", 0},
      // What is none of them.
      {&own, 7, "g8", -1},       // another directory's
      {&own, 7, "g107", -1},     // beyond the count
      {&own, 7, "g7.1", -1},     // a suffix where none is due
      {&shared, 7, "g7", -1},    // none where one is
      {&shared, 7, "g7.4", -1},  // a rank beyond the ranks
      {&shared, 7, "g7.01", -1},
      {&shared, 7, "g7.", -1},
      {&shared, 7, "g7.1x", -1},
      {&own, 7, "g07", -1},  // a leading zero
      {&own, 0, "g00", -1},
      {&own, 7, "g+7", -1},
      {&own, 7, "g-3", -1},
      {&own, 7, "g", -1},
      {&own, 7, "x.txt", -1},
      {&own, 7, "d7", -1},
      {&own, 7, "g7x", -1},
      {&own, 7, "g99999999999999999997", -1},  // beyond the 32-bit range
      // In the root, the directories.
      {&own, -1, "d0", 0},
      {&own, -1, "d9", 9},
      {&shared, -1, "d3", 3},
      {&own, -1, "d10", -1},
      {&own, -1, "d01", -1},
      {&own, -1, "d", -1},
      {&own, -1, "g1", -1},
      {&own, -1, "FLUSH_TMP", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "d" << c.dir << "/" << c.entry);
    EXPECT_EQ(listed_slot(*c.share, c.dir, 100, c.entry), c.slot);
  }
}
