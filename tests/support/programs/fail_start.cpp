// tq-test-fail-start: gives up at once, as a program that cannot start would.
#include <cstdio>

int main() {
  std::fputs("tq-test-fail-start: cannot start\n", stderr);
  return 3;
}
