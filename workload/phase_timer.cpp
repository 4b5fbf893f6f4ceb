#include <sys/time.h>
#include <time.h>

#include <cstdint>

#include "workload.h"

namespace {

// The start time of the phase being timed, by the clock in use.
struct timeval s;
struct timespec s_monotonic;
bool monotonic = false;

}  // namespace

void start() {
  if (monotonic)
    clock_gettime(CLOCK_MONOTONIC, &s_monotonic);
  else
    gettimeofday(&s, nullptr);
}

double stop() {
  if (monotonic) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec - s_monotonic.tv_sec) +
           double(now.tv_nsec - s_monotonic.tv_nsec) / 1e9;
  }
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Both differences are signed, so a microsecond difference below zero
  // borrows from the seconds by itself.
  long ds = now.tv_sec - s.tv_sec;
  long du = now.tv_usec - s.tv_usec;
  return ds + du / 1000000.0;
}

void use_monotonic_clock() { monotonic = true; }

double kb_per_sec(long long n, int size, double elapsed) {
  // 100,000 files of 32,768 bytes is past 2^31: widen before multiplying.
  int64_t bytes = int64_t{n} * size;
  return double(bytes) / (elapsed * 1000);
}

double files_per_sec(long long n, double elapsed) { return n / elapsed; }
