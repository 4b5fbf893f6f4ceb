// The small-file workload: the test tree, the phase timer and the three timed
// phases, with the buffers they share. Failures are reported through
// failure/failure.h.
//
// Each phase takes the file count and, where it needs one, the size. Counts
// of zero or below touch no file; sizes must lie in 0 ... kDataBlockBytes,
// which the caller checks before any phase runs.
#pragma once

#include <cstddef>

// Directories "d0" ... "d99" hold the test files, dealt out in turn.
constexpr int kDirCount = 100;
// Room for "d%d/g%d" of any int index (17 bytes at most) with spare.
constexpr std::size_t kPathBytes = 32;
// The largest file size the phases serve; the data block is this long.
constexpr int kDataBlockBytes = 40960;
// Buffers shared for the whole run and allocated once: the directory name
// while the set is made or removed, the current test file path, and the
// data block (all zero) that the create phase writes and the read phase
// reads into.
extern char dir[kPathBytes];
extern char name[kPathBytes];
extern char buf[kDataBlockBytes];

// Writes the path of test file `index` (index >= 0), "d%d/g%d" of
// (index mod 100, index), with its terminator into `out`, which holds
// kPathBytes.
void format_test_path(char* out, int index);

// Creates "d0" ... "d99" in ascending order with mode 0777 (less the
// caller's umask). A directory that exists or cannot be made is passed over
// in silence: a missing one shows up as the create phase's failure.
void creat_dir();

// Removes "d0" ... "d99" in ascending order, then the flush file. Every
// removal that fails (a directory that is missing or holds other files, a
// flush file that is not there) is passed over in silence.
void clean_dir();

// The phase timer: start reads the wall clock into one shared start time;
// stop returns the seconds since then, with microsecond resolution. One
// phase is timed at a time.
void start();
double stop();

// The rate-line arithmetic: n * size bytes, counted without wrapping, in
// kilobytes of 1000 bytes per second, and n files per second. Neither
// guards the division: a zero interval gives an infinity or not-a-number.
double kb_per_sec(int n, int size, double elapsed);
double files_per_sec(int n, double elapsed);

// The create phase: for each of n files, open with creation and truncation
// (mode 0700), write `size` bytes of the data block, fsync and close, then
// print the "creat:" rate line. A failed open or write prints its message
// and ends the run through fail; a failed fsync or close prints its
// message and the phase goes on.
void creat_test(int n, int size);

// The read phase: for each of n files, open read-only, read up to `size`
// bytes in one call and close, then print the "read:" rate line. A failed
// open or read ends the run through fail; a failed close is printed and
// passed over.
void read_test(int n, int size);

// The delete phase: unlinks each of n files, then prints the "delete:" rate
// line. A failed unlink ends the run through fail.
void delete_test(int n);
