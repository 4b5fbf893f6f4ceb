#include "page_cache/page_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A scratch directory under TMPDIR (or /tmp), entered for the test and
// removed after it with what it holds. It holds test files 0 ... 5, one of
// each kind the counts meet: one page, no data, none there, a link to the
// first, a directory, and three pages (two full, one begun).
class PageCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/small-page-cache-XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
    base_ = open(".", O_PATH | O_DIRECTORY);
    ASSERT_GE(base_, 0);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    for (int k = 0; k < 6; k++)
      ASSERT_EQ(mkdir(("d" + std::to_string(k)).c_str(), 0700), 0);
    write_file("d0/g0", 4096);
    write_file("d1/g1", 0);
    ASSERT_EQ(symlink("../d0/g0", "d3/g3"), 0);
    ASSERT_EQ(mkdir("d4/g4", 0700), 0);
    write_file("d5/g5", 2 * 4096 + 1);
  }

  void TearDown() override {
    if (base_ >= 0) {
      EXPECT_EQ(fchdir(base_), 0);
      close(base_);
    }
    std::string remove = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(remove.c_str()), 0);
  }

  // Writes `bytes` bytes to `path`, forced to storage, so that its pages
  // are cached and clean.
  static void write_file(const char* path, size_t bytes) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    std::vector<char> data(bytes, 'x');
    ASSERT_EQ(write(fd, data.data(), bytes), ssize_t(bytes));
    ASSERT_EQ(fsync(fd), 0);
    ASSERT_EQ(close(fd), 0);
  }

  std::string dir_;
  int base_ = -1;
};

constexpr int kNotKnown = kPagesNotKnown;
const TestNames kNames;  // small's: d<i mod 100>/g<i>

TEST_F(PageCacheTest, CountsWhatIsCachedAndDropsItWhereTheDiskCan) {
  if (sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "pages are not 4096 bytes";
  // Just written: every page is cached, on a disk as on a tmpfs.
  EXPECT_EQ(count_cached_pages(kNames, 6),
            (std::vector<int>{1, 0, kNotKnown, kNotKnown, kNotKnown, 3}));
  EXPECT_EQ(drop_cached_pages(kNames, 6),
            (std::vector<bool>{true, true, false, false, true, true}));
  std::vector<int> after = count_cached_pages(kNames, 6);
  if (on_memory_file_system()) {
    // Nothing can be dropped where the files live in memory only.
    EXPECT_EQ(after,
              (std::vector<int>{1, 0, kNotKnown, kNotKnown, kNotKnown, 3}));
  } else {
    EXPECT_EQ(after,
              (std::vector<int>{0, 0, kNotKnown, kNotKnown, kNotKnown, 0}));
  }
}

TEST_F(PageCacheTest, CountingBringsNothingIntoTheCache) {
  if (on_memory_file_system()) GTEST_SKIP() << "TMPDIR is on a tmpfs";
  drop_cached_pages(kNames, 6);
  for (int pass = 0; pass < 2; pass++)
    EXPECT_EQ(count_cached_pages(kNames, 6)[5], 0) << "pass " << pass;
}

TEST_F(PageCacheTest, NoCountTouchesAFile) {
  EXPECT_EQ(count_cached_pages(kNames, 0), std::vector<int>{});
  EXPECT_EQ(count_cached_pages(kNames, -3), std::vector<int>{});
  EXPECT_EQ(drop_cached_pages(kNames, -3), std::vector<bool>{});
}

TEST(SumEvidence, LeavesOutOfBothSumsEveryFileNotKnownAtEitherPoint) {
  static const struct {
    const char* label;
    std::vector<int> before, after;
    std::vector<bool> dropped;
    CacheEvidence sum;
  } cases[] = {
      {"none", {}, {}, {}, {0, 0, 0, 0}},
      {"all dropped", {1, 1, 3}, {0, 0, 0}, {true, true, true}, {3, 5, 0, 0}},
      {"nothing asked", {1, 0, 3}, {1, 0, 2}, {}, {3, 4, 3, 0}},
      {"a drop failed",
       {1, 1, 3},
       {0, 1, 0},
       {true, false, true},
       {3, 4, 0, 1}},
      {"not counted before", {kNotKnown, 2}, {0, 0}, {}, {2, 2, 0, 1}},
      {"not counted after", {4, 2}, {0, kNotKnown}, {}, {2, 4, 0, 1}},
      {"none known", {kNotKnown}, {kNotKnown}, {false}, {1, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CacheEvidence sum = sum_evidence(c.before, c.after, c.dropped);
    EXPECT_EQ(sum.files, c.sum.files);
    EXPECT_EQ(sum.before, c.sum.before);
    EXPECT_EQ(sum.after, c.sum.after);
    EXPECT_EQ(sum.not_known, c.sum.not_known);
  }
}

TEST(PrintCacheLine, NamesTheFilesNotKnownOnlyWhereThereAreSome) {
  static const struct {
    const char* phase;
    const char* mode;
    CacheEvidence total;
    const char* line;
  } cases[] = {
      {"read",
       "evict",
       {40000, 40000, 0, 0},
       "cache read: evict, 40000 files, 40000 pages cached before, 0 after\n"},
      {"delete",
       "warm",
       {3, 30, 30, 0},
       "cache delete: warm, 3 files, 30 pages cached before, 30 after\n"},
      {"read",
       "flush-file",
       {5000000000LL, 2, 1, 7},
       "cache read: flush-file, 5000000000 files, 2 pages cached before, 1 "
       "after, 7 not known\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    testing::internal::CaptureStdout();
    print_cache_line(c.phase, c.mode, c.total);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
  }
}

}  // namespace
