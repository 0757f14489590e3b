// A stand-in for the streaming-server process of one session. The TQ Service
// substitute copies this program to the executable name its config.json
// names and starts one per live session, so process walks find it. It does
// nothing but wait: SIGTERM ends it (the default action), and it leaves on its
// own once the substitute that started it is gone, so no test leaks it.
#include <sys/types.h>
#include <unistd.h>

int main() {
  const pid_t parent = getppid();
  while (getppid() == parent) {
    usleep(200 * 1000);
  }
  return 0;
}
