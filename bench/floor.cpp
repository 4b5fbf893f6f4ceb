// floor: the bare file calls of small's three phases, with nothing else.
//
// The same calls on the same paths in the same order as small, and the same
// untimed flush passes between the phases, but every path is formed before
// the clock starts, each phase is timed with the monotonic clock, and
// nothing is printed until all phases are done. Whatever small takes beyond
// this program is small's own overhead.
//
// Prints one line per phase, "creat SECONDS", "read SECONDS", "delete
// SECONDS", and exits 0; on any failed call it names the call and exits 1,
// leaving what it made.
//
// Built with SMALL_FLOOR_MPI, it is the floor of small-mpi --no-flush: every
// rank runs the same phases in a directory of its own, rank.R, in small-mpi's
// lock step (a barrier before each phase, the phase's time the job's, from
// the first rank's release of the barrier to the last rank's end, by the
// monotonic clock of the one node it runs on, which rank 0 prints), and
// there is no flush file. It takes small-mpi's layouts before the numbers:
// --shared puts every rank's files in one tree, shared, rank R's file I at
// d<I mod K>/g<I>.R, made by rank 0 before a barrier and removed by rank 0
// after one; --dirs K deals the files over K directories (default 100).
// And the choices of small-mpi's profiles: --phases LIST (creat first,
// delete last, stat and read between, each at most once; default
// creat,read,delete), whose stat phase is one stat per file; --shift K
// (rank R stats and reads rank R+K's files, deletes rank R+2K's); --sync
// per-file|phase|none (an fsync per file, one syncfs of the tree after the
// create loop inside its time, or nothing). It prints a line per phase of
// the list, in its order.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef SMALL_FLOOR_MPI
#include <mpi.h>
#endif

namespace {

constexpr int kDirCount = 100;
constexpr int kDataBlockBytes = 40960;
constexpr int kFlushBlockBytes = 16384;
constexpr int kFlushBlocks = 100000;
constexpr char kFlushFileName[] = "FLUSH_TMP";

struct Path {
  char text[32];
};

char data_block[kDataBlockBytes];

[[noreturn]] void die(const char* call, int index) {
  printf("floor: %s %d failed\n", call, index);
  exit(1);
}

double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// "d<i mod dirs>/g<i>" and the suffix (".R" in the shared layout).
std::vector<Path> form_paths(int n, int dirs, const std::string& suffix) {
  std::vector<Path> paths(n > 0 ? n : 0);
  for (int i = 0; i < n; i++) {
    char* out = paths[i].text;
    char* end = out + sizeof paths[i].text - 1;
    *out++ = 'd';
    out = std::to_chars(out, end, i % dirs).ptr;
    *out++ = '/';
    *out++ = 'g';
    out = std::to_chars(out, end, i).ptr;
    snprintf(out, size_t(end + 1 - out), "%s", suffix.c_str());
  }
  return paths;
}

void make_dirs(int dirs) {
  char dir[32];
  for (int k = 0; k < dirs; k++) {
    snprintf(dir, sizeof dir, "d%d", k);
    mkdir(dir, 0777);
  }
}

void remove_dirs(int dirs) {
  char dir[32];
  for (int k = 0; k < dirs; k++) {
    snprintf(dir, sizeof dir, "d%d", k);
    rmdir(dir);
  }
  unlink(kFlushFileName);
}

void write_flush_file() {
  int fd = open(kFlushFileName, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0700);
  if (fd < 0) die("open flush file", 0);
  static unsigned char block[kFlushBlockBytes];
  memset(block, 0xC5, sizeof block);
  for (int b = 0; b < kFlushBlocks; b++)
    if (write(fd, block, sizeof block) < 0) die("write flush file", b);
  close(fd);
}

void flush_pass() {
  int fd = open(kFlushFileName, O_RDONLY | O_NOFOLLOW);
  if (fd < 0) die("open flush file", 0);
  static unsigned char block[kFlushBlockBytes];
  for (int b = 0; b < kFlushBlocks; b++)
    if (read(fd, block, sizeof block) < 0) die("read flush file", b);
  close(fd);
}

// A phase's first and last moment, by the monotonic clock.
struct Span {
  double begin, end;
};

Span create_phase(const std::vector<Path>& paths, int size) {
  double begin = now();
  for (size_t i = 0; i < paths.size(); i++) {
    int fd = open(paths[i].text, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0700);
    if (fd < 0) die("create", int(i));
    if (write(fd, data_block, size) < 0) die("write", int(i));
    fsync(fd);
    close(fd);
  }
  return {begin, now()};
}

Span read_phase(const std::vector<Path>& paths, int size) {
  double begin = now();
  for (size_t i = 0; i < paths.size(); i++) {
    int fd = open(paths[i].text, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) die("open", int(i));
    if (read(fd, data_block, size) < 0) die("read", int(i));
    close(fd);
  }
  return {begin, now()};
}

Span delete_phase(const std::vector<Path>& paths) {
  double begin = now();
  for (size_t i = 0; i < paths.size(); i++)
    if (unlink(paths[i].text) < 0) die("unlink", int(i));
  return {begin, now()};
}

#ifdef SMALL_FLOOR_MPI
// The create phase without an fsync per file, and with `tree` (a
// descriptor of the tree's directory, or -1) one syncfs after the loop.
Span create_phase_unsynced(const std::vector<Path>& paths, int size, int tree) {
  double begin = now();
  for (size_t i = 0; i < paths.size(); i++) {
    int fd = open(paths[i].text, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0700);
    if (fd < 0) die("create", int(i));
    if (write(fd, data_block, size) < 0) die("write", int(i));
    close(fd);
  }
  if (tree >= 0 && syncfs(tree) < 0) die("syncfs", 0);
  return {begin, now()};
}

Span stat_phase(const std::vector<Path>& paths) {
  struct stat status;
  double begin = now();
  for (size_t i = 0; i < paths.size(); i++)
    if (stat(paths[i].text, &status) < 0) die("stat", int(i));
  return {begin, now()};
}

constexpr bool kFlushes = false;
int rank = 0;
constexpr char kSharedTree[] = "shared";

void before_phase() { MPI_Barrier(MPI_COMM_WORLD); }

double job_seconds(Span own) {
  double first_begin = 0, last_end = 0;
  MPI_Reduce(&own.begin, &first_begin, 1, MPI_DOUBLE, MPI_MIN, 0,
             MPI_COMM_WORLD);
  MPI_Reduce(&own.end, &last_end, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
  return last_end - first_begin;
}
// The tree and the paths of rank `owner`'s files, as small-mpi names them.
std::string tree_of(bool shared, int owner) {
  return shared ? kSharedTree : "rank." + std::to_string(owner);
}

// The phases of a list, each in lock step on the files of the rank the
// shift names, its paths formed and its tree entered before the barrier;
// rank 0 prints "PHASE SECONDS" for each. The trees are made and removed
// by main.
void run_profile_phases(const std::string& list, const std::string& sync,
                        int shift, int n, int size, int dirs, bool shared) {
  int ranks;
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  std::string out;
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string phase = list.substr(at, end - at);
    at = end + 1;
    const int steps = phase == "creat" ? 0 : phase == "delete" ? 2 : 1;
    const int owner = ((rank + steps * shift) % ranks + ranks) % ranks;
    std::vector<Path> paths =
        form_paths(n, dirs, shared ? "." + std::to_string(owner) : "");
    if (chdir("..") < 0 || chdir(tree_of(shared, owner).c_str()) < 0)
      die("chdir", owner);
    int tree = -1;
    if (phase == "creat" && sync == "phase") {
      tree = open(".", O_RDONLY | O_DIRECTORY);
      if (tree < 0) die("open tree", rank);
    }
    before_phase();
    Span span =
        phase == "creat"
            ? (sync == "per-file" ? create_phase(paths, size)
                                  : create_phase_unsynced(paths, size, tree))
        : phase == "stat" ? stat_phase(paths)
        : phase == "read" ? read_phase(paths, size)
                          : delete_phase(paths);
    double seconds = job_seconds(span);
    if (tree >= 0) close(tree);
    char line[64];
    snprintf(line, sizeof line, "%s %.9f\n", phase.c_str(), seconds);
    out += line;
  }
  // Back in this rank's own tree, which main removes.
  if (chdir("..") < 0 || chdir(tree_of(shared, rank).c_str()) < 0)
    die("chdir", rank);
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == 0) fputs(out.c_str(), stdout);
}
#else
constexpr bool kFlushes = true;
constexpr int rank = 0;

void before_phase() {}

double job_seconds(Span own) { return own.end - own.begin; }
#endif

}  // namespace

int main(int argc, char** argv) {
  int dirs = kDirCount;
  std::string tree, suffix;
#ifdef SMALL_FLOOR_MPI
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  bool shared = false;
  std::string phases = "creat,read,delete", sync = "per-file";
  int shift = 0;
  for (; argc > 2 && strncmp(argv[1], "--", 2) == 0; argc--, argv++) {
    if (strcmp(argv[1], "--shared") == 0) {
      shared = true;
      continue;
    }
    const char* value = argv[2];
    if (strcmp(argv[1], "--dirs") == 0)
      dirs = atoi(value);
    else if (strcmp(argv[1], "--phases") == 0)
      phases = value;
    else if (strcmp(argv[1], "--sync") == 0)
      sync = value;
    else if (strcmp(argv[1], "--shift") == 0)
      shift = atoi(value);
    else
      break;
    argc--, argv++;
  }
  if (dirs < 1 || dirs > 100000) {
    printf("floor: --dirs must be from 1 to 100000\n");
    return 1;
  }
  tree = shared ? kSharedTree : "rank." + std::to_string(rank);
  if (shared) suffix = "." + std::to_string(rank);
#endif
  if (argc != 3) {
    printf("usage: floor <num files> <file size (in bytes)>\n");
    return 1;
  }
  int n = atoi(argv[1]);
  int size = atoi(argv[2]);
  if (size < 0 || size > kDataBlockBytes) {
    printf("floor: file size must be between 0 and %d bytes\n",
           kDataBlockBytes);
    return 1;
  }
  std::vector<Path> paths = form_paths(n, dirs, suffix);
#ifdef SMALL_FLOOR_MPI
  // The rank that makes the tree makes its directories too, before any
  // other rank enters it.
  const bool makes_tree = !shared || rank == 0;
  if (makes_tree) {
    mkdir(tree.c_str(), 0777);
    if (chdir(tree.c_str()) < 0) die("chdir", rank);
    make_dirs(dirs);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  if (!makes_tree && chdir(tree.c_str()) < 0) die("chdir", rank);
#else
  make_dirs(dirs);
#endif
  bool profiled = false;
#ifdef SMALL_FLOOR_MPI
  profiled = phases != "creat,read,delete" || sync != "per-file" || shift != 0;
  if (profiled) run_profile_phases(phases, sync, shift, n, size, dirs, shared);
#endif
  double creat_seconds = 0, read_seconds = 0, delete_seconds = 0;
  if (!profiled) {
    if (kFlushes) write_flush_file();
    before_phase();
    creat_seconds = job_seconds(create_phase(paths, size));
    if (kFlushes) flush_pass();
    before_phase();
    read_seconds = job_seconds(read_phase(paths, size));
    if (kFlushes) flush_pass();
    before_phase();
    delete_seconds = job_seconds(delete_phase(paths));
  }
#ifdef SMALL_FLOOR_MPI
  // The shared tree is empty once every rank has deleted.
  MPI_Barrier(MPI_COMM_WORLD);
  if (makes_tree) {
    remove_dirs(dirs);
    if (chdir("..") == 0) rmdir(tree.c_str());
  }
#else
  remove_dirs(dirs);
#endif
  if (rank == 0 && !profiled)
    printf("creat %.9f\nread %.9f\ndelete %.9f\n", creat_seconds, read_seconds,
           delete_seconds);
#ifdef SMALL_FLOOR_MPI
  MPI_Finalize();
#endif
  return 0;
}
