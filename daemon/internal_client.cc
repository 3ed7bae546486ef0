// Internal clients and their listens (see internal_client.h).
#include "daemon/internal_client.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <unordered_set>
#include <vector>

#include "daemon/distribute.h"
#include "daemon/envelope.h"
#include "daemon/netsession.h"
#include "daemon/zpd.h"
#include "foundation/subject.h"

namespace {

// Keeps the daemon's own callbacks on a session's subjects and publishes for them. A listen sits
// both in its client's subject tree, where delivery finds it, and in a process-wide set of
// allocated records. Closing takes it out of the tree at once, but the record stays allocated
// while a delivery walk holds it. _zpdSendMessage goes the other way: it builds an envelope in the
// global message buffer and picks local clients, internal listens or the engine by the subject.
constexpr int32_t kInboxSubjectSize = 500;

// Daemon inbox numbers: never reused for the life of the process.
uint64_t theInboxNumbers = 0;

// Every allocated listen, so that a stale handle is recognised without
// reading freed memory.
std::unordered_set<InternalListen *> theListens;

void freeListen(InternalListen *listen) {
  theListens.erase(listen);
  free(listen);
}

InternalListen *newListen(Client *client, InternalListenProc proc, void *closure) {
  auto *listen = static_cast<InternalListen *>(calloc(1, sizeof(InternalListen)));
  if (listen == nullptr) return nullptr;
  // calloc runs no constructor, so the Reclaim member is constructed in place.
  new (&listen->reclaim) Reclaim();
  listen->self = listen;
  listen->proc = proc;
  listen->closure = closure;
  listen->client = client;
  theListens.insert(listen);
  return listen;
}

// Ends a live listen: out of the tree, self cleared; freed now or by the
// delivery walk that still holds it.
void endListen(InternalListen *listen) {
  // Leaves the tree first, so that no later walk collects it. self is cleared before reclaimEnd,
  // after which the record may be gone.
  subListDeleteItem(&listen->handle, listen);
  listen->self = nullptr;
  if (reclaimEnd(listen->reclaim)) freeListen(listen);
}

int32_t gatherListen(void *closure, void *item) {
  static_cast<std::vector<InternalListen *> *>(closure)->push_back(
      static_cast<InternalListen *>(item));
  return 0;
}

}  // namespace

Client *MakeInternalClient(Session *session) {
  Client *client = NewClient(session, nullptr);
  if (client == nullptr) return nullptr;
  client->internalListens = subListCreate();
  if (client->internalListens == nullptr) {
    free(client);
    return nullptr;
  }
  return client;
}

void DestroyInternalClient(Client *client) {
  if (client == nullptr) return;
  if (client->internalListens != nullptr) {
    // Collected before the first one ends, because endListen deletes from the tree that
    // subListFind walks.
    std::vector<InternalListen *> all;
    subListFind(client->internalListens, nullptr, gatherListen, &all, 0);
    for (InternalListen *listen : all)
      if (listen->self == listen) endListen(listen);
    subListDestroy(client->internalListens);
  }
  free(client);
}

InternalListen *InternalListenSubject(Client *client, const void *subject,
                                      InternalListenProc proc, void *closure) {
  InternalListen *listen = newListen(client, proc, closure);
  if (listen == nullptr) return nullptr;
  if (!subListInsert(client->internalListens, &listen->handle, subject, listen)) {
    // The record never got into the tree, so freeListen is enough and endListen would be wrong
    // here.
    freeListen(listen);
    return nullptr;
  }
  return listen;
}

InternalListen *InternalListenInbox(Client *client, char *nameOut, int32_t nameSize,
                                    InternalListenProc proc, void *closure) {
  LumoSession *session = client->networkSession;
  if (session == nullptr) return nullptr;
  InternalListen *listen = newListen(client, proc, closure);
  if (listen == nullptr) return nullptr;
  char number[24];
  // The number is used up even if a later step fails. The first inbox of the process ends in
  // DAEMON.1.
  snprintf(number, sizeof number, "%" PRIu64, ++theInboxNumbers);
  unsigned char subject[kInboxSubjectSize];
  char text[kInboxSubjectSize];
  // The tree insertion comes last, so a failure before it leaves nothing to take out. The size
  // test counts the closing NUL: a text of 30 characters needs a nameSize of 31. nameOut is
  // untouched on failure.
  if (subjCreate(subject, sizeof subject) < 0 ||
      subjAddToken(subject, sizeof subject, "_INBOX") < 0 ||
      subjAddToken(subject, sizeof subject, session->hostIdText) < 0 ||
      subjAddToken(subject, sizeof subject, "DAEMON") < 0 ||
      subjAddToken(subject, sizeof subject, number) < 0 ||
      subjToString(text, sizeof text, subject, '.') == nullptr || nameSize < 1 ||
      strlen(text) + 1 > (size_t)nameSize ||
      !subListInsert(client->internalListens, &listen->handle, subject, listen)) {
    freeListen(listen);
    return nullptr;
  }
  memcpy(nameOut, text, strlen(text) + 1);
  return listen;
}

void InternalCloseSubject(Client *, InternalListen *listen) {
  // The set is searched by pointer value before self is read. A listen closed while a walk holds
  // it is still in the set, but its self is null, so a second close does nothing.
  if (theListens.count(listen) != 0 && listen->self == listen) endListen(listen);
}

void HoldInternalListen(InternalListen *listen) { ++listen->reclaim.depth; }

void ReleaseInternalListen(InternalListen *listen) {
  if (--listen->reclaim.depth == 0 && listen->reclaim.ended) freeListen(listen);
}

void _zpdSendMessage(Client *client, const char *kind, const void *message, const void *subject,
                     const char *returnText) {
  LumoSession *session = client->networkSession;
  if (session == nullptr || !BuildAMessage(kind, subject, message, returnText)) return;
  const void *envelope = zpd.globalMsgBuf.data;
  EnvelopeHold hold(envelope);
  uint32_t address = 0;
  // An inbox whose host cannot be told ends here; with address still 0 it would go out as a
  // broadcast below.
  if (subjTokenIs(subject, 1, "_INBOX") && !SubjectHostId(subject, &address)) return;
  // Sessions are not made for address 0, so an ordinary subject cannot match here.
  if (address == session->address) {
    DistributeMessageToClients(session, subject, envelope);
    if (subjTokenIs(subject, 3, "DAEMON"))
      DistributeToInternalClients(session, subject, envelope);
  } else if (address != 0) {
    LumoAcceptMessage(session, address, envelope);
  } else {
    LumoAcceptMessage(session, 0, envelope);
    DistributeMessageToClients(session, subject, envelope);
  }
}
