// The phases, one row each in one table: a phase's name and verb, what its
// rate counts and the form of its rate line, whose files it works on under
// small-mpi's --shift, whether the cache step comes before it, and its loop,
// which runs it on one rank. small prints its three rate lines by these
// rows; small-mpi runs the phases of its run by them, each in lock step,
// and takes from them every phase's word in its lines, its CSV files, its
// timeline and its messages.
//
// A phase is added as a row of kPhases and a loop: a function of the form
// of Phase::loop here, which calls its loop over the files in workload/.
#pragma once

#include "workload/workload.h"

// What a phase's rate counts.
enum class RateCount {
  kBytes,  // the bytes of its files, in KB/sec
  kFiles,  // its files, in files/sec
  // the entries it read from directories, in entries/sec: its count is
  // the loop's, PhaseWork::entries, not the files'
  kEntries,
};

// What this rank's create phase made by its limit (--stonewall): the files,
// and when it stopped there, in seconds of its monotonic clock.
struct Made {
  int at_limit = 0;
  double stopped = 0;
};

// What a phase's loop may ask of the job while it runs: the collectives
// inside a phase, which small-mpi makes (job/) and which small's phases
// never call.
class PhaseJob {
 public:
  // The one collective between the two loops of the create phase with a
  // limit: given the files this rank made by the limit, the most that any
  // rank made, which every rank then creates on up to.
  virtual int most_of_all_ranks(int made) = 0;

 protected:
  ~PhaseJob() = default;
};

// What a phase's loop works on, on one rank, and what it leaves for the
// phases after it.
struct PhaseWork {
  // The files per rank: the count asked for going into the create phase,
  // the files every rank holds coming out of it (with --stonewall the most
  // any rank made by the limit). Every later phase works on these.
  int n = 0;
  int size = 0;      // the bytes of each file, 0 ... kDataBlockBytes
  PhaseFiles files;  // whose files, how they are named, what is done per file
  PhaseJob* job = nullptr;  // where a phase asks for a collective
  // The create phase's limit in seconds (--stonewall), 0 for none, and
  // what it made by it.
  double stonewall = 0;
  Made made;
  // The list phase's share of the tree, and the entries it read there.
  ListShare share;
  long long entries = 0;
};

// One phase. Nothing in this folder may need the C++ library: small links
// it, and its calls would change (CompleteRun.NeedsTheCLibraryAlone).
struct Phase {
  // Its word in the output: the first of its rate line, and in the ranks,
  // latency and evidence lines and the CSV files ("creat").
  const char* name;
  // A file's call in its stall lines ("create 3(d3/g3) has not returned"),
  // and the phase in the lines of a signal and of the waits ("in the
  // create phase").
  const char* verb;
  RateCount counts;
  // The blanks between "in" and the seconds in its rate line (two in
  // creat's, as small's design prints it).
  const char* after_in;
  // Under small-mpi's --shift K, rank R works on the files of rank
  // R + steps * K (modulo the ranks): 0 for its own.
  int steps;
  // The cache step (small's flush pass, small-mpi's --cache) comes between
  // the phase before and this one, on the files the phase before worked on.
  bool cache_step;
  // A run makes it unless told which phases to make; small makes these.
  bool by_default;
  // Runs the phase on this rank, with work->files set for it; returns its
  // seconds. Called in lock step, once per phase.
  double (*loop)(PhaseWork* work);
};

// The loops of the rows below.
double creat_phase(PhaseWork* work);
double stat_phase(PhaseWork* work);
double read_phase(PhaseWork* work);
double list_phase(PhaseWork* work);
double delete_phase(PhaseWork* work);

// Every phase, in the order of a run: the create phase first, which makes
// the files, and the delete phase last, which removes them.
inline constexpr Phase kPhases[] = {
    {"creat", "create", RateCount::kBytes, "  ", 0, false, true, creat_phase},
    {"stat", "stat", RateCount::kFiles, " ", 1, true, false, stat_phase},
    {"read", "read", RateCount::kBytes, " ", 1, true, true, read_phase},
    {"list", "list", RateCount::kEntries, " ", 1, true, false, list_phase},
    {"delete", "delete", RateCount::kFiles, " ", 2, true, true, delete_phase},
};

// The row named `name` ("creat"), or nullptr where there is none.
const Phase* phase_named(const char* name);

// The phase's rate: over `elapsed` seconds, n * size bytes in KB/sec or n
// files (or entries) per second, as its row counts (kb_per_sec,
// files_per_sec).
double phase_rate(const Phase& phase, long long n, int size, double elapsed);

// The phase's rate line, printed after it, with `files` the count of files
// or entries (a total of all ranks in small-mpi) and `elapsed` its
// seconds, e.g.
//   "creat: 1000 4096-byte files in  0.570921 sec = 7174.372636 KB/sec\n"
//   "read: 1000 4096-byte files in 0.004862 sec = 842451.665981 KB/sec\n"
//   "delete: 1000 files in 0.299793 sec = 3335.634921 files/sec\n"
//   "list: 1100 entries in 0.002811 sec = 391319.814923 entries/sec\n"
// (a phase that counts files or entries names no size).
void print_rate_line(const Phase& phase, long long files, int size,
                     double elapsed);
