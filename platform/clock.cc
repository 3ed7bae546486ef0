// Clocks and sleeping on Linux (see clock.h).
#include "platform/clock.h"

#include <errno.h>
#include <time.h>

int64_t _zp_sysMonotonicMicros(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

int64_t _zp_sysNowMs(void) { return _zp_sysMonotonicMicros() / 1000; }

int _zp_sysMsLeft(int64_t deadlineMs) {
  int64_t left = deadlineMs - _zp_sysNowMs();
  return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : (int)left;
}

uint32_t _zp_sysWallSeconds(void) { return (uint32_t)time(nullptr); }

void _zp_sysPause(int ms) {
  struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

uint32_t _zp_sysWaitPastSecond(uint32_t second) {
  // time() reads a coarse clock that may lag CLOCK_REALTIME by a tick, and
  // the callers' seconds come from time(): the wait ends on what it reads.
  // A long sleep reaches just past the next turn of the second (one is
  // enough unless the clock was set back); a short one waits out the tick.
  constexpr int kLongSleeps = 2, kShortSleeps = 20;
  constexpr long kShort = 1000000;  // nanoseconds
  int longs = 0, shorts = 0;
  for (;;) {
    uint32_t read = _zp_sysWallSeconds();
    if (read > second) return read;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    bool turned = (uint32_t)now.tv_sec > second;
    if (turned ? ++shorts > kShortSleeps : ++longs > kLongSleeps) return read;
    struct timespec rest = {0, turned ? kShort : 1000000000L - now.tv_nsec + kShort};
    if (rest.tv_nsec >= 1000000000L) rest = {1, rest.tv_nsec - 1000000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
  }
}
