/* zprd's routed network sessions: the link between the daemon's
 * LumoSession records and routing's RoutedSession (route.h).
 *
 * Callers: the routing set-up (zprd_setup.cc) switches sessions on with
 * GetRoutedLumoSession; the seam functions of daemon/routing.h
 * (zprd_seam.cc) find the routing state of a session with
 * zprdRoutedSession. Routed sessions live as long as the process. */
#ifndef ZEPHYL_ROUTER_ZPRD_SEAM_H
#define ZEPHYL_ROUTER_ZPRD_SEAM_H

#include <stdint.h>

#include "router/route.h"

struct LumoSession;

// Milliseconds a session made by the set-up waits before it synchronises,
// so that its host table can fill from the network's host advisories.
// Milliseconds the process waits at most at shutdown for its byes to be
// acknowledged.
enum : uint32_t { ZPRD_SETTLE_MS = 2000, ZPRD_BYE_LINGER_MS = 1000 };

// The network session of that interface and port, made (kept) when
// missing, with routing switched on. Ends the process when memory runs out.
LumoSession *GetRoutedLumoSession(uint32_t address, uint32_t broadcast, uint32_t netmask,
                                  uint16_t port);
RoutedSession *zprdRoutedSession(LumoSession *session);
SmHost *zprdSmHost(LumoSession *session);

#endif
