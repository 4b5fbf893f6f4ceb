#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "failure/failure.h"
#include "workload.h"

namespace {

// The current test file's path and the data block, shared by the three
// phases and allocated once for the whole run.
char name[kPathBytes];
char buf[kDataBlockBytes];

}  // namespace

double creat_test(int n, int size) {
  start();
  for (int i = 0; i < n; i++) {
    format_test_path(name, i);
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
    if (closed < 0)
      printf("%s: close failed %d %d%s\n", prog_name, closed, errno,
             error_text(errno));
  }
  return stop();
}

double read_test(int n, int size) {
  start();
  for (int i = 0; i < n; i++) {
    format_test_path(name, i);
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
    if (closed < 0)
      printf("%s: close failed %d %d%s\n", prog_name, closed, errno,
             error_text(errno));
  }
  return stop();
}

double delete_test(int n) {
  start();
  for (int i = 0; i < n; i++) {
    format_test_path(name, i);
    int removed = unlink(name);
    if (removed < 0) fail("%s: unlink failed %d\n", prog_name, removed);
  }
  return stop();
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
