// An in-process network of routers for tests: each router is a routed
// session alone on its own network (its listeners are sessions that the
// test starts and stops), joined to its neighbours by a direct in-memory
// transport. Every message a router sends is queued and delivered from
// run(), never inside the send, as Lumo hands messages over from the loop.
// All routers share one hand-driven clock.
#ifndef ZEPHYL_TESTS_ROUTER_ROUTENET_H
#define ZEPHYL_TESTS_ROUTER_ROUTENET_H

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "router/fakes.h"
#include "router/route.h"

class RouteNet;

class FakeRouteHost : public RouteNetHost {
 public:
  FakeRouteHost(RouteNet *net, uint32_t address) : net_(net), address_(address) {}
  Session *session() override { return &session_; }
  uint32_t address() override { return address_; }
  // Every address but the routers' is a host of this router's network.
  bool onNetwork(uint32_t address) override;
  void send(uint32_t destination, const ZpMsg *message) override;
  RtTimers *timers() override;

 private:
  void transmit(uint32_t destination, const ZpMsg *message);
  RouteNet *net_;
  uint32_t address_;
  Session session_{};
};

// A growable envelope holder, as the daemon's message buffer.
class VecBuffer : public RouteBuffer {
 public:
  explicit VecBuffer(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
  unsigned char *data() override { return bytes_.data(); }
  uint32_t capacity() override { return static_cast<uint32_t>(bytes_.size()); }
  bool grow(uint32_t size) override {
    if (failGrow) return false;
    if (size > bytes_.size()) bytes_.resize(size);
    return true;
  }
  bool failGrow = false;

 private:
  std::vector<unsigned char> bytes_;
};

struct Router {
  int n;  // routers are 1, 2, 3...: address Addr(n)
  std::unique_ptr<FakeRouteHost> host;
  std::unique_ptr<FakeSmHost> smHost;
  RoutedSession *rs = nullptr;
  std::vector<std::string> delivered;  // payloads given to this network
  RouterPeer *peer(int other);
};

class RouteNet {
 public:
  explicit RouteNet(int routers);
  ~RouteNet();
  // Makes a-b neighbours of each other with the subject exchanged.
  void link(int a, int b, const char *subject, bool proxyAtA = false);
  // Starts subscription management everywhere and runs the handshakes.
  void start();
  // Delivers queued messages until none is left: false when the bound of
  // 100000 deliveries stopped it (the routers keep answering each other).
  bool run();
  void listen(int router, const char *session, const char *subject);
  void unlisten(int router, const char *session, const char *subject);
  // Publishes a data message from a client of that router.
  void publish(int router, const char *subject, const char *payload);
  // Control messages sent since the last call, as "1>2 WS A.B 1" lines
  // (the last number is the delivery address's router), one string.
  std::string control();
  void cut(int a, int b) { cuts_.insert({a, b}), cuts_.insert({b, a}); }
  void heal(int a, int b) { cuts_.erase({a, b}), cuts_.erase({b, a}); }

  FakeTimers clock;
  std::vector<std::unique_ptr<Router>> routers;  // index n - 1
  size_t sent = 0;
  struct Wire {
    int from;
    uint32_t to;
    std::vector<unsigned char> bytes;
  };
  std::vector<Wire> wire;  // every message sent, in order

 private:
  friend class FakeRouteHost;
  struct Packet {
    int from;
    uint32_t to;
    std::vector<unsigned char> bytes;
  };
  void deliver(Packet &packet);
  int routerOf(uint32_t address) const;
  std::deque<Packet> queue_;
  std::vector<std::string> controlLog_;
  std::set<std::pair<int, int>> cuts_;
};

// The builder of an envelope as the daemon makes it: mtype, sub, data.
std::vector<unsigned char> Envelope(const char *mtype, const char *subject, const char *payload);
std::string Payload(const void *envelope);

#endif
