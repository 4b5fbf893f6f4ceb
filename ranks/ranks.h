// What small-mpi adds to small's workload, but for the MPI calls themselves:
// its command line, which rank's directory each rank works in, and the
// per-rank figures it prints and writes. Plain values in and out; job/ makes
// the MPI calls and small_mpi.cpp runs the run sequence.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "layout/layout.h"
#include "page_cache/page_cache.h"

// What small-mpi does between the phases to the pages of the test files.
enum class CacheMode {
  kEvict,      // drops each file's pages (the default)
  kFlushFile,  // reads the node's flush file through the cache
  kWarm,       // nothing
};

// The mode's word on the command line and in the output: "evict",
// "flush-file" or "warm".
const char* cache_mode_name(CacheMode mode);

// The watcher of progress/progress.h samples every --interval seconds, 0.1
// unless given; a file call that has not returned for --stall seconds, 10
// unless given, is reported (0 turns the watch off).
constexpr double kDefaultIntervalSeconds = 0.1;
constexpr double kDefaultStallSeconds = 10;
// The shortest --interval taken: a rank's watcher keeps 8 bytes per
// interval of a phase and wakes once per interval, and the timeline's six
// decimals show a millisecond exactly.
constexpr double kLeastIntervalSeconds = 0.001;

// small-mpi's command line: options, then the two numbers of small.
struct Options {
  CacheMode cache = CacheMode::kEvict;
  const char* flush_dir = nullptr;    // --flush-dir DIR; none: the rank's own
  int shift = 0;                      // --shift K, saturating as the numbers
  const char* ranks_csv = nullptr;    // --ranks-csv FILE
  bool latency = false;               // --latency, or --latency-csv FILE
  const char* latency_csv = nullptr;  // --latency-csv FILE
  double stonewall = 0;               // --stonewall SECONDS; 0: no limit
  const char* timeline = nullptr;     // --timeline FILE
  double interval = kDefaultIntervalSeconds;  // --interval SECONDS
  double stall = kDefaultStallSeconds;        // --stall SECONDS; 0: none
  bool abort_on_stall = false;                // --abort-on-stall
  Layout layout;                              // --shared, --dirs K
  bool verify = false;                        // --verify
  const char* num_files = nullptr;  // the two number words, unconverted
  const char* file_size = nullptr;
  const char* refused = nullptr;  // the word a refusal names
};

// What parse_options found.
enum class Parsed {
  kRun,            // options and the two numbers
  kHelp,           // --help: print_help, then end with status 0
  kUsage,          // another form: the caller prints the usage line
  kUnknownOption,  // a word "--..." that is no option, in Options::refused
  kUnknownMode,    // a --cache value that is no mode, in Options::refused
  kBadDirs,        // a --dirs value read_dir_count refuses, in refused
  kNeedsValue,     // an option that ends argv, named in Options::refused
  kBadValue,       // a value out of its option's range: Options::refused
                   // says why, e.g. "--interval must be a number of
                   // seconds above 0"
};

// Reads argv[1 ...]: any of "--cache MODE", "--no-flush" (--cache warm),
// "--flush-dir DIR", "--shift K", "--ranks-csv FILE", "--latency",
// "--latency-csv FILE" (which implies --latency), "--stonewall SECONDS",
// "--timeline FILE", "--interval SECONDS", "--stall SECONDS",
// "--abort-on-stall", "--shared", "--dirs K" and "--verify", each a word of
// its own followed by its value in
// the next word, in any order and repeated (the last one counts), then exactly
// two words more, the numbers. --flush-dir without --cache or --no-flush
// selects --cache flush-file; with another mode the directory is not used.
// "--help" among the options ends the reading. Any other word that begins with
// "--" is an unknown option; any other word ends the options, so "-5" is a
// count, as in small. An option that takes a value but is the last word is
// kNeedsValue; other than two words after the options is kUsage. Seconds are
// decimals ("2", "0.25", ".5"): --stonewall above 0, --interval at least
// kLeastIntervalSeconds, --stall 0 or above. --shift takes a whole number, a
// sign or none and then digits, nothing else, saturating at the 32-bit
// bounds as the numbers do. Any other value is kBadValue, as is
// --abort-on-stall with a --stall of 0, which would never end a job.
Parsed parse_options(int argc, char* const* argv, Options* options);

// Prints, on standard output, the usage line and every option with what it
// does, for small-mpi --help.
void print_help(const char* name);

// The rank whose directory rank `rank` of `ranks` works in `steps` shifts
// of `shift` away: (rank + steps * shift) mod ranks, never negative. The
// read phase is one step away, the delete phase two.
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
// whether any rank's test files are on a tmpfs and the evidence of the two
// steps totalled over the ranks. On a tmpfs (in the modes but warm):
//   "note: the test files are on a tmpfs, which keeps files in memory only:
//   their pages stay cached whatever is done\n"
// else in flush-file mode where a step evicted none of the pages it found
// cached (some before, as many or more after):
//   "note: the flush file evicted nothing: the page cache holds it and the
//   test files together (--cache evict drops the files' pages)\n"
// (each on one line). The first says why the second would be so, and only
// it is given.
const char* cache_note(CacheMode mode, bool in_memory,
                       const CacheEvidence& before_read,
                       const CacheEvidence& before_delete);

// One phase's figures for every rank, as the per-rank CSV needs them.
struct PhaseSeconds {
  const char* phase;            // "creat", "read" or "delete"
  int steps;                    // shifts away from the rank's own directory
  std::vector<double> seconds;  // indexed by rank
  // The step between the phases before this one, indexed by rank; empty
  // for the create phase, which none precedes.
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
// phase, in the order given, one row per rank in rank order: the phase, the
// rank, its host, the tree it worked in (tree_of the layout), its count of
// files (n), its seconds and its rate as small's rate lines compute it
// (KB/sec for creat and read, files/sec for delete), seconds and rate with
// six decimals; then the evidence of the step before the phase on that rank
// (its pages cached before and after, its files not known) and the seconds
// of its drop or flush pass, all four empty where no step precedes the
// phase. Returns false if the stream failed, with errno telling why.
bool write_ranks_csv(FILE* csv, const std::vector<PhaseSeconds>& phases,
                     const std::vector<std::string>& hosts, int n, int size,
                     int shift, const Layout& layout);
