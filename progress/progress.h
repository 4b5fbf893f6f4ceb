// A view inside a rank's phases while they run. The phase loops store, after
// each file, how many files they have completed (one relaxed atomic store: no
// clock read, no allocation); a thread of the rank, the watcher, samples
// that count once per interval. From the samples it keeps the files the rank
// completed in each interval since its phase's start (the timeline), and it
// says on standard error when a file call has not returned for a while (the
// stall watch), in a phase or in the one call outside them that it is told
// of (the tree's mkdir). The watcher makes no MPI call but the end of the job
// where it is told to end it (its failure end, MPI_Abort); small-mpi.cpp sums
// the ranks' timelines on rank 0 after the phases, and rank 0 writes the CSV.
// The job's waits between the phases are watched by job/, which forms its
// lines with the functions at the end of this file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A rank's record of one phase, fed by the watcher: the count of files
// completed as seen at the boundaries of the intervals since the phase's
// start. Times are nanoseconds since that start.
class PhaseRecord {
 public:
  explicit PhaseRecord(int64_t interval_ns) : interval_ns_(interval_ns) {}

  // The count seen at `now_ns`. Every boundary passed since the last
  // sample is given a count: those missed (a watcher late by more than an
  // interval) the count of the sample before, the last one this count.
  void sample(int64_t now_ns, long long count);

  // The boundaries sampled so far; the next lies at (this + 1) intervals.
  int boundaries() const { return int(at_boundary_.size()); }

  // The phase's end at `end_ns` with `count` files: the files completed in
  // each interval from the start to the one the end falls in (at least one
  // interval, and at least one past the last boundary sampled), the last
  // interval taking the files since the last sample.
  std::vector<long long> finish(int64_t end_ns, long long count) const;

 private:
  int64_t interval_ns_;
  std::vector<long long> at_boundary_;
};

// The stall watch of one stretch of file calls: the count stays the same
// while a call has not returned, so a count unchanged for `stall_ns` since
// it was first seen means that the call of file `count` hangs.
class StallWatch {
 public:
  explicit StallWatch(int64_t stall_ns) : stall_ns_(stall_ns) {}

  // Starts watching at `now_ns` with `count` files done.
  void reset(int64_t now_ns, long long count);

  // What a sample of `count` at `now_ns` has to say.
  struct Word {
    enum Kind { kNothing, kHung, kReturned } kind = kNothing;
    long long index = 0;  // the file whose call hangs or returned
    double seconds = 0;   // kReturned: how long it had not returned
  };
  Word see(int64_t now_ns, long long count);

 private:
  int64_t stall_ns_;
  long long count_ = 0;
  int64_t since_ns_ = 0;
  bool hung_ = false;
};

// The thread that watches one rank's phases. Its count() is what the phase
// loops store into; begin_phase and end_phase (and pause and resume around
// a wait inside a phase, begin_call and end_call around a call outside the
// phases) are called by the rank's main thread outside the loops. The
// watcher writes its lines to `messages`:
//   "<prefix>: create 1055(d55/g1055) has not returned for 10 s\n"
//   "<prefix>: create 1055(d55/g1055) returned after 48.2 s\n"
//   "<prefix>: mkdir rank.1 has not returned for 10 s\n" (a call outside)
// the first once a call has been waited for `stall_seconds` (0: never),
// the second when it returns. Both times are known to about an interval.
// With end_on_stall the first is a failure instead: it goes to standard
// output through fail() (the failure end ends the job), and the rank's main
// thread, which can make an MPI call only past a lock the watcher then
// holds, makes none meanwhile.
class Watcher {
 public:
  // interval_seconds > 0. The thread starts at once, with every signal
  // blocked, and ends with the object; it is not started where it has
  // nothing to do (no timeline and stall_seconds 0), and then the phases'
  // intervals are not known (each phase one interval).
  Watcher(double interval_seconds, double stall_seconds, bool timeline,
          std::string prefix, FILE* messages, bool end_on_stall = false);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  std::atomic<int>& count() { return count_; }

  // Starts a phase: the count goes to 0, the intervals count from now. `what`
  // names the phase in the stall lines (its verb, Phase::verb: "create") and
  // `path_of` gives the path of a file by its index; the watcher calls it
  // only for a stall line.
  void begin_phase(const char* what, std::function<std::string(int)> path_of);
  // A wait inside the phase (a collective): the timeline goes on, the
  // stall watch rests until resume.
  void pause();
  void resume();
  // Ends the phase begun last, after its loop.
  void end_phase();

  // One file call outside the phases, named in the stall lines as `call`
  // ("mkdir rank.1"): watched from begin_call to end_call, outside the
  // timeline. Call between phases only.
  void begin_call(std::string call);
  void end_call();

  // Per phase, in the order begun, the files completed in each interval
  // (PhaseRecord::finish). Read after the last end_phase.
  const std::vector<std::vector<long long>>& phases() const { return phases_; }

 private:
  void run();
  void sample(int64_t now_ns);
  void say(const StallWatch::Word& word);
  int64_t now_ns() const;

  const int64_t interval_ns_;
  const int64_t stall_ns_;
  const std::string prefix_;
  FILE* const messages_;
  const bool end_on_stall_;
  std::atomic<int> count_{0};

  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  bool stopping_ = false;
  bool active_ = false;
  bool watching_ = false;  // in file calls, not paused
  bool in_call_ = false;   // in the call of begin_call, not in a phase
  int64_t start_ns_ = 0;
  const char* what_ = "";
  std::string call_;
  std::function<std::string(int)> path_of_;
  PhaseRecord record_{1};
  StallWatch stall_{0};
  std::vector<std::vector<long long>> phases_;
  std::thread thread_;
};

// What one rank adds to the job's timeline of a phase `width` intervals
// wide (the most of any rank's): its files per interval, then 1 for each
// interval it had not yet finished the phase in, each part padded with
// zeros to `width`. Summed over the ranks, element by element, the first
// half is the job's files per interval, the second its ranks working.
std::vector<long long> timeline_share(const std::vector<long long>& intervals,
                                      int width);

// One phase's sums over all ranks (2 * width values, as timeline_share).
struct PhaseTimeline {
  const char* phase;  // its name (Phase::name, "creat")
  std::vector<long long> sums;
};

// Writes the timeline CSV: the header
// "phase,start_sec,end_sec,files,ranks_working", then per phase, in the
// order given, one row per interval: its start and end in seconds since
// the phase's start (six decimals), the files all ranks completed in it and
// the ranks that had not yet finished the phase when it began. Returns false
// if the stream failed, with errno telling why.
bool write_timeline_csv(FILE* csv, const std::vector<PhaseTimeline>& phases,
                        double interval_seconds);

// The ranks of a wait that have not arrived, by their rank in the job, with
// their hosts (`hosts` indexed by rank): "rank 2 (node2)", "ranks 2-3
// (node2)", "ranks 1, 4 (node2), 3 (node3)": grouped by host, the hosts in
// the order of their lowest rank missing, consecutive ranks of one host as
// a range. `missing` is ascending and not empty.
std::string ranks_and_hosts(const std::vector<int>& missing,
                            const std::vector<std::string>& hosts);

// The stall lines of a wait among ranks, `where` saying where the job waits
// ("before the read phase"):
//   "<prefix>: ranks 2-3 (node2) have not arrived for 10 s before the read
//   phase\n" (on one line; "rank 2 (node2) has" for one), with `missing`
//   from ranks_and_hosts, or "" where every rank has arrived but the wait
//   goes on: "<prefix>: every rank has arrived, and the wait has not ended
//   for 10 s before the read phase\n";
//   "<prefix>: the wait before the read phase ended after 48.2 s\n".
std::string wait_hung_line(const std::string& prefix,
                           const std::string& missing, double stall_seconds,
                           const std::string& where);
std::string wait_ended_line(const std::string& prefix, const std::string& where,
                            double seconds);
