// Network sessions: choosing the port and interface, finding or making a
// session, handing messages to the engine, engine events and the
// session's end (see netsession.h).
#include "daemon/netsession.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>
#include <vector>

#include "daemon/client.h"
#include "daemon/dataloss.h"
#include "daemon/distribute.h"
#include "daemon/envelope.h"
#include "daemon/hosts.h"
#include "daemon/iftable.h"
#include "daemon/incarnation.h"
#include "daemon/internal_client.h"
#include "daemon/query.h"
#include "daemon/ratelimit.h"
#include "daemon/zpd.h"
#include "foundation/subject.h"
#include "foundation/zppkt.h"
#include "link/inetaddr.h"
#include "platform/clock.h"
#include "platform/ifaces.h"
#include "zephyl/zpadv.h"
#include "zephyl/zperr.h"
#include "zephyl/zpevm.h"
#include "zephyl/zpmsg.h"

namespace {

// Keeps the network sessions, one for each pair of UDP port and interface address, in a dictionary
// of ports that holds a dictionary of addresses for each. Service and network texts are resolved
// to such a pair, FindLumo finds or makes the session, and LumoAcceptMessage feeds its engine. The
// engine calls back to send packets, deliver messages and report errors; errors that mean lost
// data become advisories, paced and kept behind the data that came before them. A session ends
// only when it serves nobody and its engine has nothing left to resend.
constexpr uint32_t kAdvisorySize = 4096;
constexpr int32_t kAdvisorySubjectSize = 628;
constexpr uint32_t kNoAddress = 0xFFFFFFFFu;
constexpr int kAllocationReportEvery = 50;

// Ends the pacing of the session's data-loss advisories (below).
void stopDataLossPacing(LumoSession *session);
void sendDataLossBehindData(LumoSession *session);

// The engine's allocation failures, over every session, never reset.
int theAllocationFailures = 0;

// Reads a service text as the number atoi would give, without overflow.
long long serviceNumber(const char *text) {
  return strtoll(text, nullptr, 10);
}

int32_t servicePort(const char *service, uint16_t *port) {
  if (service != nullptr && *service != '\0') {
    // A name in the services database wins over a number.
    if (_zp_ifServicePort(service, "udp", port) == 0) return 0;
    long long n = serviceNumber(service);
    // Brings the number into 0 to 65535, negative ones included: 73036 becomes 7500 and -1 becomes
    // 65535.
    long long wrapped = ((n % 65536) + 65536) % 65536;
    // Accepts 1025 to 31999 with one comparison: 1025 gives 0 and 31999 gives 30974, while 1024
    // wraps round to 65535 and 32000 gives 30975, both refused. Text that is no number reads as 0,
    // gives 64511 and is refused too.
    if ((wrapped - 1025 + 65536) % 65536 >= 30975) return ZP_SERVICE_NOT_FOUND;
    *port = htons((uint16_t)wrapped);
    return 0;
  }
  if (_zp_ifServicePort("zephyl", "udp", port) != 0) *port = htons(ZPD_DEFAULT_UDP_PORT);
  return 0;
}

// The first reading of the text that matches an interface wins: network name, network number, host
// name, address, then interface name. A text that fits two of them therefore resolves to the
// earlier one. No text means the interface of this host's own name.
int32_t findInterface(const char *network, uint32_t *address, uint32_t *broadcast,
                      uint32_t *netmask) {
  if (network == nullptr || *network == '\0')
    return inetif_info_byhostname(zpd.zpdHostName, address, broadcast, netmask);
  if (inetif_info_bynetname(network, address, broadcast, netmask) == IFTAB_OK) return IFTAB_OK;
  uint32_t net = _zp_ifParseNetwork(network);
  if (net != kNoAddress && inetif_info_bynet(net, address, broadcast, netmask) == IFTAB_OK)
    return IFTAB_OK;
  if (inetif_info_byhostname(network, address, broadcast, netmask) == IFTAB_OK) return IFTAB_OK;
  uint32_t addr = _zp_ifParseAddress(network);
  if (addr != kNoAddress && inetif_info_byaddr(addr, address, broadcast, netmask) == IFTAB_OK)
    return IFTAB_OK;
  return inetif_info_byifname(network, address, broadcast, netmask);
}

IDict *portTable(uint16_t port, bool create) {
  IDict *table = static_cast<IDict *>(idictGet(zpd.portDictionary, port));
  if (table != nullptr || !create) return table;
  table = idictCreate(0);
  // A table that cannot be registered is destroyed at once, as nothing else would point to it.
  // Registered tables stay when their last session goes; DestroyLumoSession removes just the
  // session's entry.
  if (table != nullptr && idictSet(zpd.portDictionary, port, table) == 0) {
    idictDestroy(table);
    table = nullptr;
  }
  return table;
}

// Also serves half-made sessions, so DestroySessionHosts must cope with hosts that were not made
// yet. The pointers are cleared because the record can outlive its tables.
void freeSessionTables(LumoSession *session) {
  if (session->listenTree != nullptr) subListDestroy(session->listenTree);
  DestroySessionHosts(session);
  if (session->clients != nullptr) idictDestroy(session->clients);
  session->listenTree = nullptr;
  session->clients = nullptr;
}

// For a session whose making failed. One that was in use is freed through its Reclaim in
// DestroyLumoSession instead.
void freeSession(LumoSession *session) {
  freeSessionTables(session);
  free(session);
}

// Listens to subjects such as _ZP.INFO.SYSTEM.HOST.START.> and to this host's daemon inbox.
// networkSession must be set already, since the inbox name is built from it. The handles are not
// kept: these listens last until DestroyInternalClient. One that cannot be made is passed over,
// and the session goes on without it.
void listenForHosts(Client *internal) {
  static const struct {
    const char *kind;
    InternalListenProc proc;
  } kHostListens[] = {
      {"STATUS", GotHostStatus}, {"START", GotHostStart}, {"STOP", GotHostStop}};
  unsigned char subject[kAdvisorySubjectSize];
  char text[64];
  for (const auto &l : kHostListens) {
    snprintf(text, sizeof text, "%s.%s.%s.%s.%s.>", "_ZP", "INFO", "SYSTEM", "HOST", l.kind);
    if (subjFromString(subject, sizeof subject, text, '.') > 0)
      InternalListenSubject(internal, subject, l.proc, nullptr);
  }
  LumoSession *session = internal->networkSession;
  snprintf(text, sizeof text, "_INBOX.%s.DAEMON", session->hostIdText);
  if (subjFromString(subject, sizeof subject, text, '.') > 0)
    InternalListenSubject(internal, subject, GotDaemonInboxMessage, nullptr);
}

}  // namespace

// The port comes out in network order and is written even if the network is then not found;
// address, broadcast and netmask are written on success alone. netmask may be null.
int32_t DetermineNetworkAddresses(const char *service, const char *network, uint16_t *port,
                                  uint32_t *address, uint32_t *broadcast, uint32_t *netmask) {
  if (servicePort(service, port) != 0) return ZP_SERVICE_NOT_FOUND;
  uint32_t a = 0, b = 0, m = 0;
  if (findInterface(network, &a, &b, &m) != IFTAB_OK) {
    derror(zpd.session, "%s: Unable to determine our network address. netname=%s\n",
           getProgName(), network != nullptr && *network != '\0' ? network : "default");
    return ZP_NETWORK_NOT_FOUND;
  }
  *address = a;
  *broadcast = b;
  if (netmask != nullptr) *netmask = m;
  return 0;
}

namespace {

// Makes and registers a session of (address, port): its tables, socket
// (unless clock is given: then its engine runs on that clock and it has no
// socket), engine and internal client; HOST.START and the host listens.
LumoSession *makeSession(IDict *table, uint32_t address, uint32_t broadcast, uint32_t netmask,
                         uint16_t port, int32_t kept, const LumoClock *clock,
                         void *clockContext) {
  if (zpd.debsw & ZPD_TRACE_SESSIONS)
    derror(zpd.session, "creating new lumo session for hostid %s port %d\n",
           inet_hostntoa(address), (int)ntohs(port));
  auto *session = static_cast<LumoSession *>(calloc(1, sizeof(LumoSession)));
  if (session == nullptr) return nullptr;
  new (&session->reclaim) Reclaim();
  // The 0 left by calloc would be a valid descriptor, and UdpClose is called even for a session
  // that opened no socket.
  session->socket = -1;
  ipAddrToStr(address, session->hostIdText);
  session->kept = kept;
  session->address = address;
  session->broadcast = broadcast;
  session->network = broadcast & netmask;
  session->netmask = netmask;
  session->port = port;
  session->clients = idictCreate(0);
  session->listenTree = subListCreate();
  if (session->clients == nullptr || session->listenTree == nullptr ||
      !MakeSessionHosts(session)) {
    freeSession(session);
    return nullptr;
  }
  if (clock == nullptr && UdpOpen(session) == -1) {
    freeSession(session);
    return nullptr;
  }
  // A session on the fake clock is no peer of a running network.
  uint32_t incarnation =
      clock == nullptr ? NewIncarnation(address, port) : (uint32_t)time(nullptr);
  // The session is passed as the engine's client data; the callbacks get it back through
  // lumo_client_data.
  session->engine =
      clock == nullptr
          ? lumo_init(address, incarnation, zpd.session, LumoSendCallback, LumoReceiveCallback,
                      session, LumoErrorCallback)
          : lumo_init_with_clock(address, incarnation, zpd.session, LumoSendCallback,
                                 LumoReceiveCallback, session, LumoErrorCallback, clock,
                                 clockContext);
  if (session->engine == nullptr) {
    UdpClose(session);
    freeSession(session);
    return nullptr;
  }
  Client *internal = MakeInternalClient(zpd.session);
  if (internal == nullptr || idictSet(session->clients, clientKey(internal), internal) == 0 ||
      idictSet(table, _zp_inetHostKey(address), session) == 0) {
    // internal may be null here, which DestroyInternalClient accepts. If it was already entered in
    // session->clients, that entry goes with the dictionary in freeSession.
    DestroyInternalClient(internal);
    UdpClose(session);
    lumo_destroy(session->engine);
    freeSession(session);
    return nullptr;
  }
  // Must precede listenForHosts, which reads the session from the client.
  internal->networkSession = session;
  // Kept so that DestroyLumoSession can find the internal client among the session's clients.
  session->internalClientId = clientKey(internal);
  SendHostStartMessage(session);
  listenForHosts(internal);
  return session;
}

// A session that a client made and that serves nobody now: no local
// client, nothing left to resend. Its self-destruct timer would end it.
bool reclaimable(const LumoSession *session) {
  // The internal client is itself an item, so a count of 1 means that no local client is left.
  return !session->kept && session->routeInstance == 0 && idictNumItems(session->clients) < 2 &&
         lumo_SafeToDestroy(session->engine);
}

// Whether a client may make one more session: below the bound, or after an
// idle session made room. A session in use is never closed for another.
bool roomForSession() {
  // A copy of the list, because closing a session changes the dictionaries. Kept sessions count
  // towards the 64 as well, although FindLumo makes them without asking here.
  std::vector<LumoSession *> all;
  ForEachLumoSession([](LumoSession *s, void *out) {
    static_cast<std::vector<LumoSession *> *>(out)->push_back(s);
  }, &all);
  if (all.size() < ZPD_SESSION_LIMIT) return true;
  for (LumoSession *session : all) {
    if (!reclaimable(session)) continue;
    // reclaimable has tested the same conditions as DestroyLumoSession, so the call does not stop
    // at its early returns.
    DestroyLumoSession(session);
    return true;
  }
  static RefusalLine theFullLine;
  theFullLine.print("%s: %d network sessions in use, refusing another\n", getProgName(),
                    (int)all.size());
  return false;
}

}  // namespace

LumoSession *FindLumo(uint32_t address, uint32_t broadcast, uint32_t netmask, uint16_t port,
                      int32_t create, int32_t kept) {
  int32_t key = _zp_inetHostKey(address);
  // Address 0 is refused because 0 as a destination means the whole network. The other test keeps
  // out a key that the dictionary sets apart.
  if (key == IDICT_EMPTY_KEY || address == 0) return nullptr;
  IDict *table = portTable(port, false);
  LumoSession *found = table != nullptr ? static_cast<LumoSession *>(idictGet(table, key)) : nullptr;
  if (found != nullptr) {
    // A session found with no start time announces itself now, as a new one does in makeSession.
    // It keeps its own broadcast, netmask and kept; the arguments matter for a new session alone.
    // A pending self-destruct timer is left running, for CancelSelfDestruct to stop.
    if (HostsStartTime(found) == 0) SendHostStartMessage(found);
    return found;
  }
  // The order matters: roomForSession may close an idle session, so it is asked only when one is
  // really to be made, and the port's table is created last.
  if (!create || (!kept && !roomForSession()) || (table = portTable(port, true)) == nullptr)
    return nullptr;
  return makeSession(table, address, broadcast, netmask, port, kept, nullptr, nullptr);
}

// Unlike FindLumo, refuses an address that already has a session on this port, and does not apply
// the session limit. clock must not be null, or makeSession would open a socket after all.
LumoSession *MakeLumoSessionWithoutSocket(uint32_t address, uint32_t broadcast, uint32_t netmask,
                                          uint16_t port, const LumoClock *clock,
                                          void *clockContext) {
  IDict *table = portTable(port, true);
  if (table == nullptr || address == 0 || _zp_inetHostKey(address) == IDICT_EMPTY_KEY ||
      idictGet(table, _zp_inetHostKey(address)) != nullptr)
    return nullptr;
  return makeSession(table, address, broadcast, netmask, port, 0, clock, clockContext);
}

bool SessionOnLoopback(const LumoSession *session) {
  return (ntohl(session->address) >> 24) == 127;
}

bool PointToPointAllowed(const LumoSession *session, uint32_t address) {
  // A session on loopback is a network of this host alone: no other host
  // can be reached through it.
  return address != 0 && address != session->address && address != session->broadcast &&
         address != 0xFFFFFFFFu && !SessionOnLoopback(session);
}

// Destination 0 broadcasts. Another address must pass PointToPointAllowed, or the message is
// dropped without a word. The trace comes after that test, so it shows what is really handed to
// the engine.
void LumoAcceptMessage(LumoSession *session, uint32_t destination, const void *message) {
  uint32_t length = 0;
  if (zpmsg_Length(zpd.session, message, &length) != ZP_OK) {
    derror(zpd.session, "LumoAcceptMessage: failed to determine outgoing message length\n");
    return;
  }
  if (destination != 0 && !PointToPointAllowed(session, destination)) return;
  if (zpd.debsw & ZPD_TRACE_NETWORK) TraceMessage("N <- ", message);
  lumo_message_sink(session->engine, destination, message, (int32_t)length);
}

// The stop message goes out even for kept and routed sessions; only the timer is for the others.
// If the timer cannot be set, the session stays until roomForSession reclaims it or it loses its
// last client again.
void SessionLostLastClient(LumoSession *session) {
  SendHostStopMessage(session);
  if (session->kept || session->routeInstance != 0 || session->selfDestructTimer != 0) return;
  if (zpevm_AddTimer(zpd.session, &session->selfDestructTimer, ZPD_SELF_DESTRUCT_MS,
                     LumoSelfDestruct, session) != 0)
    session->selfDestructTimer = 0;
}

void CancelSelfDestruct(LumoSession *session) {
  if (session->selfDestructTimer == 0) return;
  zpevm_RemoveTimer(zpd.session, session->selfDestructTimer);
  session->selfDestructTimer = 0;
}

void LumoSelfDestruct(Session *, void *closure, int32_t, EvmEventId) {
  auto *session = static_cast<LumoSession *>(closure);
  // Cleared first, because DestroyLumoSession cancels a pending timer and this one has already
  // fired.
  session->selfDestructTimer = 0;
  DestroyLumoSession(session);
}

void DestroyLumoSession(LumoSession *session) {
  if (zpd.debsw & ZPD_TRACE_SESSIONS)
    derror(zpd.session, "lumo for port %d is being destroyed\n", (int)ntohs(session->port));
  // Comes before the early returns: a session that turns out to be in use loses its timer, and one
  // that must wait gets a single new one below.
  CancelSelfDestruct(session);
  // A session that still serves clients or routing is never destroyed.
  if (session->kept || session->routeInstance != 0 || idictNumItems(session->clients) > 1) return;
  // The engine may still have to resend messages, so the end is put off by another
  // ZPD_SELF_DESTRUCT_MS and tried again.
  if (!lumo_SafeToDestroy(session->engine)) {
    if (zpevm_AddTimer(zpd.session, &session->selfDestructTimer, ZPD_SELF_DESTRUCT_MS,
                       LumoSelfDestruct, session) != 0)
      session->selfDestructTimer = 0;
    return;
  }
  // From here on the session is dismantled for good. What could still call back with its pointer,
  // such as listens, deferred deliveries, query replies and the pacing timer, goes before the
  // engine and the tables do.
  DestroyInternalClient(static_cast<Client *>(idictGet(session->clients, session->internalClientId)));
  CancelDeferredDistributions(session);
  CancelQueryReplies(session);
  // Leaves dataLoss null, so when a receive callback is still on the stack, its closing call to
  // sendDataLossBehindData returns before it touches the destroyed engine.
  stopDataLossPacing(session);
  lumo_destroy(session->engine);
  session->engine = nullptr;
  UdpClose(session);
  IDict *table = portTable(session->port, false);
  if (table != nullptr) idictDelete(table, _zp_inetHostKey(session->address), session);
  freeSessionTables(session);
  // The record itself outlives a receive callback still on the stack.
  if (reclaimEnd(session->reclaim)) free(session);
}

// Returns 0 in every case, so the engine does not learn from it that a packet was held back.
int32_t LumoSendCallback(LumoState *engine, uint32_t destination, const void *packet,
                         int32_t length) {
  auto *session = static_cast<LumoSession *>(lumo_client_data(engine));
  if (session == nullptr) return 0;
  // The engine answers whatever source a packet names; on loopback no
  // answer may leave the host.
  if (destination != 0 && destination != session->address && SessionOnLoopback(session))
    return 0;
  UdpSend(session, destination, packet, length);
  return 0;
}

int32_t LumoReceiveCallback(LumoState *engine, uint32_t source, uint32_t destination,
                            const void *message, int32_t length) {
  auto *session = static_cast<LumoSession *>(lumo_client_data(engine));
  if (session == nullptr) return 0;
  // The length field is read only if a whole header arrived, and the test below checks the size
  // again before it reads the magic number at offset 4. A message may state less than it came
  // with, but not more: 120 stated in 100 bytes is refused.
  uint32_t own = length >= (int32_t)ZPMSG_HEADER_SIZE ? zp_get_u32(message) : 0;
  if (length < (int32_t)ZPMSG_HEADER_SIZE ||
      zp_get_u32(static_cast<const unsigned char *>(message) + 4) != ZPMSG_MAGIC ||
      own > (uint32_t)length) {
    derror(zpd.session, "LumoReceiveCallback: inconsistent message lengths %d vs %ld\n",
           (int)length, (long)own);
  } else {
    // Borrows the engine's memory, hence owned 0. If the handling puts an allocated block in its
    // place and sets owned, that block is freed here.
    MsgBuf buf = {const_cast<void *>(message), (uint32_t)length, 0};
    HandleNetworkMessage(session, source, destination, &buf);
    if (buf.owned) free(buf.data);
  }
  // Done after a refused message too, since deferred advisories may have been waiting for it to
  // pass.
  sendDataLossBehindData(session);
  return 0;
}

namespace {

void sendDataLoss(LumoSession *session, const DataLossPacer::Advisory &a) {
  unsigned char advisory[kAdvisorySize];
  unsigned char subject[kAdvisorySubjectSize];
  Session *s = zpd.session;
  char host[16];
  snprintf(host, sizeof host, "%s", inet_hostntoa(a.host));
  // A count of 0, as for an unreachable host, or one above 2147483647, which turns negative here,
  // sends the advisory without the "lost" field.
  int32_t count = (int32_t)a.lost;
  if (zpdadv_InitPrivateSubj(s, advisory, sizeof advisory, "ERROR", "SYSTEM", a.name, nullptr,
                             subject, sizeof subject) != ZP_OK ||
      zpmsg_Append(s, advisory, sizeof advisory, "host", ZPMSG_STRING, 0, host) != ZP_OK ||
      (count > 0 &&
       zpmsg_Append(s, advisory, sizeof advisory, "lost", ZPMSG_INT, 4, &count) != ZP_OK))
    return;
  SendClientAdvisoryMessage(session, nullptr, subject, advisory);
}

// Sends the advisory now, or defers it behind the messages the engine made
// whole before it that are still to be delivered.
void sendDataLossInOrder(LumoSession *session, const DataLossPacer::Advisory &a) {
  uint32_t mark = lumo_delivery_mark(session->engine);
  // While others are deferred, a new advisory joins them even if its own data has gone, so that it
  // cannot overtake them.
  if (!session->dataLoss->deferring() && lumo_delivered_through(session->engine, mark))
    sendDataLoss(session, a);
  else
    session->dataLoss->Defer(a, mark);
}

void dataLossInterval(Session *, void *closure, int32_t, EvmEventId);

// The next interval of the session's pacer, unless it is idle or due.
void armDataLossInterval(LumoSession *session) {
  // One timer at a time. If it cannot be set, the id stays 0 and the next loss tries again.
  if (session->dataLossTimer != 0 || session->dataLoss->idle()) return;
  if (zpevm_AddTimer(zpd.session, &session->dataLossTimer, DataLossPacer::kIntervalMs,
                     dataLossInterval, session) != 0)
    session->dataLossTimer = 0;
}

void dataLossInterval(Session *, void *closure, int32_t, EvmEventId) {
  auto *session = static_cast<LumoSession *>(closure);
  // Cleared before the work, or armDataLossInterval would take the spent timer for a pending one
  // and the pacing would stop.
  session->dataLossTimer = 0;
  for (const DataLossPacer::Advisory &a : session->dataLoss->NextInterval())
    sendDataLossInOrder(session, a);
  armDataLossInterval(session);
}

// Sends the advisory now or holds it for a later interval (dataloss.h).
void paceDataLoss(LumoSession *session, const char *name, uint32_t host, uint32_t lost) {
  // Made at the session's first loss. Without memory for it the advisory is dropped, though
  // LumoErrorCallback has already printed its line.
  if (session->dataLoss == nullptr) session->dataLoss = new (std::nothrow) DataLossPacer();
  if (session->dataLoss == nullptr) return;
  // An advisory that Admit turns down is not lost: NextInterval hands it out later, which is why
  // the timer is armed either way.
  if (session->dataLoss->Admit(name, host, lost)) sendDataLossInOrder(session, {name, host, lost});
  armDataLossInterval(session);
}

// After each delivery: the deferred advisories whose data has gone.
void sendDataLossBehindData(LumoSession *session) {
  if (session->dataLoss == nullptr || !session->dataLoss->deferring()) return;
  LumoState *engine = session->engine;
  for (const DataLossPacer::Advisory &a : session->dataLoss->TakeDelivered(
           [engine](uint32_t mark) { return lumo_delivered_through(engine, mark) != 0; }))
    sendDataLoss(session, a);
}

void stopDataLossPacing(LumoSession *session) {
  if (session->dataLossTimer != 0) zpevm_RemoveTimer(zpd.session, session->dataLossTimer);
  session->dataLossTimer = 0;
  delete session->dataLoss;
  session->dataLoss = nullptr;
}

}  // namespace

// a is the host concerned in the named codes below, while b depends on the code: a number of
// messages, the host limit or a version. Codes that set advisory are also told to the clients; the
// rest end with the printed line.
int32_t LumoErrorCallback(LumoState *engine, int32_t code, uint32_t a, uint32_t b) {
  const char *name = getProgName();
  if (code == LUMO_NO_MEMORY) {
    // Prints at the 50th failure, the 100th and so on, so that a shortage of memory does not flood
    // the output.
    if (++theAllocationFailures % kAllocationReportEvery == 0)
      derror(zpd.session, "%s: %d allocation failures in lumo.\n", name, theAllocationFailures);
    return 0;
  }
  char host[16];
  snprintf(host, sizeof host, "%s", inet_hostntoa(a));
  const char *advisory = nullptr;
  uint32_t lost = 0;
  switch (code) {
    case LUMO_BCAST_LOST:
      derror(zpd.session,
             "%s declaring in-bound broadcast message lost due to too many rejects (%ld) by host "
             "%s\n",
             name, (long)b, host);
      advisory = "DATALOSS.INBOUND.BCAST";
      lost = b;
      break;
    case LUMO_BCAST_OUT_OF_WINDOW:
      derror(zpd.session, "%s: lost broadcast sequence falls outside of window (%ld) for host %s\n",
             name, (long)b, host);
      advisory = "DATALOSS.INBOUND.BCAST";
      lost = b;
      break;
    case LUMO_RETRANS_REJECTED:
      derror(zpd.session, "%s rejected %ld retransmission requests for host %s\n", name, (long)b,
             host);
      advisory = "DATALOSS.OUTBOUND.BCAST";
      lost = b;
      break;
    case LUMO_HOST_UNREACHABLE:
      derror(zpd.session, "%s: Host %s is unreachable, discarding point-to-point message.\n", name,
             host);
      advisory = "DATALOSS.OUTBOUND.PTP";
      break;
    case LUMO_HOST_LIMIT: {
      static RefusalLine theHostLimitLine;
      theHostLimitLine.print("%s: %ld hosts known on the network, ignoring host %s\n", name,
                             (long)b, host);
      break;
    }
    case LUMO_BAD_VERSION:
      derror(zpd.session, "%s found packet with bad version (0x%lx) from host %s\n", name,
             (unsigned long)b, host);
      break;
    default:
      derror(zpd.session, "lumo error %ld,%ld,%ld\n", (long)code, (long)a, (long)b);
      break;
  }
  LumoSession *session = engine != nullptr ? static_cast<LumoSession *>(lumo_client_data(engine))
                                           : nullptr;
  // Without an engine or its session there is nobody to advise, and the printed line is all that
  // remains.
  if (advisory != nullptr && session != nullptr) paceDataLoss(session, advisory, a, lost);
  return 0;
}

// Walks a copy of the list, so proc may destroy the session it is given. It must not destroy one
// that is still to come, whose pointer is already in the copy.
void ForEachLumoSession(void (*proc)(LumoSession *session, void *closure), void *closure) {
  std::vector<LumoSession *> all;
  idictForAll(
      zpd.portDictionary,
      [](void *out, int32_t, void *table) -> int32_t {
        idictForAll(
            static_cast<IDict *>(table),
            [](void *out2, int32_t, void *session) -> int32_t {
              static_cast<std::vector<LumoSession *> *>(out2)->push_back(
                  static_cast<LumoSession *>(session));
              return 0;
            },
            out, 0);
        return 0;
      },
      &all, 0);
  for (LumoSession *session : all) proc(session, closure);
}
