// The smallest program built the way small is, for the memory comparison.
// It prints through printf's formatting (a constant string alone would be
// turned into puts by the compiler), as small does.
#include <cstdio>

int main(int, char** argv) {
  printf("hello, world from %s\n", argv[0]);
  return 0;
}
