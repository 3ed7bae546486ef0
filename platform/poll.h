/* Platform layer: waiting for descriptor readiness.
 *
 * Callers: the default event manager's loop (one wait per pass) and the
 * socket calls that wait for a deadline (platform/socket.cc).
 *
 * Blocking: _zp_sysPoll waits until a descriptor is ready, a signal arrives
 * or the timeout passes; _zp_sysWaitReady until one descriptor is ready or
 * the deadline passes, never longer. */
#ifndef ZEPHYL_PLATFORM_POLL_H
#define ZEPHYL_PLATFORM_POLL_H

#include <poll.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One wait on count descriptors: timeout NULL waits without limit. The
 * number ready, 0 at the timeout, -1 with errno (EINTR for a signal). */
int _zp_sysPoll(struct pollfd *descriptors, nfds_t count, const struct timespec *timeout);
/* 1 when fd is ready for events before deadlineMs (_zp_sysNowMs), else 0;
 * interrupted waits go on to the deadline. */
int _zp_sysWaitReady(int fd, short events, int64_t deadlineMs);

#ifdef __cplusplus
}
#endif

#endif
