// small-mpi: small's workload on every rank of an MPI job at once, the
// phases in lock step, each rank's files in a directory of its own or all
// in one shared tree, the test files' pages dropped from the page cache
// between the phases. Rank 0 prints the layout, small's five lines with the
// totals of all ranks, then one line per phase on the spread of the ranks'
// times, with --latency one per phase on the times of single files, then
// the evidence of each step between phases.
//
// main is the run of every rank; the MPI calls are job/'s, the options
// options/'s, the layouts layout/'s, the phases phases/' (the table that
// main iterates) and workload/'s (their loops over the files).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cache_flush/cache_flush.h"
#include "command_line.h"
#include "failure/failure.h"
#include "job/job.h"
#include "latency/latency.h"
#include "layout/layout.h"
#include "options/options.h"
#include "page_cache/page_cache.h"
#include "phases/phases.h"
#include "progress/progress.h"
#include "ranks/ranks.h"
#include "stonewall/stonewall.h"
#include "workload/workload.h"

namespace {

// The files rank 0 writes at the end, under temporary names from the end
// of the phases until they are complete.
PendingFile ranks_csv;
PendingFile latency_csv;
PendingFile timeline_csv;

// Set once this rank has failed: its message says why the job ends, and
// the signal with which the launcher then ends every rank, this one too
// where it is still in MPI_Abort, adds nothing to it.
volatile sig_atomic_t failed_here = 0;

// A failure on one rank ends every rank (abort_job); a file not yet
// complete goes first.
void end_failed_run() {
  failed_here = 1;
  discard_pending(ranks_csv);
  discard_pending(latency_csv);
  discard_pending(timeline_csv);
  abort_job();
}

// Where the run is, for the line a rank writes when a signal stops it: in
// the phase of this index in kPhases, or in one of the steps around the
// phases.
enum RunStep { kBeforePhases = -1, kBetweenPhases = -2, kCleanUp = -3 };
volatile sig_atomic_t run_step = kBeforePhases;

// The directory of the flush file this rank makes, while it may be there.
volatile int flush_file_dir = -1;

// The line of a rank stopped by a signal, "NAME: stopped by SIGINT in the
// read phase", in one write and only with calls that a signal handler may
// make.
void say_where_stopped(int signal_number) {
  char line[256];
  size_t length = 0;
  auto add = [&](const char* text) {
    size_t count = strlen(text);
    if (count > sizeof line - 1 - length) count = sizeof line - 1 - length;
    memcpy(line + length, text, count);
    length += count;
  };
  add(prog_name);
  add(signal_number == SIGINT ? ": stopped by SIGINT "
                              : ": stopped by SIGTERM ");
  const int step = run_step;
  if (step >= 0) {
    add("in the ");
    add(kPhases[step].verb);
    add(" phase");
  } else {
    add(step == kBeforePhases    ? "before the phases"
        : step == kBetweenPhases ? "between the phases"
                                 : "in the clean-up");
  }
  add("\n");
  ssize_t written = write(STDERR_FILENO, line, length);
  (void)written;  // nothing more can be done about a lost line
}

// SIGINT or SIGTERM (Ctrl-C on the launcher, which passes it on, or the
// launcher ending the job): the rank says where it was stopped, unless it
// failed itself, removes the files of its own that are not complete and
// the 1.6 GB flush file, then ends by the signal. Only calls that a signal
// handler may make.
void stop_on_signal(int signal_number) {
  if (!failed_here) say_where_stopped(signal_number);
  discard_pending(ranks_csv);
  discard_pending(latency_csv);
  discard_pending(timeline_csv);
  if (flush_file_dir >= 0) unlinkat(flush_file_dir, kFlushFileName, 0);
  // The handler was reset on entry: the signal, raised again, ends the
  // rank once the handler returns.
  raise(signal_number);
}

void stop_on_signals() {
  struct sigaction action = {};
  action.sa_handler = stop_on_signal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// The directory the job started in: every move starts from it, so that
// relative names mean the same whatever the last move was.
int base_fd = -1;

void enter(const std::string& dir) {
  if (fchdir(base_fd) < 0 || chdir(dir.c_str()) < 0)
    fail("%s: chdir %s failed %d %d%s\n", prog_name, dir.c_str(), -1, errno,
         error_text(errno));
}

// What this rank runs: the command line, and what follows from it.
struct Run {
  JobPlace job;
  Options options;
  Layout layout;
  int n = 0;
  int size = 0;
  long long total = 0;  // the files of all ranks
  bool flushing = false;
  bool flusher = false;            // this rank writes and reads the node's
  std::string flush_place;         // flush file's directory
  bool makes_flush_place = false;  // and made it
};

// The command line, refused as small refuses it, by the program's name;
// --help prints and ends the job well.
Run read_command_line(const JobPlace& job, int argc, char** argv) {
  prog_name = argc > 0 && argv[0][0] != '\0' ? argv[0] : "small-mpi";
  Run run;
  run.job = job;
  Options& options = run.options;
  switch (parse_options(argc, argv, &options)) {
    case Parsed::kRun:
      break;
    case Parsed::kHelp: {
      int status = 0;
      if (job.rank == 0) {
        print_help(prog_name);
        status = fflush(stdout) != 0 || ferror(stdout);
      }
      end_job();
      exit(status);
    }
    case Parsed::kUsage:
      refuse("%s: <num files> <file size (in bytes)>\n", prog_name);
    case Parsed::kUnknownOption:
      refuse("%s: unknown option %s (%s --help lists them)\n", prog_name,
             options.refused, prog_name);
    case Parsed::kNeedsValue:
      refuse("%s: %s needs a value\n", prog_name, options.refused);
    case Parsed::kBadValue:
      refuse("%s: %s\n", prog_name, options.refused);
  }
  run.n = convert_argument(options.num_files);
  run.size = convert_argument(options.file_size);
  if (run.size < 0 || run.size > kDataBlockBytes)
    refuse("%s: file size must be between 0 and %d bytes\n", prog_name,
           kDataBlockBytes);
  // One would overwrite the other.
  if (options.ranks_csv && options.latency_csv &&
      same_file_name(options.ranks_csv, options.latency_csv))
    refuse("%s: --ranks-csv and --latency-csv name the same file, %s\n",
           prog_name, options.latency_csv);
  run.layout = options.layout;
  run.total = int64_t{run.n} * job.ranks;
  // The lowest rank of each node writes and reads the node's flush file.
  run.flushing = options.cache == CacheMode::kFlushFile;
  run.flusher = run.flushing && job.node_rank == 0;
  run.flush_place =
      options.flush_dir ? options.flush_dir : flush_directory(job.rank);
  run.makes_flush_place =
      run.flusher && !options.flush_dir && makes_flush_directory(run.layout);
  return run;
}

// From here on every message names its rank, and a failure ends the job.
void name_the_rank(const JobPlace& job) {
  static std::string name_and_rank;
  name_and_rank = std::string(prog_name) + ": rank " + std::to_string(job.rank);
  prog_name = name_and_rank.c_str();
  set_failure_end(end_failed_run);
  stop_on_signals();
  explain_errors();
  use_monotonic_clock();
}

// Rank 0 writes each line out at once: a failure on another rank ends it
// without a chance to write what stdio holds.
void flush_rank_0(const Run& run) {
  if (run.job.rank == 0) fflush(stdout);
}

// Tries, on rank 0, a file written at the end: its temporary file is made
// and removed at once, so that one that cannot be written is refused before
// anything is made, and a job that ends before its end leaves none (a rank
// that waits in a collective when another fails may be ended by the MPI
// library without a signal it could catch).
void try_output(const Run& run, const char* target) {
  if (run.job.rank != 0 || !target) return;
  PendingFile probe;
  if (!open_pending(&probe, target))
    fail("%s: cannot write %s: %s\n", prog_name, target, strerror(errno));
  discard_pending(probe);
  fclose(probe.stream);
}

// Opens the temporary file of a file written at the end.
FILE* open_output(PendingFile* file, const char* target) {
  if (!open_pending(file, target))
    fail("%s: cannot write %s: %s\n", prog_name, target, strerror(errno));
  return file->stream;
}

// What can be refused is refused before anything is made. O_PATH: like
// small, small-mpi must run where it may write and enter but not read.
void refuse_what_cannot_be_done(const Run& run) {
  base_fd = open(".", O_PATH | O_DIRECTORY);
  if (base_fd < 0)
    fail("%s: open . failed %d %d%s\n", prog_name, -1, errno,
         error_text(errno));
  try_output(run, run.options.ranks_csv);
  try_output(run, run.options.latency_csv);
  try_output(run, run.options.timeline);
  if (run.flusher && run.options.flush_dir) {
    enter(run.flush_place);
    enter(".");
  }
  name_the_waits("before the trees are made");
  wait_for_all_ranks();
}

// The sync, after the cache's line, where it is not small's fsync of each
// file (whose runs print what 1.3 printed).
void say_the_sync(const Run& run) {
  if (run.options.sync != SyncMode::kPerFile)
    printf("sync: %s\n", sync_mode_name(run.options.sync));
}

// Rank 0's first lines, before anything is made: the layout, the check of
// what is read, and what is done between the phases (in flush-file mode
// the prompt that the flush file's making ends).
void say_the_run(const Run& run) {
  if (run.job.rank != 0) return;
  const Profile* profile = run.options.profile;
  // Where the command line gave every option the profile sets, it sets
  // none.
  if (profile)
    printf("profile: %s: %s\n", profile->name,
           run.options.profile_set.empty() ? "(all given)"
                                           : run.options.profile_set.c_str());
  fputs(layout_line(run.layout).c_str(), stdout);
  if (run.options.verify)
    printf("verify: every file read is checked byte for byte\n");
  const int shift = run.options.shift, ranks = run.job.ranks;
  if (shift != 0 && shift % ranks == 0)
    printf(
        "note: --shift %d is a multiple of the %d ranks: every rank reads "
        "and deletes its own files\n",
        shift, ranks);
  // The two numbers stay the command line's: the recipe's size is said.
  if (profile && run.size != profile->file_size)
    printf("note: --profile %s's files are %d bytes, these are %d\n",
           profile->name, profile->file_size, run.size);
  if (run.flushing) {
    printf("creating a temporary file used to flush the cache: ");
  } else {
    printf("cache: %s\n", cache_mode_name(run.options.cache));
    say_the_sync(run);
  }
  fflush(stdout);
}

// Makes a directory of the run; true if it was there already, which is
// used as it is.
bool make_directory(const std::string& dir) {
  if (mkdir(dir.c_str(), 0777) == 0) return false;
  if (errno != EEXIST)
    fail("%s: mkdir %s failed %d %d%s\n", prog_name, dir.c_str(), -1, errno,
         error_text(errno));
  return true;
}

// What making the trees found.
struct Trees {
  bool in_memory = false;  // this rank's files are kept in memory only
  // On rank 0, per rank, whether the tree it made holds files of an
  // earlier run, which stay.
  std::vector<int> earlier_files;
};

// Makes the trees and the flush files, then enters this rank's own tree:
// each tree is made by the one rank makes_tree names, and entered by any
// other only after a barrier. The watcher watches the tree's mkdir, where
// every rank may hang at once (a file system that stopped answering).
Trees make_trees(const Run& run, Watcher* watcher) {
  name_the_waits("while the trees are made");
  const std::string own = tree_of(run.layout, run.job.rank);
  enter(".");
  if (run.makes_flush_place) make_directory(run.flush_place);
  const bool maker = makes_tree(run.layout, run.job.rank);
  int earlier_files = 0;
  bool existed = false;
  if (maker) {
    watcher->begin_call("mkdir " + own);
    existed = make_directory(own);
    watcher->end_call();
  }
  if (existed) earlier_files = holds_earlier_files(own.c_str());
  Trees trees;
  trees.earlier_files = gather_flags(earlier_files);
  if (maker) {
    enter(own);
    creat_dir(run.layout.dirs);
  }
  wait_for_all_ranks();
  enter(own);
  trees.in_memory = on_memory_file_system();
  if (run.flusher) {
    enter(run.flush_place);
    flush_file_dir = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    create_flush_file();
  }
  wait_for_all_ranks();
  return trees;
}

// Rank 0's lines once the trees are made: the end of the prompt, the trees
// that hold earlier files, and small's banner, which with --stonewall
// gives the count as the most there may be: the rate lines count the files
// really made.
void say_the_trees(const Run& run, const Trees& trees) {
  if (run.job.rank != 0) return;
  if (run.flushing) {
    printf("done.\n");
    say_the_sync(run);
  }
  for (int r = 0; r < run.job.ranks; r++)
    if (trees.earlier_files[r])
      printf("note: %s is not empty: files of an earlier run stay\n",
             tree_of(run.layout, r).c_str());
  if (run.options.stonewall > 0)
    printf("small file benchmark: at most %lld %d-byte files\n", run.total,
           run.size);
  else
    printf("small file benchmark: %lld %d-byte files\n", run.total, run.size);
  fflush(stdout);
}

// The files of `phase` on this rank: whose they are (its steps of --shift
// away from this rank's own), how they are named, and what the phase does
// with each, timed into `latency` where given.
PhaseFiles files_of(const Run& run, const Phase& phase,
                    LatencyHistogram* latency, Watcher* watcher) {
  PhaseFiles files;
  files.completed = &watcher->count();
  files.owner =
      shifted_rank(run.job.rank, run.options.shift, phase.steps, run.job.ranks);
  files.names = names_of(run.layout, files.owner);
  files.latency = latency;
  files.verify = run.options.verify;
  files.sync = run.options.sync;
  return files;
}

// Enters the tree of the phase's files.
void enter_tree_of(const Run& run, const PhaseFiles& files) {
  enter(tree_of(run.layout, files.owner));
}

// One rank's step between two phases: its evidence and the seconds of its
// drop or flush pass.
struct Step {
  CacheEvidence evidence;
  double seconds = 0;
};

// The step between two phases, on the files that the phase before worked
// on. It starts once every rank has ended that phase and ends before the
// next one's barrier, so it lies outside every timed loop. Each rank
// counts the files' cached pages, then drops them (evict), or waits while
// its node's flusher reads the flush file (flush-file), or does nothing
// (warm), and counts again.
Step between_phases(const Run& run, const PhaseFiles& files, int n) {
  wait_for_all_ranks();
  run_step = kBetweenPhases;
  enter_tree_of(run, files);
  std::vector<int> before = count_cached_pages(files.names, n);
  std::vector<bool> dropped;
  Step step;
  if (run.options.cache == CacheMode::kEvict) {
    start();
    dropped = drop_cached_pages(files.names, n);
    step.seconds = stop();
  } else if (run.flushing) {
    wait_for_node();
    if (run.flusher) {
      enter(run.flush_place);
      start();
      flush_cache();
      step.seconds = stop();
      enter_tree_of(run, files);
    }
    wait_for_node();
  }
  step.evidence =
      sum_evidence(before, count_cached_pages(files.names, n), dropped);
  return step;
}

// A tree is empty only once every rank has deleted; then the rank that made
// each tree removes it, and a flusher the flush file it kept elsewhere.
void remove_trees(const Run& run) {
  name_the_waits("before the trees are removed");
  wait_for_all_ranks();
  run_step = kCleanUp;
  const std::string own = tree_of(run.layout, run.job.rank);
  if (makes_tree(run.layout, run.job.rank)) {
    enter(own);
    clean_dir(run.layout.dirs);
    enter(".");
    rmdir(own.c_str());  // a directory that holds other files stays
  }
  if (run.flusher && run.flush_place != own) {
    enter(run.flush_place);
    unlink(kFlushFileName);  // missing only if someone else removed it
    enter(".");
    if (run.makes_flush_place) rmdir(run.flush_place.c_str());
  }
}

// One phase's loop, watched: the watcher's phase begins and ends with it,
// and names a file that hangs by the phase's verb and names (formed in the
// watcher's thread, not in the loop).
double watched(Watcher* watcher, const Phase& phase, PhaseWork* work) {
  std::function<std::string(int)> path_of = [names =
                                                 work->files.names](int index) {
    char path[kPathBytes];
    format_test_path(path, names, index);
    return std::string(path);
  };
  // The list phase's count is of entries, which no path names.
  if (phase.counts == RateCount::kEntries)
    path_of = [](int) { return std::string("entries listed"); };
  watcher->begin_phase(phase.verb, path_of);
  double seconds = phase.loop(work);
  watcher->end_phase();
  return seconds;
}

// The collectives a phase asks for, as this rank makes them.
class Collectives : public PhaseJob {
 public:
  Collectives(Watcher* watcher, const Phase& phase)
      : watcher_(watcher), phase_(phase) {}

  // The stall watch of the file calls rests through it, as the waits' own
  // watch watches it.
  int most_of_all_ranks(int made) override {
    watcher_->pause();
    name_the_waits(std::string("at the ") + phase_.verb + " phase's stonewall");
    int most = ::most_of_all_ranks(made);
    watcher_->resume();
    return most;
  }

 private:
  Watcher* watcher_;
  const Phase& phase_;  // the phase it is called in
};

// What every phase of the run gave on this rank, indexed as Options::phases.
struct Phases {
  std::vector<PhaseTimes> times;
  std::vector<Step> steps;  // the cache step before it, where its row says
  std::vector<LatencyHistogram> latency;  // with --latency
  bool in_memory = false;
  PhaseWork work;  // what the phases worked on, at the end
};

// Before the first phase, nothing timed: with --latency one histogram per
// phase allocated, and the work of the create phase.
Phases ready_phases(const Run& run, const Trees& trees) {
  Phases phases;
  const size_t count = run.options.phases.size();
  phases.times.resize(count);
  phases.steps.resize(count);
  phases.latency.resize(run.options.latency ? count : 0);
  phases.in_memory = trees.in_memory;
  phases.work.n = run.n;
  phases.work.size = run.size;
  phases.work.stonewall = run.options.stonewall;
  return phases;
}

// Phase `p` of the run on this rank, in lock step with every other, and on
// rank 0 its rate line, with the files of all ranks: every rank holds as
// many (n, or with --stonewall the most any rank made by the limit); or,
// for a phase that counts entries, the entries all ranks read.
void run_phase(const Run& run, size_t p, Watcher* watcher, Phases* phases) {
  const Phase& phase = *run.options.phases[p];
  PhaseWork& work = phases->work;
  work.files = files_of(
      run, phase, run.options.latency ? &phases->latency[p] : nullptr, watcher);
  Collectives collectives(watcher, phase);
  work.job = &collectives;
  work.share = list_share(tree_of(run.layout, work.files.owner).c_str(),
                          run.layout.shared, run.layout.dirs, work.files.owner,
                          run.job.ranks);
  enter_tree_of(run, work.files);
  run_step = int(&phase - kPhases);
  phases->times[p] =
      in_lock_step(phase.verb, [&] { return watched(watcher, phase, &work); });
  work.job = nullptr;
  long long count = int64_t{work.n} * run.job.ranks;
  if (phase.counts == RateCount::kEntries)
    count = total_of_all_ranks(work.entries);
  if (run.job.rank == 0)
    print_rate_line(phase, count, run.size, phases->times[p].job_seconds);
  flush_rank_0(run);
}

// Every rank's steps, on rank 0, indexed by rank.
struct Steps {
  std::vector<CacheEvidence> evidence;
  std::vector<double> seconds;
};

Steps gather_steps(const Step& own) {
  return {gather_evidence(own.evidence), gather_seconds(own.seconds)};
}

CacheEvidence total_of(const Steps& steps) {
  CacheEvidence total;
  for (const CacheEvidence& own : steps.evidence) {
    total.files += own.files;
    total.before += own.before;
    total.after += own.after;
    total.not_known += own.not_known;
  }
  return total;
}

// With --profile, the line the public list scores a run by: each phase's
// files of all ranks per second in thousands (kIOPS, whatever its rate
// line counts), from the seconds of its rate line, and their geometric
// mean, "score easy: creat 12.345 stat 456.789 delete 23.456 kIOPS,
// geometric mean 50.123 kIOPS".
void say_the_score(const Run& run, const Phases& phases) {
  const std::vector<const Phase*>& run_phases = run.options.phases;
  const long long files = int64_t{phases.work.n} * run.job.ranks;
  printf("score %s:", run.options.profile->name);
  double log_sum = 0;
  for (size_t p = 0; p < run_phases.size(); p++) {
    double kiops = files_per_sec(files, phases.times[p].job_seconds) / 1000;
    log_sum += log(kiops);
    printf(" %s %.3f", run_phases[p]->name, kiops);
  }
  printf(" kIOPS, geometric mean %.3f kIOPS\n",
         exp(log_sum / double(run_phases.size())));
}

// The lines after the rate lines and the files, from every rank's figures
// on rank 0, each phase's in the order of the run; returns the status of
// the run.
int report(const Run& run, const ClockAgreement& clock, const Phases& phases,
           const Watcher& watcher) {
  const Options& options = run.options;
  const size_t count = options.phases.size();
  name_the_waits("in the report");
  std::vector<std::string> hosts;
  if (options.ranks_csv) hosts = gather_hosts();
  std::vector<Steps> steps(count);
  for (size_t p = 0; p < count; p++)
    if (options.phases[p]->cache_step) steps[p] = gather_steps(phases.steps[p]);
  bool any_in_memory = any_rank(phases.in_memory);
  std::vector<LatencyHistogram> job;
  for (const LatencyHistogram& phase : phases.latency)
    job.push_back(job_latency(phase));
  // The limit is the create phase's, the first of the run.
  const Phase& creat = *options.phases.front();
  const PhaseTimes& creat_times = phases.times.front();
  const int n = phases.work.n;
  StonewallCounts at_limit;
  if (options.stonewall > 0)
    at_limit =
        job_stonewall(phases.work.made.at_limit, n, phases.work.made.stopped);
  std::vector<const char*> names;
  for (const Phase* phase : options.phases) names.push_back(phase->name);
  std::vector<PhaseTimeline> timeline;
  if (options.timeline) timeline = job_timeline(watcher.phases(), names);
  if (run.job.rank != 0) return 0;

  const int ranks = run.job.ranks;
  const char* mode = cache_mode_name(options.cache);
  if (options.profile) say_the_score(run, phases);
  for (size_t p = 0; p < count; p++)
    print_ranks_line(names[p], ranks, spread_of(phases.times[p].seconds));
  // The limit's seconds are the job's, from the first rank's release to
  // the last rank's stop at its limit, both on rank 0's clock.
  if (options.stonewall > 0)
    fputs(stonewall_line(creat.name, at_limit, run.n,
                         at_limit.last_stop - creat_times.first_began,
                         creat_times.job_seconds)
              .c_str(),
          stdout);
  for (size_t p = 0; p < job.size(); p++)
    fputs(latency_line(names[p], job[p]).c_str(), stdout);
  std::vector<CacheEvidence> totals;
  for (size_t p = 0; p < count; p++) {
    if (!options.phases[p]->cache_step) continue;
    totals.push_back(total_of(steps[p]));
    print_cache_line(names[p], mode, totals.back());
  }
  if (clock.nodes > 1)
    printf(
        "clock: %d nodes, offsets to rank 0's clock up to %f sec, known "
        "within %f sec\n",
        clock.nodes, fabs(clock.largest_offset), clock.uncertainty);
  if (const char* note = cache_note(options.cache, any_in_memory, totals))
    fputs(note, stdout);
  if (options.ranks_csv) {
    std::vector<PhaseSeconds> rows;
    for (size_t p = 0; p < count; p++)
      rows.push_back({options.phases[p], phases.times[p].seconds,
                      steps[p].evidence, steps[p].seconds});
    if (!write_ranks_csv(open_output(&ranks_csv, options.ranks_csv), rows,
                         hosts, n, run.size, options.shift, run.layout) ||
        !commit_pending(&ranks_csv))
      fail("%s: cannot write %s: %s\n", prog_name, options.ranks_csv,
           strerror(errno));
  }
  if (options.timeline &&
      (!write_timeline_csv(open_output(&timeline_csv, options.timeline),
                           timeline, options.interval) ||
       !commit_pending(&timeline_csv)))
    fail("%s: cannot write %s: %s\n", prog_name, options.timeline,
         strerror(errno));
  if (options.latency_csv) {
    std::vector<PhaseLatency> rows;
    for (size_t p = 0; p < job.size(); p++) rows.push_back({names[p], &job[p]});
    if (!write_latency_csv(open_output(&latency_csv, options.latency_csv),
                           rows) ||
        !commit_pending(&latency_csv))
      fail("%s: cannot write %s: %s\n", prog_name, options.latency_csv,
           strerror(errno));
  }
  // The lines are the product: a run whose output was lost has failed.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "%s: cannot write standard output\n", prog_name);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Run run = read_command_line(start_job(&argc, &argv), argc, argv);
  name_the_rank(run.job);
  watch_waits(run.options.stall, run.options.abort_on_stall);
  const ClockAgreement clock = agree_on_clock();
  refuse_what_cannot_be_done(run);

  // The watcher thread where there is a timeline or a stall watch.
  Watcher watcher(run.options.interval, run.options.stall,
                  run.options.timeline != nullptr, prog_name, stderr,
                  run.options.abort_on_stall);
  say_the_run(run);
  const Trees trees = make_trees(run, &watcher);
  say_the_trees(run, trees);

  // The phases in the order of the run, each in lock step; before those
  // whose row says so, the cache step on the files of the phase before.
  Phases phases = ready_phases(run, trees);
  for (size_t p = 0; p < run.options.phases.size(); p++) {
    if (run.options.phases[p]->cache_step)
      phases.steps[p] = between_phases(run, phases.work.files, phases.work.n);
    run_phase(run, p, &watcher, &phases);
  }

  remove_trees(run);
  int status = report(run, clock, phases, watcher);
  end_job();
  return status;
}
