// zprd's side of daemon/routing.h: the daemon's network sessions seen by
// routing (RouteNetHost and SmHost over a LumoSession and its internal
// client), and the calls the daemon core makes into routing.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "daemon/hosts.h"
#include "daemon/internal_client.h"
#include "daemon/netsession.h"
#include "daemon/query.h"
#include "daemon/query.h"
#include "daemon/routing.h"
#include "daemon/zpd.h"
#include "router/route.h"
#include "router/zprd_seam.h"
#include "zephyl/zpevm.h"

namespace {

void lingerForByes();

// One internal listen of subscription management, and its callback.
struct ListenHook {
  SmListenProc proc;
  void *closure;
};

void hookProc(Client *, const void *subject, const char *returnText, uint32_t type, uint32_t size,
              void *data, void *closure) {
  ListenHook hook = *static_cast<ListenHook *>(closure);  // the listen may close meanwhile
  hook.proc(hook.closure, subject, returnText, type, size, data);
}

class DaemonRouteHost : public RouteNetHost, public SmHost {
 public:
  DaemonRouteHost(LumoSession *session, uint32_t syncDelay)
      : session_(session), timers_(zpd.session), syncDelay_(syncDelay) {}

  Session *session() override { return zpd.session; }
  uint32_t address() override { return session_->address; }
  uint32_t hostAddress() override { return session_->address; }
  bool onNetwork(uint32_t address) override {
    return (address & session_->netmask) == session_->network;
  }
  const char *hostIdText() override { return session_->hostIdText; }
  void send(uint32_t destination, const ZpMsg *message) override {
    LumoAcceptMessage(session_, destination, message);
  }
  RtTimers *timers() override { return &timers_; }
  uint32_t syncDelay() override { return syncDelay_; }
  uint32_t advisorySource() override { return session_->networkSource; }
  // The process ends right after the byes: it lingers for them at exit.
  void byeSent() override {
    static bool registered = false;
    if (!registered) registered = atexit(lingerForByes) == 0;
  }

  void *listenSubject(const void *subject, SmListenProc proc, void *closure) override {
    auto hook = std::make_unique<ListenHook>(ListenHook{proc, closure});
    InternalListen *listen = InternalListenSubject(client(), subject, hookProc, hook.get());
    return keep(listen, std::move(hook));
  }
  void *listenInbox(char *name, int32_t size, SmListenProc proc, void *closure) override {
    auto hook = std::make_unique<ListenHook>(ListenHook{proc, closure});
    InternalListen *listen = InternalListenInbox(client(), name, size, hookProc, hook.get());
    return keep(listen, std::move(hook));
  }
  void closeListen(void *listen) override {
    InternalCloseSubject(client(), static_cast<InternalListen *>(listen));
    hooks_.erase(listen);
  }
  void sendMessage(const char *mtype, const ZpMsg *message, const void *subject,
                   const char *replyText) override {
    _zpdSendMessage(client(), mtype, message, subject, replyText);
  }
  // The remote hosts of the session, router peers left out.
  int32_t getHosts(ZpMsg *message, uint32_t size) override {
    return replyGetHosts(zpd.session, session_, message, size);
  }

 private:
  Client *client() {
    return static_cast<Client *>(idictGet(session_->clients, session_->internalClientId));
  }
  void *keep(InternalListen *listen, std::unique_ptr<ListenHook> hook) {
    if (listen == nullptr) return nullptr;
    hooks_[listen] = std::move(hook);
    return listen;
  }

  LumoSession *session_;
  EvmRtTimers timers_;
  uint32_t syncDelay_;
  std::unordered_map<void *, std::unique_ptr<ListenHook>> hooks_;
};

struct Routed {
  std::unique_ptr<DaemonRouteHost> host;
  RoutedSession *rs;
};

std::unordered_map<LumoSession *, Routed> &routedSessions() {
  static std::unordered_map<LumoSession *, Routed> sessions;
  return sessions;
}

// The daemon's message holder seen as a RouteBuffer.
class MsgBufRoute : public RouteBuffer {
 public:
  explicit MsgBufRoute(MsgBuf *buf) : buf_(buf) {}
  unsigned char *data() override { return static_cast<unsigned char *>(buf_->data); }
  uint32_t capacity() override { return buf_->capacity; }
  bool grow(uint32_t size) override { return ExpandMsgBuf(buf_, size) == 0; }

 private:
  MsgBuf *buf_;
};

void stopLinger(Session *session, void *, int32_t, EvmEventId) { session->terminatePending = 1; }

// Ends the linger once no routed session has point-to-point data waiting
// for acknowledgement: every bye has arrived.
void checkByes(Session *session, void *, int32_t, EvmEventId) {
  for (auto &entry : routedSessions()) {
    if (entry.first->engine != nullptr && !lumo_SafeToDestroy(entry.first->engine)) return;
  }
  session->terminatePending = 1;
}

// Gives the byes of the shutdown a bounded time to be acknowledged (lost
// packets are sent again meanwhile), then sends what is left.
void lingerForByes() {
  Session *session = zpd.session;
  EvmEventId id = 0;
  session->terminatePending = 0;
  if (zpevm_AddTimer(session, &id, ZPRD_BYE_LINGER_MS, stopLinger, nullptr) != 0 ||
      zpevm_AddRepeatingTimer(session, &id, 10, checkByes, nullptr) != 0) {
    return;
  }
  zpevm_AddContextReference(session->evmContext);  // the loop's return releases one
  zpevm_MainLoop(session);
  for (auto &entry : routedSessions()) UdpFlush(entry.first);
}

}  // namespace

RoutedSession *zprdRoutedSession(LumoSession *session) {
  auto found = routedSessions().find(session);
  return found == routedSessions().end() ? nullptr : found->second.rs;
}

SmHost *zprdSmHost(LumoSession *session) {
  auto found = routedSessions().find(session);
  return found == routedSessions().end() ? nullptr : found->second.host.get();
}

LumoSession *GetRoutedLumoSession(uint32_t address, uint32_t broadcast, uint32_t netmask,
                                  uint16_t port) {
  LumoSession *session = FindLumo(address, broadcast, netmask, port, 0, 0);
  // A session made here waits for its host table to fill before it
  // synchronises.
  uint32_t syncDelay = session == nullptr ? uint32_t{ZPRD_SETTLE_MS} : 10u;
  if (session == nullptr) session = FindLumo(address, broadcast, netmask, port, 1, 1);
  if (session == nullptr) punt(ZPD_FATAL_NO_MEMORY);
  session->kept = 1;
  if (session->routeInstance != 0) return session;
  // No earlier than the session's incarnation, so never an instance that
  // a router before this process used on the address (incarnation.h).
  uint32_t started = HostsStartTime(session);
  uint32_t instance = started != 0 ? started : (uint32_t)time(nullptr);
  Routed routed;
  routed.host = std::make_unique<DaemonRouteHost>(session, syncDelay);
  routed.rs = rtMakeRoutedSession(routed.host.get(), instance);
  session->routerPeers = idictCreate(0);
  session->routeSources = idictCreate(0);
  if (session->routerPeers == nullptr || session->routeSources == nullptr) {
    punt(ZPD_FATAL_NO_MEMORY);
  }
  session->importSubscriptions = routed.rs->importSubscriptions;
  session->routeInstance = instance;
  routedSessions()[session] = std::move(routed);
  return session;
}

int32_t zprd_RouteMessage(LumoSession *session, uint32_t source, uint32_t destination,
                          const void *subject, MsgBuf *buf) {
  RoutedSession *rs = zprdRoutedSession(session);
  if (rs == nullptr || rs->env == nullptr) return 0;
  MsgBufRoute buffer(buf);
  return zprd_RouteMessage(rs, source, destination, subject, &buffer);
}

int32_t zprd_HandleRouterMessage(const char *kind, LumoSession *session, uint32_t source,
                                 uint32_t destination, const void *, MsgBuf *buf) {
  RoutedSession *rs = zprdRoutedSession(session);
  if (rs == nullptr) return 0;
  zprd_HandleRouterMessage(kind != nullptr ? kind[0] : 0, rs, source, destination, buf->data);
  return 0;
}

int32_t zprd_NeighbourSource(LumoSession *session, uint32_t source, uint32_t sender) {
  RoutedSession *rs = zprdRoutedSession(session);
  if (rs == nullptr) return 0;
  auto known = [](const RouterPeer &peer, uint32_t a) {
    return std::find(peer.addresses.begin(), peer.addresses.end(), a) != peer.addresses.end();
  };
  for (const auto &peer : rs->peers)
    if (known(*peer, source) && known(*peer, sender)) return 1;
  return 0;
}
