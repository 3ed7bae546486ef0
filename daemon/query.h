/* The query inbox of a network session: _INBOX.<host id>.DAEMON, listened
 * to by the session's internal client from its creation on (FindLumo).
 *
 * GotDaemonInboxMessage reads a query (daemon/query_request.h; format page
 * doc/format/query.md) and sends its answer to the query's reply subject:
 * point-to-point to another host, else to this host's local clients and,
 * deferred, its internal listens; a query from another host only to that
 * host. Every answer goes within the call but the subscriptions answer,
 * whose parts leave one per 0 ms timer, later when their host has used up
 * its rate (daemon/query_budget.h); those timers end with the session
 * (CancelQueryReplies, from DestroyLumoSession).
 *
 * Callers: internal delivery (GotDaemonInboxMessage); DestroyLumoSession
 * (CancelQueryReplies); routing's subscription management (replyGetHosts on
 * its own session). Nothing here destroys the session.
 */
#ifndef ZEPHYL_DAEMON_QUERY_H
#define ZEPHYL_DAEMON_QUERY_H

#include <stdint.h>

#include "zephyl/zptypes.h"

struct Client;
struct LumoSession;

void GotDaemonInboxMessage(Client *client, const void *subject, const char *returnText,
                           uint32_t type, uint32_t size, void *data, void *closure);

/* Appends one unnamed 4-byte address per remote host of the session, in the
 * table's order, leaving out the session's router peers: 0, or the code of
 * the first append that failed. */
int32_t replyGetHosts(Session *session, LumoSession *networkSession, void *msg, uint32_t size);

/* Ends the session's subscriptions answers still in progress. */
void CancelQueryReplies(LumoSession *networkSession);

#endif
