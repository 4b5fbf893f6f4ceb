#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "failure/failure.h"
#include "workload.h"

void read_test(int n, int size) {
  start();
  for (int i = 0; i < n; i++) {
    format_test_path(name, i);
    int fd = open(name, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) fail("%s: open %d failed %d %d\n", prog_name, i, fd, errno);
    // The data is not examined and a short read is accepted: the phase
    // measures the calls, and the rate counts the bytes asked for.
    int got = int(read(fd, buf, size));
    if (got < 0) fail("%s: read failed %d %d\n", prog_name, got, errno);
    int closed = close(fd);
    if (closed < 0)
      printf("%s: close failed %d %d\n", prog_name, closed, errno);
  }
  double elapsed = stop();
  printf("read: %d %d-byte files in %f sec = %f KB/sec\n", n, size, elapsed,
         kb_per_sec(n, size, elapsed));
}

void delete_test(int n) {
  start();
  for (int i = 0; i < n; i++) {
    format_test_path(name, i);
    int removed = unlink(name);
    if (removed < 0) fail("%s: unlink failed %d\n", prog_name, removed);
  }
  double elapsed = stop();
  printf("delete: %d files in %f sec = %f files/sec\n", n, elapsed,
         files_per_sec(n, elapsed));
}
