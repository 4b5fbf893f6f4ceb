// The create phase bounded by time: each rank starts no new file once a
// limit has passed since the phase's start, then every rank creates on up to
// the largest count that any rank reached (the wear-out), so that all ranks
// end with the same files for the phases after it. This folder holds the
// per-file check for the phase loops, the wear-out arithmetic and the line
// rank 0 prints; small-mpi.cpp makes the one collective between the two
// parts of the phase.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

// The monotonic clock in nanoseconds.
inline int64_t monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The per-file check of a time-bounded loop: may_start reads the monotonic
// clock once and is true while less than `seconds` have passed since
// `start_ns` (by monotonic_ns). Nothing is allocated; the loop calls it
// before each file and ends at the first false.
class Stonewall {
 public:
  Stonewall(int64_t start_ns, double seconds)
      : deadline_ns_(deadline(start_ns, seconds)) {}
  bool may_start() const { return before(monotonic_ns()); }
  bool before(int64_t now_ns) const { return now_ns < deadline_ns_; }

 private:
  // A limit past the clock's range never comes: the conversion of a larger
  // count of nanoseconds would be undefined.
  static int64_t deadline(int64_t start_ns, double seconds) {
    double limit_ns = seconds * 1e9;
    if (limit_ns >= double(INT64_MAX - start_ns)) return INT64_MAX;
    return start_ns + int64_t(limit_ns);
  }

  int64_t deadline_ns_;
};

// What all ranks had made when they stopped at the limit: the total and the
// least and most of any rank, and when the last of them stopped. The most
// is the count every rank creates on up to.
struct StonewallCounts {
  long long files = 0;
  int least = 0;
  int most = 0;
  // The last rank's stop at its limit (or at its n-th file, where that came
  // first), in seconds of rank 0's monotonic clock.
  double last_stop = 0;
};

// True if any rank stopped at the limit before `n` files, the most files
// per rank: only then is there a wear-out.
bool stonewall_reached(const StonewallCounts& at, int n);

// The line after the ranks lines, for the phase named `phase` ("creat"),
// whose limit took `limit_seconds` of the job's time and which took
// `phase_seconds` in all (wear-out included), e.g.
//   "stonewall creat: 30.112 sec, 51234 files = 1701.4 files/sec, 12101 to
//   13020 per rank, wear-out to 13020 per rank in 2.004 sec\n" (on one
// line). The limit's seconds are the job's, as a phase's are: from the
// first rank's release of the phase's barrier to the last rank's stop at
// its limit, so that ranks whose limits began at different moments (more
// ranks than cores) are all inside them; the rate is the files all ranks
// made by their limits over those seconds. The wear-out's seconds are the
// rest of the phase's: from the last rank's stop at its limit to the last
// rank's end of the phase, the two adding up to the creat line's seconds.
// Where the limit was not reached:
//   "stonewall creat: not reached, 40000 files in 12.345 sec\n".
std::string stonewall_line(const char* phase, const StonewallCounts& at, int n,
                           double limit_seconds, double phase_seconds);
