// Route forwarding: for one data or advisory envelope of a routed session,
// drop duplicates and this router's own messages coming back, send one copy
// to each delivery address that asked for its subject and has not had it,
// and broadcast on this network what came in point-to-point for local
// listeners. A received envelope is left as it came for local delivery.
//
// Route fields, appended at the top level of the envelope (10 bytes each):
//   "ro" IP 4 origin router, "ri" int 4 its route instance, "rq" int 4 its
//   route sequence (once, by the first router); "rh" IP 4 per delivery
//   address a router sent the message to.
#include <string.h>

#include <map>
#include <new>
#include <set>

#include "foundation/subject.h"
#include "foundation/zppkt.h"
#include "router/route.h"
#include "router/rtdiag.h"

namespace {

enum : uint32_t { ROUTE_FIELD_SIZE = 10 };

bool readField(Session *session, const ZpMsg *message, const char *name, uint32_t wanted,
               uint32_t *value) {
  uint32_t type, size;
  void *data;
  if (zpmsg_Get(session, message, name, &type, &size, &data) != 0 || type != wanted ||
      size != 4 || data == nullptr) {
    return false;
  }
  memcpy(value, data, 4);
  return true;
}

bool hasField(Session *session, const ZpMsg *message, const char *name) {
  uint32_t type, size;
  void *data;
  return zpmsg_Get(session, message, name, &type, &size, &data) != ZP_FIELD_NOT_FOUND;
}

int32_t CollectRouteHop(Session *, const char *, uint32_t type, uint32_t size, void *data,
                        void *closure) {
  if (type == ZPMSG_IPDATA && size == 4 && data != nullptr) {
    uint32_t address;
    memcpy(&address, data, 4);
    static_cast<std::set<uint32_t> *>(closure)->insert(address);  // may throw bad_alloc
  }
  return 0;
}

struct Collect {
  RoutedSession *rs;
  const std::set<uint32_t> *hops;
  std::map<uint32_t, RouteSub *> targets;
  bool local = false;
  bool noMemory = false;  // a target could not be stored
};

int32_t CollectRouteSubs(SmEnv *env, SmActiveSubject *record, void *closure) {
  Collect *c = static_cast<Collect *>(closure);
  uintptr_t data = 0;
  zpsm_GetSubjectData(env, record, &data);
  RouteActive *state = reinterpret_cast<RouteActive *>(data);
  if (state == nullptr) return 0;
  try {
    for (RouteSub *sub : state->routeSubs) {
      if (c->hops->count(sub->address) == 0) c->targets[sub->address] = sub;
    }
  } catch (const std::bad_alloc &) {
    c->noMemory = true;
  }
  if (zpsm_CountSessionsForSubject(record) > 0) c->local = true;
  return 0;
}

// Makes room for one more origin: forgets the one heard from longest ago.
void forgetQuietestOrigin(RoutedSession *rs) {
  auto quietest = rs->routeSources.begin();
  for (auto it = rs->routeSources.begin(); it != rs->routeSources.end(); ++it) {
    if (it->second.heard < quietest->second.heard) quietest = it;
  }
  if (rs->sourcesForgotten++ % RT_ROUTE_SOURCES_MAX == 0) {
    rtError("%s: more than %u route origins; forgetting %s, heard from longest ago\n",
            rtProgName, unsigned{RT_ROUTE_SOURCES_MAX}, rtDotted(quietest->first).text);
  }
  rs->routeSources.erase(quietest);
}

// Records a new origin: false (reported) when no memory is left.
bool recordOrigin(RoutedSession *rs, uint32_t origin, const RouteSrc &first) {
  if (rs->routeSources.size() >= RT_ROUTE_SOURCES_MAX) forgetQuietestOrigin(rs);
  try {
    rs->routeSources.emplace(origin, first);
  } catch (const std::bad_alloc &) {
    rtError("%s: Unable to allocate memory for rsrc %s\n", rtProgName, rtDotted(origin).text);
    return false;
  }
  return true;
}

// Whether the sender may speak for the origin of a routed message. The
// receive path lets a datagram in only from the host its header names (as
// far as the IP source tells), so source is who sent it. A router speaks
// for its own series (by broadcast only on this network); a host of this
// network for nothing else. An origin elsewhere is carried by a configured
// neighbour (point-to-point, or by broadcast when the neighbour is of this
// network), and, when it is no neighbour and no neighbour carries it, by a
// router of this network (a host heard with a series of its own) or
// point-to-point by a router elsewhere that the delivery tree pointed here.
// A local message never carries route fields (its client's were refused).
bool carries(RoutedSession *rs, uint32_t origin, uint32_t source, uint32_t destination,
             const RouteSrc *known, bool *byNeighbour) {
  *byNeighbour = false;
  if (source == 0) return false;
  bool local = rs->host->onNetwork(source);
  *byNeighbour = rtNeighbourAt(rs, source) != nullptr && (destination != 0 || local);
  if (origin == source) return local || destination != 0;
  if (rs->host->onNetwork(origin)) return false;
  if (*byNeighbour) return true;
  if (rtNeighbourAt(rs, origin) != nullptr || (known != nullptr && known->byNeighbour)) {
    return false;
  }
  return local ? rs->routeSources.count(source) != 0 : destination != 0;
}

// A series moved other than one step at a time, reported once a minute.
void reportJump(RoutedSession *rs, uint32_t origin, uint32_t source, bool back, uint32_t from,
                uint32_t to) {
  if (!rs->jumpLine.due()) return;
  RtDotted where = rtDotted(origin), sender = rtDotted(source);
  if (back) {
    rtError("%s: route sequence of origin %s went back from %u to %u (from host %s)\n",
            rtProgName, where.text, unsigned{from}, unsigned{to}, sender.text);
  } else {
    rtError("%s: route sequence of origin %s kept at %u: a message numbered %u was not followed "
            "(from host %s)\n",
            rtProgName, where.text, unsigned{to}, unsigned{from}, sender.text);
  }
}

// Takes the next number of an origin's series: false for a duplicate (not
// after the last one accepted). One message moves the series at most
// RT_ROUTE_STEP_MAX on; a number further off is delivered but only noted,
// and the series moves there when the next message continues after it, so
// that one forged number silences nothing and a real gap loses nothing.
bool advance(RoutedSession *rs, uint32_t origin, uint32_t source, RouteSrc *src,
             uint32_t sequence) {
  int32_t ahead = static_cast<int32_t>(sequence - src->sequence);
  if (ahead > 0 && ahead <= static_cast<int32_t>(RT_ROUTE_STEP_MAX)) {
    if (src->jumpPending) {
      reportJump(rs, origin, source, false, src->jump, sequence);
    }
    src->sequence = sequence;
    src->jumpPending = false;
    return true;
  }
  if (ahead <= 0 && ahead > -static_cast<int32_t>(RT_ROUTE_BEHIND_MAX)) return false;
  if (src->jumpPending) {
    int32_t after = static_cast<int32_t>(sequence - src->jump);
    if (after == 0) return false;  // the far message again
    if (after > 0) {
      if (ahead < 0) reportJump(rs, origin, source, true, src->sequence, sequence);
      src->sequence = sequence;
      src->jumpPending = false;
      return true;
    }
  }
  src->jump = sequence;
  src->jumpPending = true;
  return true;
}

// Checks the origin fields of a routed-in message: false to drop it.
bool acceptOrigin(RoutedSession *rs, const ZpMsg *message, uint32_t source, uint32_t destination,
                  std::set<uint32_t> *hops) {
  Session *session = rs->host->session();
  uint32_t origin, instance, sequence;
  if (!readField(session, message, "ro", ZPMSG_IPDATA, &origin)) return false;
  if (origin == rs->host->address()) return false;  // our own, come back
  if (!readField(session, message, "ri", ZPMSG_INT, &instance) ||
      !readField(session, message, "rq", ZPMSG_INT, &sequence)) {
    return false;
  }
  auto found = rs->routeSources.find(origin);
  RouteSrc *known = found == rs->routeSources.end() ? nullptr : &found->second;
  bool byNeighbour = false;
  if (!carries(rs, origin, source, destination, known, &byNeighbour)) {
    if (rs->refusedLine.due()) {
      RtDotted from = rtDotted(source);
      rtError("%s: dropped a message with route fields naming origin %s from host %s, which "
              "does not carry it\n",
              rtProgName, rtDotted(origin).text, source != 0 ? from.text : "here");
    }
    return false;
  }
  if (known == nullptr) {
    RouteSrc first{instance, sequence, ++rs->routedIn};
    first.byNeighbour = byNeighbour;
    if (!recordOrigin(rs, origin, first)) return false;
  } else if (known->instance == instance) {
    if (!advance(rs, origin, source, known, sequence)) return false;
    known->heard = ++rs->routedIn;
    known->byNeighbour = known->byNeighbour || byNeighbour;
  } else {
    // The origin restarted: its numbering starts afresh.
    bool carried = known->byNeighbour || byNeighbour;
    *known = RouteSrc{instance, sequence, ++rs->routedIn};
    known->byNeighbour = carried;
  }
  try {
    hops->insert(origin);
    zpmsg_Apply(session, message, "rh", CollectRouteHop, hops, nullptr);
  } catch (const std::bad_alloc &) {
    hops->clear();  // the message goes on without its hop filter
  }
  return true;
}

void appendRouteField(RoutedSession *rs, RouteBuffer *buffer, const char *name, uint32_t type,
                      uint32_t value, const char *what) {
  if (zpmsg_Append(rs->host->session(), buffer->data(), buffer->capacity(), name, type, 4,
                   &value) != 0) {
    rtError("%s: append of %s failed\n", rtProgName, what);
  }
}

}  // namespace

int32_t zprd_RouteMessage(RoutedSession *rs, uint32_t source, uint32_t destination,
                          const void *subject, RouteBuffer *buffer) {
  Session *session = rs->host->session();
  const ZpMsg *message = buffer->data();
  if (source != 0) {
    // A subject from the network is used only when it is well formed.
    uint32_t type, size;
    void *data;
    if (zpmsg_Get(session, message, "sub", &type, &size, &data) != 0 || type != ZPMSG_SUBJECT ||
        subjValidate(data, size) != static_cast<int32_t>(size)) {
      rtError("%s: routed message with an invalid subject from host %s\n", rtProgName,
              rtDotted(source).text);
      return 1;
    }
    subject = data;
  }
  bool originatesHere = !hasField(session, message, "ro");
  // Point-to-point traffic inside this network (inbox messages, query and
  // status answers) is never routed.
  if (originatesHere && source != 0 && destination != 0) return 0;

  std::set<uint32_t> hops;
  if (!originatesHere && !acceptOrigin(rs, message, source, destination, &hops)) return 1;

  Collect collect{rs, &hops, {}, false};
  if (zpsm_MatchSubject(rs->env, subject, CollectRouteSubs, &collect) == ZPSM_NO_MEMORY ||
      collect.noMemory) {
    rtError("%s: Insufficient memory to process route packet\n", rtProgName);
    return 1;
  }
  // Only what came point-to-point is broadcast here: a broadcast has
  // reached every host already, and a local message is broadcast by its
  // caller.
  bool local = collect.local && source != 0 && destination != 0;
  if (source != 0 && collect.targets.empty() && !local) return 0;

  uint32_t length = 0;
  zpmsg_Length(session, message, &length);
  uint64_t needed = uint64_t{length} + (originatesHere ? 3 * ROUTE_FIELD_SIZE : 0) +
                    uint64_t{ROUTE_FIELD_SIZE} * collect.targets.size();
  if (needed > UINT32_MAX || !buffer->grow(static_cast<uint32_t>(needed))) return 0;

  if (originatesHere) {
    appendRouteField(rs, buffer, "ro", ZPMSG_IPDATA, rs->host->address(), "ROUTE_SRC");
    appendRouteField(rs, buffer, "ri", ZPMSG_INT, rs->routeInstance, "ROUTE_INST");
    appendRouteField(rs, buffer, "rq", ZPMSG_INT, rs->routeSequence, "ROUTE_SEQ");
    rs->routeSequence++;
  }
  for (const auto &target : collect.targets) {
    appendRouteField(rs, buffer, "rh", ZPMSG_IPDATA, target.first, "ROUTE_SENT");
  }
  for (const auto &target : collect.targets) {
    target.second->peer->session->host->send(target.first, buffer->data());
  }
  if (local) rs->host->send(0, buffer->data());
  // What came from the network is delivered here as it was received: the
  // hop fields just added must not make this host's internal listens take
  // it for a copy that came through a router.
  if (source != 0) zp_set_u32(buffer->data(), length);
  return 0;
}
