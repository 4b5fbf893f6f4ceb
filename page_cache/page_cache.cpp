#include "page_cache.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "workload/workload.h"

namespace {

// O_CLOEXEC is of no use to the run, which starts nothing; it marks these
// opens, so that a trace tells them from the phases' opens of the same
// files, which have the same flags but for it.
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;

// The pages of one open file that the cache holds, or kPagesNotKnown.
int pages_of(int fd, const char* name, std::vector<unsigned char>* vec) {
  struct stat st;
  if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) return kPagesNotKnown;
  if (st.st_size == 0) return 0;  // mmap refuses a length of 0
  // For a file the process neither owns nor may write, mincore reports
  // every page as cached (so that it cannot spy on others' reads): such a
  // count would say nothing.
  uid_t self = geteuid();
  if (st.st_uid != self && self != 0 && access(name, W_OK) < 0)
    return kPagesNotKnown;
  static const long page_bytes = sysconf(_SC_PAGESIZE);
  size_t length = size_t(st.st_size);
  size_t pages = (length + page_bytes - 1) / page_bytes;
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return kPagesNotKnown;
  if (vec->size() < pages) vec->resize(pages);
  int cached = 0;
  if (mincore(map, length, vec->data()) < 0) {
    cached = kPagesNotKnown;
  } else {
    for (size_t p = 0; p < pages; p++) cached += (*vec)[p] & 1;
  }
  munmap(map, length);  // a mapping of our own: it cannot fail here
  return cached;
}

}  // namespace

std::vector<int> count_cached_pages(const TestNames& names, int n) {
  std::vector<int> pages(n > 0 ? size_t(n) : 0, kPagesNotKnown);
  std::vector<unsigned char> vec;
  char name[kPathBytes];
  for (int i = 0; i < n; i++) {
    format_test_path(name, names, i);
    int fd = open(name, kOpenFlags);
    if (fd < 0) continue;
    pages[i] = pages_of(fd, name, &vec);
    close(fd);  // read-only and nothing read: a failed close loses nothing
  }
  return pages;
}

std::vector<bool> drop_cached_pages(const TestNames& names, int n) {
  std::vector<bool> dropped(n > 0 ? size_t(n) : 0, false);
  char name[kPathBytes];
  for (int i = 0; i < n; i++) {
    format_test_path(name, names, i);
    int fd = open(name, kOpenFlags);
    if (fd < 0) continue;
    // posix_fadvise returns the error rather than setting errno.
    dropped[i] = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    close(fd);  // as above
  }
  return dropped;
}

bool on_memory_file_system() {
  struct statfs fs;
  if (statfs(".", &fs) < 0) return false;  // then the counts tell
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

CacheEvidence sum_evidence(const std::vector<int>& before,
                           const std::vector<int>& after,
                           const std::vector<bool>& dropped) {
  CacheEvidence evidence;
  evidence.files = int64_t(before.size());
  for (size_t i = 0; i < before.size(); i++) {
    if (before[i] == kPagesNotKnown || after[i] == kPagesNotKnown ||
        (!dropped.empty() && !dropped[i])) {
      evidence.not_known++;
      continue;
    }
    evidence.before += before[i];
    evidence.after += after[i];
  }
  return evidence;
}

void print_cache_line(const char* phase, const char* mode,
                      const CacheEvidence& total) {
  printf("cache %s: %s, %lld files, %lld pages cached before, %lld after",
         phase, mode, total.files, total.before, total.after);
  if (total.not_known > 0) printf(", %lld not known", total.not_known);
  printf("\n");
}
