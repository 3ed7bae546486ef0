// The client protocol: what a client's envelopes do, and the answers and
// advisories the daemon raises about clients (see client.h).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "daemon/client.h"
#include "daemon/distribute.h"
#include "daemon/envelope.h"
#include "daemon/netsession.h"
#include "daemon/routing.h"
#include "daemon/zpd.h"
#include "foundation/subject.h"
#include "link/inetaddr.h"
#include "zephyl/zpadv.h"
#include "zephyl/zpmsg.h"

namespace {

constexpr uint32_t kAdvisorySize = 4096;
constexpr int32_t kAdvisorySubjectSize = 628;

// Replaces *copy by a copy of text; keeps the old one when no memory.
void replaceText(char **copy, const char *text) {
  // The copy is made before the old text is freed, so text may even point into the old value. The
  // first call for a field finds NULL there, which free accepts.
  char *fresh = strdup(text);
  if (fresh == nullptr) return;
  free(*copy);
  *copy = fresh;
}

const char *orUnknown(const char *text) { return text != nullptr ? text : "unknown"; }

// Subjects whose listens raise LISTEN.START and LISTEN.STOP.
bool advised(const void *subject) {
  // A subject under _LOCAL does count as advised; SendListenAdvisory then keeps its advisory among
  // the local clients.
  return !SubjectIsAddressed(subject) && !subjTokenIs(subject, 1, "_ZP");
}

// The advisory envelope in zpd.globalMsgBuf goes to routing (routed session),
// the network and the local clients; with localOnly to the local clients.
void publishAdvisory(LumoSession *session, const void *subject, bool localOnly) {
  if (!localOnly && session->routeInstance != 0)
    zprd_RouteMessage(session, 0, 0, subject, &zpd.globalMsgBuf);
  // Read only after routing has run: zprd_RouteMessage gets the buffer itself, not just its bytes,
  // so the data pointer is fetched again rather than kept from before the call.
  const void *envelope = zpd.globalMsgBuf.data;
  // BuildAMessage writes each envelope it builds into the one zpd.globalMsgBuf, so the hold covers
  // both the network send and the local delivery and ends when this function returns.
  EnvelopeHold hold(envelope);
  if (!localOnly) LumoAcceptMessage(session, 0, envelope);
  DistributeMessageToClients(session, subject, envelope);
}

// An "R" answer whose data is message: at the head of the client's queue.
void sendAnswer(Client *client, const char *subjectText, const void *message) {
  // Room enough for the two short fixed subjects used here, ZPD.INITRESP and ZPD.INITREFUSED. If
  // the conversion or the build fails, the client gets no answer.
  unsigned char subject[64];
  if (subjFromString(subject, sizeof subject, subjectText, '.') < 0) return;
  if (!BuildAMessage("R", subject, message, nullptr)) return;
  SendToClientPriority(client, zpd.globalMsgBuf.data);
}

// Sends an "A" or "D" envelope one of three ways: an addressed subject goes to one host, a _LOCAL
// subject stays with this daemon's clients, and any other goes to routing (on a routed session),
// the network and the local clients. The caller has already checked that networkSession is set and
// that the subject has a token.
void publish(Client *client, MsgBuf *buf, const Envelope &env, bool advisory) {
  LumoSession *session = client->networkSession;
  const void *subject = env.sub;
  if (SubjectIsAddressed(subject)) {
    uint32_t address = 0;
    if (!SubjectHostId(subject, &address)) return;
    if (address == session->address) {
      // The explicit pass to the internal clients is for an "A" addressed to this session's own
      // address; a "D" to the same address skips it.
      if (advisory) DistributeToInternalClients(session, subject, buf->data);
      DistributeMessageToClients(session, subject, buf->data);
    } else {
      // Another host's address: the envelope goes out for that address alone, with no routing and
      // no local delivery.
      LumoAcceptMessage(session, address, buf->data);
    }
    return;
  }
  if (subjTokenIs(subject, 1, "_LOCAL")) {
    DistributeMessageToClients(session, subject, buf->data);
    return;
  }
  // Routing takes buf rather than buf->data, and the two calls below read buf->data afresh, so
  // they use whatever the buffer holds after routing. ClientReceiveCallback frees the data
  // afterwards if buf is then marked owned.
  if (session->routeInstance != 0) zprd_RouteMessage(session, 0, 0, subject, buf);
  LumoAcceptMessage(session, 0, buf->data);
  DistributeMessageToClients(session, subject, buf->data);
}

struct ListenMatch {
  Client *client;
  ClientListen *found;
};

// The listen tree is shared by the session's clients, so several may hold the same subject;
// MatchClientListen passes over those of other clients. AddClientListen keeps one counted record
// per client and subject. NULL means this client does not listen on it.
ClientListen *findClientListen(LumoSession *session, const void *subject, Client *client) {
  ListenMatch match{client, nullptr};
  subListFind(session->listenTree, subject, MatchClientListen, &match, 0);
  return match.found;
}

}  // namespace

void HandleClientMessage(Client *client, MsgBuf *msgBuf) {
  Envelope env;
  if (!ReadEnvelope(msgBuf->data, msgBuf->capacity, &env) || env.mtype == nullptr) return;
  // Only the first letter of the type decides. An empty type gives '\0' and is reported below as
  // unexpected.
  char kind = env.mtype[0];
  // Handled before the checks on subject and session, because an "I" is what gives the client its
  // network session in the first place.
  if (kind == 'I') {
    HandleClientInit(client->session, client, msgBuf->data);
    return;
  }
  if (kind != 'A' && kind != 'D' && kind != 'C' && kind != 'L') {
    derror(client->session, "%s: Recieved unexpected message type %s\n", getProgName(), env.mtype);
    return;
  }
  // Route fields are routing's own: a client that sends them would make
  // routers drop or misdirect the traffic of others.
  if ((kind == 'A' || kind == 'D') && EnvelopeHasRouteFields(msgBuf->data)) {
    derror(client->session, "%s: Dropped a message with route fields from client %d\n",
           getProgName(), (int)client->id);
    return;
  }
  // These need a subject with a token, and a network session from an
  // accepted first "I".
  if (env.sub == nullptr || subjNumTokens(env.sub) < 1 || client->networkSession == nullptr)
    return;
  switch (kind) {
    case 'A':
    case 'D':
      publish(client, msgBuf, env, kind == 'A');
      return;
    case 'C':
      ClientCloseSubject(client->session, client->networkSession, client, env.sub);
      return;
    // Only "L" can arrive here, since the other letters were turned away above.
    default:
      ClientListenSubject(client->session, client->networkSession, client, env.sub,
                          env.returnText);
      return;
  }
}

// Serves both steps of the handshake. With a session attached, an "I" carrying "control" or
// "session" names the client; otherwise it chooses the network. A client with no session that
// sends "session" is therefore still at the first step, and that name is not stored.
void HandleClientInit(Session *session, Client *client, const void *envelope) {
  const char *control = EnvelopeString(envelope, "control");
  const char *name = EnvelopeString(envelope, "session");
  if (client->networkSession != nullptr && (control != nullptr || name != nullptr)) {
    // Fields that are absent keep their earlier text. Both are stored before the advisories go
    // out, because SESSION.START carries the session name as its "id".
    if (control != nullptr) replaceText(&client->control, control);
    if (name != nullptr) replaceText(&client->sessionName, name);
    SendConnected(session, client);
    SendSessionStart(client);
    if (zpd.debsw & ZPD_TRACE_SESSIONS) {
      derror(session, "client %d:\n", (int)client->id);
      derror(session, "   control:   %s\n", orUnknown(client->control));
      derror(session, "   name:      %s\n", orUnknown(client->sessionName));
    }
    return;
  }
  uint16_t port = 0;
  uint32_t address = 0, broadcast = 0, netmask = 0;
  // 0 means the addresses were found; any other value is kept and sent to the client as the
  // "error" of ZPD.INITREFUSED.
  int32_t refused = DetermineNetworkAddresses(EnvelopeString(envelope, "service"),
                                              EnvelopeString(envelope, "network"), &port,
                                              &address, &broadcast, &netmask);
  LumoSession *attached = client->networkSession;
  if (attached != nullptr) {
    // A first "I" again for the session the client is on only asks for the
    // answer again: its listens, its name and the session stay as they are.
    if (refused == 0 && attached->address == address && attached->port == port) {
      SendInitResponse(session, client);
      return;
    }
    // Any other leaves the session first, as a teardown does.
    DetachClient(client);
  }
  const char *userid = EnvelopeString(envelope, "userid");
  // DetachClient clears control and sessionName but not userid, so a client that changes session
  // without sending "userid" keeps its earlier one.
  if (userid != nullptr) replaceText(&client->userid, userid);
  LumoSession *network = nullptr;
  if (refused == 0) {
    network = FindLumo(address, broadcast, netmask, port, 1, 0);
    if (network == nullptr) refused = 1;
  }
  // A result of 0 means the client could not be entered in the table. FindLumo may have left a
  // session with nobody to serve, so the same test as in DetachClient decides whether it has lost
  // its last client.
  if (network != nullptr && idictSet(network->clients, clientKey(client), client) == 0) {
    if (!network->kept && idictNumItems(network->clients) < 2) SessionLostLastClient(network);
    refused = 1;
  }
  // A client that was attached elsewhere has already been detached by now, so a refusal does not
  // put it back on its old session.
  if (refused != 0) {
    SendInitRefused(session, client, refused);
    // The record must outlive this call, as ClientReceiveCallback is still using it. The refusal
    // is queued first so that DestroyClientTimer finds it waiting and lingers: up to 500 waits of
    // 10 ms, about 5 seconds.
    DeferredClientDestruction(session, client);
    return;
  }
  CancelSelfDestruct(network);
  // Set only once the client is in the table. From here HandleClientMessage accepts its "A", "D",
  // "C" and "L", and SendInitResponse below reads the address and port through it.
  client->networkSession = network;
  SendInitResponse(session, client);
  if (zpd.debsw & ZPD_TRACE_SESSIONS) {
    char text[16];
    derror(session, "client %d:\n", (int)client->id);
    derror(session, "   hostid:    %s\n", inet_hostntoa(network->address));
    // 16 bytes hold the longest dotted IPv4 address, 15 characters, and its terminator.
    snprintf(text, sizeof text, "%s", inet_hostntoa(network->broadcast));
    derror(session, "   broadcast: %s\n", text);
    derror(session, "   port:      %d\n", (int)ntohs(network->port));
    derror(session, "   userid:    %s\n", orUnknown(client->userid));
  }
}

int32_t MatchClientListen(void *closure, void *item) {
  auto *match = static_cast<ListenMatch *>(closure);
  ClientListen *listen = static_cast<ClientListen *>(item);
  if (listen->client != match->client) return 0;
  match->found = listen;
  return 1;
}

// Returns the listen's new count: 1 for a new record, more for a repeat, 0 when memory ran out.
int32_t AddClientListen(LumoSession *networkSession, const void *subject, Client *client) {
  ClientListen *listen = findClientListen(networkSession, subject, client);
  if (listen != nullptr) return ++listen->count;
  listen = static_cast<ClientListen *>(calloc(1, sizeof(ClientListen)));
  if (listen == nullptr ||
      !subListInsert(networkSession->listenTree, &listen->handle, subject, listen)) {
    // The record is not yet on the client's list, so freeing it is all the undoing needed; free
    // accepts NULL if calloc was what failed.
    free(listen);
    derror(zpd.session, "%s: Unable to to allocate memory for subscription.\n", getProgName());
    return 0;
  }
  listen->client = client;
  listen->count = 1;
  // calloc left prev NULL, which marks the head of the list; ClientCloseSubject relies on that
  // when it unlinks.
  listen->next = client->listens;
  if (client->listens != nullptr) client->listens->prev = listen;
  client->listens = listen;
  return 1;
}

// Two "L" and two "C" on one subject raise START with refcnt 1 and 2, then STOP with refcnt 1 and
// 0, while _zpsmi_ListenStart and _zpsmi_ListenStop are called at most once each, and only for a
// named client on a routed session.
void ClientListenSubject(Session *session, LumoSession *networkSession, Client *client,
                         const void *subject, const char *returnText) {
  bool advise = advised(subject);
  int32_t count = AddClientListen(networkSession, subject, client);
  if (networkSession->routeInstance != 0 && advise && count == 1 && client->sessionName != nullptr)
    _zpsmi_ListenStart(networkSession->smEnv, client->sessionName, subject);
  if (advise) SendListenAdvisory(session, networkSession, client, subject, "START", returnText, count);
}

void ClientCloseSubject(Session *session, LumoSession *networkSession, Client *client,
                        const void *subject) {
  bool advise = advised(subject);
  ClientListen *listen = findClientListen(networkSession, subject, client);
  // Closing a subject the client does not listen on raises no advisory.
  if (listen == nullptr) return;
  int32_t count = --listen->count;
  // The listen is still linked and is used again below. That relies on ClientErrorCallback leaving
  // teardown to a timer: ending the client during delivery would free the record.
  if (advise) SendListenAdvisory(session, networkSession, client, subject, "STOP", nullptr, count);
  if (count > 0) return;
  if (networkSession->routeInstance != 0 && advise && client->sessionName != nullptr)
    _zpsmi_ListenStop(networkSession->smEnv, client->sessionName, subject, 0);
  if (listen->prev != nullptr) listen->prev->next = listen->next;
  else client->listens = listen->next;
  if (listen->next != nullptr) listen->next->prev = listen->prev;
  // Must come before the free, or the tree would keep an entry for freed memory.
  subListDeleteItem(&listen->handle, listen);
  free(listen);
}

void SendListenAdvisory(Session *session, LumoSession *networkSession, Client *client,
                        const void *subject, const char *kind, const char *returnText,
                        int32_t count) {
  char text[kAdvisorySubjectSize];
  // "LISTEN.START." takes 13 characters and text at most 627, so with the terminator 641 of the
  // 644 bytes are used.
  char name[kAdvisorySubjectSize + 16];
  if (subjToString(text, sizeof text, subject, '.') == nullptr) return;
  if (snprintf(name, sizeof name, "LISTEN.%s.%s", kind, text) >= (int)sizeof name) return;
  unsigned char advisory[kAdvisorySize];
  unsigned char advisorySubject[kAdvisorySubjectSize];
  if (zpdadv_InitPrivateSubj(session, advisory, sizeof advisory, "INFO", "SYSTEM", name, nullptr,
                             advisorySubject, sizeof advisorySubject) != ZP_OK)
    return;
  if ((client->sessionName != nullptr &&
       zpmsg_Append(session, advisory, sizeof advisory, "id", ZPMSG_STRING, 0,
                    client->sessionName) != ZP_OK) ||
      zpmsg_Append(session, advisory, sizeof advisory, "sub", ZPMSG_STRING, 0, text) != ZP_OK ||
      zpmsg_Append(session, advisory, sizeof advisory, "refcnt", ZPMSG_INT, 4, &count) != ZP_OK)
    return;
  // returnText is the one sent with the "L", passed on in the START advisory; STOP has none.
  if (!BuildAMessage("A", advisorySubject, advisory, returnText)) return;
  publishAdvisory(networkSession, advisorySubject, subjTokenIs(subject, 1, "_LOCAL"));
}

// Needs networkSession, so DetachClient raises STOP before it clears that pointer and frees the
// session name.
void SendSessionAdvisory(Client *client, const char *kind) {
  LumoSession *network = client->networkSession;
  Session *session = client->session;
  char name[64];
  // "SESSION.START." takes 14 characters, which leaves 49 for the host id text; anything longer
  // would be cut.
  snprintf(name, sizeof name, "SESSION.%s.%s", kind, network->hostIdText);
  unsigned char advisory[kAdvisorySize];
  unsigned char subject[kAdvisorySubjectSize];
  if (zpdadv_InitPrivateSubj(session, advisory, sizeof advisory, "INFO", "SYSTEM", name, nullptr,
                             subject, sizeof subject) != ZP_OK)
    return;
  // "id" is left out for an unnamed client, and "userid" goes with START only. One failed append
  // drops the whole advisory.
  if (zpmsg_Append(session, advisory, sizeof advisory, "hostaddr", ZPMSG_IPDATA, 4,
                   &network->address) != ZP_OK ||
      (client->sessionName != nullptr &&
       zpmsg_Append(session, advisory, sizeof advisory, "id", ZPMSG_STRING, 0,
                    client->sessionName) != ZP_OK) ||
      (strcmp(kind, "START") == 0 && client->userid != nullptr &&
       zpmsg_Append(session, advisory, sizeof advisory, "userid", ZPMSG_STRING, 0,
                    client->userid) != ZP_OK))
    return;
  if (!BuildAMessage("A", subject, advisory, nullptr)) return;
  publishAdvisory(network, subject, false);
}

void SendSessionStart(Client *client) { SendSessionAdvisory(client, "START"); }
void SendSessionStop(Client *client) { SendSessionAdvisory(client, "STOP"); }

void SendInitResponse(Session *session, Client *client) {
  unsigned char message[kAdvisorySize];
  LumoSession *network = client->networkSession;
  if (zpmsg_Init(session, message, sizeof message) != ZP_OK ||
      zpmsg_Append(session, message, sizeof message, "ipaddr", ZPMSG_IPDATA, 4,
                   &network->address) != ZP_OK ||
      zpmsg_Append(session, message, sizeof message, "ipport", ZPMSG_IPDATA, 2, &network->port) !=
          ZP_OK)
    return;
  sendAnswer(client, "ZPD.INITRESP", message);
}

// Uses nothing from networkSession, which is NULL for a refused client.
void SendInitRefused(Session *session, Client *client, int32_t code) {
  unsigned char message[kAdvisorySize];
  if (zpmsg_Init(session, message, sizeof message) != ZP_OK ||
      zpmsg_Append(session, message, sizeof message, "error", ZPMSG_INT, 4, &code) != ZP_OK)
    return;
  sendAnswer(client, "ZPD.INITREFUSED", message);
}

void SendConnected(Session *session, Client *client) {
  unsigned char advisory[kAdvisorySize];
  unsigned char subject[kAdvisorySubjectSize];
  if (zpdadv_InitPrivateSubj(session, advisory, sizeof advisory, "INFO", "SYSTEM",
                             "ZPD.CONNECTED", nullptr, subject, sizeof subject) != ZP_OK)
    return;
  // Handed over with this one client, unlike the session advisories, which publishAdvisory also
  // sends to the network.
  SendClientAdvisoryMessage(client->networkSession, client, subject, advisory);
}
