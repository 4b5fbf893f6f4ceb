#include "command_line.h"

#include <climits>

namespace {

bool is_white_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');  // \t \n \v \f \r
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int convert_argument(const char* text) {
  while (is_white_space(*text)) text++;
  bool negative = *text == '-';
  if (*text == '+' || *text == '-') text++;

  // Once the magnitude passes 2^31 every further digit keeps it saturated,
  // so a 64-bit accumulator never overflows however long the text is.
  const long long kPastRange = 1LL + INT_MAX;
  long long magnitude = 0;
  for (; is_digit(*text); text++) {
    magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > kPastRange) magnitude = kPastRange;
  }
  if (negative) return magnitude >= kPastRange ? INT_MIN : int(-magnitude);
  return magnitude > INT_MAX ? INT_MAX : int(magnitude);
}
