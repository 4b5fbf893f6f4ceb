#include "failure.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* prog_name = "small";

namespace {

void exit_with_failure() {
  exit(1);  // flushes standard output, so the message is not lost
}

void (*failure_end)() = exit_with_failure;

bool explained = false;
char text[256];

}  // namespace

void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  end_on_failure();
}

void end_on_failure() {
  failure_end();
  // An end that returns breaks its contract; the run still must not go on.
  exit(1);
}

void set_failure_end(void (*end)()) { failure_end = end; }

void explain_errors() { explained = true; }

bool errors_explained() { return explained; }

const char* error_text(int error) {
  if (!explained) return "";
  // Kept, as the callers pass errno beside this call in any order.
  int saved = errno;
  snprintf(text, sizeof text, " (%s)", strerror(error));
  errno = saved;
  return text;
}
