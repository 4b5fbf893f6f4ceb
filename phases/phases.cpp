#include "phases.h"

#include <cstdio>
#include <cstring>

#include "stonewall/stonewall.h"

// n files; with a limit, the files this rank starts before it, then, once
// every rank knows the most any rank made (the one collective between the
// two loops), those up to it. The seconds are both loops' and the
// collective's.
double creat_phase(PhaseWork* work) {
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
