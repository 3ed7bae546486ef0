// Delivery to the subscribers on this host (see distribute.h).
#include "daemon/distribute.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "daemon/client.h"
#include "daemon/envelope.h"
#include "daemon/internal_client.h"
#include "daemon/netsession.h"
#include "daemon/routing.h"
#include "daemon/zpd.h"
#include "foundation/subject.h"
#include "zephyl/zpevm.h"
#include "zephyl/zpmsg.h"

// A delivery to internal listens put off to a 0 ms timer, on copies.
struct DeferredDist {
  // The list lets CancelDeferredDistributions find records whose timers have not fired; a record
  // is on it from a successful zpevm_AddTimer until it fires or is cancelled.
  DeferredDist *next;     // the session's pending list
  LumoSession *session;
  void *subject;          // owned copy
  void *envelope;         // owned copy
  EvmEventId timer;
};

namespace {

// The clients of the delivery in progress: each client is entered once
// however many of its listens match, told apart by the delivery's mark.
struct ClientCollector {
  std::vector<Client *> clients;
  uint64_t mark;
};

// Raised before each delivery to clients, so the first mark is 1 and no two deliveries share one.
// Comparing marks spares both a search of the collected clients and a pass to reset them.
uint64_t theDeliveries = 0;

int32_t CollectClientCB(void *closure, void *item) {
  auto *collector = static_cast<ClientCollector *>(closure);
  Client *client = static_cast<ClientListen *>(item)->client;
  if (client->deliveryMark != collector->mark) {
    client->deliveryMark = collector->mark;
    collector->clients.push_back(client);
  }
  return 0;
}

int32_t AddToSetCB(void *closure, void *item) {
  static_cast<std::vector<InternalListen *> *>(closure)->push_back(
      static_cast<InternalListen *>(item));
  return 0;
}

void unlinkDeferred(DeferredDist *record) {
  for (DeferredDist **p = &record->session->deferred; *p != nullptr; p = &(*p)->next) {
    if (*p == record) {
      *p = record->next;
      return;
    }
  }
}

// Also serves half-built records: calloc leaves the pointers null and free accepts null. It
// touches neither the list nor the timer, which the caller must have settled first.
void freeDeferred(DeferredDist *record) {
  free(record->subject);
  free(record->envelope);
  free(record);
}

// The record leaves the list before the listens run, so a callback that cancels the session's
// deferred deliveries cannot free the subject and envelope still being read here. They are freed
// once the delivery returns.
void DeferredDistTimer(Session *, void *closure, int32_t, EvmEventId) {
  auto *record = static_cast<DeferredDist *>(closure);
  record->timer = 0;
  unlinkDeferred(record);
  DistributeToInternalClients(record->session, record->subject, record->envelope);
  freeDeferred(record);
}

}  // namespace

// Works in two steps: the match only collects clients, and sending starts when the walk of the
// listen tree is over. A client with three matching listens is entered at the first and skipped at
// the other two. Clients without a link are passed over.
void DistributeMessageToClients(LumoSession *session, const void *subject, const void *envelope) {
  ClientCollector collector{{}, ++theDeliveries};
  subListMatch(session->listenTree, subject, CollectClientCB, &collector);
  EnvelopeHold hold(envelope);
  for (Client *client : collector.clients)
    if (client->link != nullptr) SendToClient(client, envelope);
}

// Returns without calling a listen when the session has no internal client or no internal listens,
// or when the envelope has no "data" field. The subject, return text and data handed to the
// listens belong to this call, so a listen that needs them later must copy them.
void DistributeToInternalClients(LumoSession *session, const void *subject, const void *envelope) {
  Client *internal = static_cast<Client *>(idictGet(session->clients, session->internalClientId));
  if (internal == nullptr || internal->internalListens == nullptr) return;
  const char *returnText = EnvelopeString(envelope, "return");
  uint32_t type = 0, size = 0;
  void *data = nullptr;
  if (zprd_RoutingBuilt() && zpmsg_Get(zpd.session, envelope, "rh", &type, &size, &data) == ZP_OK)
    return;  // a copy that came through a routing daemon
  if (zpmsg_Get(zpd.session, envelope, "data", &type, &size, &data) != ZP_OK) return;
  // Numbers come back in the session's scratch area, which the listens'
  // own reads overwrite: each listen gets this copy.
  unsigned char value[sizeof zpd.session->scratch];
  // The whole scratch area is copied, whatever the value's size. A pointer to anywhere else is
  // passed on unchanged, and the hold below keeps an envelope in zpd.globalMsgBuf readable for it.
  if ((unsigned char *)data == zpd.session->scratch.bytes) {
    memcpy(value, data, sizeof value);
    data = value;
  }
  std::vector<InternalListen *> matched;
  subListMatch(internal->internalListens, subject, AddToSetCB, &matched);
  EnvelopeHold hold(envelope);
  // Every matched listen is held before the first callback runs, because a callback may cancel
  // listens further down the vector. The self test then skips those no longer in force, and the
  // releases wait until no entry will be read again.
  for (InternalListen *l : matched) HoldInternalListen(l);
  for (InternalListen *l : matched)
    if (l->self == l) l->proc(internal, subject, returnText, type, size, data, l->closure);
  for (InternalListen *l : matched) ReleaseInternalListen(l);
}

void DeferredInternalDistribution(LumoSession *session, const void *subject,
                                  const void *envelope) {
  if (idictGet(session->clients, session->internalClientId) == nullptr) return;
  auto *record = static_cast<DeferredDist *>(calloc(1, sizeof(DeferredDist)));
  if (record == nullptr) {
    derror(zpd.session, "%s: Unable to allocate space for deferred internal distribution\n",
           getProgName());
    return;
  }
  // length stays 0 if zpmsg_Length cannot read the envelope; the check after the allocations then
  // drops the delivery.
  uint32_t length = 0;
  zpmsg_Length(zpd.session, envelope, &length);
  size_t subjectLength = (size_t)subjLength(subject);
  record->session = session;
  record->subject = malloc(subjectLength);
  record->envelope = malloc(length);
  if (record->subject == nullptr || record->envelope == nullptr || length == 0) {
    freeDeferred(record);
    return;
  }
  memcpy(record->subject, subject, subjectLength);
  memcpy(record->envelope, envelope, length);
  // The record is linked only once its timer exists, so a failure here needs nothing but
  // freeDeferred.
  if (zpevm_AddTimer(zpd.session, &record->timer, 0, DeferredDistTimer, record) != 0) {
    freeDeferred(record);
    return;
  }
  record->next = session->deferred;
  session->deferred = record;
}

void CancelDeferredDistributions(LumoSession *session) {
  // Each record is unlinked before it is freed, and its timer is removed first so that it cannot
  // fire on freed memory.
  while (DeferredDist *record = session->deferred) {
    session->deferred = record->next;
    if (record->timer != 0) zpevm_RemoveTimer(zpd.session, record->timer);
    freeDeferred(record);
  }
}
