/* Routing between networks: router peers, control messages, route
 * subscriptions and forwarding, for the routed network sessions of zprd.
 *
 * A RoutedSession holds the routing fields of one network session; its
 * RouteNetHost is the daemon's side of that session (address, point-to-point
 * and broadcast sends, clock), and its subscription management environment
 * (router/zpsm.h) tells who listens to what on the network. Neighbours are
 * RouterPeers of the session, reached by point-to-point Lumo messages.
 *
 * Callers: the routing set-up (router/zprd_setup.cc) makes sessions and
 * peers; the daemon core, through daemon/routing.h, calls
 * zprd_HandleRouterMessage for every received "W" message, zprd_RouteMessage
 * for every "D" and "A" message of a routed session, and zprd_SendBye at
 * shutdown. Everything runs inside event-manager callbacks, one at a time.
 *
 * Ownership: sessions, peers and list items live as long as the process
 * (rtDestroyRoutedSession exists for tests); a route source lives until its
 * origin's peer dies or the bound pushes it out. RouteActive states
 * live in the user data word of their subject's record and own exactly one
 * subscription-management lock each, so a subject record lives while it has
 * route subscriptions, listening sessions or is fixed.
 *
 * Sends never call back into routing synchronously: the host queues them
 * (Lumo hands received messages over from the event loop). */
#ifndef ZEPHYL_ROUTER_ROUTE_H
#define ZEPHYL_ROUTER_ROUTE_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/ratelimit.h"
#include "foundation/sublist.h"
#include "router/route_limits.h"
#include "router/rttimers.h"
#include "router/zpsm.h"
#include "zephyl/zpmsg.h"

struct RoutedSession;
struct RouterPeer;

// The daemon's side of one routed network session.
class RouteNetHost {
 public:
  virtual ~RouteNetHost() = default;
  virtual Session *session() = 0;
  // This host's address on the session's network, network order.
  virtual uint32_t address() = 0;
  // Whether an address is a host of the session's own network.
  virtual bool onNetwork(uint32_t address) = 0;
  // Hands a whole message to the session's Lumo engine: point-to-point to
  // destination, or broadcast for 0.
  virtual void send(uint32_t destination, const ZpMsg *message) = 0;
  virtual RtTimers *timers() = 0;
  // A bye has just been handed to send (the process is about to end).
  virtual void byeSent() {}
};

// A message being routed, in its holder: the bytes, their capacity, and a
// way to make room (false after a reported failure; the holder unchanged).
class RouteBuffer {
 public:
  virtual ~RouteBuffer() = default;
  virtual unsigned char *data() = 0;
  virtual uint32_t capacity() = 0;
  virtual bool grow(uint32_t size) = 0;
};

struct RouteListItem {
  SubListHandle handle;
  RouterPeer *peer;
};

struct RouterPeer {
  RoutedSession *session = nullptr;
  uint32_t address = 0;       // network order; the key in the session's peers
  // Every address of the neighbour's configured name, address first: the
  // addresses its datagrams may come from (zprd_NeighbourSource).
  std::vector<uint32_t> addresses;
  uint32_t peerInstance = 0;  // the route instance the peer last announced
  // The instance it had when this router last took it for dead (0 when it
  // never was alive): heard again unchanged, it may not know.
  uint32_t lostInstance = 0;
  bool alive = false;
  EvmEventId aliveTimer = 0;  // repeating, 90000 ms
  EvmEventId deadTimer = 0;   // one-shot, 300000 ms, armed while alive
  SubList *exportList = nullptr;
  SubList *fixedList = nullptr;
  bool proxy = false;
  uint32_t routeSubCount = 0;  // route subscriptions it holds, at most RT_ROUTE_SUBS_MAX
  // Matching alives heard from it. Each alive of a peer is followed by
  // every subscription it still wants, so one that was not asserted again
  // since the alive before last was never its own (or it withdrew it
  // unheard): it is dropped.
  uint32_t alivesHeard = 0;
};

struct RouteSrc {
  uint32_t instance;
  uint32_t sequence;
  uint64_t heard;  // the session's count of accepted messages when last heard from
  // A number far from the series, taken once but not followed yet: the
  // series moves there when the next message continues after it.
  uint32_t jump = 0;
  bool jumpPending = false;
  bool byNeighbour = false;  // a neighbour has carried it: only neighbours move it
};

struct RouteSub {
  RouterPeer *peer;
  uint32_t address;   // delivery address, never 0
  uint32_t asserted;  // the peer's alivesHeard when it last placed or asserted it
};

struct RouteActive {
  std::vector<RouterPeer *> importPeers;
  std::vector<RouteSub *> routeSubs;  // at most one per peer
  int32_t addressCount = 0;
  SmActiveSubject *subject = nullptr;
  bool fixed = false;
};

struct RoutedSession {
  RouteNetHost *host = nullptr;
  uint32_t routeInstance = 0;
  uint32_t routeSequence = 0;
  std::map<uint32_t, RouterPeer *> routerPeers;
  // Origin address -> what was last accepted from it; at most
  // RT_ROUTE_SOURCES_MAX, the one heard from longest ago making room.
  std::unordered_map<uint32_t, RouteSrc> routeSources;
  uint64_t routedIn = 0;         // messages accepted from other origins
  uint64_t sourcesForgotten = 0;  // origins pushed out by the bound
  // Diagnostics that a peer's input could repeat at will.
  RefusalLine refusedLine, controlLine, jumpLine, subsLine, addressLine;
  SmEnv *env = nullptr;
  SubList *importSubscriptions = nullptr;
  std::vector<std::unique_ptr<RouteListItem>> items;  // of every list of the session
  std::vector<std::unique_ptr<RouterPeer>> peers;
};

// Session and peers (route_peer.cc).
RoutedSession *rtMakeRoutedSession(RouteNetHost *host, uint32_t routeInstance);
void rtDestroyRoutedSession(RoutedSession *rs);
// The peer of that address, made (dead, alive timer started, first alive
// sent) when the session has none; *existed tells which.
RouterPeer *MakeRouterPeer(RoutedSession *rs, uint32_t address, bool *existed);
// The neighbour that address is one of, or none: its key first, then every
// address its configured name resolves to.
RouterPeer *rtNeighbourAt(RoutedSession *rs, uint32_t address);
// Stores one item naming peer under every subject (Subj values) of the set.
void AddRouteList(RoutedSession *rs, const DynSet *subjects, SubList *list, RouterPeer *peer);
// The dotted texts of every subject stored in a route list (skipped with a
// diagnostic when one cannot be had).
std::vector<std::string> rtSubjectTexts(SubList *list);
// Starts subscription management for the session, following the subjects
// of its import subscriptions. 0 or the zpsm_InitD result.
int32_t rtStartSubscriptionManagement(RoutedSession *rs, SmHost *smHost);
void SendRouterAlive(Session *session, void *peer, int32_t kind, EvmEventId id);
// The alive timer: the alive message, and to a peer that is alive every
// subscription it should hold, again, so that what a forgery in this
// router's name made it drop comes back within one alive period.
void RouterAliveTimer(Session *session, void *peer, int32_t kind, EvmEventId id);
void zprd_SendBye(RouterPeer *peer);
void RouterPeerAlive(RouterPeer *peer);
void RouterPeerDead(Session *session, void *peer, int32_t kind, EvmEventId id);
void ResetRouterPeer(RouterPeer *peer);
void zprd_RptSmError(Session *session, SmEnv *env, int32_t code, void *closure);

// Control messages (route_ctl.cc).
// Builds "WS" for subject with the delivery address and sends it: false
// when it could not be built (reported; nothing sent).
bool SendRouterSubscription(RouterPeer *peer, const void *subject, uint32_t address);
// One received control message: kind is the character after the "W".
void zprd_HandleRouterMessage(char kind, RoutedSession *rs, uint32_t source,
                              uint32_t destination, const ZpMsg *message);

// Route subscriptions (route_subs.cc).
void RouterSubjectActive(Session *session, SmEnv *env, const void *subject,
                         SmActiveSubject *record, void *closure);
void RouterSubjectInactive(Session *session, SmEnv *env, const void *subject,
                           SmActiveSubject *record, void *closure);
void zprd_SetRouterSubscription(RouterPeer *peer, const void *subject, uint32_t address);
void RemoveRouterSubscriptions(RouterPeer *peer);
// A matching alive from the peer: drops its route subscriptions that it
// did not assert again since its alive before this one.
void AgeRouterSubscriptions(RouterPeer *peer);
void RefreshRouterSubscriptions(RouterPeer *peer);
// Marks the subjects (texts) fixed for the peer; bad texts are reported.
void SetFixedSubjects(RouterPeer *peer, const std::vector<const char *> &texts);
bool IsFixedSubject(RouterPeer *peer, const void *subject);
RouteActive *FindRouteActive(RoutedSession *rs, const void *subject);
// Frees every route state of the session, sending nothing (teardown).
void rtFreeRouteStates(RoutedSession *rs);

// Forwarding (route_fwd.cc): 1 drops the message, 0 lets delivery go on.
int32_t zprd_RouteMessage(RoutedSession *rs, uint32_t source, uint32_t destination,
                          const void *subject, RouteBuffer *buffer);

#endif
