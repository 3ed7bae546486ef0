/*
 * Builds a small network of routers in one process, so that tests can watch what routed sessions
 * send to each other. A send goes through FakeRouteHost::transmit, which records the message and
 * either hands its payload to the sender's own network or puts it on the RouteNet queue. run()
 * later takes messages off that queue and passes them to deliver(), which calls the router code
 * and so may queue more. listen, unlisten and publish each act on one router and then call run(),
 * so their effects have spread by the time they return, within run()'s bound.
 */
#include "router/routenet.h"

#include <string.h>

#include <new>

#include "foundation/subject.h"

namespace {

// Shared by the field readers and Envelope below, because the zpmsg calls want a Session even
// where no router is involved.
Session scratch{};

// A missing field and one of another type both give "", so callers can't tell either from an empty
// string. strnlen keeps the read within size and drops a terminating null: "abc" stored in 4 bytes
// comes back as 3 characters.
std::string stringField(const void *message, const char *name) {
  uint32_t type, size;
  void *data;
  if (zpmsg_Get(&scratch, message, name, &type, &size, &data) != 0 || type != ZPMSG_STRING) {
    return "";
  }
  return std::string(static_cast<char *>(data), strnlen(static_cast<char *>(data), size));
}

const void *subjectField(const void *message) {
  uint32_t type, size;
  void *data;
  if (zpmsg_Get(&scratch, message, "sub", &type, &size, &data) != 0 || type != ZPMSG_SUBJECT) {
    return nullptr;
  }
  return data;
}

}  // namespace

std::vector<unsigned char> Envelope(const char *mtype, const char *subject, const char *payload) {
  // The 256 bytes beyond the payload have to hold the type, the subject and the field overhead.
  // The resize below cuts the vector to the length in use.
  std::vector<unsigned char> bytes(256 + strlen(payload));
  uint32_t size = static_cast<uint32_t>(bytes.size());
  auto s = S(subject);
  zpmsg_Init(&scratch, bytes.data(), size);
  zpmsg_Append(&scratch, bytes.data(), size, "mtype", ZPMSG_STRING, 0, mtype);
  zpmsg_Append(&scratch, bytes.data(), size, "sub", ZPMSG_SUBJECT, 0, s.data());
  zpmsg_Append(&scratch, bytes.data(), size, "data", ZPMSG_STRING, 0, payload);
  uint32_t length = 0;
  zpmsg_Length(&scratch, bytes.data(), &length);
  bytes.resize(length);
  return bytes;
}

std::string Payload(const void *envelope) { return stringField(envelope, "data"); }

// Only bad_alloc is swallowed. The lost message may already be counted in sent and kept in wire,
// since transmit records before it queues.
void FakeRouteHost::send(uint32_t destination, const ZpMsg *message) {
  // A message that cannot be queued is lost, as a datagram would be.
  try {
    transmit(destination, message);
  } catch (const std::bad_alloc &) {
  }
}

void FakeRouteHost::transmit(uint32_t destination, const ZpMsg *message) {
  uint32_t length = 0;
  zpmsg_Length(&session_, message, &length);
  const unsigned char *bytes = static_cast<const unsigned char *>(message);
  // Router numbers start at 1, and routerOf knows only routers already in the routers vector,
  // which the constructor fills one by one.
  int from = net_->routerOf(address_);
  net_->sent++;
  net_->wire.push_back(RouteNet::Wire{from, destination, {bytes, bytes + length}});
  // A broadcast ends here: its payload is noted for the sender's own network and nothing is
  // queued, so no other router sees it.
  if (destination == 0) {  // reaches every host of this router's network
    net_->routers[from - 1]->delivered.push_back(Payload(message));
    return;
  }
  std::string mtype = stringField(message, "mtype");
  // Types starting with W are control messages. They are logged at send time, so control() also
  // shows those that a cut drops later.
  if (!mtype.empty() && mtype[0] == 'W') {
    std::string line = std::to_string(from) + ">" + std::to_string(net_->routerOf(destination)) +
                       " " + mtype;
    if (mtype == "WA") {
      uint32_t type, size, di;
      void *data;
      if (zpmsg_Get(&session_, message, "di", &type, &size, &data) == 0 && size == 4) {
        // Copied with memcpy because a field inside a message need not be aligned for a 32-bit
        // read.
        memcpy(&di, data, 4);
        line += " di=" + std::to_string(di);
      }
    }
    if (mtype == "WS") {
      // The "?" stays in the line when the message has no subject field. Likewise a missing ipaddr
      // leaves address at 0.
      char text[SUBJ_TEXT_MAX_LENGTH] = "?";
      const void *subject = subjectField(message);
      if (subject != nullptr) subjToString(text, sizeof text, subject, '.');
      uint32_t type, size, address = 0;
      void *data;
      if (zpmsg_Get(&session_, message, "ipaddr", &type, &size, &data) == 0 && size == 4) {
        memcpy(&address, data, 4);
      }
      line += std::string(" ") + text + " " + std::to_string(net_->routerOf(address));
    }
    net_->controlLog_.push_back(line);
  }
  net_->queue_.push_back(RouteNet::Packet{from, destination, {bytes, bytes + length}});
}

RtTimers *FakeRouteHost::timers() { return &net_->clock; }

bool FakeRouteHost::onNetwork(uint32_t address) {
  return address == address_ || net_->routerOf(address) == 0;
}

RouterPeer *Router::peer(int other) {
  auto found = rs->routerPeers.find(Addr(other));
  return found == rs->routerPeers.end() ? nullptr : found->second;
}

// Each host keeps a pointer to this object and each smHost one to the clock, so the network must
// stay where it was built.
RouteNet::RouteNet(int count) {
  for (int n = 1; n <= count; n++) {
    auto r = std::make_unique<Router>();
    r->n = n;
    r->host = std::make_unique<FakeRouteHost>(this, Addr(n));
    r->smHost = std::make_unique<FakeSmHost>(Addr(n), &clock);
    r->rs = rtMakeRoutedSession(r->host.get(), 1000 + n);
    routers.push_back(std::move(r));
  }
}

RouteNet::~RouteNet() {
  // The sessions hold raw host pointers, so they go first: the hosts and the clock are destroyed
  // only after this body ends.
  for (auto &r : routers) rtDestroyRoutedSession(r->rs);
}

void RouteNet::link(int a, int b, const char *subject, bool proxyAtA) {
  Router &r = *routers[a - 1];
  bool existed = false;
  RouterPeer *peer = MakeRouterPeer(r.rs, Addr(b), &existed);
  auto s = S(subject);
  // The set stores the address of the subject's bytes as an integer, so s has to live through both
  // AddRouteList calls.
  uintptr_t element = reinterpret_cast<uintptr_t>(s.data());
  DynSet set{1, 1, &element};
  AddRouteList(r.rs, &set, r.rs->importSubscriptions, peer);
  AddRouteList(r.rs, &set, peer->exportList, peer);
  if (proxyAtA) peer->proxy = true;
}

void RouteNet::start() {
  for (auto &r : routers) rtStartSubscriptionManagement(r->rs, r->smHost.get());
  clock.advance(10);
  for (auto &r : routers) {
    TestMsg none;
    r->smHost->reply(none);  // no sessions yet on any network
  }
  run();
  // Forgets the handshakes, so control() reports only what follows start(). sent and wire still
  // include them.
  controlLog_.clear();
}

bool RouteNet::run() {
  for (int steps = 0; !queue_.empty(); steps++) {
    // Checked only while something is queued: exactly 100000 deliveries that empty the queue still
    // return true. On false the rest stays queued.
    if (steps == 100000) return false;
    // Taken off the queue before delivery, because handling it can append replies to the same
    // queue.
    Packet packet = std::move(queue_.front());
    queue_.pop_front();
    deliver(packet);
  }
  return true;
}

int RouteNet::routerOf(uint32_t address) const {
  for (const auto &r : routers) {
    if (Addr(r->n) == address) return r->n;
  }
  return 0;
}

void RouteNet::deliver(Packet &packet) {
  int to = routerOf(packet.to);
  // Cuts apply at delivery, not at sending: a message queued before a cut is lost, and one sent
  // during a cut arrives if the link is healed before run() reaches it.
  if (to == 0 || cuts_.count({packet.from, to})) return;
  Router &r = *routers[to - 1];
  std::string mtype = stringField(packet.bytes.data(), "mtype");
  if (!mtype.empty() && mtype[0] == 'W') {
    // The handler gets the second letter of the type, so "WS" passes 'S' and a bare "W" passes 0.
    zprd_HandleRouterMessage(mtype.size() > 1 ? mtype[1] : 0, r.rs, Addr(packet.from), packet.to,
                             packet.bytes.data());
    return;
  }
  // A copy exactly as long as the message, so the router has to call grow() before it can add
  // anything.
  VecBuffer buffer(packet.bytes);
  zprd_RouteMessage(r.rs, Addr(packet.from), packet.to, subjectField(packet.bytes.data()),
                    &buffer);
}

void RouteNet::listen(int router, const char *session, const char *subject) {
  _zpsmi_ListenStart(routers[router - 1]->rs->env, SessionName(router, session).c_str(),
                     S(subject).data());
  run();
}

void RouteNet::unlisten(int router, const char *session, const char *subject) {
  _zpsmi_ListenStop(routers[router - 1]->rs->env, SessionName(router, session).c_str(),
                    S(subject).data(), 0);
  run();
}

void RouteNet::publish(int router, const char *subject, const char *payload) {
  Router &r = *routers[router - 1];
  VecBuffer buffer(Envelope("D", subject, payload));
  // Zeros stand where deliver() passes the sending router and the destination, as this message
  // comes from a local client.
  zprd_RouteMessage(r.rs, 0, 0, S(subject).data(), &buffer);
  r.delivered.push_back(payload);  // the daemon's own broadcast
  run();
}

std::string RouteNet::control() {
  std::string all;
  for (const std::string &line : controlLog_) all += (all.empty() ? "" : " | ") + line;
  controlLog_.clear();
  return all;
}
