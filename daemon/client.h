/* Clients: the daemon's record of each local application link, and of its
 * internal clients, with the client protocol's entry points.
 *
 * Callers: the master port (link/) calls MasterPortConnectCallback; each
 * client's queue calls the receive, error and no-peer callbacks; delivery
 * (distribute.cc) and the advisories call SendToClient; the query inbox
 * calls FindClientByName; routing reads the records.
 *
 * Ownership: the daemon owns every Client, its three texts and its
 * ClientListen records. A local client is on the daemon's list of local
 * clients from NewClient on, and ends in ClientEofCallback, at once
 * when its queue reports the peer gone, else from its 0 ms destruction
 * timer (DeferredClientDestruction). A record ended while one of its own
 * callbacks is still on the stack is freed when that callback returns
 * (reclaim); nothing may use a Client after ending it. Internal clients
 * (internal_client.h) use the same record with no link and end with their
 * network session.
 */
#ifndef ZEPHYL_DAEMON_CLIENT_H
#define ZEPHYL_DAEMON_CLIENT_H

#include <stdint.h>

#include "daemon/limits.h"
#include "foundation/reclaim.h"
#include "foundation/sublist.h"
#include "link/ipq.h"
#include "zephyl/zptypes.h"

struct Client;
struct LumoSession;
struct MsgBuf;

/* The bounds of what waits for a client in the daemon. A client past one
 * is a slow consumer: it loses its oldest waiting messages (never one that
 * has started to leave, an answer or an advisory put at the front) and gets
 * one CLIENT.SLOWCONSUMER for the episode, which ends when it has read all
 * it was sent. Counted messages are at most the count limit, or above it
 * for ZPD_CLIENT_OVER_LIMIT_MS at most (the drain of a burst) unless it is
 * a slow consumer; the bytes of one client's waiting messages (with their
 * records) at most ZPD_CLIENT_QUEUE_BYTES beside the newest. Past
 * ZPD_ALL_CLIENTS_QUEUE_BYTES over all clients, the queues above a common
 * level give way down to it, so that all together hold
 * ZPD_ALL_CLIENTS_CUT_BYTES: the largest lose most, a client that keeps up
 * nothing. Messages from clients under reassembly take ZPD_ASSEMBLY_BYTES
 * over all clients (each client sends one message at a time, refused above
 * the largest network message). The values are in limits.h. */

/* One client's listen on one exact subject (wildcards as written). */
struct ClientListen {
  ClientListen *prev, *next;  // the client's list, newest first
  SubListHandle handle;       // entry in the network session's listen tree
  Client *client;             // the owner
  int32_t count;              // "L" minus "C" for this subject, at least 1
};

struct Client {
  Ipq *link;                   // the client's queue; NULL for an internal client
  uint32_t id;                 // from a counter that only counts up
  ClientListen *listens;       // newest first
  char *userid;                // "userid" of the first "I", or NULL
  char *control;               // "control" of the second "I", or NULL (traces only)
  char *sessionName;           // "session" of the second "I", or NULL
  LumoSession *networkSession; // chosen by the first "I"; NULL before
  int32_t enqueueLimit;        // ZPD_CLIENT_ENQUEUE_LIMIT
  int32_t slowConsumer;        // told it is slow; cleared once it has read all it was sent
  EvmEventId destructionTimer; // pending 0 ms teardown, or 0
  Session *session;            // zpd.session
  SubList *internalListens;    // internal clients only
  uint64_t deliveryMark;       // the last delivery that collected it (distribute.cc)
  uint16_t lingerTicks;        // waits of a refused client for its answer to leave
  int64_t overLimitSince;      // ms when its queue rose above enqueueLimit, or 0
  Client *localPrev, *localNext; // every local client (client.cc), for the total bound
  Reclaim reclaim;             // see Ownership
};

/* The key of a client in a clients table (IDict). */
inline int32_t clientKey(const Client *client) { return (int32_t)client->id; }

/* A new record with the next client number: link may be NULL. NULL when no
 * memory. */
Client *NewClient(Session *session, Ipq *link);

void MasterPortConnectCallback(Session *session, Ipq *ipq, void *closure);
void ClientReceiveCallback(Ipq *ipq, void *data, uint32_t length, void *closure);
void ClientErrorCallback(Ipq *ipq, int32_t code, void *closure);
void ClientEofCallback(Ipq *ipq, void *closure);

/* Ends the client from a 0 ms timer; a second call while it is pending does
 * nothing. */
void DeferredClientDestruction(Session *session, Client *client);
void DestroyClientTimer(Session *session, void *closure, int32_t kind, EvmEventId id);

/* Takes the client off its network session as the teardown does: its
 * listens go without LISTEN.STOP, SESSION.STOP is raised, the session may
 * stop. Used by the teardown and by a first "I" while attached. */
void DetachClient(Client *client);
/* Removes and frees every listen of the client; no advisory. */
void CloseAllClient(Client *client);

/* Queue a copy of the envelope on the client's link at the tail, or at the
 * head. A client without a link gets nothing. SendToClient then holds the
 * queue to its bounds (ZPD_CLIENT_ENQUEUE_LIMIT above). */
void SendToClient(Client *client, const void *envelope);
void SendToClientPriority(Client *client, const void *envelope);

/* The first client of the session whose session name equals name. */
Client *FindClientByName(LumoSession *networkSession, const char *name);
int32_t MatchClientName(void *closure, int32_t key, void *value);

/* The client protocol (client_proto.cc). */
void HandleClientMessage(Client *client, MsgBuf *msgBuf);
void HandleClientInit(Session *session, Client *client, const void *envelope);
void ClientListenSubject(Session *session, LumoSession *networkSession, Client *client,
                         const void *subject, const char *returnText);
void ClientCloseSubject(Session *session, LumoSession *networkSession, Client *client,
                        const void *subject);
int32_t AddClientListen(LumoSession *networkSession, const void *subject, Client *client);
int32_t MatchClientListen(void *closure, void *item);
void SendListenAdvisory(Session *session, LumoSession *networkSession, Client *client,
                        const void *subject, const char *kind, const char *returnText,
                        int32_t count);
void SendSessionAdvisory(Client *client, const char *kind);
void SendSessionStart(Client *client);
void SendSessionStop(Client *client);
void SendInitResponse(Session *session, Client *client);
void SendInitRefused(Session *session, Client *client, int32_t code);
void SendConnected(Session *session, Client *client);

#endif
