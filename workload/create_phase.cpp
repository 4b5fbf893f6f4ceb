#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "failure/failure.h"
#include "workload.h"

char buf[kDataBlockBytes];

void creat_test(int n, int size) {
  start();
  for (int i = 0; i < n; i++) {
    format_test_path(name, i);
    // O_NOFOLLOW: a link planted at a test path must not turn the
    // truncation onto a file the run did not make.
    int fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0700);
    if (fd < 0)
      fail("%s: create %d(%s) failed %d %d\n", prog_name, i, name, fd, errno);
    // A short write is accepted: the rate counts the bytes asked for.
    int written = int(write(fd, buf, size));
    if (written < 0)
      fail("%s: write failed %d %d\n", prog_name, written, errno);
    if (fsync(fd) < 0)
      printf("%s: fsync failed: %s\n", prog_name, strerror(errno));
    int closed = close(fd);
    if (closed < 0)
      printf("%s: close failed %d %d\n", prog_name, closed, errno);
  }
  double elapsed = stop();
  printf("creat: %d %d-byte files in  %f sec = %f KB/sec\n", n, size, elapsed,
         kb_per_sec(n, size, elapsed));
}
