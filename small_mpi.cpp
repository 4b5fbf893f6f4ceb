// small-mpi: small's workload on every rank of an MPI job at once, each rank
// in a directory of its own, the phases in lock step, the test files' pages
// dropped from the page cache between the phases. Rank 0 prints small's
// five lines with the totals of all ranks, then one line per phase on the
// spread of the ranks' times, then the evidence of each step between phases.

#include <fcntl.h>
#include <mpi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
#include "page_cache/page_cache.h"
#include "ranks/ranks.h"
#include "workload/workload.h"

namespace {

int rank = 0;
int ranks = 1;

// A failure on one rank ends every rank: the others may be waiting at a
// barrier that this one will never reach.
void abort_job() {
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

// One phase in lock step: every rank waits at the barrier, times its own
// loop from the barrier's release and hands its seconds to rank 0, which
// gets every rank's (the others get an unused vector).
template <typename Loop>
std::vector<double> in_lock_step(Loop loop) {
  MPI_Barrier(MPI_COMM_WORLD);
  double seconds = loop();
  std::vector<double> all(ranks);
  MPI_Gather(&seconds, 1, MPI_DOUBLE, all.data(), 1, MPI_DOUBLE, 0,
             MPI_COMM_WORLD);
  return all;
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
  }
  int n = convert_argument(options.num_files);
  int size = convert_argument(options.file_size);
  if (size < 0 || size > kDataBlockBytes)
    refuse("%s: file size must be between 0 and %d bytes\n", prog_name,
           kDataBlockBytes);

  // From here on every message names its rank, and a failure ends the job.
  const std::string name_and_rank =
      std::string(prog_name) + ": rank " + std::to_string(rank);
  prog_name = name_and_rank.c_str();
  set_failure_end(abort_job);
  explain_errors();
  use_monotonic_clock();

  // The lowest rank of each node writes and reads the node's flush file.
  MPI_Comm node;
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL,
                      &node);
  int node_rank;
  MPI_Comm_rank(node, &node_rank);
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
  FILE* csv = nullptr;
  if (rank == 0 && options.ranks_csv) {
    csv = fopen(options.ranks_csv, "w");
    if (!csv)
      fail("%s: cannot write %s: %s\n", prog_name, options.ranks_csv,
           strerror(errno));
  }
  if (flusher && options.flush_dir) {
    enter(flush_place);
    enter(".");
  }
  MPI_Barrier(MPI_COMM_WORLD);

  if (rank == 0) {
    if (flushing)
      printf("creating a temporary file used to flush the cache: ");
    else
      printf("cache: %s\n", cache_mode_name(mode));
  }
  flush_rank_0();
  mkdir(own.c_str(), 0777);  // one that cannot be made cannot be entered
  enter(own);
  creat_dir();
  int in_memory = on_memory_file_system();
  if (flusher) {
    enter(flush_place);
    create_flush_file();
  }
  MPI_Barrier(MPI_COMM_WORLD);
  const long long total = int64_t{n} * ranks;
  if (rank == 0) {
    if (flushing) printf("done.\n");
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

  enter(own);
  std::vector<double> creat = in_lock_step([&] { return creat_test(n, size); });
  if (rank == 0) print_creat_rate(total, size, spread_of(creat).max);
  flush_rank_0();
  Step before_read = between_phases(own);
  enter(rank_directory(read_rank));
  std::vector<double> read = in_lock_step([&] { return read_test(n, size); });
  if (rank == 0) print_read_rate(total, size, spread_of(read).max);
  flush_rank_0();
  Step before_delete = between_phases(rank_directory(read_rank));
  enter(rank_directory(delete_rank));
  std::vector<double> deleted = in_lock_step([&] { return delete_test(n); });
  if (rank == 0) print_delete_rate(total, spread_of(deleted).max);
  flush_rank_0();

  // A rank's tree is empty only once every rank has deleted; then each
  // removes its own, and a flusher the flush file it kept elsewhere.
  MPI_Barrier(MPI_COMM_WORLD);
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
  int status = 0;
  if (rank == 0) {
    print_ranks_line("creat", ranks, spread_of(creat));
    print_ranks_line("read", ranks, spread_of(read));
    print_ranks_line("delete", ranks, spread_of(deleted));
    print_cache_line("read", cache_mode_name(mode), total_of(read_steps));
    print_cache_line("delete", cache_mode_name(mode), total_of(delete_steps));
    if (any_in_memory && mode != CacheMode::kWarm)
      printf(
          "note: the test files are on a tmpfs, which keeps files in memory "
          "only: their pages stay cached whatever is done\n");
    if (csv) {
      std::vector<PhaseSeconds> phases = {
          {"creat", 0, creat, {}, {}},
          {"read", 1, read, read_steps.evidence, read_steps.seconds},
          {"delete", 2, deleted, delete_steps.evidence, delete_steps.seconds}};
      if (!write_ranks_csv(csv, phases, hosts, n, size, options.shift) ||
          fclose(csv) != 0)
        fail("%s: cannot write %s: %s\n", prog_name, options.ranks_csv,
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
