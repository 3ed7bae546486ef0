/* Diagnostics of the routing code: the program name, the trace mask and
 * the two output streams, set once by the daemon at start-up.
 *
 * rtError writes a formatted line to standard error and flushes it at once
 * (as the daemon's derror does); rtTrace writes to standard output and
 * flushes, for the router traces of trace bit RT_TRACE_ROUTER. Until the
 * daemon sets them, the name is "zprd" and the mask points at a zero.
 * Single-threaded. */
#ifndef ZEPHYL_ROUTER_RTDIAG_H
#define ZEPHYL_ROUTER_RTDIAG_H

#include <stdint.h>

#include "daemon/ratelimit.h"

enum { RT_TRACE_ROUTER = 0x1000 };

extern const char *rtProgName;
extern const uint32_t *rtDebsw;

void rtError(const char *format, ...) __attribute__((format(printf, 1, 2)));
void rtTrace(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline bool rtTracing() { return (*rtDebsw & RT_TRACE_ROUTER) != 0; }

// The dotted form of an address in network order.
struct RtDotted {
  char text[16];
};
RtDotted rtDotted(uint32_t address);

#endif
