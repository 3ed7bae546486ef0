/* Diagnostics that input from outside could repeat at will (a full table,
 * a refused session) print at most once a minute. */
#ifndef ZEPHYL_DAEMON_RATELIMIT_H
#define ZEPHYL_DAEMON_RATELIMIT_H

#include <stdint.h>

class OncePerMinute {
 public:
  // True when nothing was let through in the minute before now (seconds).
  bool due(uint32_t now) {
    if (ever_ && now - last_ < 60) return false;
    ever_ = true;
    last_ = now;
    return true;
  }

 private:
  bool ever_ = false;
  uint32_t last_ = 0;
};

#endif
