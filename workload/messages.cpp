#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "workload.h"

const char* prog_name = "small";

void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  exit(1);  // flushes standard output, so the message is not lost
}
