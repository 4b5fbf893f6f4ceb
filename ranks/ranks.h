// What small-mpi adds to small's workload, but for the MPI calls themselves
// and its command line (options/): which rank's directory each rank works
// in, and the per-rank figures it prints and writes. Plain values in and
// out; job/ makes the MPI calls and small_mpi.cpp runs the run sequence.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "layout/layout.h"
#include "options/options.h"
#include "page_cache/page_cache.h"
#include "phases/phases.h"

// The rank whose directory rank `rank` of `ranks` works in `steps` shifts
// of `shift` away: (rank + steps * shift) mod ranks, never negative. A
// phase's row says its steps (Phase::steps).
int shifted_rank(int rank, int shift, int steps, int ranks);

// The least, the middle and the greatest of the ranks' seconds; with an
// even count the middle is the mean of the two middle values.
struct Spread {
  double min, median, max;
};
Spread spread_of(std::vector<double> seconds);

// The line that follows small's five for each phase:
//   "ranks creat: 4, seconds min 0.101000 median 0.110500 max 0.120000,
//   skew 1.188119\n" (on one line), the skew being max / min, unguarded
// as small's rates are.
void print_ranks_line(const char* phase, int ranks, const Spread& spread);

// The note after the evidence lines, or nullptr for none, from the mode,
// whether any rank's test files are on a tmpfs and the evidence of each
// step between two phases, totalled over the ranks. On a tmpfs (in the
// modes but warm):
//   "note: the test files are on a tmpfs, which keeps files in memory only:
//   their pages stay cached whatever is done\n"
// else in flush-file mode where a step evicted none of the pages it found
// cached (some before, as many or more after):
//   "note: the flush file evicted nothing: the page cache holds it and the
//   test files together (--cache evict drops the files' pages)\n"
// (each on one line). The first says why the second would be so, and only
// it is given.
const char* cache_note(CacheMode mode, bool in_memory,
                       const std::vector<CacheEvidence>& steps);

// One phase's figures for every rank, as the per-rank CSV needs them.
struct PhaseSeconds {
  const Phase* phase;
  std::vector<double> seconds;  // indexed by rank
  // The step between the phase before and this one, indexed by rank; empty
  // where none comes before it.
  std::vector<CacheEvidence> cache;
  std::vector<double> cache_seconds;  // each rank's drop or flush pass
};

// True if `dir` holds anything but empty directories "d0", "d1", ...:
// files that an earlier run left, which the run will not remove. A
// directory that cannot be read holds nothing it can tell of.
bool holds_earlier_files(const char* dir);

// A file that small-mpi writes once the job is done (--ranks-csv,
// --latency-csv). It is written under a temporary name beside the one asked
// for and renamed to it only once complete, so that a full disk or a job
// that ends early leaves no truncated or empty file under that name.
struct PendingFile {
  const char* target = nullptr;
  std::string temporary;  // "TARGET.XXXXXX"; empty once renamed or removed
  FILE* stream = nullptr;
};

// Creates the temporary file of `target` with the mode a new file would
// get (0666 less the umask) and opens it for writing. On failure returns
// false, with errno telling why, and nothing is made.
bool open_pending(PendingFile* file, const char* target);

// Writes out, forces to storage and closes the file, then renames it to its
// target. On failure removes it and returns false, with errno telling why.
bool commit_pending(PendingFile* file);

// Removes the temporary file, if any. Only unlink is called, so that a
// signal handler may call it.
void discard_pending(const PendingFile& file);

// True if the two names are one file's: the same name in the same
// directory, whether or not the file exists yet.
bool same_file_name(const char* a, const char* b);

// Writes the per-rank CSV: the header "phase,rank,host,directory,count,
// seconds,rate,cached_before,cached_after,not_known,cache_seconds", then per
// phase, in the order given, one row per rank in rank order: the phase's
// name, the rank, its host, the tree it worked in (tree_of the layout, by
// the phase's steps), its count of files (n), its seconds and its rate as
// its rate line computes it (phase_rate), seconds and rate with
// six decimals; then the evidence of the step before the phase on that rank
// (its pages cached before and after, its files not known) and the seconds
// of its drop or flush pass, all four empty where no step precedes the
// phase. Returns false if the stream failed, with errno telling why.
bool write_ranks_csv(FILE* csv, const std::vector<PhaseSeconds>& phases,
                     const std::vector<std::string>& hosts, int n, int size,
                     int shift, const Layout& layout);
