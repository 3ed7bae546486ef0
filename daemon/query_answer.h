// The answers of the daemon's query inbox, built into messages: sessions,
// statistics, host statistics, tuning and "not active". (The hosts answer
// is HostTable::AppendHosts, the subscriptions answer daemon/query_subs.h.)
//
// Called by the query inbox of a network session and by tests. The caller
// owns every buffer; only QueryBuildSessions allocates, and its caller frees
// the answer with free(). No state is kept.
#ifndef ZEPHYL_DAEMON_QUERY_ANSWER_H
#define ZEPHYL_DAEMON_QUERY_ANSWER_H

#include <cstdint>

#include "daemon/query_request.h"
#include "lumo/lumo.h"
#include "zephyl/zpmsg.h"
#include "zephyl/zptypes.h"

// Capacity of the statistics, tuning and hosts answers.
enum { QUERY_ANSWER_SIZE = 4096, QUERY_NOT_ACTIVE_SIZE = 1024 };

// Room that one field takes at most: its name (nullptr: unnamed), the type
// and length bytes, and size bytes of data.
uint64_t QueryFieldRoom(const char *name, uint64_t size);

// Appends "end" 1, the field that closes the last part of an answer.
int32_t QueryAppendEnd(Session *session, ZpMsg *msg, uint32_t size);

// For QUERY_GET_STATS, QUERY_RESET_STATS, QUERY_GET_TUNE, QUERY_SET_TUNE and
// QUERY_HOST_STATS: does the query's change on the engine ("set" "stats"
// zeroes the counters, "set" "tune" applies the tuning fields the engine
// accepts), then builds the answer into msg (size bytes). True when msg
// holds an answer to send: false for "set" "stats", for a host the engine
// does not know, and for an answer that does not fit.
bool QueryEngineAnswer(Session *session, LumoState *engine, const QueryRequest &request,
                       ZpMsg *msg, uint32_t size);

// The sessions answer: one unnamed string per name of names (C strings), in
// order, in a block of 16 bytes plus 8 and the length of each name. 0 and
// *answer (free() it) on success; -1 when the block cannot be allocated
// (*bytes its size); else the code of the append that failed.
int32_t QueryBuildSessions(Session *session, const DynSet *names, ZpMsg **answer,
                           uint64_t *bytes);

// The answer for a session that is not active: "session" (the name asked
// about), "not-active" 1 and "end" 1. Needs QueryNotActiveSize(name) bytes,
// at least QUERY_NOT_ACTIVE_SIZE, so that a long name still fits whole.
uint32_t QueryNotActiveSize(const char *name);
int32_t QueryBuildNotActive(Session *session, const char *name, ZpMsg *msg, uint32_t size);

#endif
