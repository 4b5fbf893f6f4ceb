#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "cache_flush/cache_flush.h"
#include "workload.h"

namespace {

// The current directory's name while the set is made or removed.
char dir[kPathBytes];

}  // namespace

// Forming the path runs inside every timed loop, so it is done with
// to_chars rather than snprintf: the same bytes as "d%d/g%d" at a tenth of
// the instructions.
void format_test_path(char* out, int index) {
  char* const end = out + kPathBytes - 1;
  *out++ = 'd';
  out = std::to_chars(out, end, index % kDirCount).ptr;
  *out++ = '/';
  *out++ = 'g';
  out = std::to_chars(out, end, index).ptr;
  *out = '\0';
}

void creat_dir() {
  for (int k = 0; k < kDirCount; k++) {
    snprintf(dir, sizeof dir, "d%d", k);
    // An existing directory (an interrupted run) is fine; one that cannot
    // be made is reported by the create phase, naming its first file.
    mkdir(dir, 0777);
  }
}

void clean_dir() {
  for (int k = 0; k < kDirCount; k++) {
    snprintf(dir, sizeof dir, "d%d", k);
    // A directory that still holds files the run did not make stays.
    rmdir(dir);
  }
  unlink(kFlushFileName);  // missing only if someone else removed it
}
