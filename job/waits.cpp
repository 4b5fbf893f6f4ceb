#include "waits.h"

#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "failure/failure.h"
#include "job.h"
#include "progress/progress.h"

namespace {

// A communicator whose waits are watched.
struct Group {
  MPI_Comm comm = MPI_COMM_NULL;
  // A duplicate of comm that carries the arrival notes alone, so that no
  // note meets a message of a collective.
  MPI_Comm notes = MPI_COMM_NULL;
  int rank = 0;
  int size = 1;
  std::vector<int> job_ranks;  // each member's rank in the job
  std::vector<int> speakers;   // the members that may speak, lowest first
  int waits = 0;               // the waits begun: the tag of their notes
};

// A speaker's notes of one wait: those come so far, and the receive posted
// for the next one (any member's, by the wait's tag).
struct Roll {
  MPI_Comm notes = MPI_COMM_NULL;
  int tag = 0;
  int left = 0;  // notes not yet received
  MPI_Request next = MPI_REQUEST_NULL;
  std::vector<char> arrived;  // by member
};

bool watching = false;
int64_t stall_ns = 0;
double stall_seconds = 0;
bool end_on_stall = false;
int tag_bound = 32767;  // the least MPI_TAG_UB any library has
Group world;
Group node_group;
std::vector<std::string> hosts;  // by rank in the job, on its speakers
std::string own_host;
std::string where = "before the phases";
// Notes sent, and rolls whose wait ended before every note came: both are
// completed by finish_notes.
std::vector<MPI_Request> sent;
std::vector<Roll> unfinished;

int64_t now_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

void set_up(Group* group, MPI_Comm comm) {
  group->comm = comm;
  MPI_Comm_dup(comm, &group->notes);
  MPI_Comm_rank(comm, &group->rank);
  MPI_Comm_size(comm, &group->size);
  group->job_ranks.resize(size_t(group->size));
  if (comm == MPI_COMM_WORLD) {
    for (int r = 0; r < group->size; r++) group->job_ranks[size_t(r)] = r;
  } else {
    int own;
    MPI_Comm_rank(MPI_COMM_WORLD, &own);
    MPI_Allgather(&own, 1, MPI_INT, group->job_ranks.data(), 1, MPI_INT, comm);
  }
  for (int speaker = 0; speaker < 2 && speaker < group->size; speaker++)
    group->speakers.push_back(speaker);
}

// The lowest rank of another node than rank 0's speaks for the job too, so
// that a node cut off with rank 0 on it leaves a rank that can.
void add_another_nodes_speaker() {
  const bool on_rank_0s_node = node_group.job_ranks[0] == 0;
  int own = on_rank_0s_node ? INT_MAX : world.rank;
  int lowest = INT_MAX;
  MPI_Allreduce(&own, &lowest, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  if (lowest != INT_MAX && lowest > 1) world.speakers.push_back(lowest);
}

// The host of every rank, on the job's speakers alone: a node's barrier
// waits only for ranks of the speaker's own host.
void gather_hosts_to_speakers() {
  char own[MPI_MAX_PROCESSOR_NAME] = {};
  int length;
  MPI_Get_processor_name(own, &length);
  own_host = own;
  std::vector<char> all;
  for (int speaker : world.speakers) {
    const bool mine = speaker == world.rank;
    if (mine) all.resize(size_t(world.size) * MPI_MAX_PROCESSOR_NAME);
    MPI_Gather(own, MPI_MAX_PROCESSOR_NAME, MPI_CHAR,
               mine ? all.data() : nullptr, MPI_MAX_PROCESSOR_NAME, MPI_CHAR,
               speaker, MPI_COMM_WORLD);
    if (!mine) continue;
    for (int r = 0; r < world.size; r++)
      hosts.emplace_back(&all[size_t(r) * MPI_MAX_PROCESSOR_NAME]);
  }
}

bool is_one_of(const std::vector<int>& ranks, int rank) {
  return std::find(ranks.begin(), ranks.end(), rank) != ranks.end();
}

// Takes every note that has come.
void take_notes(Roll* roll) {
  while (roll->next != MPI_REQUEST_NULL) {
    int got = 0;
    MPI_Status status;
    MPI_Test(&roll->next, &got, &status);
    if (!got) return;
    roll->arrived[size_t(status.MPI_SOURCE)] = 1;
    if (--roll->left > 0)
      MPI_Irecv(nullptr, 0, MPI_BYTE, MPI_ANY_SOURCE, roll->tag, roll->notes,
                &roll->next);
  }
}

// A speaker speaks where no lower speaker has arrived: that one would.
bool speaks_first(const Group& group, const Roll& roll) {
  for (int speaker : group.speakers)
    if (speaker < group.rank && roll.arrived[size_t(speaker)]) return false;
  return true;
}

void say_hung(const Group& group, const Roll& roll) {
  std::vector<int> missing;
  for (int member = 0; member < group.size; member++)
    if (!roll.arrived[size_t(member)])
      missing.push_back(group.job_ranks[size_t(member)]);
  std::sort(missing.begin(), missing.end());
  // A node's barrier waits for ranks of this rank's host alone.
  const bool on_node = &group == &node_group;
  std::vector<std::string> node_hosts;
  if (on_node) node_hosts.assign(size_t(world.size), own_host);
  const std::string who =
      missing.empty() ? ""
                      : ranks_and_hosts(missing, on_node ? node_hosts : hosts);
  std::string line = wait_hung_line(prog_name, who, stall_seconds, where);
  if (end_on_stall) fail("%s", line.c_str());
  fputs(line.c_str(), stderr);
  fflush(stderr);
}

}  // namespace

void start_watching(MPI_Comm node, double seconds, bool end) {
  // Beyond 100 years a stall is never seen: so the nanoseconds fit.
  stall_ns = int64_t(std::min(seconds, 3.2e9) * 1e9);
  if (stall_ns <= 0) return;
  watching = true;
  stall_seconds = seconds;
  end_on_stall = end;
  int* bound = nullptr;
  int found = 0;
  MPI_Comm_get_attr(MPI_COMM_WORLD, MPI_TAG_UB, &bound, &found);
  if (found && bound) tag_bound = *bound;
  set_up(&world, MPI_COMM_WORLD);
  set_up(&node_group, node);
  add_another_nodes_speaker();
  gather_hosts_to_speakers();
}

void name_the_waits(std::string place) { where = std::move(place); }

void finish_watched(MPI_Comm comm, MPI_Request* request, Waiters waiters) {
  if (!watching) {
    MPI_Wait(request, MPI_STATUS_IGNORE);
    return;
  }
  Group& group = comm == world.comm ? world : node_group;
  Roll roll;
  roll.notes = group.notes;
  roll.tag = group.waits;
  group.waits = group.waits == tag_bound ? 0 : group.waits + 1;
  for (int speaker : group.speakers) {
    if (speaker == group.rank) continue;
    sent.emplace_back();
    MPI_Isend(nullptr, 0, MPI_BYTE, speaker, roll.tag, group.notes,
              &sent.back());
  }
  const bool speaker = is_one_of(group.speakers, group.rank);
  if (speaker) {
    roll.arrived.assign(size_t(group.size), 0);
    roll.arrived[size_t(group.rank)] = 1;
    roll.left = group.size - 1;
    if (roll.left > 0)
      MPI_Irecv(nullptr, 0, MPI_BYTE, MPI_ANY_SOURCE, roll.tag, group.notes,
                &roll.next);
  }
  // In a gather or reduction the collective ends for every rank but the
  // root once its part is sent: a speaker other than the root waits for
  // every note instead, so that it speaks where rank 0 has not arrived,
  // and does not take rank 0 for missing at the next wait while rank 0
  // still waits in this one.
  const bool awaits_notes =
      speaker && waiters == Waiters::kRoot && group.rank != 0;
  const int64_t began = now_ns();
  // The wait counts as one file: 0 done until it ends.
  StallWatch watch(stall_ns);
  watch.reset(0, 0);
  bool said = false;
  for (bool ended = false; !ended;) {
    int done = 0;
    MPI_Test(request, &done, MPI_STATUS_IGNORE);
    if (speaker) take_notes(&roll);
    ended = done && (!awaits_notes || roll.left == 0);
    StallWatch::Word word = watch.see(now_ns() - began, ended);
    if (word.kind == StallWatch::Word::kHung && speaker &&
        speaks_first(group, roll)) {
      say_hung(group, roll);
      said = true;
    } else if (word.kind == StallWatch::Word::kReturned && said) {
      fputs(wait_ended_line(prog_name, where, word.seconds).c_str(), stderr);
      fflush(stderr);
    }
  }
  if (roll.next != MPI_REQUEST_NULL) unfinished.push_back(std::move(roll));
}

void watched_arrival() {
  if (!watching) return;
  MPI_Request request;
  MPI_Ibarrier(MPI_COMM_WORLD, &request);
  finish_watched(MPI_COMM_WORLD, &request, Waiters::kAll);
}

void finish_notes() {
  for (Roll& roll : unfinished) {
    MPI_Wait(&roll.next, MPI_STATUS_IGNORE);
    for (int left = roll.left - 1; left > 0; left--)
      MPI_Recv(nullptr, 0, MPI_BYTE, MPI_ANY_SOURCE, roll.tag, roll.notes,
               MPI_STATUS_IGNORE);
  }
  unfinished.clear();
  MPI_Waitall(int(sent.size()), sent.data(), MPI_STATUSES_IGNORE);
  sent.clear();
}
