// Opens a pseudo-terminal, prints its slave's path and keeps the master side
// open until it is signalled, so that a program under test can open the
// slave as its port. The program never writes to the port, so nothing needs
// to be read here.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

int main() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    std::perror("pty_hold");
    return 1;
  }
  std::printf("%s\n", ::ptsname(master));
  std::fflush(stdout);
  for (;;) ::pause();
}
