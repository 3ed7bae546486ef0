// Router control messages: alive ("WA"), bye ("WB") and route subscription
// ("WS"), built field by field and sent point-to-point to one neighbour, and
// the rules by which a received one is accepted.
//
//   every message: "mtype" string, "ri" int 4 (the sender's route instance)
//   "WA": + "di" int 4 (the instance the sender last accepted from us)
//   "WS": + "sub" subject, "ipaddr" IP 4 (delivery address; 0 withdraws)
#include <string.h>

#include <new>
#include <vector>

#include "foundation/subject.h"
#include "router/route.h"
#include "router/rtdiag.h"

namespace {

enum : uint32_t { SHORT_MESSAGE = 256, SUBSCRIPTION_EXTRA = 64 };

bool InitRouterMessage(RouterPeer *peer, ZpMsg *buffer, uint32_t size, const char *type) {
  Session *session = peer->session->host->session();
  int32_t instance = static_cast<int32_t>(peer->session->routeInstance);
  return zpmsg_Init(session, buffer, size) == 0 &&
         zpmsg_Append(session, buffer, size, "mtype", ZPMSG_STRING, 0, type) == 0 &&
         zpmsg_Append(session, buffer, size, "ri", ZPMSG_INT, 4, &instance) == 0;
}

bool intField(Session *session, const ZpMsg *message, const char *name, uint32_t *value) {
  uint32_t type, size;
  void *data;
  if (zpmsg_Get(session, message, name, &type, &size, &data) != 0 || type != ZPMSG_INT ||
      size != 4 || data == nullptr) {
    return false;
  }
  memcpy(value, data, 4);
  return true;
}

void printSubject(Session *session, const void *subject) {
  if (subject != nullptr) {
    zpmsg_PrintItem(session, ZPMSG_SUBJECT, static_cast<uint32_t>(subjLength(subject)), subject,
                    stdout);
  }
  rtTrace("\n");
}

// The "sub" field of a received message when it is a well-formed subject.
const void *receivedSubject(Session *session, const ZpMsg *message, bool *malformed) {
  uint32_t type, size;
  void *data;
  *malformed = false;
  if (zpmsg_Get(session, message, "sub", &type, &size, &data) != 0 || type != ZPMSG_SUBJECT ||
      data == nullptr) {
    return nullptr;
  }
  if (subjValidate(data, size) != static_cast<int32_t>(size)) {
    *malformed = true;
    return nullptr;
  }
  return data;
}

void HandleRouterSubscription(RouterPeer *peer, const void *subject, bool malformed,
                              const ZpMsg *message) {
  RoutedSession *rs = peer->session;
  Session *session = rs->host->session();
  uint32_t type, size;
  void *data;
  if (zpmsg_Get(session, message, "ipaddr", &type, &size, &data) != 0 || type != ZPMSG_IPDATA ||
      size != 4 || data == nullptr) {
    rtError("%s: route subscription message received without delivery address received from "
            "host %s\n",
            rtProgName, rtDotted(peer->address).text);
    return;
  }
  uint32_t address;
  memcpy(&address, data, 4);
  if (address == rs->host->address()) {
    rtError("%s: route subscription received with myself as delivery address\n", rtProgName);
    return;
  }
  // A router sends point-to-point only where a neighbour asked: its own
  // address, or (one consumer beyond it) another router this one knows.
  // Any other address is a host of some network that would take the
  // subject from its subscribers.
  if (address != 0 && rtNeighbourAt(rs, address) == nullptr) {
    rs->addressLine.print("%s: route subscription from router at %s refused: delivery address "
                          "%s is neither its own nor another neighbour's\n",
                          rtProgName, rtDotted(peer->address).text, rtDotted(address).text);
    return;
  }
  if (malformed) {
    rtError("%s: route subscription with an invalid subject from host %s\n", rtProgName,
            rtDotted(peer->address).text);
    return;
  }
  if (subject == nullptr) return;
  bool exported = false;
  subListMatch(
      peer->exportList, subject,
      [](void *arg, void *) {
        *static_cast<bool *>(arg) = true;
        return int32_t{0};
      },
      &exported);
  if (!exported) return;
  zprd_SetRouterSubscription(peer, subject, address);
}

// "WA" naming the instance this router takes the peer for (0: none).
void sendAlive(RouterPeer *peer, uint32_t accepted) {
  unsigned char message[SHORT_MESSAGE];
  int32_t instance = static_cast<int32_t>(accepted);
  if (!InitRouterMessage(peer, message, sizeof message, "WA") ||
      zpmsg_Append(peer->session->host->session(), message, sizeof message, "di", ZPMSG_INT, 4,
                   &instance) != 0) {
    return;  // cannot happen in 256 bytes
  }
  if (rtTracing()) rtTrace("Sending alive to router at %s\n", rtDotted(peer->address).text);
  peer->session->host->send(peer->address, message);
}

}  // namespace

void SendRouterAlive(Session *, void *closure, int32_t, EvmEventId) {
  RouterPeer *peer = static_cast<RouterPeer *>(closure);
  sendAlive(peer, peer->peerInstance);
}

void zprd_SendBye(RouterPeer *peer) {
  unsigned char message[SHORT_MESSAGE];
  if (!InitRouterMessage(peer, message, sizeof message, "WB")) return;
  if (rtTracing()) rtTrace("Sending bye to router at %s\n", rtDotted(peer->address).text);
  peer->session->host->send(peer->address, message);
  peer->session->host->byeSent();
}

bool SendRouterSubscription(RouterPeer *peer, const void *subject, uint32_t address) {
  Session *session = peer->session->host->session();
  std::vector<unsigned char> message;
  try {
    message.resize(SUBSCRIPTION_EXTRA + subjLength(subject));
  } catch (const std::bad_alloc &) {
    message.clear();  // reported below
  }
  uint32_t size = static_cast<uint32_t>(message.size());
  if (size == 0 || !InitRouterMessage(peer, message.data(), size, "WS") ||
      zpmsg_Append(session, message.data(), size, "sub", ZPMSG_SUBJECT, 0, subject) != 0 ||
      zpmsg_Append(session, message.data(), size, "ipaddr", ZPMSG_IPDATA, 4, &address) != 0) {
    rtError("%s: unable to build a route subscription for router at %s\n", rtProgName,
            rtDotted(peer->address).text);
    return false;
  }
  if (rtTracing()) {
    rtTrace("Sending subscription to router at %s (with %s):\n", rtDotted(peer->address).text,
            rtDotted(address).text);
    printSubject(session, subject);
  }
  peer->session->host->send(peer->address, message.data());
  return true;
}

void zprd_HandleRouterMessage(char kind, RoutedSession *rs, uint32_t source,
                              uint32_t destination, const ZpMsg *message) {
  Session *session = rs->host->session();
  RouterPeer *peer = rtNeighbourAt(rs, source);
  if (peer == nullptr) {
    rtError("%s: route packet received from unknown host %s\n", rtProgName,
            rtDotted(source).text);
    return;
  }
  // A neighbour speaks point-to-point: a broadcast naming it comes from
  // some other host of this network (a bye or a subscription from it would
  // cut or steer the neighbour's traffic).
  if (destination == 0) {
    rs->controlLine.print("%s: route packet naming router %s refused: it was not sent "
                          "point-to-point\n",
                          rtProgName, rtDotted(source).text);
    return;
  }
  uint32_t ri = 0, di = 0;
  if (!intField(session, message, "ri", &ri)) {
    rtError("%s: route message received without instance number from host %s\n", rtProgName,
            rtDotted(source).text);
    return;
  }
  if (kind == 'A' && !intField(session, message, "di", &di)) {
    rtError("%s: route alive message received without destination instance number from host "
            "%s\n",
            rtProgName, rtDotted(source).text);
    return;
  }
  RtDotted name = rtDotted(peer->address);
  const char *dotted = name.text;
  if (!peer->alive) {
    // The same peer, which has not heard that this router took it for dead
    // (a bye or the dead timer, and its alive came first): it is told "di"
    // 0, so that it sends its subscriptions again, which this router dropped.
    bool unaware = kind == 'A' && di == rs->routeInstance && ri == peer->lostInstance;
    peer->peerInstance = ri;
    if (rtTracing()) rtTrace("Received message (type %c) from dead router at %s\n", kind, dotted);
    sendAlive(peer, unaware ? 0 : ri);
    if (kind == 'A' && (di == 0 || di == rs->routeInstance)) RouterPeerAlive(peer);
    return;
  }
  switch (kind) {
    case 'B':
      if (rtTracing()) rtTrace("Received bye from router at %s\n", dotted);
      RouterPeerDead(session, peer, ZPEVM_TIMER, 0);
      break;
    case 'S': {
      bool malformed = false;
      const void *subject = receivedSubject(session, message, &malformed);
      if (rtTracing()) {
        rtTrace("Received subscription from router at %s:", dotted);
        printSubject(session, subject);
      }
      if (ri == peer->peerInstance) {
        HandleRouterSubscription(peer, subject, malformed, message);
      } else {
        ResetRouterPeer(peer);
      }
      break;
    }
    case 'A':
      if (rtTracing()) rtTrace("Received alive from router at %s\n", dotted);
      if (ri == peer->peerInstance && di == rs->routeInstance) {
        rs->host->timers()->reset(peer->deadTimer, RT_DEAD_INTERVAL_MS);
        AgeRouterSubscriptions(peer);
      } else if (ri == peer->peerInstance && di == 0) {
        // The same peer has lost this router (its dead timer, or alive
        // messages that crossed a bye): it is told again who this is and
        // what it should hold. Resetting here instead would leave the two
        // answering each other's resets for ever. What it subscribed to
        // before is void, withdrawals it could not send included; its
        // fresh subscriptions follow once it takes this router for alive.
        RemoveRouterSubscriptions(peer);
        rs->host->timers()->reset(peer->deadTimer, RT_DEAD_INTERVAL_MS);
        SendRouterAlive(session, peer, ZPEVM_TIMER, 0);
        RefreshRouterSubscriptions(peer);
      } else {
        ResetRouterPeer(peer);
      }
      break;
    default:
      break;
  }
}
