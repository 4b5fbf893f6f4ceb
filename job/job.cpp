/*
 * Runs the MPI side of a job: it places each rank, puts the nodes' clocks onto one scale, times
 * phases in lock step and brings figures to rank 0. start_job fills the place and the node
 * communicator that the rest relies on, and agree_on_clock sets the offset that in_lock_step and
 * job_stonewall add to their moments. Most collectives are started in their nonblocking form and
 * completed in finish_watched, which is told whether all ranks or only the root wait for the
 * outcome. Send and receive buffers are locals, so each request must be complete before its
 * function reads the result or returns.
 */
#include "job.h"

#include <mpi.h>
#include <time.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "waits.h"

namespace {

JobPlace place;
MPI_Comm node = MPI_COMM_NULL;

// What moves this rank's monotonic clock onto rank 0's.
double clock_offset = 0;

// Rounds of the exchange with each node: its best round, the one of the
// shortest round trip, gives the offset.
constexpr int kClockRounds = 8;

// The monotonic clock in seconds: the ranks of one node share it.
double monotonic_now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

}  // namespace

JobPlace start_job(int* argc, char*** argv) {
  // The watcher thread of progress/ makes one MPI call, the abort of a job
  // it ends, while the main thread is held out of MPI (job.h).
  int provided;
  MPI_Init_thread(argc, argv, MPI_THREAD_SERIALIZED, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, &place.rank);
  MPI_Comm_size(MPI_COMM_WORLD, &place.ranks);
  // With the world rank as key, node ranks keep the world's order, so node rank 0 is the lowest
  // world rank of its node, and world rank 0 leads its own.
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, place.rank,
                      MPI_INFO_NULL, &node);
  MPI_Comm_rank(node, &place.node_rank);
  return place;
}

// Rank 0 sends to the lowest rank of every other node, which answers with
// its clock; the offset is the mean of rank 0's clock before and after,
// less the answer.
ClockAgreement agree_on_clock() {
  MPI_Comm leaders;
  // One leader per node joins; MPI_UNDEFINED gives the other ranks MPI_COMM_NULL, and they go
  // straight to the broadcast below. The key makes world rank 0 leader 0.
  MPI_Comm_split(MPI_COMM_WORLD, place.node_rank == 0 ? 0 : MPI_UNDEFINED,
                 place.rank, &leaders);
  ClockAgreement agreement;
  if (leaders != MPI_COMM_NULL) {
    int leader;
    MPI_Comm_rank(leaders, &leader);
    MPI_Comm_size(leaders, &agreement.nodes);
    for (int other = 1; other < agreement.nodes; other++) {
      // Leader 0 takes part in every turn, any other leader in its own alone, so the exchanges run
      // one after another and do not disturb each other's round trips.
      if (leader != 0 && leader != other) continue;
      // Negative means no round measured yet, so the first round is always taken.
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
            // Assumes the answer was read midway through the round trip. Sent at 10.0, back at
            // 10.4 and an answer of 3.1 give 10.2 - 3.1 = 7.1, which added to the other node's 3.1
            // yields 10.2 on rank 0's clock.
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
        // Tag 1 sets the final offset apart from the rounds' clock readings, which use tag 0.
        MPI_Send(&offset, 1, MPI_DOUBLE, other, 1, leaders);
        // Magnitudes are compared but the signed value is kept: offsets of -5 and then 3 leave -5.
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
  // Every rank of the node takes its leader's offset. Leader 0 never receives one, so its node
  // shares the initial 0.
  MPI_Bcast(&clock_offset, 1, MPI_DOUBLE, 0, node);
  return agreement;
}

void watch_waits(double stall_seconds, bool end_on_stall) {
  start_watching(node, stall_seconds, end_on_stall);
}

void end_job() {
  finish_notes();
  MPI_Finalize();
}

void refuse(const char* format, ...) {
  if (place.rank == 0) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
  }
  // MPI_Finalize is collective, so this path is only for a refusal that every rank reaches.
  MPI_Finalize();
  exit(1);
}

void abort_job() {
  fflush(stdout);  // MPI_Abort does not write out what stdio holds
  MPI_Abort(MPI_COMM_WORLD, 1);
}

void wait_for_all_ranks() {
  MPI_Request request;
  MPI_Ibarrier(MPI_COMM_WORLD, &request);
  finish_watched(MPI_COMM_WORLD, &request, Waiters::kAll);
}

void wait_for_node() {
  MPI_Request request;
  MPI_Ibarrier(node, &request);
  finish_watched(node, &request, Waiters::kAll);
}

PhaseTimes in_lock_step(const char* phase,
                        const std::function<double()>& loop) {
  name_the_waits(std::string("before the ") + phase + " phase");
  watched_arrival();
  MPI_Barrier(MPI_COMM_WORLD);
  double began = monotonic_now();
  double seconds = loop();
  double ended = monotonic_now();
  // Only the two moments are shifted by the offset; the loop's seconds are a duration, which no
  // offset changes.
  double own[3] = {seconds, began + clock_offset, ended + clock_offset};
  std::vector<double> all(size_t(place.ranks) * 3);
  name_the_waits(std::string("at the end of the ") + phase + " phase");
  MPI_Request request;
  MPI_Igather(own, 3, MPI_DOUBLE, all.data(), 3, MPI_DOUBLE, 0, MPI_COMM_WORLD,
              &request);
  finish_watched(MPI_COMM_WORLD, &request, Waiters::kRoot);
  name_the_waits(std::string("after the ") + phase + " phase");
  PhaseTimes times;
  // Seeded from rank 0's own entry, since a starting value of 0 could win the minimum over real
  // clock readings.
  double first_began = all[1];
  double last_ended = all[2];
  for (int r = 0; r < place.ranks; r++) {
    times.seconds.push_back(all[size_t(r) * 3]);
    first_began = fmin(first_began, all[size_t(r) * 3 + 1]);
    last_ended = fmax(last_ended, all[size_t(r) * 3 + 2]);
  }
  // With rank 0 running from 10.0 to 12.0 and rank 1 from 10.1 to 12.5, the job took 2.5 seconds,
  // though neither loop ran longer than 2.4.
  times.job_seconds = last_ended - first_began;
  times.first_began = first_began;
  return times;
}

std::vector<std::string> gather_hosts() {
  // Zeroed, and sent at full width because the gather takes the same count from each rank; the
  // zeros after the name end the string read back from its slot.
  char own[MPI_MAX_PROCESSOR_NAME] = {};
  int length;
  MPI_Get_processor_name(own, &length);
  std::vector<char> all(size_t(place.ranks) * MPI_MAX_PROCESSOR_NAME);
  MPI_Request request;
  MPI_Igather(own, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, all.data(),
              MPI_MAX_PROCESSOR_NAME, MPI_CHAR, 0, MPI_COMM_WORLD, &request);
  finish_watched(MPI_COMM_WORLD, &request, Waiters::kRoot);
  std::vector<std::string> hosts;
  for (int r = 0; r < place.ranks; r++)
    hosts.emplace_back(&all[size_t(r) * MPI_MAX_PROCESSOR_NAME]);
  return hosts;
}

std::vector<double> gather_seconds(double own) {
  std::vector<double> all(place.ranks);
  MPI_Request request;
  MPI_Igather(&own, 1, MPI_DOUBLE, all.data(), 1, MPI_DOUBLE, 0, MPI_COMM_WORLD,
              &request);
  finish_watched(MPI_COMM_WORLD, &request, Waiters::kRoot);
  return all;
}

std::vector<CacheEvidence> gather_evidence(const CacheEvidence& own) {
  // The gather counts four values per rank, so a change of the struct's size must stop the build
  // until the count is changed too.
  static_assert(sizeof(CacheEvidence) == 4 * sizeof(long long),
                "CacheEvidence is sent as four long long");
  std::vector<CacheEvidence> all(place.ranks);
  MPI_Request request;
  MPI_Igather(&own, 4, MPI_LONG_LONG, all.data(), 4, MPI_LONG_LONG, 0,
              MPI_COMM_WORLD, &request);
  finish_watched(MPI_COMM_WORLD, &request, Waiters::kRoot);
  return all;
}

std::vector<int> gather_flags(int own) {
  std::vector<int> all(place.ranks);
  MPI_Request request;
  MPI_Igather(&own, 1, MPI_INT, all.data(), 1, MPI_INT, 0, MPI_COMM_WORLD,
              &request);
  finish_watched(MPI_COMM_WORLD, &request, Waiters::kRoot);
  return all;
}

bool any_rank(bool own) {
  // MPI_MAX over 0 and 1 acts as a logical or.
  int mine = own, any = 0;
  MPI_Request request;
  MPI_Ireduce(&mine, &any, 1, MPI_INT, MPI_MAX, 0, MPI_COMM_WORLD, &request);
  finish_watched(MPI_COMM_WORLD, &request, Waiters::kRoot);
  return any != 0;
}

long long total_of_all_ranks(long long own) {
  long long total = 0;
  MPI_Request request;
  MPI_Ireduce(&own, &total, 1, MPI_LONG_LONG, MPI_SUM, 0, MPI_COMM_WORLD,
              &request);
  finish_watched(MPI_COMM_WORLD, &request, Waiters::kRoot);
  return total;
}

LatencyHistogram job_latency(const LatencyHistogram& own) {
  LatencyHistogram job;
  MPI_Request request;
  MPI_Ireduce(own.counts.data(), job.counts.data(), kLatencyBuckets,
              MPI_UINT64_T, MPI_SUM, 0, MPI_COMM_WORLD, &request);
  finish_watched(MPI_COMM_WORLD, &request, Waiters::kRoot);
  // The request can be reused because the reduction before it has already been completed.
  MPI_Ireduce(&own.min_ns, &job.min_ns, 1, MPI_UINT64_T, MPI_MIN, 0,
              MPI_COMM_WORLD, &request);
  finish_watched(MPI_COMM_WORLD, &request, Waiters::kRoot);
  MPI_Ireduce(&own.max_ns, &job.max_ns, 1, MPI_UINT64_T, MPI_MAX, 0,
              MPI_COMM_WORLD, &request);
  finish_watched(MPI_COMM_WORLD, &request, Waiters::kRoot);
  return job;
}

int most_of_all_ranks(int own) {
  int most = own;
  MPI_Request request;
  MPI_Iallreduce(&own, &most, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD, &request);
  // Every rank uses this result, so all of them wait, unlike in the reductions to rank 0.
  finish_watched(MPI_COMM_WORLD, &request, Waiters::kAll);
  return most;
}

StonewallCounts job_stonewall(int made, int most, double stopped) {
  StonewallCounts at;
  at.least = made;
  at.most = most;
  // Widened before the sum: 3000 ranks with 1000000 files each make 3000000000, past the range of
  // int.
  long long own = made;
  double own_stop = stopped + clock_offset;
  MPI_Request request;
  MPI_Ireduce(&made, &at.least, 1, MPI_INT, MPI_MIN, 0, MPI_COMM_WORLD,
              &request);
  finish_watched(MPI_COMM_WORLD, &request, Waiters::kRoot);
  MPI_Ireduce(&own, &at.files, 1, MPI_LONG_LONG, MPI_SUM, 0, MPI_COMM_WORLD,
              &request);
  finish_watched(MPI_COMM_WORLD, &request, Waiters::kRoot);
  MPI_Ireduce(&own_stop, &at.last_stop, 1, MPI_DOUBLE, MPI_MAX, 0,
              MPI_COMM_WORLD, &request);
  finish_watched(MPI_COMM_WORLD, &request, Waiters::kRoot);
  return at;
}

std::vector<PhaseTimeline> job_timeline(
    const std::vector<std::vector<long long>>& own,
    const std::vector<const char*>& phases) {
  std::vector<int> widths(phases.size(), 0);
  // A phase for which this rank has no timeline keeps width 0, so all ranks still reduce the same
  // number of widths.
  for (size_t p = 0; p < phases.size() && p < own.size(); p++)
    widths[p] = int(own[p].size());
  std::vector<int> widest(phases.size(), 0);
  MPI_Request request;
  MPI_Iallreduce(widths.data(), widest.data(), int(phases.size()), MPI_INT,
                 MPI_MAX, MPI_COMM_WORLD, &request);
  finish_watched(MPI_COMM_WORLD, &request, Waiters::kAll);
  std::vector<long long> shares;
  for (size_t p = 0; p < phases.size(); p++) {
    // Shares are cut to the widest rank's width because a reduction needs equal lengths
    // everywhere: ranks with 3 and 5 intervals both contribute 10 values.
    std::vector<long long> share = timeline_share(
        p < own.size() ? own[p] : std::vector<long long>(), widest[p]);
    shares.insert(shares.end(), share.begin(), share.end());
  }
  std::vector<long long> sums(shares.size(), 0);
  MPI_Ireduce(shares.data(), sums.data(), int(shares.size()), MPI_LONG_LONG,
              MPI_SUM, 0, MPI_COMM_WORLD, &request);
  finish_watched(MPI_COMM_WORLD, &request, Waiters::kRoot);
  std::vector<PhaseTimeline> job;
  auto at = sums.begin();
  for (size_t p = 0; p < phases.size(); p++) {
    // Splits the sums in the order the shares were joined. Widths of 5 and 2 give the first phase
    // values 0 to 9 and the second 10 to 13, so each share must hold exactly twice its phase's
    // width.
    auto end = at + 2 * widest[p];
    job.push_back({phases[p], std::vector<long long>(at, end)});
    at = end;
  }
  return job;
}
