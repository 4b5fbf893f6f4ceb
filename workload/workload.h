// The small-file workload: the test tree, the phase timer and the three timed
// phases' loops (phases/ holds the table of phases, their rate lines and
// small-mpi's run of each).
//
// Each phase takes the file count and, where it needs one, the size, runs its
// loop over the test files under the working directory and returns its
// elapsed seconds; it prints nothing but failure messages. Counts of zero or
// below touch no file; sizes must lie in 0 ... kDataBlockBytes, which the
// caller checks before any phase runs. The phases share one path buffer and
// one data block (all zero but with small-mpi --verify), allocated once for
// the whole run, so they run one after another. Failures are reported
// through failure/failure.h.
#pragma once

#include <atomic>
#include <cstddef>

struct LatencyHistogram;  // latency/latency.h
class Stonewall;          // stonewall/stonewall.h

// Directories "d0" ... "d99" hold small's test files, dealt out in turn.
constexpr int kDirCount = 100;
// The most directories small-mpi deals its files over (--dirs).
constexpr int kMaxDirCount = 100000;
// Room for the longest path, "d99999/g2147483647.2147483647" (29 bytes),
// and its terminator.
constexpr std::size_t kPathBytes = 32;
// The largest file size the phases serve; the data block is this long.
constexpr int kDataBlockBytes = 40960;

// Writes small's path of test file `index` (index >= 0), "d%d/g%d" of
// (index mod 100, index), with its terminator into `out`, which holds
// kPathBytes.
void format_test_path(char* out, int index);

// How small-mpi names its test files: file `index` is "d%d/g%d" of (index
// mod dirs, index), followed by `suffix` ("" for small's names, ".3" for
// rank 3's in a tree that all ranks share). dirs lies in 1 ...
// kMaxDirCount; suffix, at most 11 characters, is "." and a rank, and the
// rest of its array is zeros.
struct TestNames {
  int dirs = kDirCount;
  char suffix[12] = {};
};

// Writes the path of test file `index` (index >= 0) by `names`, with its
// terminator, into `out`, which holds kPathBytes.
void format_test_path(char* out, const TestNames& names, int index);

// Creates "d0" ... "d<dirs - 1>" in ascending order with mode 0777 (less
// the caller's umask). A directory that exists or cannot be made is passed
// over in silence: a missing one shows up as the create phase's failure.
void creat_dir(int dirs);

// Removes "d0" ... "d<dirs - 1>" in ascending order, then the flush file.
// Every removal that fails (a directory that is missing or holds other
// files, a flush file that is not there) is passed over in silence.
void clean_dir(int dirs);

// small-mpi --verify's content of a file: a header of kContentHeaderBytes
// that names it ("sml1", then the owner's rank, the file's index and its
// size, each 4 bytes, least significant first), then kContentPattern to
// its end. A file shorter than the header holds the header's first bytes.
constexpr int kContentHeaderBytes = 16;
constexpr unsigned char kContentPattern = 0x5a;

// Writes the header of file `index` of rank `owner`, `size` bytes long,
// into the first kContentHeaderBytes of `block`.
void write_content_header(char* block, int owner, int index, int size);

// Fills block[kContentHeaderBytes ... size) with kContentPattern.
void fill_content_pattern(char* block, int size);

// The first offset below `count` at which `got` and `want` differ, or -1.
int first_difference(const char* got, const char* want, int count);

// The phase timer: start reads the clock into one shared start time; stop
// returns the seconds since then. One phase is timed at a time. The clock
// is the wall clock with microsecond resolution, as small's design asks,
// until use_monotonic_clock; from then on it is the monotonic clock with
// nanosecond resolution, by which the intervals of several processes can
// be compared. small-mpi selects it once, before its first phase.
void start();
double stop();
void use_monotonic_clock();

// The rate-line arithmetic: n * size bytes, counted without wrapping, in
// kilobytes of 1000 bytes per second, and n files per second. Neither
// guards the division: a zero interval gives an infinity or not-a-number.
// n is 64-bit so that a count totalled over many processes fits.
double kb_per_sec(long long n, int size, double elapsed);
double files_per_sec(long long n, double elapsed);

// The create phase: for each of n files, open with creation and truncation
// (mode 0700), write `size` bytes of the data block, fsync and close;
// returns the seconds from before the first path to after the last close.
// A failed open or write prints its message and ends the run through
// fail; a failed fsync or close prints its message and the phase goes on.
double creat_test(int n, int size);

// The read phase: for each of n files, open read-only, read up to `size`
// bytes in one call and close; returns the seconds the loop took. A failed
// open or read ends the run through fail; a failed close is printed and
// passed over.
double read_test(int n, int size);

// The delete phase: unlinks each of n files; returns the seconds the loop
// took. A failed unlink ends the run through fail.
double delete_test(int n);

// How the create phase brings its files to storage (small-mpi --sync):
// small's fsync of each file before its close, or none in the loop and one
// syncfs of the tree at the phase's end (phases/), or nothing at all.
enum class SyncMode { kPerFile, kPhase, kNone };

// What small-mpi asks of a phase beyond small's loop.
struct PhaseFiles {
  TestNames names;  // how the files are named
  int owner = 0;    // the rank whose files they are
  // With a histogram, each file is timed as well: the create and the read
  // phase from before its open to after its close, the delete phase its
  // unlink, by the monotonic clock in nanoseconds, each time recorded into
  // it (two clock reads and one record per file).
  LatencyHistogram* latency = nullptr;
  // The create phase writes each file's content header into the data block
  // before its write, the rest of the block holding the pattern; the read
  // phase ends the run through fail where a file's byte count or any of its
  // bytes is not what its owner wrote: "NAME: read 17(d17/g17.1) of rank 1:
  // 4095 of 4096 bytes" or "...: byte 16 is 0x00, want 0x5a"; the stat
  // phase where a file's size is not. The delete phase does not look at it.
  bool verify = false;
  // After each file the loop stores the count of files done (the file's
  // index + 1) here, one relaxed store, for the watcher of
  // progress/progress.h.
  std::atomic<int>* completed = nullptr;
  // The create loop reads the stonewall's clock before each file and ends
  // at the first file it may not start (--stonewall).
  const Stonewall* stonewall = nullptr;
  // The create loop fsyncs each file only with kPerFile; the syncfs of
  // kPhase is the create phase's (phases/phases.cpp), after the loop.
  SyncMode sync = SyncMode::kPerFile;
};

// The same three phases with what `files` asks; nothing is allocated per
// file. The create phase makes files first ... n - 1, or fewer where
// files.stonewall ends it, and sets *made to the index after the last file
// it made. completed must be set.
double creat_test(int first, int n, int size, const PhaseFiles& files,
                  int* made);
double read_test(int n, int size, const PhaseFiles& files);
double delete_test(int n, const PhaseFiles& files);

// small-mpi's stat phase: one stat of each of n files by its path, as
// `ls -l` or make does; returns the seconds the loop took. A failed stat
// ends the run through fail; with files.verify, so does a size other than
// `size`: "NAME: stat 17(d17/g17.1) of rank 1: size 4095, want 4096".
double stat_test(int n, int size, const PhaseFiles& files);

// What small-mpi's list phase lists on one rank, its share of a tree, and
// what it should find there. A directory per rank: the whole tree of the
// rank whose files it lists, its root and d0 ... d<dirs-1>. Shared: the
// directories dealt among the ranks in turn, d<j> to the rank j mod ranks
// (whose share a rank lists, under --shift that of another), and the root
// to rank 0's share. A subdirectory d<j> should hold, once each, the test
// files g<I> of I < n and I mod dirs = j, with the suffix ".R" of every
// rank R below `ranks` in a shared tree; a root should hold d0 ...
// d<dirs-1> and may hold the flush file.
struct ListShare {
  char tree[16] = {};  // the tree's name, for the messages of its root
  int dirs = kDirCount;
  bool root = false;  // the root is listed first
  int first = 0;      // then d<first>, d<first + step>, ... below dirs
  int step = 1;
  int ranks = 0;  // in a shared tree, the ranks of the suffixes; 0 for none
};

// The share of the tree `tree` (at most 15 characters) that the rank
// listing the files of rank `owner` lists, in a shared tree or in a
// directory per rank, of a job of `ranks` ranks.
ListShare list_share(const char* tree, bool shared, int dirs, int owner,
                     int ranks);

// The test files a subdirectory d<dir> of a share should hold: those of
// index I below n with I mod dirs = dir, times the ranks of the suffixes.
long long files_in_directory(const ListShare& share, int dir, int n);

// Where an entry named `entry` of d<dir> stands among the files that
// files_in_directory counts, 0 ... that count - 1: (I / dirs) * ranks + R
// for "g<I>.<R>", I / dirs for "g<I>" where no suffix is due; -1 for any
// other name, one of a file that belongs in another directory, with an
// index of n or above, a rank of `ranks` or above, or a number written
// with a leading zero or a sign. In the root (dir -1) "d<J>" stands at J
// for J below dirs.
long long listed_slot(const ListShare& share, int dir, int n,
                      const char* entry);

// small-mpi's list phase: each directory of `share` (under the tree the
// working directory is) read whole with getdents64 and each entry but .
// and .. fstatat()ed by its name (AT_SYMLINK_NOFOLLOW), as `ls -l` and
// find walk a tree, n the files per rank; sets *entries to the entries
// read and returns the seconds of the walk and of the check of what it
// found. With files.latency each fstatat is timed. Each entry is placed
// among the files its directory should hold as it is read, and each
// directory, once read whole, is checked, the root first; a failed open,
// getdents64 or fstatat, an entry that should not be there, then a file
// missing or listed more than once end the run through fail, naming the
// directory: "NAME: list d17: g117.3 missing", "NAME: list d17: x.txt
// should not be there", "NAME: list d17: g117.3 listed 2 times"; in the
// root the directory is the tree ("NAME: list rank.3: d5 missing").
double list_test(int n, const ListShare& share, const PhaseFiles& files,
                 long long* entries);
