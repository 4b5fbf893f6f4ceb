/*
 * Pins the rank arithmetic, the summary figures, the CSV rows and the way an output file reaches
 * its final name. The pure functions run over tables of cases, each under a SCOPED_TRACE so that a
 * failure names its case. The CSV tests write into a memory stream and compare the whole text, so
 * a changed column, order or precision fails them. The file tests work in a scratch directory of
 * the fixture and look at its entries around open_pending and then commit_pending or
 * discard_pending.
 */
#include "ranks/ranks.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr CacheMode kEvict = CacheMode::kEvict;
constexpr CacheMode kFlushFile = CacheMode::kFlushFile;
constexpr CacheMode kWarm = CacheMode::kWarm;

}  // namespace

// The target is rank + shift * steps, brought into 0 to ranks - 1. For rank 0, shift -1, one step
// of 4 ranks that is -1, which must come out as 3, where the % operator alone would leave -1. The
// last two cases need the product formed in more than 32 bits.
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

// The seconds come in rank order, not sorted, so the middle has to be found by value: 0.12, 0.101,
// 0.11, 0.111 sorts to 0.101, 0.11, 0.111, 0.12, and the median is (0.11 + 0.111) / 2 = 0.1105.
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

// On a tmpfs the tmpfs note wins for both evicting modes, while warm, which wants the pages
// cached, gets none. Elsewhere only the flush file can earn a note: one of the two steps must have
// had pages cached before and no fewer after. A single page evicted (1000 to 999) is enough to
// silence it, and so is a count of zero before, which proves nothing.
TEST(CacheNote, SaysWhyThePagesStayedCachedOnce) {
  const std::string tmpfs =
      "note: the test files are on a tmpfs, which keeps files in memory "
      "only: their pages stay cached whatever is done\n";
  const std::string flush =
      "note: the flush file evicted nothing: the page cache holds it and the "
      "test files together (--cache evict drops the files' pages)\n";
  // Evidence as {files, before, after, not known}.
  const CacheEvidence none_left = {1000, 1000, 0, 0};
  const CacheEvidence all_left = {1000, 1000, 1000, 0};
  const CacheEvidence some_left = {1000, 1000, 999, 0};
  const CacheEvidence none_cached = {1000, 0, 0, 0};
  const CacheEvidence not_known = {1000, 0, 0, 1000};
  static const struct {
    const char* label;
    CacheMode mode;
    bool in_memory;
    CacheEvidence before_read, before_delete;
    const std::string* note;  // nullptr: none
  } cases[] = {
      {"flush file, both steps kept all", kFlushFile, false, all_left, all_left,
       &flush},
      {"flush file, the read step kept all", kFlushFile, false, all_left,
       none_left, &flush},
      {"flush file, the delete step kept all", kFlushFile, false, some_left,
       all_left, &flush},
      {"flush file, more after",
       kFlushFile,
       false,
       {10, 5, 6, 0},
       none_left,
       &flush},
      {"flush file, one page evicted", kFlushFile, false, some_left, some_left,
       nullptr},
      {"flush file, nothing cached", kFlushFile, false, none_cached,
       none_cached, nullptr},
      {"flush file, nothing known", kFlushFile, false, not_known, not_known,
       nullptr},
      {"flush file on a tmpfs", kFlushFile, true, all_left, all_left, &tmpfs},
      {"evict on a tmpfs", kEvict, true, all_left, all_left, &tmpfs},
      {"evict, all kept", kEvict, false, all_left, all_left, nullptr},
      {"warm, all kept", kWarm, false, all_left, all_left, nullptr},
      {"warm on a tmpfs", kWarm, true, all_left, all_left, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const char* note =
        cache_note(c.mode, c.in_memory, {c.before_read, c.before_delete});
    // A missing note is a null pointer, so it is replaced by "(none)" before a std::string is
    // built from it; constructing one from null is undefined.
    if (!c.note)
      EXPECT_EQ(note, nullptr) << note;
    else
      EXPECT_EQ(std::string(note ? note : "(none)"), *c.note);
  }
}

// Each rank's rate is its count over its own seconds: 10 / 0.5 = 20. With a shift of 1 between 2
// ranks, rank 0 reads rank.1 and rank 1 reads rank.0, while both create in their own directory.
TEST(WriteRanksCsv, GivesEachPhaseItsStepBeforeAndTheCreatePhaseNone) {
  char* text = nullptr;
  size_t length = 0;
  FILE* csv = open_memstream(&text, &length);
  ASSERT_NE(csv, nullptr);
  // The lists of a phase run parallel to the ranks: seconds, then cache evidence, then seconds
  // spent on the cache step. The creat phase has the last two empty, and its rows must still carry
  // the four commas so that the columns line up.
  std::vector<PhaseSeconds> phases = {
      {phase_named("creat"), {0.5, 0.25}, {}, {}},
      {phase_named("read"),
       {0.1, 0.2},
       {{10, 10, 0, 0}, {10, 9, 1, 1}},
       {0.01, 0.02}},
  };
  ASSERT_TRUE(write_ranks_csv(csv, phases, {"a", "b"}, 10, 1000, 1, Layout{}));
  // A memory stream settles its buffer pointer and length only on a flush or close, so text may be
  // read only after this. The buffer then belongs to the test, which frees it.
  fclose(csv);
  EXPECT_STREQ(text,
               "phase,rank,host,directory,count,seconds,rate,cached_before,"
               "cached_after,not_known,cache_seconds\n"
               "creat,0,a,rank.0,10,0.500000,20.000000,,,,\n"
               "creat,1,b,rank.1,10,0.250000,40.000000,,,,\n"
               "read,0,a,rank.1,10,0.100000,100.000000,10,0,0,0.010000\n"
               "read,1,b,rank.0,10,0.200000,50.000000,9,1,1,0.020000\n");
  free(text);
}

// With a shared tree the directory column ignores both rank and shift, although a shift of 1 is
// passed here too. The delete phase has no evidence in this run, so its last four cells stay
// empty.
TEST(WriteRanksCsv, NamesTheSharedTreeForEveryRank) {
  char* text = nullptr;
  size_t length = 0;
  FILE* csv = open_memstream(&text, &length);
  ASSERT_NE(csv, nullptr);
  std::vector<PhaseSeconds> phases = {
      {phase_named("delete"), {0.5, 0.25}, {}, {}}};
  Layout shared;
  shared.shared = true;
  ASSERT_TRUE(write_ranks_csv(csv, phases, {"a", "b"}, 10, 1000, 1, shared));
  fclose(csv);
  EXPECT_STREQ(text,
               "phase,rank,host,directory,count,seconds,rate,cached_before,"
               "cached_after,not_known,cache_seconds\n"
               "delete,0,a,shared,10,0.500000,20.000000,,,,\n"
               "delete,1,b,shared,10,0.250000,40.000000,,,,\n");
  free(text);
}

// A scratch directory of the test's own, removed with what is left in it.
class PendingFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/small-pending-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    // Removes whatever a test left, so the tests need no cleanup of their own; a file system
    // mounted inside must be gone by then.
    std::string command = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  // Names in the directory, hidden ones included and without "." and "..", so that a leftover
  // temporary file under any name shows up. ls sorts them, which lets a test compare the whole
  // vector.
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    std::string command = "ls -A '" + dir + "'";
    FILE* listing = popen(command.c_str(), "r");
    char line[256];
    while (fgets(line, sizeof line, listing)) {
      names.emplace_back(line);
      // fgets keeps the newline that ends each name.
      names.back().pop_back();
    }
    pclose(listing);
    return names;
  }
  std::string dir;
};

TEST_F(PendingFileTest, AppearsUnderItsNameOnlyOnceComplete) {
  std::string target = dir + "/ranks.csv";
  PendingFile file;
  ASSERT_TRUE(open_pending(&file, target.c_str()));
  fputs("phase\n", file.stream);
  ASSERT_EQ(entries().size(), 1u);
  // rfind with position 0 matches only at the start: the temporary name is the target's own plus a
  // dot and a suffix, in the same directory, where a rename can replace the target.
  EXPECT_EQ(entries()[0].rfind("ranks.csv.", 0), 0u) << entries()[0];
  ASSERT_TRUE(commit_pending(&file));
  // Exactly one entry: the temporary name must be gone, not merely joined by the final one.
  EXPECT_EQ(entries(), std::vector<std::string>{"ranks.csv"});
  FILE* written = fopen(target.c_str(), "r");
  char line[16] = {};
  ASSERT_NE(fgets(line, sizeof line, written), nullptr);
  fclose(written);
  EXPECT_STREQ(line, "phase\n");
}

// The commit itself on a full disk: a tmpfs of one page, which the target
// written by an earlier run fills. The new content, three pages, cannot be
// written out (not even into the page the old target would free), and the
// target must be left as it was: it is renamed over only once its
// replacement is written and forced to storage.
TEST_F(PendingFileTest, ACommitThatCannotBeWrittenLeavesTheTargetAsItWas) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  std::string full = dir + "/full";
  ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
  if (mount("small-pending", full.c_str(), "tmpfs", 0, "size=4k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
  // Unmounts on every way out of the test, a failed ASSERT included. As a local it is destroyed
  // before TearDown runs, so rm -rf does not meet a busy mount point; streams on the tmpfs have to
  // be closed by then.
  struct Unmount {
    std::string path;
    ~Unmount() { umount(path.c_str()); }
  } unmount{full};
  std::string target = full + "/ranks.csv";
  FILE* earlier = fopen(target.c_str(), "w");
  ASSERT_NE(earlier, nullptr);
  fputs("an earlier run's rows\n", earlier);
  ASSERT_EQ(fclose(earlier), 0);

  PendingFile file;
  ASSERT_TRUE(open_pending(&file, target.c_str()));
  // 1024 rows of 20 bytes are 20480 bytes, well past the single page of 4096.
  for (int row = 0; row < 1024; row++)
    fputs("creat,0,host,rank.0\n", file.stream);
  // The stream may already have met the full disk while its buffer was flushed in the loop;
  // clearing errno makes sure that the ENOSPC checked below was set during commit_pending.
  errno = 0;
  EXPECT_FALSE(commit_pending(&file));
  // Saved at once, since the calls that follow may overwrite errno.
  int error = errno;
  std::string left;
  if (FILE* kept = fopen(target.c_str(), "r")) {
    char line[64] = {};
    if (fgets(line, sizeof line, kept)) left = line;
    fclose(kept);
  }
  std::string listing = "ls -A '" + full + "'";
  FILE* names = popen(listing.c_str(), "r");
  char name[256] = {};
  std::vector<std::string> entries;
  while (fgets(name, sizeof name, names)) entries.emplace_back(name);
  pclose(names);

  EXPECT_EQ(error, ENOSPC) << strerror(error);
  EXPECT_EQ(left, "an earlier run's rows\n");
  // The newline is expected here because this listing, unlike entries(), does not strip it. A
  // single entry also shows that the failed commit removed its temporary file.
  EXPECT_EQ(entries, std::vector<std::string>{"ranks.csv\n"});
}

TEST_F(PendingFileTest, DiscardedLeavesNothing) {
  std::string target = dir + "/latency.csv";
  PendingFile file;
  ASSERT_TRUE(open_pending(&file, target.c_str()));
  // Takes away the name but leaves the stream open, so closing it stays with the caller.
  discard_pending(file);
  fclose(file.stream);
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(PendingFileTest, RefusedWhereItCannotBeMade) {
  std::string target = dir + "/missing/ranks.csv";
  PendingFile file;
  EXPECT_FALSE(open_pending(&file, target.c_str()));
  // ENOENT, from the missing parent directory, has to survive until open_pending returns, as
  // callers report errno.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

// None of the files exists, only the directories dir and dir/sub, so the answer must come from
// resolving the directory part and comparing the last component. A directory that cannot be
// resolved makes the names different.
TEST_F(PendingFileTest, SameFileNameWhateverTheWayToIt) {
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
  static const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/out.csv", "/out.csv", true},
      {"/out.csv", "/./out.csv", true},
      {"/sub/../out.csv", "/out.csv", true},
      {"/sub/out.csv", "/out.csv", false},
      {"/out.csv", "/other.csv", false},
      {"/missing/out.csv", "/out.csv", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(same_file_name((dir + c.a).c_str(), (dir + c.b).c_str()), c.same);
  }
}
