/*
 * Samples a rank's count of completed files on a thread of its own and turns it into files per
 * interval and into messages about calls that do not return. The main thread brackets each phase
 * with begin_phase and end_phase, while the thread sleeps from boundary to boundary; both sides
 * hold mutex_ for the phase state, and the count alone is atomic. The samples are cumulative
 * counts, and PhaseRecord::finish takes the differences. The free functions at the end shape
 * finished intervals for summing over the ranks and print the sums.
 */
#include "progress.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <utility>

void PhaseRecord::sample(int64_t now_ns, long long count) {
  if (now_ns < 0) return;
  int64_t passed = now_ns / interval_ns_;
  long long before = at_boundary_.empty() ? 0 : at_boundary_.back();
  // With an interval of 100 ns and two counts kept, a sample at 570 has passed = 5: boundaries 3
  // and 4 get the previous count, boundary 5 the new one.
  while (int64_t(at_boundary_.size()) + 1 < passed)
    at_boundary_.push_back(before);
  if (int64_t(at_boundary_.size()) < passed) at_boundary_.push_back(count);
}

std::vector<long long> PhaseRecord::finish(int64_t end_ns,
                                           long long count) const {
  // The interval the end falls in is the last; an end on a boundary closes
  // the interval before it.
  int64_t wide = end_ns <= 0 ? 1 : (end_ns + interval_ns_ - 1) / interval_ns_;
  // The extra interval leaves a place for files finished after the last sample. With 100 ns
  // intervals, boundaries sampled at counts 10 and 25, and an end at 200 with 30 files, wide is 2
  // but width is 3, and the result is 10, 15, 5.
  size_t width = std::max<size_t>(size_t(wide), at_boundary_.size() + 1);
  std::vector<long long> intervals(width, 0);
  long long before = 0;
  for (size_t k = 0; k < at_boundary_.size(); k++) {
    intervals[k] = at_boundary_[k] - before;
    before = at_boundary_[k];
  }
  intervals[width - 1] += count - before;
  return intervals;
}

void StallWatch::reset(int64_t now_ns, long long count) {
  count_ = count;
  since_ns_ = now_ns;
  hung_ = false;
}

StallWatch::Word StallWatch::see(int64_t now_ns, long long count) {
  Word word;
  if (count != count_) {
    if (hung_) {
      word.kind = Word::kReturned;
      word.index = count_;
      word.seconds = double(now_ns - since_ns_) / 1e9;
    }
    // Comes after the word is filled in, because it overwrites the count_ and since_ns_ that the
    // word reports.
    reset(now_ns, count);
  } else if (!hung_ && stall_ns_ > 0 && now_ns - since_ns_ >= stall_ns_) {
    // Keeps later samples from reporting the same call again; reset clears it once the count
    // moves.
    hung_ = true;
    word.kind = Word::kHung;
    word.index = count;
  }
  return word;
}

// Both times are capped at 3.2e9 s, as 3.2e18 ns still fits in int64_t. The floor of 1 ns keeps
// PhaseRecord from dividing by zero.
Watcher::Watcher(double interval_seconds, double stall_seconds, bool timeline,
                 std::string prefix, FILE* messages)
    : interval_ns_(
          int64_t(std::max(1.0, std::min(interval_seconds, 3.2e9) * 1e9))),
      // Beyond 100 years a stall is never seen: so the nanoseconds fit.
      stall_ns_(int64_t(std::min(stall_seconds, 3.2e9) * 1e9)),
      prefix_(std::move(prefix)),
      messages_(messages) {
  if (timeline || stall_ns_ > 0) thread_ = std::thread(&Watcher::run, this);
}

Watcher::~Watcher() {
  {
    // Under the mutex, stopping_ cannot change between the thread's test of it and its wait, so
    // the wake-up is not lost.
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
    path_of_ = std::move(path_of);
    record_ = PhaseRecord(interval_ns_);
    stall_ = StallWatch(stall_ns_);
    stall_.reset(0, 0);
    active_ = true;
    watching_ = true;
  }
  // Between phases the thread waits without a time limit, so it must be woken to work out the
  // first boundary.
  wake_.notify_one();
}

void Watcher::pause() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The call the stall watch waits for may have returned since the last
  // sample.
  say(stall_.see(now_ns() - start_ns_, count_.load(std::memory_order_relaxed)));
  watching_ = false;
}

void Watcher::resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  stall_.reset(now_ns() - start_ns_, count_.load(std::memory_order_relaxed));
  watching_ = true;
}

void Watcher::end_phase() {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t now = now_ns() - start_ns_;
  long long count = count_.load(std::memory_order_relaxed);
  if (watching_) say(stall_.see(now, count));
  phases_.push_back(record_.finish(now, count));
  // This needs no wake-up: a thread still waiting for a boundary finds active_ false at its
  // timeout and goes back to the unlimited wait.
  active_ = false;
  watching_ = false;
}

void Watcher::run() {
  // A signal to the rank (SIGINT from the launcher) is the main thread's to
  // handle: its handler says where the run was.
  sigset_t all;
  sigfillset(&all);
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
    // The wait gives up the mutex, so the phase may have ended, or the destructor begun, before it
    // timed out.
    if (stopping_ || !active_) continue;
    int64_t now = now_ns();
    if (now < next_ns) continue;
    sample(now - start_ns_);
  }
}

void Watcher::sample(int64_t now_ns) {
  long long count = count_.load(std::memory_order_relaxed);
  record_.sample(now_ns, count);
  if (watching_) say(stall_.see(now_ns, count));
}

// Runs with mutex_ held, on either thread, so path_of_ must not call back into a method that locks
// it.
void Watcher::say(const StallWatch::Word& word) {
  if (word.kind == StallWatch::Word::kNothing) return;
  std::string file =
      std::to_string(word.index) + "(" + path_of_(int(word.index)) + ")";
  if (word.kind == StallWatch::Word::kHung)
    fprintf(messages_, "%s: %s %s has not returned for %g s\n", prefix_.c_str(),
            what_, file.c_str(), double(stall_ns_) / 1e9);
  else
    fprintf(messages_, "%s: %s %s returned after %.1f s\n", prefix_.c_str(),
            what_, file.c_str(), word.seconds);
  // Brings the line out while the call is still stuck, even if messages_ is buffered.
  fflush(messages_);
}

std::vector<long long> timeline_share(const std::vector<long long>& intervals,
                                      int width) {
  // For example, intervals 10, 5 and width 4 give 10, 5, 0, 0, 1, 1, 0, 0.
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
  return fflush(csv) == 0 && !ferror(csv);
}
