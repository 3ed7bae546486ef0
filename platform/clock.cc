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
  constexpr int64_t kMostMicros = 2000000;
  constexpr long kMargin = 1000000;  // 1 ms past the turn, in nanoseconds
  int64_t deadline = _zp_sysMonotonicMicros() + kMostMicros;
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint32_t read = (uint32_t)now.tv_sec;
    if (read > second || _zp_sysMonotonicMicros() >= deadline) return read;
    struct timespec rest = {0, 1000000000L - now.tv_nsec + kMargin};
    if (rest.tv_nsec >= 1000000000L) rest = {1, rest.tv_nsec - 1000000000L};
    nanosleep(&rest, nullptr);
  }
}
