/*
 * Counts a rank's finished files per interval of a phase, and reports a file call or single call
 * that takes too long. begin_phase starts a fresh record and stall watch. The watcher thread then
 * samples the running count until end_phase turns the record into per-interval counts. The main
 * thread's calls and the watcher thread share this state under mutex_, and either of them may
 * print a stall message through say. The functions at the end need no Watcher: they lay out the
 * timeline for summing, write it as CSV, and word the messages about waits.
 */
#include "progress.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "failure/failure.h"

// Keeps one cumulative count per boundary passed. A late sample fills the boundaries it missed
// with the last known count, so the files done meanwhile fall in the latest interval. With 100 ms
// intervals and 5 recorded at the first boundary, a sample of 9 at 420 ms gives 5, 5, 5, 9, which
// finish turns into 5, 0, 0, 4.
void PhaseRecord::sample(int64_t now_ns, long long count) {
  if (now_ns < 0) return;
  int64_t passed = now_ns / interval_ns_;
  long long before = at_boundary_.empty() ? 0 : at_boundary_.back();
  while (int64_t(at_boundary_.size()) + 1 < passed)
    at_boundary_.push_back(before);
  if (int64_t(at_boundary_.size()) < passed) at_boundary_.push_back(count);
}

std::vector<long long> PhaseRecord::finish(int64_t end_ns,
                                           long long count) const {
  // The interval the end falls in is the last; an end on a boundary closes
  // the interval before it.
  int64_t wide = end_ns <= 0 ? 1 : (end_ns + interval_ns_ - 1) / interval_ns_;
  // One interval more than the boundaries recorded, so that the last is free for the files done
  // since. An end at 200 ms with the 100 and 200 ms boundaries already sampled gives 3 intervals,
  // not 2.
  size_t width = std::max<size_t>(size_t(wide), at_boundary_.size() + 1);
  std::vector<long long> intervals(width, 0);
  long long before = 0;
  for (size_t k = 0; k < at_boundary_.size(); k++) {
    intervals[k] = at_boundary_[k] - before;
    before = at_boundary_[k];
  }
  // The rest goes to the last interval, so the intervals add up to count however few boundaries
  // were sampled.
  intervals[width - 1] += count - before;
  return intervals;
}

void StallWatch::reset(int64_t now_ns, long long count) {
  count_ = count;
  since_ns_ = now_ns;
  hung_ = false;
}

// Gives at most one kHung per stuck call, then one kReturned when the count moves on. Time runs
// from the last change seen here or the last reset, not from the call's own start.
StallWatch::Word StallWatch::see(int64_t now_ns, long long count) {
  Word word;
  if (count != count_) {
    if (hung_) {
      word.kind = Word::kReturned;
      // The old count is the index of the file that hung: with files 0 to 2 done, the count is 3
      // and file 3 is the one in progress.
      word.index = count_;
      word.seconds = double(now_ns - since_ns_) / 1e9;
    }
    reset(now_ns, count);
  } else if (!hung_ && stall_ns_ > 0 && now_ns - since_ns_ >= stall_ns_) {
    hung_ = true;
    word.kind = Word::kHung;
    word.index = count;
  }
  return word;
}

Watcher::Watcher(double interval_seconds, double stall_seconds, bool timeline,
                 std::string prefix, FILE* messages, bool end_on_stall)
    : interval_ns_(
          int64_t(std::max(1.0, std::min(interval_seconds, 3.2e9) * 1e9))),
      // Beyond 100 years a stall is never seen: so the nanoseconds fit.
      stall_ns_(int64_t(std::min(stall_seconds, 3.2e9) * 1e9)),
      prefix_(std::move(prefix)),
      messages_(messages),
      end_on_stall_(end_on_stall) {
  // Started last, when the members that run reads are set. Without a timeline or a stall limit
  // there is no thread, and the other methods still work.
  if (timeline || stall_ns_ > 0) thread_ = std::thread(&Watcher::run, this);
}

Watcher::~Watcher() {
  {
    // Set under the lock, so that run cannot miss the wake-up between testing stopping_ and
    // starting to wait.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

int64_t Watcher::now_ns() const {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

void Watcher::begin_phase(const char* what,
                          std::function<std::string(int)> path_of) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count_.store(0, std::memory_order_relaxed);
    start_ns_ = now_ns();
    what_ = what;
    // say calls path_of_ with mutex_ held, perhaps on the watcher thread, so it must not call back
    // into a method that takes the lock.
    path_of_ = std::move(path_of);
    record_ = PhaseRecord(interval_ns_);
    stall_ = StallWatch(stall_ns_);
    stall_.reset(0, 0);
    active_ = true;
    watching_ = true;
  }
  wake_.notify_one();
}

void Watcher::pause() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The call the stall watch waits for may have returned since the last
  // sample.
  say(stall_.see(now_ns() - start_ns_, count_.load(std::memory_order_relaxed)));
  // Only the stall watch pauses; the record goes on being sampled.
  watching_ = false;
}

void Watcher::resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Starts the stall time anew, so that the time spent paused is not charged to the next file.
  stall_.reset(now_ns() - start_ns_, count_.load(std::memory_order_relaxed));
  watching_ = true;
}

void Watcher::end_phase() {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t now = now_ns() - start_ns_;
  long long count = count_.load(std::memory_order_relaxed);
  if (watching_) say(stall_.see(now, count));
  phases_.push_back(record_.finish(now, count));
  // The thread needs no wake-up here: at its next boundary it finds active_ false and waits for
  // the next begin.
  active_ = false;
  watching_ = false;
}

void Watcher::begin_call(std::string call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    call_ = std::move(call);
    start_ns_ = now_ns();
    record_ = PhaseRecord(interval_ns_);
    stall_ = StallWatch(stall_ns_);
    stall_.reset(0, 0);
    active_ = true;
    watching_ = true;
    in_call_ = true;
  }
  wake_.notify_one();
}

void Watcher::end_call() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The stall watch sees the call as one file: 0 done until it returns.
  say(stall_.see(now_ns() - start_ns_, 1));
  active_ = false;
  watching_ = false;
  in_call_ = false;
}

void Watcher::run() {
  // A signal to the rank (SIGINT from the launcher) is the main thread's to
  // handle: its handler says where the run was.
  sigset_t all;
  sigfillset(&all);
  // Blocked in this thread only, so the kernel delivers a signal sent to the process to a thread
  // that still takes it.
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (!active_) {
      wake_.wait(lock);
      continue;
    }
    // steady_clock is the monotonic clock, so the boundaries fall where
    // now_ns counts them.
    int64_t next_ns = start_ns_ + (record_.boundaries() + 1) * interval_ns_;
    std::chrono::steady_clock::time_point next{
        std::chrono::nanoseconds(next_ns)};
    // A wake-up by a change of phase, or a spurious one, computes the next
    // boundary again.
    if (wake_.wait_until(lock, next) == std::cv_status::no_timeout) continue;
    if (stopping_ || !active_) continue;
    int64_t now = now_ns();
    if (now < next_ns) continue;
    sample(now - start_ns_);
  }
}

void Watcher::sample(int64_t now_ns) {
  // A single call has no running count. It is seen as 0 here, so that the 1 from end_call reads as
  // its return, and it adds nothing to the timeline.
  if (in_call_) {
    say(stall_.see(now_ns, 0));
    return;
  }
  long long count = count_.load(std::memory_order_relaxed);
  record_.sample(now_ns, count);
  if (watching_) say(stall_.see(now_ns, count));
}

// Needs mutex_ held by the caller, as it reads the call's name and path. A hung call is given with
// the limit, a returned one with its measured time.
void Watcher::say(const StallWatch::Word& word) {
  if (word.kind == StallWatch::Word::kNothing) return;
  std::string call = in_call_ ? call_
                              : std::string(what_) + " " +
                                    std::to_string(word.index) + "(" +
                                    path_of_(int(word.index)) + ")";
  char seconds[32];
  if (word.kind == StallWatch::Word::kHung)
    snprintf(seconds, sizeof seconds, "%g", double(stall_ns_) / 1e9);
  else
    snprintf(seconds, sizeof seconds, "%.1f", word.seconds);
  std::string line =
      prefix_ + ": " + call +
      (word.kind == StallWatch::Word::kHung ? " has not returned for "
                                            : " returned after ") +
      seconds + " s\n";
  // Held by this thread, the lock keeps the main thread from any MPI call
  // of its own while the failure end ends the job.
  if (word.kind == StallWatch::Word::kHung && end_on_stall_)
    fail("%s", line.c_str());
  fputs(line.c_str(), messages_);
  // Flushed at once, so that the line shows while the call is still stuck.
  fflush(messages_);
}

// The first half holds the files, the second a 1 for each interval this rank was in the phase, so
// that adding the ranks' shares gives both CSV columns. Intervals 5, 4 at width 3 give 5, 4, 0, 1,
// 1, 0. Intervals beyond width are left out.
std::vector<long long> timeline_share(const std::vector<long long>& intervals,
                                      int width) {
  std::vector<long long> share(2 * size_t(width), 0);
  for (size_t k = 0; k < intervals.size() && k < size_t(width); k++) {
    share[k] = intervals[k];
    share[size_t(width) + k] = 1;
  }
  return share;
}

bool write_timeline_csv(FILE* csv, const std::vector<PhaseTimeline>& phases,
                        double interval_seconds) {
  fprintf(csv, "phase,start_sec,end_sec,files,ranks_working\n");
  for (const PhaseTimeline& phase : phases) {
    size_t width = phase.sums.size() / 2;
    for (size_t k = 0; k < width; k++)
      fprintf(csv, "%s,%f,%f,%lld,%lld\n", phase.phase, k * interval_seconds,
              (k + 1) * interval_seconds, phase.sums[k], phase.sums[width + k]);
  }
  // Buffered writes may fail only when flushed, so both are checked. The file stays open for the
  // caller to close.
  return fflush(csv) == 0 && !ferror(csv);
}

// Needs missing in ascending order and hosts indexed by rank. Ranks 0, 1, 5 on n1 and 2 on n2 give
// "ranks 0-1, 5 (n1), 2 (n2)". An empty list gives "ranks ", not the empty string that
// wait_hung_line takes to mean that all have arrived.
std::string ranks_and_hosts(const std::vector<int>& missing,
                            const std::vector<std::string>& hosts) {
  // The hosts in the order of their lowest rank missing, each with its
  // ranks.
  std::vector<std::pair<std::string, std::vector<int>>> by_host;
  for (int rank : missing) {
    const std::string& host = hosts[size_t(rank)];
    auto group = std::find_if(by_host.begin(), by_host.end(),
                              [&](const auto& g) { return g.first == host; });
    if (group == by_host.end())
      by_host.push_back({host, {rank}});
    else
      group->second.push_back(rank);
  }
  std::string text = missing.size() == 1 ? "rank " : "ranks ";
  for (size_t g = 0; g < by_host.size(); g++) {
    const std::vector<int>& ranks = by_host[g].second;
    if (g > 0) text += ", ";
    for (size_t k = 0; k < ranks.size();) {
      size_t last = k;
      // Extends the run while the next rank is one higher; a run of one prints without a dash.
      while (last + 1 < ranks.size() && ranks[last + 1] == ranks[last] + 1)
        last++;
      if (k > 0) text += ", ";
      text += std::to_string(ranks[k]);
      if (last > k) text += "-" + std::to_string(ranks[last]);
      k = last + 1;
    }
    text += " (" + by_host[g].first + ")";
  }
  return text;
}

std::string wait_hung_line(const std::string& prefix,
                           const std::string& missing, double stall_seconds,
                           const std::string& where) {
  char seconds[32];
  snprintf(seconds, sizeof seconds, "%g", stall_seconds);
  if (missing.empty())
    return prefix +
           ": every rank has arrived, and the wait has not ended for " +
           seconds + " s " + where + "\n";
  // "rank 2 (node2)" is one rank; "ranks ..." more.
  const char* verb = missing.compare(0, 5, "rank ") == 0 ? "has" : "have";
  return prefix + ": " + missing + " " + verb + " not arrived for " + seconds +
         " s " + where + "\n";
}

std::string wait_ended_line(const std::string& prefix, const std::string& where,
                            double seconds) {
  char after[32];
  snprintf(after, sizeof after, "%.1f", seconds);
  return prefix + ": the wait " + where + " ended after " + after + " s\n";
}
