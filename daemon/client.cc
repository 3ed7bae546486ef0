// Client records: accepting, receiving, queueing, queue errors and the
// teardown (see client.h).
#include "daemon/client.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "daemon/envelope.h"
#include "daemon/netsession.h"
#include "daemon/routing.h"
#include "daemon/zpd.h"
#include "platform/clock.h"
#include "foundation/subject.h"
#include "link/link.h"
#include "lumo/lumo_format.h"
#include "zephyl/zpadv.h"
#include "zephyl/zpevm.h"
#include "zephyl/zpmsg.h"

namespace {

constexpr uint32_t kAdvisorySize = 4096;
constexpr uint32_t kAdvisorySubjectSize = 628;
// A refused client waits this long, at most kLingerTicks times, for its
// answer to leave the queue before the link is dropped.
constexpr uint32_t kLingerMs = 10;
constexpr uint16_t kLingerTicks = 500;

uint32_t theNextClientId = 1;

// Client numbers only count up; the two values a clients table cannot hold
// as keys are skipped.
uint32_t takeClientId() {
  uint32_t id;
  do id = theNextClientId++;
  while (id == 0 || (int32_t)id == IDICT_EMPTY_KEY);
  return id;
}

void freeClient(Client *client) {
  free(client->userid);
  free(client->control);
  free(client->sessionName);
  free(client);
}

void traceClientMessage(const char *format, Client *client, const void *message) {
  printf(format, (long)client->id);
  TraceMessage("", message);
}

// The slow-consumer advisory, built in a buffer of its own: the envelope
// being delivered when the queue overflows stays untouched.
void sendSlowConsumer(Client *client) {
  unsigned char advisory[kAdvisorySize];
  unsigned char subject[kAdvisorySubjectSize];
  if (zpdadv_InitPrivateSubj(zpd.session, advisory, sizeof advisory, "ERROR", "SYSTEM",
                             "CLIENT.SLOWCONSUMER", nullptr, subject, sizeof subject) != ZP_OK)
    return;
  unsigned char envelope[kAdvisorySize + kAdvisorySubjectSize + 64];
  Session *s = zpd.session;
  if (zpmsg_Init(s, envelope, sizeof envelope) != ZP_OK ||
      zpmsg_Append(s, envelope, sizeof envelope, "mtype", ZPMSG_STRING, 0, "A") != ZP_OK ||
      zpmsg_Append(s, envelope, sizeof envelope, "sub", ZPMSG_SUBJECT, 0, subject) != ZP_OK ||
      zpmsg_Append(s, envelope, sizeof envelope, "data", ZPMSG_MSG, 0, advisory) != ZP_OK)
    return;
  if (zpd.debsw & ZPD_TRACE_ENVELOPES) TraceMessage("D -> ", envelope);
  SendToClientPriority(client, envelope);
}

void enqueue(Client *client, const void *envelope, bool head) {
  if (client->link == nullptr) return;
  uint32_t length = 0;
  if (zpmsg_Length(zpd.session, envelope, &length) != ZP_OK) return;
  void *data = const_cast<void *>(envelope);
  int32_t sent = head ? _zp_ipqEnqueueHead(client->link, data, length, 0)
                      : _zp_ipqEnqueue(client->link, data, length, 0);
  if (!sent) ClientErrorCallback(client->link, _zp_ipqError(client->link), client);
}

// Every local client (one with a link), for the total bound.
Client *theLocalClients = nullptr;

void listLocal(Client *client) {
  client->localNext = theLocalClients;
  if (theLocalClients != nullptr) theLocalClients->localPrev = client;
  theLocalClients = client;
}

void unlistLocal(Client *client) {
  if (client->localPrev != nullptr) client->localPrev->localNext = client->localNext;
  else if (theLocalClients == client) theLocalClients = client->localNext;
  if (client->localNext != nullptr) client->localNext->localPrev = client->localPrev;
  client->localPrev = client->localNext = nullptr;
}

// Drops the client's oldest waiting messages down to the bounds given; a
// client that lost any is a slow consumer (ClientErrorCallback, 12).
void cutQueue(Client *client, int32_t keepCount, uint64_t keepBytes) {
  if (_zp_ipqDropOldest(client->link, keepCount, keepBytes) > 0)
    ClientErrorCallback(client->link, IPQ_NO_ROOM, client);
}

// Past the total, the queues above a common level give way down to it, the
// level chosen so that all queues then hold ZPD_ALL_CLIENTS_CUT_BYTES: the
// largest lose most, and a queue below the level (a client that keeps up)
// loses nothing. Cutting below the bound makes this walk over the clients
// rare, not one per message.
void shareOutTotal() {
  const uint64_t all = _zp_ipqAllWaitingBytes();
  if (all <= ZPD_ALL_CLIENTS_QUEUE_BYTES) return;
  struct Held {
    Client *client;
    uint64_t bytes;
  };
  std::vector<Held> held;
  uint64_t sum = 0;
  for (Client *c = theLocalClients; c != nullptr; c = c->localNext) {
    held.push_back({c, _zp_ipqWaitingBytes(c->link)});
    sum += held.back().bytes;
  }
  std::sort(held.begin(), held.end(), [](const Held &a, const Held &b) { return a.bytes > b.bytes; });
  const uint64_t others = all > sum ? all - sum : 0;  // queues of no client
  const uint64_t target = ZPD_ALL_CLIENTS_CUT_BYTES > others ? ZPD_ALL_CLIENTS_CUT_BYTES - others : 0;
  // The first `above` queues held to the level, the rest as they are.
  size_t above = 0;
  uint64_t rest = sum, level = 0;
  while (above < held.size()) {
    rest -= held[above++].bytes;
    level = (target > rest ? target - rest : 0) / above;
    if (above == held.size() || level >= held[above].bytes) break;
  }
  for (size_t i = 0; i < above; i++) cutQueue(held[i].client, INT32_MAX, level);
}

// A client's queue may stand above its count limit while it drains what a
// burst released (a recovered gap, a short pause), for
// ZPD_CLIENT_OVER_LIMIT_MS at most and within its byte bound; a slow
// consumer that has not caught up has no such grace. Past any of these its
// oldest waiting messages go, down to the bounds. Then the total over all
// clients is held.
void boundQueue(Client *client) {
  const int32_t limit = client->enqueueLimit;
  const int32_t waiting = _zp_ipqNumWaiting(client->link);
  const int64_t now = waiting > limit ? _zp_sysNowMs() : 0;
  if (waiting <= limit) client->overLimitSince = 0;
  else if (client->overLimitSince == 0) client->overLimitSince = now;
  const bool overTime = waiting > limit && (client->slowConsumer ||
                                            now - client->overLimitSince >= ZPD_CLIENT_OVER_LIMIT_MS);
  if (overTime || _zp_ipqWaitingBytes(client->link) > ZPD_CLIENT_QUEUE_BYTES)
    cutQueue(client, overTime ? limit : INT32_MAX, ZPD_CLIENT_QUEUE_BYTES);
  shareOutTotal();
}

}  // namespace

Client *NewClient(Session *session, Ipq *link) {
  Client *client = static_cast<Client *>(calloc(1, sizeof(Client)));
  if (client == nullptr) return nullptr;
  new (&client->reclaim) Reclaim();
  client->link = link;
  if (link != nullptr) listLocal(client);
  client->id = takeClientId();
  client->enqueueLimit = ZPD_CLIENT_ENQUEUE_LIMIT;
  client->session = session;
  return client;
}

void MasterPortConnectCallback(Session *session, Ipq *ipq, void *) {
  Client *client = NewClient(session, ipq);
  if (client == nullptr) {
    derror(session, "%s: Unable to allocate memory for client %d\n", getProgName(),
           _zp_link_get_fd(ipq));
    _zp_link_terminate(ipq);
    return;
  }
  _zp_ipqSetDataAvailCB(ipq, ClientReceiveCallback, client);
  _zp_ipqSetNoPeerCB(ipq, ClientEofCallback, client);
  _zp_ipqSetErrorCB(ipq, ClientErrorCallback, client);
  // The queue's own limit would drop at the count alone: boundQueue applies
  // the client's bounds instead.
  _zp_ipqSetEnqueueLimit(ipq, 0);
  _zp_ipqSetMessageLimit(ipq, LUMO_MAX_MESSAGE);
  zpd.clientCount++;
  StopNoClientTimer(session);
}

void ClientReceiveCallback(Ipq *, void *data, uint32_t length, void *closure) {
  Client *client = static_cast<Client *>(closure);
  if (client->reclaim.ended) return;
  ReclaimScope scope(client->reclaim, [client] { freeClient(client); });
  uint32_t total = 0;
  if (length < ZPMSG_HEADER_SIZE || zpmsg_Length(zpd.session, data, &total) != ZP_OK ||
      total > length || total < ZPMSG_HEADER_SIZE) {
    fputs("ClientReceiveCallback: Ill-formed message from client.\n", stderr);
    fflush(stderr);
    return;
  }
  if ((zpd.debsw & ZPD_TRACE_CLIENTS) && zpmsg_Validate(data, length) == ZP_OK)
    traceClientMessage("%ld -> ", client, data);
  MsgBuf buf = {data, length, 0};
  HandleClientMessage(client, &buf);
  if (buf.owned) free(buf.data);
}

void ClientErrorCallback(Ipq *, int32_t code, void *closure) {
  Client *client = static_cast<Client *>(closure);
  switch (code) {
    case IPQ_NO_ROOM:
      if (!client->slowConsumer) {
        client->slowConsumer = 1;
        sendSlowConsumer(client);
      }
      return;
    case IPQ_PEER_GONE:
      DeferredClientDestruction(client->session, client);
      return;
    case IPQ_TOO_LARGE:
      derror(client->session,
             "%s: client %d sent a message longer than %u bytes, the most the daemon can carry; "
             "message refused\n",
             getProgName(), (int)client->id, (unsigned)LUMO_MAX_MESSAGE);
      return;
    default:
      derror(client->session, "Error on link %d: %s\n", (int)client->id, _zp_ipqErrorText(code));
      return;
  }
}

void SendToClient(Client *client, const void *envelope) {
  if (client->link == nullptr) return;
  // A slow consumer has caught up once it has read all it was sent (its
  // advisory included): nothing waits. Its next overflow is a new episode.
  if (client->slowConsumer && _zp_ipqNumWaiting(client->link) == 0) client->slowConsumer = 0;
  enqueue(client, envelope, false);
  if (client->link != nullptr) boundQueue(client);
  if (zpd.debsw & ZPD_TRACE_CLIENTS) traceClientMessage("%ld <- ", client, envelope);
}

void SendToClientPriority(Client *client, const void *envelope) { enqueue(client, envelope, true); }

void DeferredClientDestruction(Session *session, Client *client) {
  if (client->destructionTimer != 0 || client->reclaim.ended) return;
  if (zpevm_AddTimer(session, &client->destructionTimer, 0, DestroyClientTimer, client) != 0)
    client->destructionTimer = 0;
}

void DestroyClientTimer(Session *session, void *closure, int32_t, EvmEventId) {
  Client *client = static_cast<Client *>(closure);
  client->destructionTimer = 0;
  // A refused client's answer may still wait in its queue: give it time to
  // leave, without blocking the loop, before the link is dropped.
  if (client->link != nullptr && _zp_ipqNumWaiting(client->link) > 0 &&
      client->lingerTicks < kLingerTicks) {
    client->lingerTicks++;
    if (zpevm_AddTimer(session, &client->destructionTimer, kLingerMs, DestroyClientTimer,
                       client) == 0)
      return;
    client->destructionTimer = 0;
  }
  ClientEofCallback(client->link, client);
}

void CloseAllClient(Client *client) {
  while (ClientListen *listen = client->listens) {
    client->listens = listen->next;
    subListDeleteItem(&listen->handle, listen);
    free(listen);
  }
}

void DetachClient(Client *client) {
  CloseAllClient(client);
  LumoSession *session = client->networkSession;
  if (session == nullptr) return;
  SendSessionStop(client);
  if (session->routeInstance != 0 && client->sessionName != nullptr)
    _zpsmi_SessionStop(session->smEnv, client->sessionName);
  idictDelete(session->clients, clientKey(client), client);
  client->networkSession = nullptr;
  free(client->control);
  free(client->sessionName);
  client->control = client->sessionName = nullptr;
  if (!session->kept && idictNumItems(session->clients) < 2) SessionLostLastClient(session);
}

void ClientEofCallback(Ipq *, void *closure) {
  Client *client = static_cast<Client *>(closure);
  if (client->reclaim.ended) return;
  bool local = client->link != nullptr;
  CloseAllClient(client);
  if (client->destructionTimer != 0) {
    zpevm_RemoveTimer(client->session, client->destructionTimer);
    client->destructionTimer = 0;
  }
  if (local) {
    unlistLocal(client);
    _zp_link_close(client->link);
    client->link = nullptr;
  }
  DetachClient(client);
  if (zpd.debsw & ZPD_TRACE_SESSIONS)
    derror(client->session, "client %d terminated\n", (int)client->id);
  Session *session = client->session;
  if (reclaimEnd(client->reclaim)) freeClient(client);
  if (local && zpd.clientCount > 0 && --zpd.clientCount == 0) StartNoClientTimer(session);
}

namespace {

struct NameMatch {
  const char *name;
  Client *found;
};

}  // namespace

int32_t MatchClientName(void *closure, int32_t, void *value) {
  auto *match = static_cast<NameMatch *>(closure);
  Client *client = static_cast<Client *>(value);
  if (client->sessionName == nullptr || strcmp(client->sessionName, match->name) != 0) return 0;
  match->found = client;
  return 1;
}

Client *FindClientByName(LumoSession *networkSession, const char *name) {
  NameMatch match{name, nullptr};
  idictForAll(networkSession->clients, MatchClientName, &match, 0);
  return match.found;
}
