// The stall watch of the job's waits, for job.cpp's collectives: each is
// started in its non-blocking form and ended by finish_watched, which tests
// it in a loop and, where the waits are watched (watch_waits in job.h),
// says which ranks have not arrived once the wait has lasted --stall
// seconds. Internal to job/.
#pragma once

#include <mpi.h>

// Who waits in a collective: every rank (a barrier, an allreduce), or the
// root alone (a gather or a reduction to rank 0, whose other ranks go on
// once their part is sent, or once the ranks below them in the library's
// tree have sent theirs).
enum class Waiters { kAll, kRoot };

// Sets up the watch of `node`'s waits and of the whole job's, collectively
// (every rank, once): the hosts of all ranks, the ranks that speak for each
// communicator, a duplicate of each for the arrival notes. A stall_seconds
// of 0 or below turns the watch off, and then nothing is set up.
void start_watching(MPI_Comm node, double stall_seconds, bool end_on_stall);

// Ends `request`, a collective of `comm` (MPI_COMM_WORLD or the node's)
// started just before. Unwatched: MPI_Wait. Watched: this rank first sends
// a note of its arrival to each rank that speaks for the communicator (its
// ranks 0 and 1 and, for the job, the lowest rank of another node than rank
// 0's), then tests the request in a loop, as a blocking collective's own
// wait polls. A speaker counts the notes that arrive, and in a gather or
// reduction, which ends at once for a rank other than the root, waits for
// all of them. After --stall seconds the lowest speaker whose lower
// speakers' notes have not come says on standard error which ranks have
// not arrived (with end_on_stall it fails instead, which ends the job), and
// says when the wait ends.
void finish_watched(MPI_Comm comm, MPI_Request* request, Waiters waiters);

// Where the waits are watched, a watched barrier of every rank; nothing
// else. in_lock_step puts it before the phase's own barrier, so that the
// release of that one, which times the phase, is not changed.
void watched_arrival();

// Completes every note sent and received that outlived its wait, before
// MPI_Finalize: every rank has arrived at every wait by then, so each note
// has been sent.
void finish_notes();
