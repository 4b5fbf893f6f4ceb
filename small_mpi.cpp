// small-mpi: small's workload on every rank of an MPI job at once, each rank
// in a directory of its own, the phases in lock step, the test files' pages
// dropped from the page cache between the phases. Rank 0 prints small's
// five lines with the totals of all ranks, then one line per phase on the
// spread of the ranks' times, with --latency one per phase on the times of
// single files, then the evidence of each step between phases.

#include <fcntl.h>
#include <mpi.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cache_flush/cache_flush.h"
#include "command_line.h"
#include "failure/failure.h"
#include "latency/latency.h"
#include "page_cache/page_cache.h"
#include "ranks/ranks.h"
#include "workload/workload.h"

namespace {

int rank = 0;
int ranks = 1;

// The files rank 0 writes at the end, under temporary names until then.
PendingFile ranks_csv;
PendingFile latency_csv;

// A failure on one rank ends every rank: the others may be waiting at a
// barrier that this one will never reach. A file not yet complete goes.
void abort_job() {
  discard_pending(ranks_csv);
  discard_pending(latency_csv);
  fflush(stdout);  // MPI_Abort does not write out what stdio holds
  MPI_Abort(MPI_COMM_WORLD, 1);
}

// A refused command line: every rank saw the same words, so every rank
// ends by itself with status 1, and rank 0 alone says why.
[[noreturn]] __attribute__((format(printf, 1, 2))) void refuse(
    const char* format, ...) {
  if (rank == 0) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
  }
  MPI_Finalize();
  exit(1);
}

// Where the run is, for the line a rank writes when a signal stops it:
// each completes "stopped by SIGINT ".
enum RunStep { kBeforePhases, kCreate, kBetween, kRead, kDelete, kCleanUp };
const char* const kStepWords[] = {"before the phases",   "in the create phase",
                                  "between the phases",  "in the read phase",
                                  "in the delete phase", "in the clean-up"};
volatile sig_atomic_t step = kBeforePhases;

// The directory of the flush file this rank makes, while it may be there.
volatile int flush_file_dir = -1;

// SIGINT or SIGTERM (Ctrl-C on the launcher, which passes it on, or the
// launcher ending the job): the rank says where it was stopped, in one
// write, removes the files of its own that are not complete and the 1.6 GB
// flush file, then ends by the signal. Only calls that a signal handler
// may make.
void stop_on_signal(int signal_number) {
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
  add(kStepWords[step]);
  add("\n");
  ssize_t written = write(STDERR_FILENO, line, length);
  (void)written;  // nothing more can be done about a lost line
  discard_pending(ranks_csv);
  discard_pending(latency_csv);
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

// Rank 0 writes each line out at once: a failure on another rank ends it
// without a chance to write what stdio holds.
void flush_rank_0() {
  if (rank == 0) fflush(stdout);
}

// The monotonic clock in seconds: the ranks of one node share it.
double monotonic_now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// What moves this rank's monotonic clock onto rank 0's: zero on rank 0's
// node, whose ranks share its clock; on another node the offset its lowest
// rank measured against rank 0 at start-up.
double clock_offset = 0;

// How well the ranks' clocks were put onto rank 0's, on rank 0.
struct ClockAgreement {
  int nodes = 1;
  double largest_offset = 0;  // the largest offset of a node, either sign
  double uncertainty = 0;     // the largest half round trip it rests on
};

// Rounds of the exchange with each node: its best round, the one of the
// shortest round trip, gives the offset.
constexpr int kClockRounds = 8;

// Measures each node's offset to rank 0's clock. Rank 0 sends to the lowest
// rank of every other node, which answers with its clock; the offset is the
// mean of rank 0's clock before and after, less the answer, from the round
// of the shortest round trip, and is known to within half of it. The
// lowest rank then passes its node's offset on to the node's other ranks.
ClockAgreement measure_clock_offsets(MPI_Comm node, int node_rank) {
  MPI_Comm leaders;
  MPI_Comm_split(MPI_COMM_WORLD, node_rank == 0 ? 0 : MPI_UNDEFINED, rank,
                 &leaders);
  ClockAgreement agreement;
  if (leaders != MPI_COMM_NULL) {
    int leader;
    MPI_Comm_rank(leaders, &leader);
    MPI_Comm_size(leaders, &agreement.nodes);
    for (int other = 1; other < agreement.nodes; other++) {
      if (leader != 0 && leader != other) continue;
      double best_round_trip = -1;
      double offset = 0;
      for (int round = 0; round < kClockRounds; round++) {
        if (leader == 0) {
          double sent = monotonic_now();
          double answer;
          MPI_Send(&sent, 1, MPI_DOUBLE, other, 0, leaders);
          MPI_Recv(&answer, 1, MPI_DOUBLE, other, 0, leaders,
                   MPI_STATUS_IGNORE);
          double back = monotonic_now();
          if (best_round_trip < 0 || back - sent < best_round_trip) {
            best_round_trip = back - sent;
            offset = (sent + back) / 2 - answer;
          }
        } else {
          double sent;
          MPI_Recv(&sent, 1, MPI_DOUBLE, 0, 0, leaders, MPI_STATUS_IGNORE);
          double answer = monotonic_now();
          MPI_Send(&answer, 1, MPI_DOUBLE, 0, 0, leaders);
        }
      }
      if (leader == 0) {
        MPI_Send(&offset, 1, MPI_DOUBLE, other, 1, leaders);
        if (fabs(offset) > fabs(agreement.largest_offset))
          agreement.largest_offset = offset;
        agreement.uncertainty =
            fmax(agreement.uncertainty, best_round_trip / 2);
      } else {
        MPI_Recv(&clock_offset, 1, MPI_DOUBLE, 0, 1, leaders,
                 MPI_STATUS_IGNORE);
      }
    }
    MPI_Comm_free(&leaders);
  }
  MPI_Bcast(&clock_offset, 1, MPI_DOUBLE, 0, node);
  return agreement;
}

// A phase's times: its own loop's seconds for every rank, and the job's
// seconds, from the first rank's release of the barrier to the last rank's
// end of its loop, on rank 0's clock (on rank 0 only).
struct PhaseTimes {
  std::vector<double> seconds;
  double job_seconds = 0;
};

// One phase in lock step: every rank waits at the barrier, reads the clock
// as it leaves it, runs its loop and reads the clock again. The ranks do
// not all leave at once nor run at once (more ranks than cores, a loaded
// node), so the phase is timed as the job saw it, not as its slowest loop.
template <typename Loop>
PhaseTimes in_lock_step(Loop loop) {
  MPI_Barrier(MPI_COMM_WORLD);
  double began = monotonic_now();
  double seconds = loop();
  double ended = monotonic_now();
  double own[3] = {seconds, began + clock_offset, ended + clock_offset};
  std::vector<double> all(size_t(ranks) * 3);
  MPI_Gather(own, 3, MPI_DOUBLE, all.data(), 3, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  PhaseTimes times;
  double first_began = all[1];
  double last_ended = all[2];
  for (int r = 0; r < ranks; r++) {
    times.seconds.push_back(all[size_t(r) * 3]);
    first_began = fmin(first_began, all[size_t(r) * 3 + 1]);
    last_ended = fmax(last_ended, all[size_t(r) * 3 + 2]);
  }
  times.job_seconds = last_ended - first_began;
  return times;
}

// Every rank's host name, on rank 0.
std::vector<std::string> host_names() {
  char own[MPI_MAX_PROCESSOR_NAME] = {};
  int length;
  MPI_Get_processor_name(own, &length);
  std::vector<char> all(size_t(ranks) * MPI_MAX_PROCESSOR_NAME);
  MPI_Gather(own, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, all.data(),
             MPI_MAX_PROCESSOR_NAME, MPI_CHAR, 0, MPI_COMM_WORLD);
  std::vector<std::string> hosts;
  for (int r = 0; r < ranks; r++)
    hosts.emplace_back(&all[size_t(r) * MPI_MAX_PROCESSOR_NAME]);
  return hosts;
}

// One rank's step between two phases: its evidence and the seconds of its
// drop or flush pass.
struct Step {
  CacheEvidence evidence;
  double seconds = 0;
};

// Every rank's step, on rank 0, indexed by rank.
struct Steps {
  std::vector<CacheEvidence> evidence;
  std::vector<double> seconds;
};

Steps gather_steps(const Step& own) {
  static_assert(sizeof(CacheEvidence) == 4 * sizeof(long long),
                "CacheEvidence is sent as four long long");
  Steps all{std::vector<CacheEvidence>(ranks), std::vector<double>(ranks)};
  MPI_Gather(&own.evidence, 4, MPI_LONG_LONG, all.evidence.data(), 4,
             MPI_LONG_LONG, 0, MPI_COMM_WORLD);
  MPI_Gather(&own.seconds, 1, MPI_DOUBLE, all.seconds.data(), 1, MPI_DOUBLE, 0,
             MPI_COMM_WORLD);
  return all;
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

// The job's histogram of a phase, on rank 0: the sum of every rank's counts
// and the extremes of all.
LatencyHistogram job_latency(const LatencyHistogram& own) {
  LatencyHistogram job;
  MPI_Reduce(own.counts.data(), job.counts.data(), kLatencyBuckets,
             MPI_UINT64_T, MPI_SUM, 0, MPI_COMM_WORLD);
  MPI_Reduce(&own.min_ns, &job.min_ns, 1, MPI_UINT64_T, MPI_MIN, 0,
             MPI_COMM_WORLD);
  MPI_Reduce(&own.max_ns, &job.max_ns, 1, MPI_UINT64_T, MPI_MAX, 0,
             MPI_COMM_WORLD);
  return job;
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);

  // The command line, refused as small refuses it, by the program's name.
  prog_name = argc > 0 && argv[0][0] != '\0' ? argv[0] : "small-mpi";
  Options options;
  switch (parse_options(argc, argv, &options)) {
    case Parsed::kRun:
      break;
    case Parsed::kHelp: {
      int status = 0;
      if (rank == 0) {
        print_help(prog_name);
        status = fflush(stdout) != 0 || ferror(stdout);
      }
      MPI_Finalize();
      return status;
    }
    case Parsed::kUsage:
      refuse("%s: <num files> <file size (in bytes)>\n", prog_name);
    case Parsed::kUnknownOption:
      refuse("%s: unknown option %s (%s --help lists them)\n", prog_name,
             options.refused, prog_name);
    case Parsed::kUnknownMode:
      refuse("%s: --cache must be evict, flush-file or warm\n", prog_name);
    case Parsed::kNeedsValue:
      refuse("%s: %s needs a value\n", prog_name, options.refused);
  }
  int n = convert_argument(options.num_files);
  int size = convert_argument(options.file_size);
  if (size < 0 || size > kDataBlockBytes)
    refuse("%s: file size must be between 0 and %d bytes\n", prog_name,
           kDataBlockBytes);
  // One would overwrite the other.
  if (options.ranks_csv && options.latency_csv &&
      same_file_name(options.ranks_csv, options.latency_csv))
    refuse("%s: --ranks-csv and --latency-csv name the same file, %s\n",
           prog_name, options.latency_csv);

  // From here on every message names its rank, and a failure ends the job.
  const std::string name_and_rank =
      std::string(prog_name) + ": rank " + std::to_string(rank);
  prog_name = name_and_rank.c_str();
  set_failure_end(abort_job);
  stop_on_signals();
  explain_errors();
  use_monotonic_clock();

  // The lowest rank of each node writes and reads the node's flush file.
  MPI_Comm node;
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL,
                      &node);
  int node_rank;
  MPI_Comm_rank(node, &node_rank);
  const ClockAgreement clock = measure_clock_offsets(node, node_rank);
  const CacheMode mode = options.cache;
  const bool flushing = mode == CacheMode::kFlushFile;
  const bool flusher = flushing && node_rank == 0;
  const std::string own = rank_directory(rank);
  const std::string flush_place = options.flush_dir ? options.flush_dir : own;

  // What can be refused is refused before anything is made. O_PATH: like
  // small, small-mpi must run where it may write and enter but not read.
  base_fd = open(".", O_PATH | O_DIRECTORY);
  if (base_fd < 0)
    fail("%s: open . failed %d %d%s\n", prog_name, -1, errno,
         error_text(errno));
  if (rank == 0 && options.ranks_csv &&
      !open_pending(&ranks_csv, options.ranks_csv))
    fail("%s: cannot write %s: %s\n", prog_name, options.ranks_csv,
         strerror(errno));
  if (rank == 0 && options.latency_csv &&
      !open_pending(&latency_csv, options.latency_csv))
    fail("%s: cannot write %s: %s\n", prog_name, options.latency_csv,
         strerror(errno));
  if (flusher && options.flush_dir) {
    enter(flush_place);
    enter(".");
  }
  MPI_Barrier(MPI_COMM_WORLD);

  if (rank == 0) {
    if (options.shift != 0 && options.shift % ranks == 0)
      printf(
          "note: --shift %d is a multiple of the %d ranks: every rank reads "
          "and deletes its own files\n",
          options.shift, ranks);
    if (flushing)
      printf("creating a temporary file used to flush the cache: ");
    else
      printf("cache: %s\n", cache_mode_name(mode));
  }
  flush_rank_0();
  // A directory that exists is used: its earlier files are said, and kept.
  int earlier_files = 0;
  if (mkdir(own.c_str(), 0777) < 0) {
    if (errno != EEXIST)
      fail("%s: mkdir %s failed %d %d%s\n", prog_name, own.c_str(), -1, errno,
           error_text(errno));
    earlier_files = holds_earlier_files(own.c_str());
  }
  std::vector<int> ranks_earlier_files(ranks);
  MPI_Gather(&earlier_files, 1, MPI_INT, ranks_earlier_files.data(), 1, MPI_INT,
             0, MPI_COMM_WORLD);
  enter(own);
  creat_dir();
  int in_memory = on_memory_file_system();
  if (flusher) {
    enter(flush_place);
    flush_file_dir = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    create_flush_file();
  }
  MPI_Barrier(MPI_COMM_WORLD);
  const long long total = int64_t{n} * ranks;
  if (rank == 0) {
    if (flushing) printf("done.\n");
    for (int r = 0; r < ranks; r++)
      if (ranks_earlier_files[r])
        printf("note: %s is not empty: files of an earlier run stay\n",
               rank_directory(r).c_str());
    printf("small file benchmark: %lld %d-byte files\n", total, size);
  }
  flush_rank_0();

  // The step between two phases, on the files of `dir` that the phase
  // before worked on. It starts once every rank has ended that phase and
  // ends before the next one's barrier, so it lies outside every timed
  // loop. Each rank counts the files' cached pages, then drops them
  // (evict), or waits while its node's flusher reads the flush file
  // (flush-file), or does nothing (warm), and counts again.
  auto between_phases = [&](const std::string& dir) {
    MPI_Barrier(MPI_COMM_WORLD);
    step = kBetween;
    enter(dir);
    std::vector<int> before = count_cached_pages(n);
    std::vector<bool> dropped;
    Step step;
    if (mode == CacheMode::kEvict) {
      double began = MPI_Wtime();
      dropped = drop_cached_pages(n);
      step.seconds = MPI_Wtime() - began;
    } else if (flushing) {
      // Every rank of the node has counted before the pass, and counts
      // again once it is over.
      MPI_Barrier(node);
      if (flusher) {
        enter(flush_place);
        double began = MPI_Wtime();
        flush_cache();
        step.seconds = MPI_Wtime() - began;
        enter(dir);
      }
      MPI_Barrier(node);
    }
    step.evidence = sum_evidence(before, count_cached_pages(n), dropped);
    return step;
  };
  const int read_rank = shifted_rank(rank, options.shift, 1, ranks);
  const int delete_rank = shifted_rank(rank, options.shift, 2, ranks);
  // With --latency, one histogram per phase, allocated before the first.
  std::vector<LatencyHistogram> latency(options.latency ? 3 : 0);

  enter(own);
  step = kCreate;
  PhaseTimes creat = in_lock_step([&] {
    return options.latency ? creat_test(n, size, &latency[0])
                           : creat_test(n, size);
  });
  if (rank == 0) print_creat_rate(total, size, creat.job_seconds);
  flush_rank_0();
  Step before_read = between_phases(own);
  enter(rank_directory(read_rank));
  step = kRead;
  PhaseTimes read = in_lock_step([&] {
    return options.latency ? read_test(n, size, &latency[1])
                           : read_test(n, size);
  });
  if (rank == 0) print_read_rate(total, size, read.job_seconds);
  flush_rank_0();
  Step before_delete = between_phases(rank_directory(read_rank));
  enter(rank_directory(delete_rank));
  step = kDelete;
  PhaseTimes deleted = in_lock_step([&] {
    return options.latency ? delete_test(n, &latency[2]) : delete_test(n);
  });
  if (rank == 0) print_delete_rate(total, deleted.job_seconds);
  flush_rank_0();

  // A rank's tree is empty only once every rank has deleted; then each
  // removes its own, and a flusher the flush file it kept elsewhere.
  MPI_Barrier(MPI_COMM_WORLD);
  step = kCleanUp;
  enter(own);
  clean_dir();
  if (flusher && options.flush_dir) {
    enter(flush_place);
    unlink(kFlushFileName);  // missing only if someone else removed it
  }
  enter(".");
  rmdir(own.c_str());  // a directory that holds other files stays

  std::vector<std::string> hosts;
  if (options.ranks_csv) hosts = host_names();
  Steps read_steps = gather_steps(before_read);
  Steps delete_steps = gather_steps(before_delete);
  int any_in_memory = 0;
  MPI_Reduce(&in_memory, &any_in_memory, 1, MPI_INT, MPI_MAX, 0,
             MPI_COMM_WORLD);
  std::vector<LatencyHistogram> job;
  for (const LatencyHistogram& phase : latency)
    job.push_back(job_latency(phase));
  int status = 0;
  if (rank == 0) {
    print_ranks_line("creat", ranks, spread_of(creat.seconds));
    print_ranks_line("read", ranks, spread_of(read.seconds));
    print_ranks_line("delete", ranks, spread_of(deleted.seconds));
    if (options.latency) {
      fputs(latency_line("creat", job[0]).c_str(), stdout);
      fputs(latency_line("read", job[1]).c_str(), stdout);
      fputs(latency_line("delete", job[2]).c_str(), stdout);
    }
    print_cache_line("read", cache_mode_name(mode), total_of(read_steps));
    print_cache_line("delete", cache_mode_name(mode), total_of(delete_steps));
    if (clock.nodes > 1)
      printf(
          "clock: %d nodes, offsets to rank 0's clock up to %f sec, known "
          "within %f sec\n",
          clock.nodes, fabs(clock.largest_offset), clock.uncertainty);
    if (any_in_memory && mode != CacheMode::kWarm)
      printf(
          "note: the test files are on a tmpfs, which keeps files in memory "
          "only: their pages stay cached whatever is done\n");
    if (ranks_csv.stream) {
      std::vector<PhaseSeconds> phases = {
          {"creat", 0, creat.seconds, {}, {}},
          {"read", 1, read.seconds, read_steps.evidence, read_steps.seconds},
          {"delete", 2, deleted.seconds, delete_steps.evidence,
           delete_steps.seconds}};
      if (!write_ranks_csv(ranks_csv.stream, phases, hosts, n, size,
                           options.shift) ||
          !commit_pending(&ranks_csv))
        fail("%s: cannot write %s: %s\n", prog_name, options.ranks_csv,
             strerror(errno));
    }
    if (latency_csv.stream) {
      std::vector<PhaseLatency> phases = {
          {"creat", &job[0]}, {"read", &job[1]}, {"delete", &job[2]}};
      if (!write_latency_csv(latency_csv.stream, phases) ||
          !commit_pending(&latency_csv))
        fail("%s: cannot write %s: %s\n", prog_name, options.latency_csv,
             strerror(errno));
    }
    // The lines are the product: a run whose output was lost has failed.
    if (fflush(stdout) != 0 || ferror(stdout)) {
      fprintf(stderr, "%s: cannot write standard output\n", prog_name);
      status = 1;
    }
  }
  MPI_Finalize();
  return status;
}
