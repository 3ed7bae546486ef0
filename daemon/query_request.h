// Queries to the daemon's inbox (_INBOX.<host id>.DAEMON): reading one and
// choosing where its answer goes.
//
// A query is a message with the strings "op" ("get" or "set") and "what"
// (the topic), plus "session" for the subscriptions of one client session
// and "ipaddr" for the statistics of one remote host. Its answer goes to the
// reply subject that came with it.
//
// Called by the query inbox of a network session (daemon/query.cc) and by
// tests. Queries arrive from any host of the network: everything here reads
// only what zpmsg_Validate accepted, and a text counts only when it ends
// with its NUL inside its field. Nothing allocates; the texts handed back
// point into the query.
#ifndef ZEPHYL_DAEMON_QUERY_REQUEST_H
#define ZEPHYL_DAEMON_QUERY_REQUEST_H

#include <cstdint>

#include "zephyl/zpmsg.h"

// What a query asks for; QUERY_NONE for anything that gets no answer.
enum QueryTopic {
  QUERY_NONE,
  QUERY_SESSIONS,       // "get" "sessions"
  QUERY_SUBSCRIPTIONS,  // "get" "subscriptions" with "session"
  QUERY_GET_STATS,      // "get" "stats"
  QUERY_RESET_STATS,    // "set" "stats": no answer
  QUERY_GET_TUNE,       // "get" "tune"
  QUERY_SET_TUNE,       // "set" "tune" with tuning fields
  QUERY_HOSTS,          // "get" or "set" "hosts"
  QUERY_HOST_STATS      // "get" or "set" "host-stats" with "ipaddr"
};

struct QueryRequest {
  QueryTopic topic = QUERY_NONE;
  const ZpMsg *msg = nullptr;       // the query itself
  const char *session = nullptr;    // QUERY_SUBSCRIPTIONS: the session name asked about
  uint32_t address = 0;             // QUERY_HOST_STATS: the host, network order
};

// Reads a query from an internal listen's "data" field (type, size, data).
// The topic of the request; QUERY_NONE when the data is not a valid message,
// "op" or "what" is missing, mistyped or unknown, the combination is not
// one of the table, or its further field is missing or mistyped.
QueryTopic QueryParse(Session *session, uint32_t type, uint32_t size, const void *data,
                      QueryRequest *request);

// Where an answer to a reply subject goes. The second token names the host
// (a host id, link/inetaddr.h); the first token is not looked at.
//
// requester is the host the query came from, 0 when it came from this host
// (a local client, or the daemon itself). A query from another host is
// answered to that host alone, as the host advisories are believed only
// from the host they name: a reply subject naming a third host, or this
// one, would let anyone on the network aim the answers (a client's whole
// list of subjects) at a host that never asked.
enum QueryReplyRoute {
  QUERY_REPLY_DROP,      // no second token, not a host id, or a broadcast address
  QUERY_REPLY_LOCAL,     // this host: its internal listens and local clients
  QUERY_REPLY_REMOTE,    // another host, point-to-point
  QUERY_REPLY_ELSEWHERE  // a host other than the requester: not answered
};
// subject: a well-formed Subj. own, broadcast: the network session's address
// and broadcast address. destination is set to the host named for
// QUERY_REPLY_REMOTE and QUERY_REPLY_ELSEWHERE.
QueryReplyRoute QueryReplyTarget(const void *subject, uint32_t own, uint32_t broadcast,
                                 uint32_t requester, uint32_t *destination);

#endif
