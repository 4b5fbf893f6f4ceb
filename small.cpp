// small: a benchmark of small-file performance. Creates, reads back and
// deletes n files of a given size under the working directory, timing each
// phase, with the file cache flushed between phases.

#include <cstdio>

#include "cache_flush/cache_flush.h"
#include "command_line.h"
#include "failure/failure.h"
#include "phases/phases.h"
#include "workload/workload.h"

int main(int argc, char** argv) {
  // With an empty argument vector the kernel passes one empty word.
  if (argc > 0 && argv[0][0] != '\0') prog_name = argv[0];
  if (argc != 3) fail("%s: <num files> <file size (in bytes)>\n", prog_name);

  int n = convert_argument(argv[1]);
  int size = convert_argument(argv[2]);
  if (size < 0 || size > kDataBlockBytes)
    fail("%s: file size must be between 0 and %d bytes\n", prog_name,
         kDataBlockBytes);

  // The preparation takes seconds: show the prompt before it starts.
  printf("creating a temporary file used to flush the cache: ");
  fflush(stdout);
  creat_dir(kDirCount);
  create_flush_file();
  printf("done.\n");

  // small's three phases, each line by its phase's row.
  printf("small file benchmark: %d %d-byte files\n", n, size);
  print_rate_line(*phase_named("creat"), n, size, creat_test(n, size));
  flush_cache();
  print_rate_line(*phase_named("read"), n, size, read_test(n, size));
  flush_cache();
  print_rate_line(*phase_named("delete"), n, size, delete_test(n));
  clean_dir(kDirCount);

  // The rate lines are the product: a run whose output was lost has failed.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "%s: cannot write standard output\n", prog_name);
    return 1;
  }
  return 0;
}
