/* The query inbox of a network session: _INBOX.<host id>.DAEMON, listened
 * to by the session's internal client from its creation on (FindLumo).
 *
 * Stand-in for now: queries are ignored. The full behaviour replaces
 * query.cc behind this call: read "op", "what" and the other query fields
 * from data (a message when type is ZPMSG_MSG; data was validated with the
 * envelope), build the answer and send it to returnText: point-to-point for
 * another host, else local clients plus DeferredInternalDistribution. It
 * may send and listen; it must not destroy the session.
 */
#ifndef ZEPHYL_DAEMON_QUERY_H
#define ZEPHYL_DAEMON_QUERY_H

#include <stdint.h>

struct Client;

void GotDaemonInboxMessage(Client *client, const void *subject, const char *returnText,
                           uint32_t type, uint32_t size, void *data, void *closure);

#endif
