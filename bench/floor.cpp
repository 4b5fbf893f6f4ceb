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
// there is no flush file.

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

std::vector<Path> form_paths(int n) {
  std::vector<Path> paths(n > 0 ? n : 0);
  for (int i = 0; i < n; i++) {
    char* out = paths[i].text;
    char* end = out + sizeof paths[i].text - 1;
    *out++ = 'd';
    out = std::to_chars(out, end, i % kDirCount).ptr;
    *out++ = '/';
    *out++ = 'g';
    *std::to_chars(out, end, i).ptr = '\0';
  }
  return paths;
}

void make_dirs() {
  char dir[32];
  for (int k = 0; k < kDirCount; k++) {
    snprintf(dir, sizeof dir, "d%d", k);
    mkdir(dir, 0777);
  }
}

void remove_dirs() {
  char dir[32];
  for (int k = 0; k < kDirCount; k++) {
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
constexpr bool kFlushes = false;
int rank = 0;

void before_phase() { MPI_Barrier(MPI_COMM_WORLD); }

double job_seconds(Span own) {
  double first_begin = 0, last_end = 0;
  MPI_Reduce(&own.begin, &first_begin, 1, MPI_DOUBLE, MPI_MIN, 0,
             MPI_COMM_WORLD);
  MPI_Reduce(&own.end, &last_end, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
  return last_end - first_begin;
}
#else
constexpr bool kFlushes = true;
constexpr int rank = 0;

void before_phase() {}

double job_seconds(Span own) { return own.end - own.begin; }
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef SMALL_FLOOR_MPI
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const std::string own = "rank." + std::to_string(rank);
  mkdir(own.c_str(), 0777);
  if (chdir(own.c_str()) < 0) die("chdir", rank);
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
  std::vector<Path> paths = form_paths(n);
  make_dirs();
  if (kFlushes) write_flush_file();
  before_phase();
  double creat_seconds = job_seconds(create_phase(paths, size));
  if (kFlushes) flush_pass();
  before_phase();
  double read_seconds = job_seconds(read_phase(paths, size));
  if (kFlushes) flush_pass();
  before_phase();
  double delete_seconds = job_seconds(delete_phase(paths));
  remove_dirs();
  if (rank == 0)
    printf("creat %.9f\nread %.9f\ndelete %.9f\n", creat_seconds, read_seconds,
           delete_seconds);
#ifdef SMALL_FLOOR_MPI
  if (chdir("..") == 0) rmdir(own.c_str());
  MPI_Finalize();
#endif
  return 0;
}
