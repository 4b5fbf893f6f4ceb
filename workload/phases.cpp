#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache_flush/cache_flush.h"
#include "failure/failure.h"
#include "latency/latency.h"
#include "stonewall/stonewall.h"
#include "workload.h"

namespace {

// The current test file's path and the data block, shared by the three
// phases and allocated once for the whole run.
char name[kPathBytes];
char buf[kDataBlockBytes];

// A phase's loop does per file what a policy says, in seven hooks:
// may_start says whether the create loop begins the file at all (it ends at
// the first false), path forms the path, fill writes into the data block
// before the write, sync brings a created file to storage before its close,
// begin and end bracket the file's calls, check looks at what a read got,
// done follows each file. A policy is made of one part per concern (names,
// clock, content, progress, sync); small's parts are empty or constant, so
// that once inlined its loops are the bare file calls.
struct FsyncEach;
template <typename Names, typename Clock, typename Content, typename Progress,
          typename Sync = FsyncEach>
struct PerFile : Names, Clock, Content, Progress, Sync {};

// small's names: the divisor a constant.
struct SmallNames {
  void path(char* out, int index) const { format_test_path(out, index); }
};

// small-mpi's names, by its layout.
struct RunNames {
  const TestNames* names;

  void path(char* out, int index) const {
    format_test_path(out, *names, index);
  }
};

// small's files go untimed.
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

// small tells nobody how far it got, and has no time limit.
struct Silent {
  bool may_start() const { return true; }
  void done(int) {}
};

// small-mpi: after each file the count of files done, for the rank's
// watcher thread: one relaxed store, no clock read.
struct Counted {
  std::atomic<int>* completed;

  bool may_start() const { return true; }
  void done(int index) {
    completed->store(index + 1, std::memory_order_relaxed);
  }
};

// small-mpi --stonewall, in the create phase: the count as above, and one
// read of the monotonic clock before each file.
struct Walled : Counted {
  const Stonewall* stonewall;

  bool may_start() const { return stonewall->may_start(); }
};

// small's fsync of each file, whose failure is printed and passed over.
struct FsyncEach {
  void sync(int fd) {
    if (fsync(fd) < 0)
      printf("%s: fsync failed: %s\n", prog_name, strerror(errno));
  }
};

// small-mpi --sync phase or none: no call in the loop.
struct Unsynced {
  void sync(int) {}
};

// small's files are zeros, and what is read is not examined.
struct Zeros {
  void fill(int) {}
  void check(int, int) {}
  void check_size(int, off_t) {}
};

// What a verified read should have got, header and pattern: a block of its
// own, as the read lands in buf.
char want[kDataBlockBytes];

// The first wrong byte, named; apart so that the check's common path stays
// one comparison.
[[noreturn, gnu::noinline]] void wrong_byte(int index, int owner, int size) {
  int offset = first_difference(buf, want, size);
  fail("%s: read %d(%s) of rank %d: byte %d is 0x%02x, want 0x%02x\n",
       prog_name, index, name, owner, offset, (unsigned char)buf[offset],
       (unsigned char)want[offset]);
}

// small-mpi --verify: each file is written with content that names it, and
// each read is checked against the content its owner wrote. The pattern
// after the header is put into the blocks before the phase starts.
struct Verified {
  int owner;
  int size;

  void fill(int index) { write_content_header(buf, owner, index, size); }
  void check(int index, int got) {
    if (got != size)
      fail("%s: read %d(%s) of rank %d: %d of %d bytes\n", prog_name, index,
           name, owner, got, size);
    write_content_header(want, owner, index, size);
    if (memcmp(buf, want, size_t(size)) != 0) wrong_byte(index, owner, size);
  }
  void check_size(int index, off_t got) {
    if (got != size)
      fail("%s: stat %d(%s) of rank %d: size %lld, want %d\n", prog_name,
           index, name, owner, (long long)got, size);
  }
};

// Runs `loop` with the policy that `files` asks for, choosing one part per
// concern in turn: a concern of its own adds one step here and one part to
// PerFile. The sync part is the caller's: only the create loop syncs.
template <typename Sync = FsyncEach, typename Loop>
double with_policy(const PhaseFiles& files, int size, Loop loop) {
  RunNames names{&files.names};
  auto with_progress = [&](auto clock, auto content) {
    using Clock = decltype(clock);
    using Content = decltype(content);
    Counted counted{files.completed};
    if (!files.stonewall)
      return loop(PerFile<RunNames, Clock, Content, Counted, Sync>{
          names, clock, content, counted, Sync{}});
    return loop(PerFile<RunNames, Clock, Content, Walled, Sync>{
        names, clock, content, Walled{counted, files.stonewall}, Sync{}});
  };
  auto with_content = [&](auto clock) {
    if (!files.verify) return with_progress(clock, Zeros{});
    fill_content_pattern(buf, size);
    fill_content_pattern(want, size);
    return with_progress(clock, Verified{files.owner, size});
  };
  if (files.latency) return with_content(Timed{files.latency, {}});
  return with_content(Untimed{});
}

using Small = PerFile<SmallNames, Untimed, Zeros, Silent>;

template <typename PerFile>
double creat_loop(int first, int n, int size, PerFile per_file, int* made) {
  start();
  int i = first;
  for (; i < n && per_file.may_start(); i++) {
    per_file.path(name, i);
    per_file.fill(i);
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
    per_file.sync(fd);
    int closed = close(fd);
    per_file.end();
    if (closed < 0)
      printf("%s: close failed %d %d%s\n", prog_name, closed, errno,
             error_text(errno));
    per_file.done(i);
  }
  *made = i;
  return stop();
}

template <typename PerFile>
double read_loop(int n, int size, PerFile per_file) {
  start();
  for (int i = 0; i < n; i++) {
    per_file.path(name, i);
    per_file.begin();
    int fd = open(name, O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
      fail("%s: open %d failed %d %d%s\n", prog_name, i, fd, errno,
           error_text(errno));
    // Only a policy's check looks at the data (small-mpi --verify);
    // otherwise a short read is accepted: the phase measures the calls,
    // and the rate counts the bytes asked for.
    int got = int(read(fd, buf, size));
    if (got < 0)
      fail("%s: read failed %d %d%s\n", prog_name, got, errno,
           error_text(errno));
    int closed = close(fd);
    per_file.end();
    if (closed < 0)
      printf("%s: close failed %d %d%s\n", prog_name, closed, errno,
             error_text(errno));
    per_file.check(i, got);
    per_file.done(i);
  }
  return stop();
}

template <typename PerFile>
double stat_loop(int n, PerFile per_file) {
  struct stat status;
  start();
  for (int i = 0; i < n; i++) {
    per_file.path(name, i);
    per_file.begin();
    int got = stat(name, &status);
    per_file.end();
    if (got < 0)
      fail("%s: stat %d(%s) failed %d %d%s\n", prog_name, i, name, got, errno,
           error_text(errno));
    per_file.check_size(i, status.st_size);
    per_file.done(i);
  }
  return stop();
}

// The list phase's buffer of directory entries, as getdents64 fills it.
alignas(struct dirent64) char dirents[32768];

// What the list phase found: for each entry its share should hold, in the
// order of the share's directories and of listed_slot within each, how
// many times it was listed.
struct Found {
  const ListShare* share;
  int n;
  unsigned char* counts;
};

bool is_dot_or_dot_dot(const char* entry) {
  return entry[0] == '.' &&
         (entry[1] == '\0' || (entry[1] == '.' && entry[2] == '\0'));
}

// Reads directory `dir` (-1 the root, `path` its name in messages) whole,
// fstatat()s each entry and counts it at its place among `counts`, those
// of the directory. A root may hold the flush file, which is no test file.
template <typename PerFile>
void list_directory(const Found& found, int dir, const char* path,
                    unsigned char* counts, PerFile& per_file,
                    long long* entries) {
  int fd = open(dir < 0 ? "." : path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    fail("%s: list %s: open failed %d %d%s\n", prog_name, path, fd, errno,
         error_text(errno));
  struct stat status;
  for (;;) {
    long got = long(getdents64(fd, dirents, sizeof dirents));
    if (got == 0) break;
    if (got < 0)
      fail("%s: list %s: getdents64 failed %ld %d%s\n", prog_name, path, got,
           errno, error_text(errno));
    for (long at = 0; at < got;) {
      const struct dirent64* entry = (const struct dirent64*)(dirents + at);
      at += entry->d_reclen;
      if (is_dot_or_dot_dot(entry->d_name)) continue;
      per_file.begin();
      int statted = fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW);
      per_file.end();
      if (statted < 0)
        fail("%s: list %s: fstatat %s failed %d %d%s\n", prog_name, path,
             entry->d_name, statted, errno, error_text(errno));
      long long slot = listed_slot(*found.share, dir, found.n, entry->d_name);
      if (slot >= 0)
        counts[slot]++;
      else if (dir >= 0 || strcmp(entry->d_name, kFlushFileName) != 0)
        fail("%s: list %s: %s should not be there\n", prog_name, path,
             entry->d_name);
      per_file.done(int(*entries));
      ++*entries;
    }
  }
  if (close(fd) < 0)
    printf("%s: list %s: close failed %d %d%s\n", prog_name, path, -1, errno,
           error_text(errno));
}

// Where an entry of a directory was not listed exactly once, the name it
// should have had, in a message that ends the run.
[[noreturn, gnu::noinline]] void not_once(const char* path, const char* entry,
                                          int times) {
  if (times == 0) fail("%s: list %s: %s missing\n", prog_name, path, entry);
  fail("%s: list %s: %s listed %d times\n", prog_name, path, entry, times);
}

// Ends the run at the first entry that `counts` (directory dir's, -1 the
// root) holds other than once.
void check_listed_once(const Found& found, int dir, const char* path,
                       const unsigned char* counts) {
  const ListShare& share = *found.share;
  char entry[kPathBytes];
  if (dir < 0) {
    for (int j = 0; j < share.dirs; j++)
      if (counts[j] != 1) {
        snprintf(entry, sizeof entry, "d%d", j);
        not_once(path, entry, counts[j]);
      }
    return;
  }
  const long long files = files_in_directory(share, dir, found.n);
  const int ranks = share.ranks > 0 ? share.ranks : 1;
  for (long long slot = 0; slot < files; slot++) {
    if (counts[slot] == 1) continue;
    long long index = slot / ranks * share.dirs + dir;
    if (share.ranks > 0)
      snprintf(entry, sizeof entry, "g%lld.%lld", index, slot % ranks);
    else
      snprintf(entry, sizeof entry, "g%lld", index);
    not_once(path, entry, counts[slot]);
  }
}

// The walk of the share, each directory checked once it has been read
// whole (the root first, so that a directory missing is named as such);
// `counts` holds a zero for each entry the share should hold.
template <typename PerFile>
double list_loop(const Found& found, PerFile per_file, long long* entries) {
  const ListShare& share = *found.share;
  *entries = 0;
  start();
  unsigned char* counts = found.counts;
  if (share.root) {
    list_directory(found, -1, share.tree, counts, per_file, entries);
    check_listed_once(found, -1, share.tree, counts);
    counts += share.dirs;
  }
  for (int j = share.first; j < share.dirs; j += share.step) {
    name[0] = 'd';
    *std::to_chars(name + 1, name + kPathBytes - 1, j).ptr = '\0';
    list_directory(found, j, name, counts, per_file, entries);
    check_listed_once(found, j, name, counts);
    counts += files_in_directory(share, j, found.n);
  }
  return stop();
}

template <typename PerFile>
double delete_loop(int n, PerFile per_file) {
  start();
  for (int i = 0; i < n; i++) {
    per_file.path(name, i);
    per_file.begin();
    int removed = unlink(name);
    per_file.end();
    if (removed < 0) fail("%s: unlink failed %d\n", prog_name, removed);
    per_file.done(i);
  }
  return stop();
}

}  // namespace

double creat_test(int n, int size) {
  int made;
  return creat_loop(0, n, size, Small{}, &made);
}

double read_test(int n, int size) { return read_loop(n, size, Small{}); }

double delete_test(int n) { return delete_loop(n, Small{}); }

double creat_test(int first, int n, int size, const PhaseFiles& files,
                  int* made) {
  auto loop = [first, n, size, made](auto per_file) {
    return creat_loop(first, n, size, per_file, made);
  };
  if (files.sync == SyncMode::kPerFile) return with_policy(files, size, loop);
  return with_policy<Unsynced>(files, size, loop);
}

double read_test(int n, int size, const PhaseFiles& files) {
  return with_policy(files, size, [n, size](auto per_file) {
    return read_loop(n, size, per_file);
  });
}

double stat_test(int n, int size, const PhaseFiles& files) {
  return with_policy(files, size,
                     [n](auto per_file) { return stat_loop(n, per_file); });
}

double delete_test(int n, const PhaseFiles& files) {
  // The delete phase looks at no content.
  PhaseFiles unverified = files;
  unverified.verify = false;
  unverified.stonewall = nullptr;
  return with_policy(unverified, 0,
                     [n](auto per_file) { return delete_loop(n, per_file); });
}

double list_test(int n, const ListShare& share, const PhaseFiles& files,
                 long long* entries) {
  // A count for each entry the share should hold, allocated before the
  // walk; the phase looks at no content.
  long long slots = share.root ? share.dirs : 0;
  for (int j = share.first; j < share.dirs; j += share.step)
    slots += files_in_directory(share, j, n);
  unsigned char* counts = (unsigned char*)calloc(size_t(slots) + 1, 1);
  if (!counts) fail("%s: list: no memory for %lld counts\n", prog_name, slots);
  Found found{&share, n, counts};
  PhaseFiles unverified = files;
  unverified.verify = false;
  unverified.stonewall = nullptr;
  double seconds = with_policy(unverified, 0, [&](auto per_file) {
    return list_loop(found, per_file, entries);
  });
  free(counts);
  return seconds;
}
