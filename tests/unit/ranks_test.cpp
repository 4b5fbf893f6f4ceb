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

// Runs parse_options over "small-mpi" and the words; `words` must outlive
// what the options point to.
Parsed parse(std::vector<std::string>* words, Options* options) {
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

constexpr CacheMode kEvict = CacheMode::kEvict;
constexpr CacheMode kFlushFile = CacheMode::kFlushFile;
constexpr CacheMode kWarm = CacheMode::kWarm;

}  // namespace

TEST(ParseOptions, TakesOptionsThenTheTwoNumbers) {
  static const struct {
    std::vector<std::string> words;
    const char* flush_dir;
    CacheMode cache;
    int shift;
    const char* ranks_csv;
    const char* num_files;
    const char* file_size;
  } cases[] = {
      {{"10", "100"}, nullptr, kEvict, 0, nullptr, "10", "100"},
      {{"-5", "0100"}, nullptr, kEvict, 0, nullptr, "-5", "0100"},
      {{"--no-flush", "10", "100"}, nullptr, kWarm, 0, nullptr, "10", "100"},
      {{"--cache", "warm", "1", "2"}, nullptr, kWarm, 0, nullptr, "1", "2"},
      {{"--cache", "flush-file", "1", "2"},
       nullptr,
       kFlushFile,
       0,
       nullptr,
       "1",
       "2"},
      {{"--cache", "warm", "--cache", "evict", "1", "2"},
       nullptr,
       kEvict,
       0,
       nullptr,
       "1",
       "2"},
      // --flush-dir alone selects the flush file; a mode given anywhere
      // wins over it, and the last mode counts.
      {{"--flush-dir", "/local", "--shift", "4", "--ranks-csv", "r.csv", "1",
        "2"},
       "/local",
       kFlushFile,
       4,
       "r.csv",
       "1",
       "2"},
      {{"--flush-dir", "d", "--no-flush", "1", "2"},
       "d",
       kWarm,
       0,
       nullptr,
       "1",
       "2"},
      {{"--cache", "evict", "--flush-dir", "d", "1", "2"},
       "d",
       kEvict,
       0,
       nullptr,
       "1",
       "2"},
      {{"--no-flush", "--cache", "flush-file", "1", "2"},
       nullptr,
       kFlushFile,
       0,
       nullptr,
       "1",
       "2"},
      // The last one counts; K saturates as the numbers do.
      {{"--shift", "1", "--shift", "-3", "1", "2"},
       nullptr,
       kEvict,
       -3,
       nullptr,
       "1",
       "2"},
      {{"--shift", "+2", "1", "2"}, nullptr, kEvict, 2, nullptr, "1", "2"},
      {{"--shift", "007", "1", "2"}, nullptr, kEvict, 7, nullptr, "1", "2"},
      {{"--shift", "99999999999", "1", "2"},
       nullptr,
       kEvict,
       INT_MAX,
       nullptr,
       "1",
       "2"},
      {{"--shift", "-99999999999", "1", "2"},
       nullptr,
       kEvict,
       INT_MIN,
       nullptr,
       "1",
       "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    std::vector<std::string> words = c.words;
    Options options;
    ASSERT_EQ(parse(&words, &options), Parsed::kRun);
    EXPECT_STREQ(options.flush_dir, c.flush_dir);
    EXPECT_EQ(options.cache, c.cache);
    EXPECT_EQ(options.shift, c.shift);
    EXPECT_STREQ(options.ranks_csv, c.ranks_csv);
    EXPECT_STREQ(options.num_files, c.num_files);
    EXPECT_STREQ(options.file_size, c.file_size);
  }
}

TEST(ParseOptions, LatencyAndItsCsv) {
  static const struct {
    std::vector<std::string> words;
    bool latency;
    const char* latency_csv;
    const char* num_files;
  } cases[] = {
      {{"10", "100"}, false, nullptr, "10"},
      {{"--latency", "10", "100"}, true, nullptr, "10"},
      // The CSV needs the times: it implies --latency.
      {{"--latency-csv", "l.csv", "10", "100"}, true, "l.csv", "10"},
      {{"--latency-csv", "a", "--no-flush", "--latency-csv", "b", "-5", "1"},
       true,
       "b",
       "-5"},
      {{"--latency-csv", "--latency", "10", "100"}, true, "--latency", "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    std::vector<std::string> words = c.words;
    Options options;
    ASSERT_EQ(parse(&words, &options), Parsed::kRun);
    EXPECT_EQ(options.latency, c.latency);
    EXPECT_STREQ(options.latency_csv, c.latency_csv);
    EXPECT_STREQ(options.num_files, c.num_files);
  }
}

TEST(ParseOptions, RefusesAnyOtherFormNamingWhatItCan) {
  static const struct {
    std::vector<std::string> words;
    Parsed parsed;
    const char* refused;
  } cases[] = {
      {{}, Parsed::kUsage, nullptr},
      {{"10"}, Parsed::kUsage, nullptr},
      {{"10", "100", "x"}, Parsed::kUsage, nullptr},
      {{"--no-flush", "10"}, Parsed::kUsage, nullptr},
      // Options come first: after the numbers a word is one too many.
      {{"10", "100", "--no-flush"}, Parsed::kUsage, nullptr},
      {{"10", "100", "--bogus"}, Parsed::kUsage, nullptr},
      {{"--shift"}, Parsed::kNeedsValue, "--shift"},
      {{"--cache"}, Parsed::kNeedsValue, "--cache"},
      {{"--shift", "1", "2"}, Parsed::kUsage, nullptr},
      {{"--ranks-csv", "r.csv", "10"}, Parsed::kUsage, nullptr},
      {{"--latency-csv"}, Parsed::kNeedsValue, "--latency-csv"},
      {{"--latency-csv", "l.csv", "10"}, Parsed::kUsage, nullptr},
      {{"--no-flush", "--flush-dir"}, Parsed::kNeedsValue, "--flush-dir"},
      {{"--ranks-csv"}, Parsed::kNeedsValue, "--ranks-csv"},
      {{"10", "100", "--latency"}, Parsed::kUsage, nullptr},
      {{"--latency=1", "10", "100"}, Parsed::kUnknownOption, "--latency=1"},
      {{"--bogus", "10", "100"}, Parsed::kUnknownOption, "--bogus"},
      {{"--shift=1", "10", "100"}, Parsed::kUnknownOption, "--shift=1"},
      {{"--no-flush", "--", "10", "100"}, Parsed::kUnknownOption, "--"},
      {{"--cache", "cold", "10", "100"}, Parsed::kUnknownMode, "cold"},
      {{"--cache", "Evict", "10", "100"}, Parsed::kUnknownMode, "Evict"},
      {{"--cache", "", "10", "100"}, Parsed::kUnknownMode, ""},
      // --help wins wherever it comes among the options.
      {{"--help"}, Parsed::kHelp, nullptr},
      {{"--shift", "1", "--help", "10"}, Parsed::kHelp, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    std::vector<std::string> words = c.words;
    Options options;
    EXPECT_EQ(parse(&words, &options), c.parsed);
    EXPECT_STREQ(options.refused, c.refused);
  }
}

TEST(ParseOptions, LayoutAndVerify) {
  static const struct {
    std::vector<std::string> words;
    bool shared;
    int dirs;
    bool verify;
  } cases[] = {
      {{"10", "100"}, false, 100, false},
      {{"--shared", "10", "100"}, true, 100, false},
      {{"--dirs", "1", "--shared", "10", "100"}, true, 1, false},
      {{"--dirs", "100000", "--verify", "10", "100"}, false, 100000, true},
      {{"--dirs", "7", "--dirs", "0012", "10", "100"}, false, 12, false},
      {{"--verify", "--shared", "--verify", "10", "100"}, true, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    std::vector<std::string> words = c.words;
    Options options;
    ASSERT_EQ(parse(&words, &options), Parsed::kRun);
    EXPECT_EQ(options.layout.shared, c.shared);
    EXPECT_EQ(options.layout.dirs, c.dirs);
    EXPECT_EQ(options.verify, c.verify);
    EXPECT_STREQ(options.num_files, "10");
  }
}

TEST(ParseOptions, RefusesADirCountOutOfRangeFirst) {
  // Refused where it stands, before the numbers are looked at.
  static const char* const values[] = {
      "0", "-3", "x", "100001", "5x", "", "+5", " 5", "99999999999999999999"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    std::vector<std::string> words = {"--dirs", value, "10"};
    Options options;
    EXPECT_EQ(parse(&words, &options), Parsed::kBadDirs);
    EXPECT_STREQ(options.refused, value);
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
        cache_note(c.mode, c.in_memory, c.before_read, c.before_delete);
    if (!c.note)
      EXPECT_EQ(note, nullptr) << note;
    else
      EXPECT_EQ(std::string(note ? note : "(none)"), *c.note);
  }
}

TEST(WriteRanksCsv, GivesEachPhaseItsStepBeforeAndTheCreatePhaseNone) {
  char* text = nullptr;
  size_t length = 0;
  FILE* csv = open_memstream(&text, &length);
  ASSERT_NE(csv, nullptr);
  std::vector<PhaseSeconds> phases = {
      {"creat", 0, {0.5, 0.25}, {}, {}},
      {"read", 1, {0.1, 0.2}, {{10, 10, 0, 0}, {10, 9, 1, 1}}, {0.01, 0.02}},
  };
  ASSERT_TRUE(write_ranks_csv(csv, phases, {"a", "b"}, 10, 1000, 1, Layout{}));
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

TEST(WriteRanksCsv, NamesTheSharedTreeForEveryRank) {
  char* text = nullptr;
  size_t length = 0;
  FILE* csv = open_memstream(&text, &length);
  ASSERT_NE(csv, nullptr);
  std::vector<PhaseSeconds> phases = {{"delete", 2, {0.5, 0.25}, {}, {}}};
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
    char pattern[] = "/tmp/small-pending-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    std::string command = "ls -A '" + dir + "'";
    FILE* listing = popen(command.c_str(), "r");
    char line[256];
    while (fgets(line, sizeof line, listing)) {
      names.emplace_back(line);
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
  EXPECT_EQ(entries()[0].rfind("ranks.csv.", 0), 0u) << entries()[0];
  ASSERT_TRUE(commit_pending(&file));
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
  for (int row = 0; row < 1024; row++)
    fputs("creat,0,host,rank.0\n", file.stream);
  errno = 0;
  EXPECT_FALSE(commit_pending(&file));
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
  EXPECT_EQ(entries, std::vector<std::string>{"ranks.csv\n"});
}

TEST_F(PendingFileTest, DiscardedLeavesNothing) {
  std::string target = dir + "/latency.csv";
  PendingFile file;
  ASSERT_TRUE(open_pending(&file, target.c_str()));
  discard_pending(file);
  fclose(file.stream);
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(PendingFileTest, RefusedWhereItCannotBeMade) {
  std::string target = dir + "/missing/ranks.csv";
  PendingFile file;
  EXPECT_FALSE(open_pending(&file, target.c_str()));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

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

TEST(ParseOptions, TheLongPhaseOptionsTakeDecimalSeconds) {
  static const struct {
    std::vector<std::string> words;
    double stonewall;
    const char* timeline;
    double interval;
    double stall;
  } cases[] = {
      {{"10", "100"}, 0, nullptr, 0.1, 10},
      {{"--stonewall", "30", "10", "100"}, 30, nullptr, 0.1, 10},
      {{"--stonewall", "0.25", "--stonewall", ".5", "10", "100"},
       0.5,
       nullptr,
       0.1,
       10},
      {{"--stonewall", "7.", "10", "100"}, 7, nullptr, 0.1, 10},
      {{"--timeline", "t.csv", "--interval", "0.01", "10", "100"},
       0,
       "t.csv",
       0.01,
       10},
      {{"--interval", "0.001", "10", "100"}, 0, nullptr, 0.001, 10},
      {{"--stall", "0", "10", "100"}, 0, nullptr, 0.1, 0},
      {{"--stall", "1.5", "--interval", "2", "10", "100"}, 0, nullptr, 2, 1.5},
      {{"--timeline", "--stall", "10", "100"}, 0, "--stall", 0.1, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    std::vector<std::string> words = c.words;
    Options options;
    ASSERT_EQ(parse(&words, &options), Parsed::kRun);
    EXPECT_DOUBLE_EQ(options.stonewall, c.stonewall);
    EXPECT_STREQ(options.timeline, c.timeline);
    EXPECT_DOUBLE_EQ(options.interval, c.interval);
    EXPECT_DOUBLE_EQ(options.stall, c.stall);
  }
}

TEST(ParseOptions, RefusesAShiftThatIsNoWholeNumber) {
  const char* shift = "--shift must be a whole number, such as 4 or -1";
  // The value is the next word, whatever it looks like.
  for (const char* value : {"abc", "", "-", "+", "2x", "x2", " 4", "4 ",
                            "--no-flush", "1.5", "+-1", "0x10"}) {
    SCOPED_TRACE(std::string("--shift '") + value + "'");
    std::vector<std::string> words = {"--shift", value, "10", "100"};
    Options options;
    EXPECT_EQ(parse(&words, &options), Parsed::kBadValue);
    EXPECT_STREQ(options.refused, shift);
  }
}

TEST(ParseOptions, RefusesSecondsOutOfRangeNamingTheOption) {
  const char* stonewall = "--stonewall must be a number of seconds above 0";
  const char* interval =
      "--interval must be a decimal number of seconds, 0.001 or more";
  const char* stall =
      "--stall must be a number of seconds, 0 to turn the watch off";
  static const struct {
    std::vector<std::string> words;
    Parsed parsed;
    const char* refused;
  } cases[] = {
      {{"--stonewall", "0", "10", "100"}, Parsed::kBadValue, stonewall},
      {{"--stonewall", "0.000", "10", "100"}, Parsed::kBadValue, stonewall},
      {{"--stonewall", "-1", "10", "100"}, Parsed::kBadValue, stonewall},
      {{"--stonewall", "x", "10", "100"}, Parsed::kBadValue, stonewall},
      {{"--stonewall", "", "10", "100"}, Parsed::kBadValue, stonewall},
      {{"--stonewall", ".", "10", "100"}, Parsed::kBadValue, stonewall},
      {{"--stonewall", "1.2.3", "10", "100"}, Parsed::kBadValue, stonewall},
      {{"--stonewall", "1e3", "10", "100"}, Parsed::kBadValue, stonewall},
      {{"--stonewall", "inf", "10", "100"}, Parsed::kBadValue, stonewall},
      {{"--stonewall", " 5", "10", "100"}, Parsed::kBadValue, stonewall},
      {{"--stonewall", "+5", "10", "100"}, Parsed::kBadValue, stonewall},
      {{"--interval", "0", "10", "100"}, Parsed::kBadValue, interval},
      {{"--interval", "1s", "10", "100"}, Parsed::kBadValue, interval},
      {{"--interval", "1e-7", "10", "100"}, Parsed::kBadValue, interval},
      {{"--interval", "0.0009", "10", "100"}, Parsed::kBadValue, interval},
      {{"--stall", "-1", "10", "100"}, Parsed::kBadValue, stall},
      {{"--stall", "", "10", "100"}, Parsed::kBadValue, stall},
      {{"--stonewall"}, Parsed::kNeedsValue, "--stonewall"},
      {{"--timeline"}, Parsed::kNeedsValue, "--timeline"},
      {{"--interval"}, Parsed::kNeedsValue, "--interval"},
      {{"--stall"}, Parsed::kNeedsValue, "--stall"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    std::vector<std::string> words = c.words;
    Options options;
    EXPECT_EQ(parse(&words, &options), c.parsed);
    EXPECT_STREQ(options.refused, c.refused);
  }
}
