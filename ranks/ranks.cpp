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
#include <iterator>

#include "command_line.h"
#include "workload/workload.h"

namespace {

bool is(const char* word, const char* option) {
  return strcmp(word, option) == 0;
}

// Reads a decimal number of seconds: digits with at most one point among
// or before them, nothing else (no sign, exponent, blank or "inf").
bool convert_seconds(const char* text, double* seconds) {
  bool digits = false, point = false;
  for (const char* c = text; *c; c++) {
    if (*c >= '0' && *c <= '9')
      digits = true;
    else if (*c == '.' && !point)
      point = true;
    else
      return false;
  }
  if (!digits) return false;
  *seconds = strtod(text, nullptr);
  return true;
}

// Reads a --shift value: a sign or none, then digits, and nothing else
// ("abc" is no shift of 0, nor "4x" one of 4), saturating as the two
// numbers do.
bool read_shift(const char* word, int* shift) {
  const char* digit = word + (*word == '+' || *word == '-');
  if (*digit == '\0') return false;
  for (const char* c = digit; *c; c++)
    if (*c < '0' || *c > '9') return false;
  *shift = convert_argument(word);
  return true;
}

}  // namespace

const char* cache_mode_name(CacheMode mode) {
  switch (mode) {
    case CacheMode::kEvict:
      return "evict";
    case CacheMode::kFlushFile:
      return "flush-file";
    case CacheMode::kWarm:
      return "warm";
  }
  return "evict";
}

Parsed parse_options(int argc, char* const* argv, Options* options) {
  bool mode_given = false;
  int i = 1;
  for (; i < argc; i++) {
    const char* word = argv[i];
    if (is(word, "--help")) return Parsed::kHelp;
    if (is(word, "--no-flush")) {
      options->cache = CacheMode::kWarm;
      mode_given = true;
      continue;
    }
    if (is(word, "--latency")) {
      options->latency = true;
      continue;
    }
    if (is(word, "--shared")) {
      options->layout.shared = true;
      continue;
    }
    if (is(word, "--verify")) {
      options->verify = true;
      continue;
    }
    if (is(word, "--abort-on-stall")) {
      options->abort_on_stall = true;
      continue;
    }
    bool takes_value = is(word, "--cache") || is(word, "--flush-dir") ||
                       is(word, "--shift") || is(word, "--ranks-csv") ||
                       is(word, "--latency-csv") || is(word, "--stonewall") ||
                       is(word, "--timeline") || is(word, "--interval") ||
                       is(word, "--stall") || is(word, "--dirs");
    if (!takes_value) {
      if (strncmp(word, "--", 2) != 0) break;
      options->refused = word;
      return Parsed::kUnknownOption;
    }
    if (i + 1 >= argc) {
      options->refused = word;
      return Parsed::kNeedsValue;
    }
    const char* value = argv[++i];
    if (is(word, "--cache")) {
      static const CacheMode modes[] = {
          CacheMode::kEvict, CacheMode::kFlushFile, CacheMode::kWarm};
      const CacheMode* found = std::find_if(
          std::begin(modes), std::end(modes),
          [value](CacheMode mode) { return is(value, cache_mode_name(mode)); });
      if (found == std::end(modes)) {
        options->refused = value;
        return Parsed::kUnknownMode;
      }
      options->cache = *found;
      mode_given = true;
    } else if (is(word, "--flush-dir")) {
      options->flush_dir = value;
    } else if (is(word, "--shift")) {
      if (!read_shift(value, &options->shift)) {
        options->refused = "--shift must be a whole number, such as 4 or -1";
        return Parsed::kBadValue;
      }
    } else if (is(word, "--dirs")) {
      if (!read_dir_count(value, &options->layout.dirs)) {
        options->refused = value;
        return Parsed::kBadDirs;
      }
    } else if (is(word, "--ranks-csv")) {
      options->ranks_csv = value;
    } else if (is(word, "--stonewall")) {
      if (!convert_seconds(value, &options->stonewall) ||
          options->stonewall <= 0) {
        options->refused = "--stonewall must be a number of seconds above 0";
        return Parsed::kBadValue;
      }
    } else if (is(word, "--timeline")) {
      options->timeline = value;
    } else if (is(word, "--interval")) {
      if (!convert_seconds(value, &options->interval) ||
          options->interval < kLeastIntervalSeconds) {
        static char refused[80];
        snprintf(refused, sizeof refused,
                 "--interval must be a decimal number of seconds, %g or more",
                 kLeastIntervalSeconds);
        options->refused = refused;
        return Parsed::kBadValue;
      }
    } else if (is(word, "--stall")) {
      if (!convert_seconds(value, &options->stall)) {
        options->refused =
            "--stall must be a number of seconds, 0 to turn the watch off";
        return Parsed::kBadValue;
      }
    } else {
      options->latency = true;
      options->latency_csv = value;
    }
  }
  if (options->flush_dir && !mode_given) options->cache = CacheMode::kFlushFile;
  if (options->abort_on_stall && options->stall <= 0) {
    options->refused = "--abort-on-stall needs a --stall above 0";
    return Parsed::kBadValue;
  }
  if (argc - i != 2) return Parsed::kUsage;
  options->num_files = argv[i];
  options->file_size = argv[i + 1];
  return Parsed::kRun;
}

void print_help(const char* name) {
  printf(
      "usage: %s [options] <num files> <file size (in bytes)>\n"
      "Runs small's workload (create with fsync per file, read back, delete)\n"
      "on every rank of the MPI job at once, the phases in lock step: rank\n"
      "R's files in rank.R under the working directory, or with --shared\n"
      "every rank's in shared.\n"
      "\n"
      "  --cache MODE      between the phases: evict (the default) drops the\n"
      "                    test files' pages from the page cache, file by\n"
      "                    file; flush-file reads a 1.6 GB flush file through\n"
      "                    the cache, once per node; warm does nothing\n"
      "  --no-flush        the same as --cache warm\n"
      "  --flush-dir DIR   puts the node's flush file in DIR; without --cache\n"
      "                    or --no-flush it selects --cache flush-file\n"
      "  --shift K         rank R reads the files of rank R+K and deletes\n"
      "                    those of rank R+2K (modulo the number of ranks)\n"
      "  --ranks-csv FILE  writes every rank's figures per phase to FILE\n"
      "  --latency         times every file as well, and prints per phase\n"
      "                    the percentiles of all ranks' files' times\n"
      "  --latency-csv FILE\n"
      "                    writes the histograms of those times to FILE\n"
      "                    (implies --latency)\n"
      "  --shared          puts every rank's files in one tree, shared, rank\n"
      "                    R's file I beside every other rank's file I, as\n"
      "                    d<I mod K>/g<I>.R\n"
      "  --dirs K          deals the files over K directories (1 to 100000,\n"
      "                    100 by default, as small)\n"
      "  --verify          writes each file with content that names it, and\n"
      "                    checks every byte of every file read\n"
      "  --stonewall SECONDS\n"
      "                    each rank starts no new file of the create phase\n"
      "                    once SECONDS have passed since its start, then\n"
      "                    every rank creates on up to the most files any\n"
      "                    rank made (wear-out); the count is then the most\n"
      "                    files per rank\n"
      "  --timeline FILE   writes the files all ranks completed in each\n"
      "                    interval of each phase to FILE\n"
      "  --interval SECONDS\n"
      "                    the timeline's interval (default 0.1, at least\n"
      "                    0.001)\n"
      "  --stall SECONDS   a rank whose file call has not returned for\n"
      "                    SECONDS says so on standard error, as rank 0\n"
      "                    says which ranks it has waited SECONDS for\n"
      "                    between the phases (default 10; 0: neither)\n"
      "  --abort-on-stall  such a stall ends the job with status 1 instead\n"
      "  --help            prints this and ends\n"
      "\n"
      "The first line says the layout, the next, with --verify, that the\n"
      "files read are checked. After the rate and ranks lines, with\n"
      "--latency, a line per phase on the times of single files; then a\n"
      "line per step between two phases gives how many pages of the files\n"
      "were cached before it and after.\n",
      name);
}

int shifted_rank(int rank, int shift, int steps, int ranks) {
  // Widened, as steps * shift of a saturated --shift passes 2^31.
  int64_t target = (rank + int64_t{steps} * shift) % ranks;
  return int(target < 0 ? target + ranks : target);
}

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
  return step.before > 0 && step.after >= step.before;
}

}  // namespace

const char* cache_note(CacheMode mode, bool in_memory,
                       const CacheEvidence& before_read,
                       const CacheEvidence& before_delete) {
  if (in_memory && mode != CacheMode::kWarm)
    return "note: the test files are on a tmpfs, which keeps files in memory "
           "only: their pages stay cached whatever is done\n";
  if (mode == CacheMode::kFlushFile &&
      (evicted_nothing(before_read) || evicted_nothing(before_delete)))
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
    if (empty_trees_pass && is_tree_directory_name(name) &&
        !holds_entries(dir + "/" + name, false)) {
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
  mode_t mask = umask(0);
  umask(mask);
  FILE* stream = fchmod(fd, 0666 & ~mask) == 0 ? fdopen(fd, "w") : nullptr;
  if (!stream) {
    int error = errno;
    close(fd);
    unlink(temporary.c_str());
    errno = error;
    return false;
  }
  file->target = target;
  file->temporary = temporary;
  file->stream = stream;
  return true;
}

bool commit_pending(PendingFile* file) {
  bool written = fflush(file->stream) == 0 && !ferror(file->stream) &&
                 fsync(fileno(file->stream)) == 0;
  int error = errno;
  if (fclose(file->stream) != 0 && written) {
    written = false;
    error = errno;
  }
  file->stream = nullptr;
  if (written && rename(file->temporary.c_str(), file->target) == 0) {
    file->temporary.clear();
    return true;
  }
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
    bool counts_bytes = strcmp(phase.phase, "delete") != 0;
    for (int rank = 0; rank < ranks; rank++) {
      double seconds = phase.seconds[rank];
      double rate = counts_bytes ? kb_per_sec(n, size, seconds)
                                 : files_per_sec(n, seconds);
      std::string directory =
          tree_of(layout, shifted_rank(rank, shift, phase.steps, ranks));
      fprintf(csv, "%s,%d,%s,%s,%d,%f,%f,", phase.phase, rank,
              hosts[rank].c_str(), directory.c_str(), n, seconds, rate);
      if (phase.cache.empty()) {
        fprintf(csv, ",,,\n");
      } else {
        const CacheEvidence& cache = phase.cache[rank];
        fprintf(csv, "%lld,%lld,%lld,%f\n", cache.before, cache.after,
                cache.not_known, phase.cache_seconds[rank]);
      }
    }
  }
  return fflush(csv) == 0 && !ferror(csv);
}
