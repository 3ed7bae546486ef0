/* The daemon's bounds: what a client, a host of the network or another
 * daemon can make zpd and zprd hold, in one place. What each one does is
 * told beside the code that keeps it (client.h, query_budget.h,
 * netsession.h, hosts_table.h, dataloss.h); doc/limits.md sets them out by
 * the party that meets them. Fixed at build time. The Lumo engine's own
 * bounds are in lumo/lumo_limits.h, routing's in router/route_limits.h. */
#ifndef ZEPHYL_DAEMON_LIMITS_H
#define ZEPHYL_DAEMON_LIMITS_H

#include <stdint.h>

#include "lumo/lumo_limits.h"

enum : uint32_t {
  ZPD_CLIENT_ENQUEUE_LIMIT = 2500,  // messages waiting for a client, past a burst's grace
  ZPD_CLIENT_OVER_LIMIT_MS = 5000,  // the grace: how long a queue may stand above that
  ZPD_SESSION_LIMIT = 64,           // network sessions clients may make (a UDP socket each)
  ZPD_HOST_LIMIT = 1024,            // remote hosts in one session's host table
  ZPD_DATALOSS_PER_SECOND = 5,      // data-loss advisories to one client a second
};

// Bytes of messages waiting: for one client (beside its newest), for all
// clients together, and what the largest queues are cut back to past that.
constexpr uint64_t ZPD_CLIENT_QUEUE_BYTES = 64ull << 20;
constexpr uint64_t ZPD_ALL_CLIENTS_QUEUE_BYTES = 256ull << 20;
constexpr uint64_t ZPD_ALL_CLIENTS_CUT_BYTES = ZPD_ALL_CLIENTS_QUEUE_BYTES - (16ull << 20);
constexpr uint64_t ZPD_ASSEMBLY_BYTES = 256ull << 20;  // clients' messages in parts, all together

// What a session's datagrams may hold while they wait for its socket (each
// counted with 64 bytes of its record): as much as the broadcast history
// keeps, past which a packet could not be resent anyway.
constexpr uint64_t ZPD_OUTBOX_BYTES = LUMO_BC_HISTORY_DEFAULT;

constexpr uint64_t QUERY_BUDGET_TOTAL = 64ull << 20;  // query answers held or unacknowledged
constexpr uint64_t QUERY_BUDGET_HOST = 4ull << 20;    // the same, for one destination host
constexpr uint64_t QUERY_HOST_RATE = 1ull << 20;      // bytes a second to a host past its first

#endif
