#include "phases.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "failure/failure.h"
#include "stonewall/stonewall.h"

namespace {

// The directory the create phase works in, opened before its clock starts
// for the syncfs that ends it (small-mpi --sync phase). O_RDONLY: syncfs
// takes no O_PATH descriptor.
int open_tree() {
  int tree = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tree < 0)
    fail("%s: open . failed %d %d%s\n", prog_name, tree, errno,
         error_text(errno));
  return tree;
}

// One syncfs of the file system that holds the tree, which writes out
// every file the loop made; returns its seconds. A failure is printed and
// passed over, as a file's fsync is.
double sync_tree(int tree) {
  int64_t began = monotonic_ns();
  if (syncfs(tree) < 0)
    printf("%s: syncfs failed: %s\n", prog_name, strerror(errno));
  double seconds = double(monotonic_ns() - began) / 1e9;
  close(tree);
  return seconds;
}

// n files; with a limit, the files this rank starts before it, then, once
// every rank knows the most any rank made (the one collective between the
// two loops), those up to it. The seconds are both loops' and the
// collective's.
double creat_files(PhaseWork* work) {
  if (work->stonewall <= 0) {
    int made;
    // A count of 0 or below makes nothing, and is counted as small counts
    // it: work->n stays.
    return creat_test(0, work->n, work->size, work->files, &made);
  }
  int64_t began = monotonic_ns();
  Stonewall stonewall(began, work->stonewall);
  PhaseFiles limited = work->files;
  limited.stonewall = &stonewall;
  creat_test(0, work->n, work->size, limited, &work->made.at_limit);
  work->made.stopped = double(monotonic_ns()) / 1e9;
  int most = work->job->most_of_all_ranks(work->made.at_limit);
  creat_test(work->made.at_limit, most, work->size, work->files, &work->n);
  return double(monotonic_ns() - began) / 1e9;
}

}  // namespace

// The files, then with --sync phase the syncfs of their tree, inside the
// phase's time.
double creat_phase(PhaseWork* work) {
  if (work->files.sync != SyncMode::kPhase) return creat_files(work);
  int tree = open_tree();
  double seconds = creat_files(work);
  return seconds + sync_tree(tree);
}

double stat_phase(PhaseWork* work) {
  return stat_test(work->n, work->size, work->files);
}

double read_phase(PhaseWork* work) {
  return read_test(work->n, work->size, work->files);
}

double list_phase(PhaseWork* work) {
  return list_test(work->n, work->share, work->files, &work->entries);
}

double delete_phase(PhaseWork* work) {
  return delete_test(work->n, work->files);
}

const Phase* phase_named(const char* name) {
  for (const Phase& phase : kPhases)
    if (strcmp(phase.name, name) == 0) return &phase;
  return nullptr;
}

double phase_rate(const Phase& phase, long long n, int size, double elapsed) {
  return phase.counts == RateCount::kBytes ? kb_per_sec(n, size, elapsed)
                                           : files_per_sec(n, elapsed);
}

void print_rate_line(const Phase& phase, long long files, int size,
                     double elapsed) {
  double rate = phase_rate(phase, files, size, elapsed);
  if (phase.counts == RateCount::kBytes)
    printf("%s: %lld %d-byte files in%s%f sec = %f KB/sec\n", phase.name, files,
           size, phase.after_in, elapsed, rate);
  else {
    const char* what =
        phase.counts == RateCount::kEntries ? "entries" : "files";
    printf("%s: %lld %s in%s%f sec = %f %s/sec\n", phase.name, files, what,
           phase.after_in, elapsed, rate, what);
  }
}
