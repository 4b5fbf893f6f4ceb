#include <sys/time.h>

#include <cstdint>

#include "workload.h"

static struct timeval s;

void start() { gettimeofday(&s, nullptr); }

double stop() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Both differences are signed, so a microsecond difference below zero
  // borrows from the seconds by itself.
  long ds = now.tv_sec - s.tv_sec;
  long du = now.tv_usec - s.tv_usec;
  return ds + du / 1000000.0;
}

double kb_per_sec(long long n, int size, double elapsed) {
  // 100,000 files of 32,768 bytes is past 2^31: widen before multiplying.
  int64_t bytes = int64_t{n} * size;
  return double(bytes) / (elapsed * 1000);
}

double files_per_sec(long long n, double elapsed) { return n / elapsed; }
