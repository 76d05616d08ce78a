#include <cstdio>

int main() {
  std::puts("Sonvex: the control window is not there yet; this build has the tone, settings and keyer logic only.");
  return 0;
}
