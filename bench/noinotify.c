/* Preloaded into the daemon by the benchmark to measure the enrollment pickup
   of a system whose folder watches are exhausted: the watch cannot be set up,
   so the daemon falls back to its once-a-second check. */
#include <errno.h>

int inotify_init1(int flags) {
  (void)flags;
  errno = EMFILE;
  return -1;
}

int inotify_init(void) {
  errno = EMFILE;
  return -1;
}
