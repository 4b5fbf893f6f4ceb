/*
 * These tests cover the paths that place files in directories, and the bytes that a verified file
 * holds. Path results are compared with literal strings and, over a wide spread of indexes, with
 * snprintf. The content tests start from zeroed blocks, so a byte written past the intended end
 * shows up.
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

TEST(FormatTestPath, GivesTheBytesOfThePrintfFormat) {
  char out[kPathBytes];
  char expected[kPathBytes];
  // Starts run 0, 1, 4, 13, 40 and on to 1743392200, giving indexes of one to ten digits. The
  // 64-bit counter lets the next step pass INT_MAX and end the loop without overflow.
  for (long long index = 0; index <= INT_MAX; index = index * 3 + 1) {
    // 200 indexes in a row meet each of the hundred directories twice.
    for (int step = 0; step < 200 && index + step <= INT_MAX; step++) {
      int i = int(index + step);
      snprintf(expected, sizeof expected, "d%d/g%d", i % 100, i);
      format_test_path(out, i);
      ASSERT_STREQ(out, expected) << "index " << i;
    }
  }
}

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
    // A fresh object for each case keeps the suffix array zero after its text, since formatting
    // copies the whole array.
    TestNames names;
    names.dirs = c.dirs;
    snprintf(names.suffix, sizeof names.suffix, "%s", c.suffix);
    char out[kPathBytes];
    format_test_path(out, names, c.index);
    EXPECT_STREQ(out, c.path);
  }
}

TEST(Content, TheHeaderNamesTheFileAndThePatternFollows) {
  char block[64];
  memset(block, 0, sizeof block);
  // With size 40 the header takes bytes 0 to 15 and the pattern 16 to 39; the rest must stay zero.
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

// The header is written whole even for a size of 5, so the block needs room for all 16 bytes; the
// four extra ones would reveal a stray pattern.
TEST(Content, AFileShorterThanTheHeaderHoldsItsFirstBytes) {
  char block[kContentHeaderBytes + 4];
  memset(block, 0, sizeof block);
  write_content_header(block, 1, 3, 5);
  fill_content_pattern(block, 5);  // nothing after the header
  EXPECT_EQ(std::string(block, 5), std::string("sml1\x01", 5));
  for (int offset = kContentHeaderBytes; offset < int(sizeof block); offset++)
    EXPECT_EQ(block[offset], 0) << offset;
}

// "xbcx" differs at offsets 0 and 3 and must give 0, while a count of 3 hides the last byte of
// "abcx".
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
