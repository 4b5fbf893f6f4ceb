/*
 * Works out which rank's tree a rank uses, condenses per-rank times and cache counts into summary
 * lines, and writes output files so that they appear under their final name only when complete.
 * The figures are plain computations on values passed in. A pending file goes through
 * open_pending, writes to its stream, then commit_pending; discard_pending can remove the
 * temporary name at any point between. write_ranks_csv only fills a stream, leaving opening and
 * committing to its caller.
 */
#include "ranks.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int shifted_rank(int rank, int shift, int steps, int ranks) {
  // Widened, as steps * shift of a saturated --shift passes 2^31.
  int64_t target = (rank + int64_t{steps} * shift) % ranks;
  // The remainder takes the sign of the dividend: rank 1 of 4 with one step of shift -3 gives -2,
  // and adding 4 makes it 2.
  return int(target < 0 ? target + ranks : target);
}

// Takes a copy, so sorting leaves the caller's values in rank order. `seconds` must not be empty.
// Sorted values 1, 2, 3, 4 give a median of (2 + 3) / 2 = 2.5.
Spread spread_of(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  size_t count = seconds.size();
  double median = count % 2 ? seconds[count / 2]
                            : (seconds[count / 2 - 1] + seconds[count / 2]) / 2;
  return {seconds.front(), median, seconds.back()};
}

void print_ranks_line(const char* phase, int ranks, const Spread& spread) {
  printf("ranks %s: %d, seconds min %f median %f max %f, skew %f\n", phase,
         ranks, spread.min, spread.median, spread.max, spread.max / spread.min);
}

namespace {

// A step that found pages cached and left every one of them there.
bool evicted_nothing(const CacheEvidence& step) {
  // A step that found no page cached had nothing to evict, so it does not count.
  return step.before > 0 && step.after >= step.before;
}

}  // namespace

const char* cache_note(CacheMode mode, bool in_memory,
                       const std::vector<CacheEvidence>& steps) {
  if (in_memory && mode != CacheMode::kWarm)
    return "note: the test files are on a tmpfs, which keeps files in memory "
           "only: their pages stay cached whatever is done\n";
  if (mode == CacheMode::kFlushFile &&
      std::any_of(steps.begin(), steps.end(), evicted_nothing))
    return "note: the flush file evicted nothing: the page cache holds it and "
           "the test files together (--cache evict drops the files' pages)\n";
  return nullptr;
}

namespace {

// "d" and digits, as the test tree's directories are named.
bool is_tree_directory_name(const char* name) {
  if (name[0] != 'd' || name[1] == '\0') return false;
  for (const char* c = name + 1; *c; c++)
    if (*c < '0' || *c > '9') return false;
  return true;
}

// True if `dir` holds entries other than "." and "..", where `empty_trees`
// lets empty tree directories pass.
bool holds_entries(const std::string& dir, bool empty_trees_pass) {
  DIR* stream = opendir(dir.c_str());
  if (!stream) return false;
  bool holds = false;
  while (struct dirent* entry = readdir(stream)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    // The inner call passes false, so only one level is forgiven: an empty d0 passes, but a d0
    // that holds an empty d1 counts as an entry.
    if (empty_trees_pass && is_tree_directory_name(name) &&
        !holds_entries(dir + "/" + name, false)) {
      // A regular file named like d5 also gets here, since opendir fails on it and the inner call
      // returns false; lstat tells it from a directory, and does not follow a symbolic link.
      struct stat status;
      if (lstat((dir + "/" + name).c_str(), &status) == 0 &&
          S_ISDIR(status.st_mode))
        continue;
    }
    holds = true;
    break;
  }
  closedir(stream);
  return holds;
}

}  // namespace

bool holds_earlier_files(const char* dir) { return holds_entries(dir, true); }

bool open_pending(PendingFile* file, const char* target) {
  std::string temporary = std::string(target) + ".XXXXXX";
  int fd = mkstemp(&temporary[0]);
  if (fd < 0) return false;
  // The mask can be read only by setting it, so it is put back at once. mkstemp makes the file
  // with mode 0600, hence the fchmod: a mask of 022 gives 0644.
  mode_t mask = umask(0);
  umask(mask);
  FILE* stream = fchmod(fd, 0666 & ~mask) == 0 ? fdopen(fd, "w") : nullptr;
  if (!stream) {
    // close and unlink may change errno, which the caller reads.
    int error = errno;
    close(fd);
    unlink(temporary.c_str());
    errno = error;
    return false;
  }
  // Only the pointer is kept, so the name must outlive the pending file.
  file->target = target;
  file->temporary = temporary;
  file->stream = stream;
  return true;
}

bool commit_pending(PendingFile* file) {
  // The order matters: fsync covers only what fflush has handed to the kernel, and ferror catches
  // a write that failed earlier. All of it precedes the rename, so the final name never refers to
  // data not yet forced out.
  bool written = fflush(file->stream) == 0 && !ferror(file->stream) &&
                 fsync(fileno(file->stream)) == 0;
  int error = errno;
  // The stream is closed even after a failure, but an error from fclose is reported only if
  // nothing failed before it.
  if (fclose(file->stream) != 0 && written) {
    written = false;
    error = errno;
  }
  file->stream = nullptr;
  if (written && rename(file->temporary.c_str(), file->target) == 0) {
    file->temporary.clear();
    return true;
  }
  // If `written` still holds here, it was the rename that failed.
  if (written) error = errno;
  discard_pending(*file);
  file->temporary.clear();
  errno = error;
  return false;
}

void discard_pending(const PendingFile& file) {
  if (!file.temporary.empty()) unlink(file.temporary.c_str());
}

namespace {

// The directory part of a name and its last part: "a/b" gives "a" and "b",
// "b" gives "." and "b".
void split_name(const char* name, std::string* directory, std::string* last) {
  std::string whole = name;
  // A name directly under the root, "/x", has its slash at 0 and gives "/" rather than an empty
  // directory.
  size_t slash = whole.find_last_of('/');
  *directory = slash == std::string::npos ? "."
               : slash == 0               ? "/"
                                          : whole.substr(0, slash);
  *last = slash == std::string::npos ? whole : whole.substr(slash + 1);
}

}  // namespace

bool same_file_name(const char* a, const char* b) {
  if (strcmp(a, b) == 0) return true;
  std::string directory_a, last_a, directory_b, last_b;
  split_name(a, &directory_a, &last_a);
  split_name(b, &directory_b, &last_b);
  // Comparing device and inode makes "out.csv" and "./out.csv" the same, however the directory is
  // spelled. If either directory cannot be examined, the names count as different.
  struct stat place_a, place_b;
  return last_a == last_b && stat(directory_a.c_str(), &place_a) == 0 &&
         stat(directory_b.c_str(), &place_b) == 0 &&
         place_a.st_dev == place_b.st_dev && place_a.st_ino == place_b.st_ino;
}

bool write_ranks_csv(FILE* csv, const std::vector<PhaseSeconds>& phases,
                     const std::vector<std::string>& hosts, int n, int size,
                     int shift, const Layout& layout) {
  int ranks = int(hosts.size());
  fprintf(csv,
          "phase,rank,host,directory,count,seconds,rate,cached_before,"
          "cached_after,not_known,cache_seconds\n");
  for (const PhaseSeconds& phase : phases) {
    for (int rank = 0; rank < ranks; rank++) {
      double seconds = phase.seconds[rank];
      double rate = phase_rate(*phase.phase, n, size, seconds);
      std::string directory =
          tree_of(layout, shifted_rank(rank, shift, phase.phase->steps, ranks));
      fprintf(csv, "%s,%d,%s,%s,%d,%f,%f,", phase.phase->name, rank,
              hosts[rank].c_str(), directory.c_str(), n, seconds, rate);
      if (phase.cache.empty()) {
        // The row so far ends in a comma, so three more make the four empty fields and keep eleven
        // columns.
        fprintf(csv, ",,,\n");
      } else {
        const CacheEvidence& cache = phase.cache[rank];
        fprintf(csv, "%lld,%lld,%lld,%f\n", cache.before, cache.after,
                cache.not_known, phase.cache_seconds[rank]);
      }
    }
  }
  // The fprintf results need no check of their own: the stream's error flag stays set, and fflush
  // brings out failures still held in the buffer.
  return fflush(csv) == 0 && !ferror(csv);
}
