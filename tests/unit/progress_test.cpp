/*
 * Checks the timing of phases in two ways. The interval record, the stall watch, the timeline and
 * the wait messages are given their times and counts as plain numbers, so their results are exact.
 * The Watcher tests run on the real clock: they store a file count, let the watcher see it, and
 * read what it wrote to a temporary stream, polling for a line where one is due. For that reason
 * they check sums and lower bounds, not exact times.
 */
#include "progress/progress.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Nanoseconds in a millisecond, in 64 bits because products such as 900000 * kMs do not fit in 32.
constexpr int64_t kMs = 1000000;

// The contents of a temporary stream so far.
std::string contents(FILE* stream) {
  // The stream is both written and read, so what is still buffered goes out before the change to
  // reading. Reading up to EOF leaves the position at the end, where the next line is to go.
  fflush(stream);
  std::string text;
  rewind(stream);
  // An int, not a char, so that EOF stays distinct from every byte.
  for (int c; (c = fgetc(stream)) != EOF;) text += char(c);
  return text;
}

void sleep_ms(int ms) {
  // 1500 ms become 1 s and 500000000 ns; the nanoseconds field must stay below one second.
  struct timespec pause = {ms / 1000, ms % 1000 * kMs};
  nanosleep(&pause, nullptr);
}

}  // namespace

// Intervals are 100 ms long. A sample at 130 ms closes the interval that ended at 100, and one at
// 350 the interval that ended at 300. The end rounds up: 310 ms make four intervals, 200 ms
// exactly two. At least one interval is returned, even for an end at 0, and the intervals of a row
// add up to its final count.
TEST(PhaseRecord, GivesTheFilesOfEachIntervalUpToTheEnd) {
  struct Sample {
    int64_t at_ns;
    // The files done so far, not those since the last sample: 5, then 12, then 20 at the end give
    // 5, 7 and 8.
    long long count;
  };
  static const struct {
    const char* what;
    std::vector<Sample> samples;
    int64_t end_ns;
    long long count;
    std::vector<long long> intervals;
  } cases[] = {
      {"no sample: one interval", {}, 30 * kMs, 7, {7}},
      {"an end at once", {}, 0, 0, {0}},
      {"on time", {{100 * kMs, 5}, {200 * kMs, 12}}, 250 * kMs, 20, {5, 7, 8}},
      {"an end on a boundary closes the interval before it",
       {{100 * kMs, 5}},
       200 * kMs,
       9,
       {5, 4}},
      {"late samples count where they were taken",
       {{130 * kMs, 5}, {290 * kMs, 12}},
       310 * kMs,
       12,
       {5, 7, 0, 0}},
      {"a sample missed gives nothing to its interval",
       {{100 * kMs, 4}, {350 * kMs, 10}},
       350 * kMs,
       10,
       {4, 0, 6, 0}},
      {"a sample after the end's interval widens the last",
       {{100 * kMs, 3}, {200 * kMs, 6}},
       150 * kMs,
       6,
       {3, 3, 0}},
      {"an idle interval",
       {{100 * kMs, 3}, {200 * kMs, 3}},
       260 * kMs,
       3,
       {3, 0, 0}},
      {"a sample before the start is passed over",
       {{-5, 9}, {100 * kMs, 1}},
       110 * kMs,
       1,
       {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PhaseRecord record(100 * kMs);
    for (const Sample& sample : c.samples)
      record.sample(sample.at_ns, sample.count);
    EXPECT_EQ(record.finish(c.end_ns, c.count), c.intervals);
  }
}

// The time runs from the last look that saw the count change. With a limit of 1000 ms and the last
// change at 100, nothing is said at 1000, and the hang is said at 1100. The return, seen at 5100,
// gives 5.0 s, all of it since the change and not since the message. A limit of 0 turns the watch
// off.
TEST(StallWatch, SaysOnceThatACallHangsAndWhenItReturns) {
  using Word = StallWatch::Word;
  struct Step {
    int64_t at_ns;
    long long count;
    Word::Kind kind;
    // The file that hangs is the one after those done: with 3 files counted it is file 3,
    // numbering from 0. It keeps that number on return, even if the count has moved on by several
    // files.
    long long index;
    double seconds;
  };
  static const struct {
    const char* what;
    int64_t stall_ns;
    std::vector<Step> steps;
  } cases[] = {
      {"files going on",
       1000 * kMs,
       {{100 * kMs, 3, Word::kNothing, 0, 0},
        {1200 * kMs, 9, Word::kNothing, 0, 0},
        {2100 * kMs, 10, Word::kNothing, 0, 0}}},
      {"a hang, said once, then its return",
       1000 * kMs,
       {{100 * kMs, 3, Word::kNothing, 0, 0},
        {1000 * kMs, 3, Word::kNothing, 0, 0},
        {1100 * kMs, 3, Word::kHung, 3, 0},
        {5000 * kMs, 3, Word::kNothing, 0, 0},
        {5100 * kMs, 4, Word::kReturned, 3, 5.0},
        {5200 * kMs, 4, Word::kNothing, 0, 0}}},
      {"the first file hangs from the start",
       500 * kMs,
       {{500 * kMs, 0, Word::kHung, 0, 0},
        {3200 * kMs, 7, Word::kReturned, 0, 3.2}}},
      {"a return without a hang says nothing",
       1000 * kMs,
       {{900 * kMs, 0, Word::kNothing, 0, 0},
        {950 * kMs, 1, Word::kNothing, 0, 0}}},
      {"off",
       0,
       {{100 * kMs, 0, Word::kNothing, 0, 0},
        {900000 * kMs, 0, Word::kNothing, 0, 0},
        {900100 * kMs, 1, Word::kNothing, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StallWatch watch(c.stall_ns);
    // Sets time 0 with no file done as the starting point, from which a hang of the first file is
    // measured.
    watch.reset(0, 0);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(testing::Message() << "at " << step.at_ns);
      Word word = watch.see(step.at_ns, step.count);
      EXPECT_EQ(word.kind, step.kind);
      // The index and the seconds mean something only with a message, and a wrong kind has already
      // been reported above.
      if (word.kind == step.kind && step.kind != Word::kNothing) {
        EXPECT_EQ(word.index, step.index);
        EXPECT_DOUBLE_EQ(word.seconds, step.seconds);
      }
    }
  }
}

// A share has two halves, the files of each interval and then a 1 for each interval the rank was
// still in. {4, 6, 1} over four intervals is 4 6 1 0, 1 1 1 0. The third rank's 0 files still
// count it as working, so adding the shares of all ranks gives 3, 3, 2, 1 in the second half.
TEST(Timeline, SumsOfTheSharesGiveFilesAndRanksWorking) {
  // Three ranks, the last a straggler.
  std::vector<std::vector<long long>> ranks = {{5, 5}, {4, 6, 1}, {1, 0, 2, 3}};
  std::vector<long long> sums(8, 0);
  for (const auto& intervals : ranks) {
    std::vector<long long> share = timeline_share(intervals, 4);
    ASSERT_EQ(share.size(), 8u);
    for (size_t k = 0; k < share.size(); k++) sums[k] += share[k];
  }
  EXPECT_EQ(sums, (std::vector<long long>{10, 11, 3, 3, 3, 3, 2, 1}));
  EXPECT_EQ(timeline_share({}, 2), (std::vector<long long>{0, 0, 0, 0}));
}

TEST(Timeline, WritesOneRowPerIntervalOfEachPhase) {
  FILE* csv = tmpfile();
  ASSERT_NE(csv, nullptr);
  // The numbers are laid out as the sums are, files first and then ranks: {10, 11, 3, 3} is two
  // intervals with 10 and 11 files and 3 ranks in both. A phase with no numbers writes no row.
  std::vector<PhaseTimeline> phases = {
      {"creat", {10, 11, 3, 3}}, {"read", {40, 2}}, {"delete", {}}};
  ASSERT_TRUE(write_timeline_csv(csv, phases, 0.1));
  EXPECT_EQ(contents(csv),
            "phase,start_sec,end_sec,files,ranks_working\n"
            "creat,0.000000,0.100000,10,3\n"
            "creat,0.100000,0.200000,11,3\n"
            "read,0.000000,0.100000,40,2\n");
  fclose(csv);
}

TEST(Timeline, AFailedStreamIsReported) {
  FILE* full = fopen("/dev/full", "w");
  if (!full) GTEST_SKIP() << "/dev/full cannot be opened";
  // Cleared so that ENOSPC below can come only from the call. The text is short enough to wait in
  // the stream's buffer, so the error shows only if the buffer is flushed before the result is
  // returned.
  errno = 0;
  EXPECT_FALSE(write_timeline_csv(full, {{"creat", {1, 1}}}, 0.1));
  EXPECT_EQ(errno, ENOSPC);
  fclose(full);
}

// The thread itself, on the real clock: the waits are for a line to
// appear, not bounds on how soon. A machine under load may hold the test's
// thread past a short stall anywhere, so the lines of file 1055 are looked
// for after any others.
TEST(Watcher, CountsEveryFileAndReportsAStall) {
  FILE* messages = tmpfile();
  ASSERT_NE(messages, nullptr);
  // An interval of 0.01 s and a stall limit of 0.05 s, with no timeline asked for.
  Watcher watcher(0.01, 0.05, false, "small-mpi: rank 1", messages);
  watcher.begin_phase("create", [](int index) {
    return "d" + std::to_string(index % 100) + "/g" + std::to_string(index);
  });
  // Relaxed order is enough for the test's stores: the count stands alone, and no other data is
  // handed over with it. The loop stops at 1055 done, so file 1055 is the one that seems to hang.
  for (int i = 0; i < 1055; i++)
    watcher.count().store(i + 1, std::memory_order_relaxed);
  const std::string hung =
      "small-mpi: rank 1: create 1055(d55/g1055) has not returned for "
      "0.05 s\n";
  // Looks at the end of the stream only, so reports about earlier files do not matter.
  auto ends_hung = [&] {
    std::string text = contents(messages);
    return text.size() >= hung.size() &&
           text.compare(text.size() - hung.size(), hung.size(), hung) == 0;
  };
  for (int waited = 0; !ends_hung() && waited < 60000; waited += 10)
    sleep_ms(10);
  ASSERT_TRUE(ends_hung()) << contents(messages);
  // The length of what stands before the hung line, kept so that the text after that line can be
  // cut out below.
  size_t before = contents(messages).size() - hung.size();
  // One more file done is what ends the hang. The phase ends right after it, so the return must be
  // reported even if no further look at the count came between.
  watcher.count().store(1056, std::memory_order_relaxed);
  watcher.end_phase();

  std::string text = contents(messages).substr(before + hung.size());
  double seconds = 0;
  // %7c stores no closing zero, so the array starts out as zeros. Reading past the number shows
  // whether more text follows: `end` must be the newline alone.
  char end[8] = {};
  ASSERT_EQ(sscanf(text.c_str(),
                   "small-mpi: rank 1: create 1055(d55/g1055) returned "
                   "after %lf s%7c",
                   &seconds, end),
            2)
      << text;
  EXPECT_STREQ(end, "\n");
  EXPECT_GE(seconds, 0.05);
  ASSERT_EQ(watcher.phases().size(), 1u);
  // How the files fall into intervals depends on the clock, but their sum must be the final count.
  long long files = 0;
  for (long long in_interval : watcher.phases()[0]) files += in_interval;
  EXPECT_EQ(files, 1056);
  fclose(messages);
}

TEST(Watcher, AWaitInsideAPhaseIsNoStall) {
  FILE* messages = tmpfile();
  ASSERT_NE(messages, nullptr);
  {
    // The limit is 1 s and the pause below 1.5 s, so the wait would be reported if it counted as a
    // stall.
    Watcher watcher(0.01, 1, true, "small-mpi: rank 0", messages);
    watcher.begin_phase("create", [](int) { return std::string("x"); });
    watcher.count().store(2, std::memory_order_relaxed);
    watcher.pause();
    sleep_ms(1500);
    watcher.resume();
    watcher.count().store(5, std::memory_order_relaxed);
    watcher.end_phase();
    ASSERT_EQ(watcher.phases().size(), 1u);
    long long files = 0;
    for (long long in_interval : watcher.phases()[0]) files += in_interval;
    EXPECT_EQ(files, 5);
    // The pause silences the stall watch but does not stop the phase's clock, so the waiting time
    // has its intervals too.
    EXPECT_GE(watcher.phases()[0].size(), 150u);  // 1.5 s of 0.01 s
  }
  // Read after the block, when the watcher is gone and can write nothing more.
  EXPECT_EQ(contents(messages), "");
  fclose(messages);
}

// A call outside the phases is one file to the stall watch: named by
// itself, said to hang and to return, and no phase of the timeline.
TEST(Watcher, ACallOutsideThePhasesIsWatchedByItsName) {
  FILE* messages = tmpfile();
  ASSERT_NE(messages, nullptr);
  Watcher watcher(0.01, 0.05, true, "small-mpi: rank 1", messages);
  watcher.begin_call("mkdir rank.1");
  const std::string hung =
      "small-mpi: rank 1: mkdir rank.1 has not returned "
      "for 0.05 s\n";
  // Compares the whole stream, as nothing but this call can have been reported yet.
  for (int waited = 0; contents(messages) != hung && waited < 60000;
       waited += 10)
    sleep_ms(10);
  ASSERT_EQ(contents(messages), hung);
  watcher.end_call();
  std::string text = contents(messages).substr(hung.size());
  double seconds = 0;
  char end[8] = {};
  ASSERT_EQ(sscanf(text.c_str(),
                   "small-mpi: rank 1: mkdir rank.1 returned after %lf s%7c",
                   &seconds, end),
            2)
      << text;
  EXPECT_STREQ(end, "\n");
  EXPECT_GE(seconds, 0.05);
  // The timeline is on here, so the list is empty because a call is not recorded, not because
  // recording is off.
  EXPECT_TRUE(watcher.phases().empty());
  // A call that returns in time says nothing, and the phase after it is
  // watched as ever.
  watcher.begin_call("mkdir rank.2");
  watcher.end_call();
  watcher.begin_phase("create", [](int) { return std::string("d0/g0"); });
  watcher.count().store(3, std::memory_order_relaxed);
  watcher.end_phase();
  ASSERT_EQ(watcher.phases().size(), 1u);
  // The stream still holds just the two lines of the first call: neither the second call nor the
  // phase added any.
  EXPECT_EQ(contents(messages).size(), hung.size() + text.size());
  fclose(messages);
}

// The hosts are indexed by rank, and a host's place in the text follows its lowest missing rank. A
// range joins neighbours on one host only: 2, 3, 4, 5 become 2-3 on node2 and 4-5 on node3. "rank"
// turns to "ranks" as soon as more than one is missing, on whatever hosts.
TEST(WaitLines, NameTheMissingRanksByHostAndRange) {
  const std::vector<std::string> hosts = {"node1", "node1", "node2", "node2",
                                          "node3", "node3", "node2", "node1"};
  static const struct {
    std::vector<int> missing;
    const char* text;
  } cases[] = {
      {{2}, "rank 2 (node2)"},
      {{0}, "rank 0 (node1)"},
      {{2, 3}, "ranks 2-3 (node2)"},
      {{2, 3, 6}, "ranks 2-3, 6 (node2)"},
      {{2, 3, 4, 5}, "ranks 2-3 (node2), 4-5 (node3)"},
      {{1, 4, 7}, "ranks 1, 7 (node1), 4 (node3)"},
      {{0, 1, 2, 3, 4, 5, 6, 7},
       "ranks 0-1, 7 (node1), 2-3, 6 (node2), "
       "4-5 (node3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ranks_and_hosts(c.missing, hosts), c.text);
  }
}

// The verb follows the ranks named, "has" for one and "have" for several. An empty list means that
// everyone came and the wait itself hangs, which has its own sentence. The time at the end is
// given to a tenth, so 48.21 is written 48.2.
TEST(WaitLines, SayWhoIsMissingWhereThenTheEnd) {
  EXPECT_EQ(wait_hung_line("small-mpi: rank 0", "rank 2 (node2)", 10,
                           "before the read phase"),
            "small-mpi: rank 0: rank 2 (node2) has not arrived for 10 s "
            "before the read phase\n");
  EXPECT_EQ(wait_hung_line("small-mpi: rank 1", "ranks 0-1 (node1)", 2.5,
                           "at the end of the create phase"),
            "small-mpi: rank 1: ranks 0-1 (node1) have not arrived for 2.5 s "
            "at the end of the create phase\n");
  EXPECT_EQ(wait_hung_line("small-mpi: rank 0", "", 10, "in the report"),
            "small-mpi: rank 0: every rank has arrived, and the wait has not "
            "ended for 10 s in the report\n");
  EXPECT_EQ(
      wait_ended_line("small-mpi: rank 0", "before the read phase", 48.21),
      "small-mpi: rank 0: the wait before the read phase ended after "
      "48.2 s\n");
}

// The threads of this process.
int threads() {
  // The count stays 0 if /proc cannot be read, which the test below catches before comparing.
  // Names that begin with a dot are the directory's own entries, not threads.
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (struct dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') count++;
    closedir(tasks);
  }
  return count;
}

TEST(Watcher, StartsAThreadOnlyWithSomethingToDo) {
  // The process may have other threads already, so the checks compare with this number and not
  // with 1.
  int before = threads();
  ASSERT_GT(before, 0);
  FILE* messages = tmpfile();
  ASSERT_NE(messages, nullptr);
  {
    Watcher idle(0.01, 0, false, "small-mpi: rank 0", messages);
    EXPECT_EQ(threads(), before);
    idle.begin_phase("create", [](int) { return std::string("x"); });
    idle.count().store(4, std::memory_order_relaxed);
    idle.end_phase();
    ASSERT_EQ(idle.phases().size(), 1u);
    // With no thread there are no samples between begin and end, so all four files fall into the
    // last interval, however many the clock made.
    EXPECT_EQ(idle.phases()[0].back(), 4);
  }
  {
    Watcher timeline(0.01, 0, true, "small-mpi: rank 0", messages);
    EXPECT_EQ(threads(), before + 1);
  }
  // Waits for the thread of the block above to leave the list; otherwise the next watcher could be
  // counted together with it.
  for (int waited = 0; threads() != before && waited < 60000; waited += 10)
    sleep_ms(10);
  {
    Watcher stall(0.01, 10, false, "small-mpi: rank 0", messages);
    EXPECT_EQ(threads(), before + 1);
  }
  // A joined thread may stay listed for a moment while the kernel lets it
  // go.
  for (int waited = 0; threads() != before && waited < 60000; waited += 10)
    sleep_ms(10);
  EXPECT_EQ(threads(), before);
  EXPECT_EQ(contents(messages), "");
  fclose(messages);
}
