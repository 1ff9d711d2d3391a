// The reference of the start-up benchmark: an empty program linked with the program's own
// libraries. It only announces itself the way the program does and waits to be ended.
#include <unistd.h>

#include <cstdio>

int main() {
  std::fputs("Corvanta UI: -\n", stdout);
  std::fflush(stdout);
  for (;;) ::pause();
}
