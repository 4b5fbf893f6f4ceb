#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "failure/failure.h"
#include "latency/latency.h"
#include "workload.h"

namespace {

// The current test file's path and the data block, shared by the three
// phases and allocated once for the whole run.
char name[kPathBytes];
char buf[kDataBlockBytes];

// What the loops do around each file's calls. small's loops are untimed: the
// calls vanish once inlined, so its phases are the bare file calls.
struct Untimed {
  void begin() {}
  void end() {}
};

// small-mpi --latency: two reads of the monotonic clock and one record per
// file, into a histogram allocated before the phase.
struct Timed {
  LatencyHistogram* latency;
  struct timespec began;

  void begin() { clock_gettime(CLOCK_MONOTONIC, &began); }
  void end() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ns = int64_t{now.tv_sec - began.tv_sec} * 1000000000 +
                 (now.tv_nsec - began.tv_nsec);
    record_latency(latency, uint64_t(ns));
  }
};

template <typename PerFile>
double creat_loop(int n, int size, PerFile per_file) {
  start();
  for (int i = 0; i < n; i++) {
    format_test_path(name, i);
    per_file.begin();
    // O_NOFOLLOW: a link planted at a test path must not turn the
    // truncation onto a file the run did not make.
    int fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0700);
    if (fd < 0)
      fail("%s: create %d(%s) failed %d %d%s\n", prog_name, i, name, fd, errno,
           error_text(errno));
    // A short write is accepted: the rate counts the bytes asked for.
    int written = int(write(fd, buf, size));
    if (written < 0) {
      // small's message names no file, as its design fixes it.
      if (errors_explained())
        fail("%s: write %d(%s) failed %d %d%s\n", prog_name, i, name, written,
             errno, error_text(errno));
      fail("%s: write failed %d %d\n", prog_name, written, errno);
    }
    if (fsync(fd) < 0)
      printf("%s: fsync failed: %s\n", prog_name, strerror(errno));
    int closed = close(fd);
    per_file.end();
    if (closed < 0)
      printf("%s: close failed %d %d%s\n", prog_name, closed, errno,
             error_text(errno));
  }
  return stop();
}

template <typename PerFile>
double read_loop(int n, int size, PerFile per_file) {
  start();
  for (int i = 0; i < n; i++) {
    format_test_path(name, i);
    per_file.begin();
    int fd = open(name, O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
      fail("%s: open %d failed %d %d%s\n", prog_name, i, fd, errno,
           error_text(errno));
    // The data is not examined and a short read is accepted: the phase
    // measures the calls, and the rate counts the bytes asked for.
    int got = int(read(fd, buf, size));
    if (got < 0)
      fail("%s: read failed %d %d%s\n", prog_name, got, errno,
           error_text(errno));
    int closed = close(fd);
    per_file.end();
    if (closed < 0)
      printf("%s: close failed %d %d%s\n", prog_name, closed, errno,
             error_text(errno));
  }
  return stop();
}

template <typename PerFile>
double delete_loop(int n, PerFile per_file) {
  start();
  for (int i = 0; i < n; i++) {
    format_test_path(name, i);
    per_file.begin();
    int removed = unlink(name);
    per_file.end();
    if (removed < 0) fail("%s: unlink failed %d\n", prog_name, removed);
  }
  return stop();
}

}  // namespace

double creat_test(int n, int size) { return creat_loop(n, size, Untimed{}); }

double read_test(int n, int size) { return read_loop(n, size, Untimed{}); }

double delete_test(int n) { return delete_loop(n, Untimed{}); }

double creat_test(int n, int size, LatencyHistogram* latency) {
  return creat_loop(n, size, Timed{latency, {}});
}

double read_test(int n, int size, LatencyHistogram* latency) {
  return read_loop(n, size, Timed{latency, {}});
}

double delete_test(int n, LatencyHistogram* latency) {
  return delete_loop(n, Timed{latency, {}});
}

void print_creat_rate(long long files, int size, double elapsed) {
  printf("creat: %lld %d-byte files in  %f sec = %f KB/sec\n", files, size,
         elapsed, kb_per_sec(files, size, elapsed));
}

void print_read_rate(long long files, int size, double elapsed) {
  printf("read: %lld %d-byte files in %f sec = %f KB/sec\n", files, size,
         elapsed, kb_per_sec(files, size, elapsed));
}

void print_delete_rate(long long files, double elapsed) {
  printf("delete: %lld files in %f sec = %f files/sec\n", files, elapsed,
         files_per_sec(files, elapsed));
}
