#include "cache_flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "failure/failure.h"

void create_flush_file() {
  // O_NOFOLLOW: a link planted at the flush file's name must not turn the
  // truncation and the 1.6 GB of writes onto its target.
  int fd = open(kFlushFileName, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0700);
  // The fixed text blames free space; the system's text says what it was
  // (a read-only file system, no permission), as a failed write's does.
  if (fd < 0)
    fail(
        "%s: failed to create temporary file used to flush the cache. "
        "Make sure you have 1G free in this file system (%s)\n",
        prog_name, strerror(errno));
  unsigned char block[kFlushBlockBytes];
  memset(block, kFlushFillByte, sizeof block);
  for (int b = 0; b < kFlushBlocks; b++) {
    // A short write is accepted; the next one reports a full disk.
    if (write(fd, block, sizeof block) < 0) {
      printf(
          "%s: failed to create temporary file used to flush the cache. "
          "Make sure you have 1G free in this file system (%s)\n",
          prog_name, strerror(errno));
      // The one failure that removes what the run made: a partial flush
      // file is of no use and may fill the disk.
      unlink(kFlushFileName);
      end_on_failure();
    }
  }
  close(fd);  // nothing was asked of storage, so a failed close loses nothing
}

void flush_cache() {
  int fd = open(kFlushFileName, O_RDONLY | O_NOFOLLOW);
  if (fd < 0)
    fail("%s: failed to open the temporary file I use to flush the cache\n",
         prog_name);
  unsigned char block[kFlushBlockBytes];
  // The pass never stops at the end of the file: a flush file shrunk by
  // someone else still gets its full count of reads, so every pass costs
  // the same number of calls.
  for (int b = 0; b < kFlushBlocks; b++) {
    if (read(fd, block, sizeof block) < 0)
      fail("%s: failed to read temporary file used to flush the cache.\n",
           prog_name);
  }
  close(fd);  // read-only: a failed close loses nothing
}
