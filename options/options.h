// small-mpi's command line: its options, then the two numbers of small.
//
// Each option is one row of the table in options.cpp: its name, the word
// of its value in --help (none for an option without a value), the code
// that sets its field of Options from the value and says whether the value
// is taken, the refusal of a value that is not, and its lines of --help.
// The parser, the refusals and --help all come from that table, so that an
// option is known, refused and described in one place, and a word that is
// no row is an unknown option.
#pragma once

#include <string>
#include <vector>

#include "layout/layout.h"
#include "phases/phases.h"

// What small-mpi does between the phases to the pages of the test files.
enum class CacheMode {
  kEvict,      // drops each file's pages (the default)
  kFlushFile,  // reads the node's flush file through the cache
  kWarm,       // nothing
};

// The mode's word on the command line and in the output: "evict",
// "flush-file" or "warm".
const char* cache_mode_name(CacheMode mode);

// The sync's word on the command line and in the output: "per-file",
// "phase" or "none".
const char* sync_mode_name(SyncMode mode);

// A recipe of the public list of parallel file systems (--profile): its
// name, "easy" or "hard", and the size of its files, which the command line
// still gives (the note of small_mpi.cpp says where the two differ). The
// options it sets are its row's in options.cpp.
struct Profile {
  const char* name;
  int file_size;
};

// The watcher of progress/progress.h samples every --interval seconds, 0.1
// unless given; a file call that has not returned for --stall seconds, 10
// unless given, is reported (0 turns the watch off).
constexpr double kDefaultIntervalSeconds = 0.1;
constexpr double kDefaultStallSeconds = 10;
// The shortest --interval taken: a rank's watcher keeps 8 bytes per
// interval of a phase and wakes once per interval, and the timeline's six
// decimals show a millisecond exactly.
constexpr double kLeastIntervalSeconds = 0.001;

// The phases a run makes unless told which: the rows of kPhases that are
// by_default, in their order.
std::vector<const Phase*> default_phases();

// What the command line asks for, each field set by the rows named beside
// it.
struct Options {
  const Profile* profile = nullptr;  // --profile NAME
  // The options the profile set, as words of the command line in the
  // order of --help ("--phases creat,stat,delete --sync phase"): those the
  // command line gave stay as given.
  std::string profile_set;
  CacheMode cache = CacheMode::kEvict;  // --cache MODE, --no-flush
  bool cache_given = false;             // by --cache or --no-flush
  const char* flush_dir = nullptr;      // --flush-dir DIR; none: the rank's own
  SyncMode sync = SyncMode::kPerFile;   // --sync MODE
  int shift = 0;                        // --shift K, saturating as the numbers
  const char* ranks_csv = nullptr;      // --ranks-csv FILE
  bool latency = false;                 // --latency, or --latency-csv FILE
  const char* latency_csv = nullptr;    // --latency-csv FILE
  double stonewall = 0;                 // --stonewall SECONDS; 0: no limit
  const char* timeline = nullptr;       // --timeline FILE
  double interval = kDefaultIntervalSeconds;  // --interval SECONDS
  double stall = kDefaultStallSeconds;        // --stall SECONDS; 0: none
  bool abort_on_stall = false;                // --abort-on-stall
  Layout layout;                              // --shared, --dirs K
  bool verify = false;                        // --verify
  bool help = false;                          // --help
  std::vector<const Phase*> phases = default_phases();  // in their order
  const char* num_files = nullptr;  // the two number words, unconverted
  const char* file_size = nullptr;
  const char* refused = nullptr;  // the word a refusal names, or its reason
};

// What parse_options found.
enum class Parsed {
  kRun,            // options and the two numbers
  kHelp,           // --help: print_help, then end with status 0
  kUsage,          // another form: the caller prints the usage line
  kUnknownOption,  // a word "--..." that is no option, in Options::refused
  kNeedsValue,     // an option that ends argv, named in Options::refused
  kBadValue,       // a value its option does not take, or options that do
                   // not go together: Options::refused says why, e.g.
                   // "--interval must be a decimal number of seconds, 0.001
                   // or more"
};

// Reads argv[1 ...]: options, each a word of its own followed, where it
// takes one, by its value in the next word, whatever that looks like, in
// any order and repeated (the last one counts), then exactly two words
// more, the numbers. "--help" among the options ends the reading. Any other
// word that begins with "--" is an unknown option; any other word ends the
// options, so "-5" is a count, as in small. An option that takes a value but
// is the last word is kNeedsValue; a value its row refuses is kBadValue, as
// is --abort-on-stall with a --stall of 0, which would never end a job;
// other than two words after the options is kUsage. A --profile, wherever
// it stands, sets its options after all others are read, but for those the
// command line gave. What each option takes
// is its row's: its line of --help says it.
Parsed parse_options(int argc, char* const* argv, Options* options);

// Prints, on standard output, the usage line and every option with what it
// does, for small-mpi --help: each row's name and value word two blanks in,
// in a column of kHelpLabelWidth, its text from two blanks after the column
// (where the name and value are wider, the text begins on the next line).
void print_help(const char* name);
constexpr int kHelpLabelWidth = 16;
