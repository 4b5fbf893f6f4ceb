/*
 * Tests whether the time limit cut a phase short and formats the matching report line.
 */
#include "stonewall.h"

#include <cstdio>

bool stonewall_reached(const StonewallCounts& at, int n) {
  // The rank with the fewest files decides: with n = 10, a least of 9 gives true, 10 false.
  return at.least < n;
}

std::string stonewall_line(const char* phase, const StonewallCounts& at, int n,
                           double limit_seconds, double phase_seconds) {
  // A long phase name cannot overflow this: snprintf cuts the text at 255 characters, newline
  // included.
  char line[256];
  if (!stonewall_reached(at, n))
    snprintf(line, sizeof line,
             "stonewall %s: not reached, %lld files in %.3f sec\n", phase,
             at.files, phase_seconds);
  else
    snprintf(line, sizeof line,
             "stonewall %s: %.3f sec, %lld files = %.1f files/sec, %d to "
             "%d per rank, wear-out to %d per rank in %.3f sec\n",
             phase, limit_seconds, at.files, at.files / limit_seconds, at.least,
             at.most, at.most, phase_seconds - limit_seconds);
  return line;
}
