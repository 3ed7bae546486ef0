/* Refusal lines.
 *
 * A diagnostic that input from outside can repeat at will (a full table; a
 * refused packet, session, query answer or route subscription; a socket
 * that takes no more) prints at most once a minute, each line on its own
 * count, so that a flood can neither fill the log nor slow the loop with
 * its writes. Every such line of the daemon and the router is a
 * RefusalLine; doc/limits.md lists them with the bounds they report.
 * Single-threaded. */
#ifndef ZEPHYL_DAEMON_RATELIMIT_H
#define ZEPHYL_DAEMON_RATELIMIT_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "platform/clock.h"

class RefusalLine {
 public:
  static constexpr uint32_t kPeriodSeconds = 60;

  // True when no line went out in the period before now (wall-clock
  // seconds), which starts the period again: for a line written in parts.
  bool due(uint32_t now) {
    if (ever_ && now - last_ < kPeriodSeconds) return false;
    ever_ = true;
    last_ = now;
    return true;
  }
  bool due() { return due(_zp_sysWallSeconds()); }

  // Writes the formatted line to standard error, flushed, when it is due.
  void print(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    if (!due()) return;
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fflush(stderr);
  }

 private:
  bool ever_ = false;
  uint32_t last_ = 0;
};

#endif
