// The two numbers of the command line.
#pragma once

// Converts text as atoi does, but with a defined result out of range:
// leading white space (blank, \t, \n, \v, \f, \r), an optional sign, then
// decimal digits up to the first non-digit; no digits gives 0. Values past
// the 32-bit range saturate to INT_MAX or INT_MIN. Never fails.
int convert_argument(const char* text);
