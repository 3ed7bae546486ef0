// A hostile neighbour's router control messages and routed envelopes, into
// router 1 of an in-process network of three routers (tests/router/
// routenet.h) whose route subscriptions are in place. The first byte picks
// the sender and the destination; the rest is the message, which the daemon has
// validated as a message before routing sees it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "router/routenet.h"

namespace {

RouteNet *network() {
  static RouteNet *net = [] {
    auto *n = new RouteNet(3);
    for (int b : {2, 3}) {
      n->link(1, b, "A.>");
      n->link(b, 1, "A.>");
    }
    n->start();
    n->listen(2, "l", "A.>");
    n->listen(1, "m", "A.b");
    return n;
  }();
  return net;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 9) return 0;
  RouteNet *net = network();
  std::vector<uint8_t> msg(data + 1, data + size);
  if (zpmsg_Validate(msg.data(), msg.size()) != 0) return 0;
  RoutedSession *rs = net->routers[0]->rs;
  int from = 2 + (data[0] & 1);
  // The daemon's dispatch: "W..." to the control handler, "D" and "A" to
  // forwarding, anything else nowhere.
  Session session{};
  uint32_t type, fieldSize;
  void *mtype = nullptr;
  if (zpmsg_Get(&session, msg.data(), "mtype", &type, &fieldSize, &mtype) != 0 ||
      type != ZPMSG_STRING || fieldSize < 1) {
    return 0;
  }
  const char *kind = static_cast<const char *>(mtype);
  if (kind[0] == 'W') {
    zprd_HandleRouterMessage(fieldSize > 1 ? kind[1] : 0, rs, Addr(from), Addr(1), msg.data());
  } else if (kind[0] == 'D' || kind[0] == 'A') {
    VecBuffer buffer(msg);
    zprd_RouteMessage(rs, Addr(from), (data[0] & 4) ? Addr(1) : 0, nullptr, &buffer);
  }
  net->run();
  net->wire.clear();
  if (data[0] & 8) net->clock.advance(RT_ALIVE_INTERVAL_MS);
  net->run();
  return 0;
}
