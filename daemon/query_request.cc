// Reading a query and choosing the road of its answer.
#include "daemon/query_request.h"

#include <cstring>

#include "foundation/subject.h"
#include "link/inetaddr.h"
#include "msg/zpfield.h"

namespace {

// A null text, as for a missing field, matches nothing.
bool equals(const char *text, const char *expected) {
  return text != nullptr && std::strcmp(text, expected) == 0;
}

// The topics by "what", with the "op" values each accepts.
struct TopicRow {
  const char *what;
  QueryTopic onGet;
  QueryTopic onSet;
};
// Read by QueryParse with one column per "op": "set" with "sessions" yields QUERY_NONE, while
// "hosts" gives the same topic either way.
constexpr TopicRow kTopics[] = {
    {"sessions", QUERY_SESSIONS, QUERY_NONE},
    {"subscriptions", QUERY_SUBSCRIPTIONS, QUERY_NONE},
    {"stats", QUERY_GET_STATS, QUERY_RESET_STATS},
    {"tune", QUERY_GET_TUNE, QUERY_SET_TUNE},
    {"hosts", QUERY_HOSTS, QUERY_HOSTS},
    {"host-stats", QUERY_HOST_STATS, QUERY_HOST_STATS},
};

}  // namespace

QueryTopic QueryParse(Session *session, uint32_t type, uint32_t size, const void *data,
                      QueryRequest *request) {
  *request = QueryRequest{};
  // Validation must precede the field lookups below, which read data as a message.
  if (type != ZPMSG_MSG || data == nullptr || zpmsg_Validate(data, size) != ZP_OK)
    return QUERY_NONE;
  const char *op = zpFieldText(session, data, "op");
  bool get = equals(op, "get");
  if (!get && !equals(op, "set")) return QUERY_NONE;
  const char *what = zpFieldText(session, data, "what");
  QueryTopic topic = QUERY_NONE;
  // A missing or unknown "what" matches no row and leaves QUERY_NONE.
  for (const TopicRow &row : kTopics)
    if (equals(what, row.what)) topic = get ? row.onGet : row.onSet;

  if (topic == QUERY_SUBSCRIPTIONS) {
    // Points into data, so the request is usable only while the query's bytes live.
    request->session = zpFieldText(session, data, "session");
    if (request->session == nullptr) return QUERY_NONE;
  } else if (topic == QUERY_HOST_STATS) {
    if (!zpFieldCopy(session, data, "ipaddr", ZPMSG_IPDATA, &request->address,
                     sizeof request->address))
      return QUERY_NONE;
  }
  // Set only after the further fields were found, so request->topic stays QUERY_NONE on each early
  // return.
  request->topic = topic;
  request->msg = data;
  return topic;
}

// destination is left unwritten for QUERY_REPLY_DROP and QUERY_REPLY_LOCAL, so callers read it
// only for the other two routes.
QueryReplyRoute QueryReplyTarget(const void *subject, uint32_t own, uint32_t broadcast,
                                 uint32_t requester, uint32_t *destination) {
  const char *token = subjFindToken(subject, 2);
  uint32_t address = 0;
  if (token == nullptr || _zp_inetParseHostId(token, &address) != 0) return QUERY_REPLY_DROP;
  // A broadcast address would reach every host as if it were one.
  if (address == broadcast || address == 0xFFFFFFFFu) return QUERY_REPLY_DROP;
  // Only a query from this host takes the local road. If another host names this one in its reply
  // subject, address differs from requester and the last line gives QUERY_REPLY_ELSEWHERE.
  if (requester == 0 && address == own) return QUERY_REPLY_LOCAL;
  *destination = address;
  // A local requester may name another host; a remote one only itself.
  return requester == 0 || address == requester ? QUERY_REPLY_REMOTE : QUERY_REPLY_ELSEWHERE;
}
