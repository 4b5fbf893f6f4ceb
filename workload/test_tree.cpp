#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cache_flush/cache_flush.h"
#include "workload.h"

namespace {

// The current directory's name while the set is made or removed.
char dir[kPathBytes];

void put_little_endian(char* out, uint32_t value) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  value = __builtin_bswap32(value);
#endif
  memcpy(out, &value, sizeof value);
}

// Reads the whole number at `at`: decimal digits, no sign and no leading
// zero ("0" alone excepted), at most INT_MAX, into *value; returns the
// character after it, or nullptr where there is no such number.
const char* read_index(const char* at, int* value) {
  if (*at < '0' || *at > '9') return nullptr;
  if (*at == '0' && at[1] >= '0' && at[1] <= '9') return nullptr;
  long long number = 0;
  for (; *at >= '0' && *at <= '9'; at++) {
    number = number * 10 + (*at - '0');
    if (number > INT_MAX) return nullptr;
  }
  *value = int(number);
  return at;
}

}  // namespace

// Forming the path runs inside every timed loop, so it is done with
// to_chars rather than snprintf: the same bytes as "d%d/g%d" at a tenth of
// the instructions. small's divisor is a constant, which the compiler turns
// into a multiplication; small-mpi's is the run's.
void format_test_path(char* out, int index) {
  char* const end = out + kPathBytes - 1;
  *out++ = 'd';
  out = std::to_chars(out, end, index % kDirCount).ptr;
  *out++ = '/';
  *out++ = 'g';
  out = std::to_chars(out, end, index).ptr;
  *out = '\0';
}

void format_test_path(char* out, const TestNames& names, int index) {
  char* const end = out + kPathBytes - 1;
  *out++ = 'd';
  out = std::to_chars(out, end, index % names.dirs).ptr;
  *out++ = '/';
  *out++ = 'g';
  out = std::to_chars(out, end, index).ptr;
  // The whole suffix array, its terminator and padding included: two moves
  // rather than a call. The longest prefix, "d99999/g2147483647", leaves
  // room for it.
  static_assert(18 + sizeof names.suffix <= kPathBytes, "no room for it");
  memcpy(out, names.suffix, sizeof names.suffix);
}

void creat_dir(int dirs) {
  for (int k = 0; k < dirs; k++) {
    snprintf(dir, sizeof dir, "d%d", k);
    // An existing directory (an interrupted run) is fine; one that cannot
    // be made is reported by the create phase, naming its first file.
    mkdir(dir, 0777);
  }
}

void clean_dir(int dirs) {
  for (int k = 0; k < dirs; k++) {
    snprintf(dir, sizeof dir, "d%d", k);
    // A directory that still holds files the run did not make stays.
    rmdir(dir);
  }
  unlink(kFlushFileName);  // missing only if someone else removed it
}

void write_content_header(char* block, int owner, int index, int size) {
  memcpy(block, "sml1", 4);
  put_little_endian(block + 4, uint32_t(owner));
  put_little_endian(block + 8, uint32_t(index));
  put_little_endian(block + 12, uint32_t(size));
}

void fill_content_pattern(char* block, int size) {
  if (size > kContentHeaderBytes)
    memset(block + kContentHeaderBytes, kContentPattern,
           size_t(size - kContentHeaderBytes));
}

int first_difference(const char* got, const char* want, int count) {
  for (int offset = 0; offset < count; offset++)
    if (got[offset] != want[offset]) return offset;
  return -1;
}

ListShare list_share(const char* tree, bool shared, int dirs, int owner,
                     int ranks) {
  ListShare share;
  snprintf(share.tree, sizeof share.tree, "%s", tree);
  share.dirs = dirs;
  if (!shared) {
    share.root = true;
    return share;
  }
  share.root = owner == 0;
  share.first = owner;
  share.step = ranks;
  share.ranks = ranks;
  return share;
}

long long files_in_directory(const ListShare& share, int dir, int n) {
  if (dir >= n) return 0;
  long long indices = (n - 1 - dir) / share.dirs + 1;
  return indices * (share.ranks > 0 ? share.ranks : 1);
}

long long listed_slot(const ListShare& share, int dir, int n,
                      const char* entry) {
  int index;
  if (dir < 0) {
    if (entry[0] != 'd') return -1;
    const char* end = read_index(entry + 1, &index);
    return end && *end == '\0' && index < share.dirs ? index : -1;
  }
  if (entry[0] != 'g') return -1;
  const char* end = read_index(entry + 1, &index);
  if (!end || index >= n || index < dir) return -1;
  // One division: the place among the indices of the directory, and
  // whether the index is one of them.
  const int place = (index - dir) / share.dirs;
  if (place * share.dirs != index - dir) return -1;
  int rank = 0;
  const int ranks = share.ranks > 0 ? share.ranks : 1;
  if (share.ranks > 0) {
    if (*end != '.') return -1;
    end = read_index(end + 1, &rank);
    if (!end || rank >= share.ranks) return -1;
  }
  if (*end != '\0') return -1;
  return (long long)place * ranks + rank;
}
