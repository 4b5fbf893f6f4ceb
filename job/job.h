// small-mpi's MPI calls, each named for what it does for the run: the job's
// start and end, the lock step of the phases, and the collectives that
// bring every rank's figures to rank 0. This folder alone of small-mpi
// includes mpi.h; the run sequence (small_mpi.cpp) sees plain values.
//
// Every call here but refuse, abort_job and name_the_waits is collective:
// every rank of the job makes it, in the same order. The gathers and
// reductions give their result on rank 0; the other ranks get an unused
// value of the same kind.
//
// The waits of the job (every barrier, gather and reduction below but
// agree_on_clock's exchange) are watched once watch_waits has turned the
// watch on: each rank's arrival is told to the ranks that speak for the
// wait, and after --stall seconds the one that speaks says who has not
// arrived and where the job waits, then that the wait ended (see
// watch_waits).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "latency/latency.h"
#include "page_cache/page_cache.h"
#include "progress/progress.h"
#include "stonewall/stonewall.h"

// This rank's place in the job.
struct JobPlace {
  int rank = 0;
  int ranks = 1;
  int node_rank = 0;  // its rank among the ranks of its node
};

// How well the ranks' clocks were put onto rank 0's (on rank 0).
struct ClockAgreement {
  int nodes = 1;
  double largest_offset = 0;  // the largest offset of a node, either sign
  double uncertainty = 0;     // the largest half round trip it rests on
};

// Starts MPI (MPI_Init_thread, MPI_THREAD_SERIALIZED: the main thread makes
// the MPI calls; the watcher thread makes one only to end the job, and then
// holds the lock that the main thread must pass between its file calls and
// its next MPI call) and finds this rank's place: its rank, the count of
// ranks, and its rank on its node, the ranks that share memory
// (MPI_Comm_split_type), whose lowest rank is the node's flusher. Call
// first, with main's arguments.
JobPlace start_job(int* argc, char*** argv);

// Measures each node's offset to rank 0's monotonic clock, by which every
// rank's moments in in_lock_step are put onto rank 0's clock: zero on rank
// 0's node, whose ranks share its clock; on another node its lowest rank
// exchanges a few round trips with rank 0, the one of the shortest round
// trip giving the offset (known to within half of it), and passes it on
// to its node's ranks. Call once, before the first phase.
ClockAgreement agree_on_clock();

// Turns the stall watch of the waits on, where stall_seconds is above 0:
// from then on a rank that has waited stall_seconds in a collective says,
// if it speaks for the wait, on standard error
//   "small-mpi: rank 0: ranks 2-3 (node2) have not arrived for 10 s before
//   the read phase" (on one line; see wait_hung_line)
// and once the wait ends "small-mpi: rank 0: the wait before the read phase
// ended after 48.2 s". Rank 0 speaks, or, where it has not arrived, rank 1,
// or where neither has, the lowest rank of another node than rank 0's (for
// a node's barrier, its two lowest ranks); in a gather or reduction these
// wait until every rank has arrived, the others go on to the next wait.
// With end_on_stall the first line is the job's failure instead (fail:
// standard output, and the end of the job). Collective; call once, after
// name_the_rank's prog_name is set.
void watch_waits(double stall_seconds, bool end_on_stall);

// Where the waits that follow are, for their stall lines: "while the trees
// are made", "in the report". in_lock_step names its own.
void name_the_waits(std::string where);

// Ends MPI (MPI_Finalize) on a run that ends well or was refused, the notes
// of the stall watch completed first.
void end_job();

// A refused command line: every rank saw the same words, so every rank ends
// by itself with status 1 (MPI_Finalize, exit), and rank 0 alone prints
// the message.
[[noreturn]] void refuse(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// Ends every rank of the job with status 1 (MPI_Abort) after this rank's
// failure, standard output flushed first: the others may be waiting at a
// barrier that this one will never reach. For set_failure_end.
void abort_job();

// Every rank waits for every other (MPI_Barrier): what comes after it on
// any rank begins once what comes before it has ended on all.
void wait_for_all_ranks();

// The same for the ranks of this rank's node only: a node's flush pass
// begins once its ranks have counted their pages, and they count again
// once it is over.
void wait_for_node();

// A phase's times: its own loop's seconds for every rank, and the job's
// seconds, from the first rank's release of the barrier to the last rank's
// end of its loop, on rank 0's clock (on rank 0 only), with the moment of
// that release on rank 0's monotonic clock, in seconds (where the
// stonewall's seconds begin).
struct PhaseTimes {
  std::vector<double> seconds;
  double job_seconds = 0;
  double first_began = 0;
};

// One phase in lock step: every rank waits at the barrier, reads the clock
// as it leaves it, runs `loop` (which returns its own seconds) and reads
// the clock again; the moments and seconds go to rank 0. The ranks do not
// all leave at once nor run at once (more ranks than cores, a loaded
// node), so the phase is timed as the job saw it, not as its slowest loop.
// The waits are named by `phase` ("create"): "before the create phase"
// (where watched, a watched barrier comes first, so that the barrier that
// releases the ranks is as it is unwatched), "at the end of the create
// phase", and then "after the create phase" for the waits that follow.
PhaseTimes in_lock_step(const char* phase, const std::function<double()>& loop);

// Every rank's host name (MPI_Get_processor_name), indexed by rank.
std::vector<std::string> gather_hosts();

// Every rank's value, indexed by rank.
std::vector<double> gather_seconds(double own);
std::vector<CacheEvidence> gather_evidence(const CacheEvidence& own);

// Every rank's flag, indexed by rank.
std::vector<int> gather_flags(int own);

// True if any rank's `own` is true.
bool any_rank(bool own);

// The sum of every rank's `own` (the entries the list phase read).
long long total_of_all_ranks(long long own);

// The job's histogram of a phase: the sum of every rank's counts and the
// extremes of all.
LatencyHistogram job_latency(const LatencyHistogram& own);

// The most files any rank made by the stonewall (MPI_Allreduce), on every
// rank: the count each creates on up to. Sends one int per rank.
int most_of_all_ranks(int own);

// What all ranks had made by the stonewall: the total, the least and the
// moment the last rank stopped at its limit (three reductions of one value
// each), with `most` from most_of_all_ranks. `stopped` is this rank's stop
// at its limit, in seconds of its monotonic clock; the last stop is put on
// rank 0's clock by the rank's node's offset, as in_lock_step's moments are.
StonewallCounts job_stonewall(int made, int most, double stopped);

// The job's timeline per phase of `phases` (in that order): each phase as
// wide as its widest rank's (one reduction of a count per phase), then the
// sums of every rank's timeline_share in one reduction of 2 values per
// interval, as many on every rank whatever the number of ranks.
std::vector<PhaseTimeline> job_timeline(
    const std::vector<std::vector<long long>>& own,
    const std::vector<const char*>& phases);
