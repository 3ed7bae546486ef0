/* Routing's bounds and periods: what a neighbour router, or a host that
 * sends in its name, can make zprd hold, in one place. What each one does
 * is told in route.h and beside the code that keeps it; doc/limits.md sets
 * them out by the party that meets them. Fixed at build time. */
#ifndef ZEPHYL_ROUTER_ROUTE_LIMITS_H
#define ZEPHYL_ROUTER_ROUTE_LIMITS_H

#include <stdint.h>

enum : uint32_t {
  RT_ALIVE_INTERVAL_MS = 90000,   // between alives; each re-asserts the subscriptions agreed
  RT_DEAD_INTERVAL_MS = 300000,   // silence after which a neighbour is taken for dead
  RT_ROUTE_SOURCES_MAX = 1024,    // origins followed; a made-up one pushes out the quietest
  RT_ROUTE_STEP_MAX = 1024,       // the most one message moves its origin's sequence on
  RT_ROUTE_BEHIND_MAX = 65536,    // ... or back; further moves it only if the next follows
  RT_ROUTE_SUBS_MAX = 100000,     // route subscriptions one neighbour may hold
  RT_ROUTE_SUB_ALIVES = 2,        // alives without re-assertion after which one is dropped
};

#endif
