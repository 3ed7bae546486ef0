/* Network sessions: one UDP port on one local interface, joined to the
 * daemons of that network through a Lumo engine.
 *
 * Callers: a client's first "I" (DetermineNetworkAddresses, FindLumo with
 * create 1, kept 0); routing's set-up (FindLumo with create 1, kept 1);
 * every sender of a message to the network (LumoAcceptMessage); shutdown
 * (the port dictionary walk); the host advisories and the query inbox read
 * the record.
 *
 * Ownership: the port dictionary (zpd.portDictionary: port -> inner IDict:
 * address -> LumoSession) holds every session; DestroyLumoSession frees it
 * with its socket, engine, internal client, tables and deferred work. A
 * session is destroyed only from its self-destruct timer, which is armed
 * only for a session that is neither kept nor routed and has no local
 * client, and is cancelled when a client attaches.
 *
 * Routing fields: zero in zpd. Routing (routing.h) sets routeInstance
 * nonzero to switch a session on, and owns the other five.
 */
#ifndef ZEPHYL_DAEMON_NETSESSION_H
#define ZEPHYL_DAEMON_NETSESSION_H

#include <arpa/inet.h>
#include <stdint.h>

#include "daemon/limits.h"
#include "foundation/idict.h"
#include "foundation/reclaim.h"
#include "foundation/sublist.h"
#include "lumo/lumo.h"
#include "zephyl/zptypes.h"

struct SessionHosts;
struct SmEnv;
struct UdpOutbox;
struct DeferredDist;
class DataLossPacer;

enum : uint32_t {
  ZPD_SELF_DESTRUCT_MS = 300000,
  ZPD_DEFAULT_UDP_PORT = 7500,
  ZPD_HOST_ID_TEXT = 16
};

struct LumoSession {
  SessionHosts *hosts;           // this host's announcements and the remote hosts (hosts.h)
  int32_t kept;                  // made by routing's set-up: never destroys itself
  int socket;                    // the UDP socket
  LumoState *engine;
  EvmEventId ioRegistration;     // readable socket
  char hostIdText[ZPD_HOST_ID_TEXT]; // this host's id on the session, 8 digits
  uint32_t address;              // this host's interface address, network order
  uint32_t broadcast;            // the interface's broadcast address
  uint32_t network;              // broadcast AND netmask
  uint32_t netmask;              // the interface's netmask
  uint16_t port;                 // network order
  SubList *listenTree;           // listens of the local clients (ClientListen items)
  IDict *clients;                // client id -> Client, the internal client included
  EvmEventId selfDestructTimer;  // pending LumoSelfDestruct, 0 when none
  int32_t internalClientId;      // key of the internal client in clients
  uint32_t networkSource;        // sender of the envelope the internal listens are
                                 // being given from the network; 0 otherwise
  // Routing (zprd); zero in zpd.
  uint32_t routeInstance;        // nonzero: routing is on for this session
  uint32_t routeSequence;
  IDict *routerPeers;            // address -> RouterPeer
  IDict *routeSources;
  SmEnv *smEnv;                  // subscription management environment
  SubList *importSubscriptions;
  // The datagram binding and deferred work (netsock.cc, distribute.cc).
  UdpOutbox *outbox;             // packets waiting for the socket, in order
  DeferredDist *deferred;        // pending deferred deliveries
  // Data-loss advisories (dataloss.h): made at the first loss event.
  DataLossPacer *dataLoss;
  EvmEventId dataLossTimer;      // the pacer's next interval, 0 when idle
  Reclaim reclaim;
};

/* Chooses the UDP port and the interface: 0, 16 (service refused) or 17 (no
 * interface; reported). Texts may be NULL; empty texts mean the defaults.
 * netmask may be NULL. */
int32_t DetermineNetworkAddresses(const char *service, const char *network, uint16_t *port,
                                  uint32_t *address, uint32_t *broadcast, uint32_t *netmask);

/* The session of (address, port), restarted when it was stopped; made when
 * create is set and none exists. Unless kept, a new session is made only
 * while fewer than ZPD_SESSION_LIMIT exist, or after an idle one (no local
 * client, nothing to resend) was destroyed to make room. NULL when not
 * found or not made. */
LumoSession *FindLumo(uint32_t address, uint32_t broadcast, uint32_t netmask, uint16_t port,
                      int32_t create, int32_t kept);

/* Tests and fuzz targets: a session as FindLumo makes it, registered in the
 * port dictionary, but without a socket (its packets go nowhere) and with
 * its engine on the given clock. NULL when the session exists or cannot be
 * made. */
LumoSession *MakeLumoSessionWithoutSocket(uint32_t address, uint32_t broadcast, uint32_t netmask,
                                          uint16_t port, const LumoClock *clock,
                                          void *clockContext);

/* Hands one whole message to the engine: destination 0 broadcasts, another
 * host's address sends point-to-point. A destination that is not another
 * host (this host, the broadcast address, 255.255.255.255) drops it. */
void LumoAcceptMessage(LumoSession *session, uint32_t destination, const void *message);

/* True for an address that may be a point-to-point destination of the
 * session: nonzero, not this host, not a broadcast address, and never on a
 * session on loopback (a network of this host alone). */
bool PointToPointAllowed(const LumoSession *session, uint32_t address);
/* The session's interface is loopback (127.0.0.0/8). */
bool SessionOnLoopback(const LumoSession *session);

/* The door of the receive path: whether a datagram whose IP source is
 * sender may carry a packet whose header names source. Yes when the two
 * are the same, on this network or another (an answer through a gateway;
 * the host bound and host aging hold such hosts as any other); on a
 * session on loopback when both are loopback addresses (this host alone
 * can send them); otherwise only when both are addresses of one configured
 * routing neighbour (zprd_NeighbourSource). Any other source is no peer:
 * the engine would record it and answer it. */
bool DatagramSourceAdmitted(LumoSession *session, uint32_t source, uint32_t sender);

/* After the last local client left: HOST.STOP and, for a session neither
 * kept nor routed, the self-destruct timer. */
void SessionLostLastClient(LumoSession *session);
/* Cancels a pending self-destruct (a client attached). */
void CancelSelfDestruct(LumoSession *session);

void DestroyLumoSession(LumoSession *session);
void LumoSelfDestruct(Session *session, void *closure, int32_t kind, EvmEventId id);

/* The engine's callbacks. */
int32_t LumoSendCallback(LumoState *engine, uint32_t destination, const void *packet,
                         int32_t length);
int32_t LumoReceiveCallback(LumoState *engine, uint32_t source, uint32_t destination,
                            const void *message, int32_t length);
int32_t LumoErrorCallback(LumoState *engine, int32_t code, uint32_t a, uint32_t b);

/* Calls proc(closure, session) for every session of every port, in the
 * dictionaries' own order; used by shutdown. */
void ForEachLumoSession(void (*proc)(LumoSession *session, void *closure), void *closure);

/* The UDP binding (netsock.cc): the socket, batched sends (sendmmsg, a
 * slice of UDP_SEND_SLICE datagrams at the end of each loop pass) and
 * drained receives (recvmmsg). */
#define UDP_SEND_SLICE 256
int UdpOpen(LumoSession *session);
void UdpClose(LumoSession *session);
void UdpReceive(Session *session, void *closure, int32_t kind, EvmEventId id);
void UdpSend(LumoSession *session, uint32_t destination, const void *packet, int32_t length);
/* Sends what the socket takes now of the session's outbox, whole slices or
 * not (before the process ends). */
void UdpFlush(LumoSession *session);
/* Says, once in the life of the process for each of the two buffers
 * (ZP_UDP_SEND_BUFFER, ZP_UDP_RECEIVE_BUFFER), when the socket's buffer is
 * less than half the asked bytes: the size given and the setting that
 * raises the system's cap. */
void ReportShortBuffer(int fd, int which, int asked);

#endif
