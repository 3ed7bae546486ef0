// Waiting for readiness on Linux (see poll.h).
#include "platform/poll.h"

#include <errno.h>

#include "platform/clock.h"

int _zp_sysPoll(struct pollfd *descriptors, nfds_t count, const struct timespec *timeout) {
  return ppoll(descriptors, count, timeout, nullptr);
}

// Returns 1 for error or hang-up conditions too, since poll reports them unasked. A passed
// deadline gives 0 without polling.
int _zp_sysWaitReady(int fd, short events, int64_t deadlineMs) {
  for (;;) {
    // Recomputed each round, so interruptions do not extend the wait.
    int64_t left = deadlineMs - _zp_sysNowMs();
    if (left <= 0) return 0;
    struct pollfd p = {fd, events, 0};
    int n = poll(&p, 1, (int)left);
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return 0;
  }
}
