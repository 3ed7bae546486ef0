// Router control messages byte for byte, the acceptance rules for received
// ones as a table, and forwarding decisions on crafted envelopes.
#include <arpa/inet.h>
#include <string.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "foundation/subject.h"
#include "router/routenet.h"
#include "router/rtdiag.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes be32(uint32_t v) { return {Bytes::value_type(v >> 24), Bytes::value_type(v >> 16), Bytes::value_type(v >> 8), Bytes::value_type(v)}; }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes str(const char *s) { return Bytes(s, s + strlen(s) + 1); }

const Bytes kHeaderMagic = {0x99, 0x55, 0xEE, 0xAA};

Bytes field(const char *name, uint8_t type, Bytes code, Bytes data) {
  return cat({{Bytes::value_type(strlen(name) + 1)}, str(name), {type}, code, data});
}

Bytes network(uint32_t addressInNetworkOrder) {
  Bytes out(4);
  memcpy(out.data(), &addressInNetworkOrder, 4);
  return out;
}

TEST(ControlWire, AliveByeAndSubscriptionBytes) {
  RouteNet net(2);
  net.link(1, 2, "A.>");  // the peer is made and sent its first alive at once
  ASSERT_EQ(1u, net.wire.size());
  RouterPeer *peer = net.routers[0]->peer(2);
  const Bytes mtypeWA = field("mtype", 8, {3}, str("WA"));
  const Bytes ri = field("ri", 11, {4}, be32(1001));
  Bytes alive = cat({be32(40), kHeaderMagic, mtypeWA, ri, field("di", 11, {4}, be32(0))});
  EXPECT_EQ(alive, net.wire[0].bytes);
  EXPECT_EQ(Addr(2), net.wire[0].to);

  zprd_SendBye(peer);
  Bytes bye = cat({be32(30), kHeaderMagic, field("mtype", 8, {3}, str("WB")), ri});
  EXPECT_EQ(bye, net.wire[1].bytes);

  Bytes subject = S("AB.c");  // L = 3 + 4 + 3 = 10
  ASSERT_TRUE(SendRouterSubscription(peer, subject.data(), Addr(7)));
  Bytes ws = cat({be32(51 + 10), kHeaderMagic, field("mtype", 8, {3}, str("WS")), ri,
                  field("sub", 2, {121}, subject), field("ipaddr", 10, {4}, network(Addr(7)))});
  EXPECT_EQ(ws, net.wire[2].bytes);

  // The longest subject still fits: the message is sized for it.
  std::string longText;
  for (int i = 0; i < 4; i++) longText += (i ? "." : "") + std::string(242, 'a' + i);
  Bytes longSubject = S(longText.c_str());
  ASSERT_GT(longSubject.size(), 973u);
  ASSERT_TRUE(SendRouterSubscription(peer, longSubject.data(), Addr(7)));
  EXPECT_EQ(51 + longSubject.size(), net.wire[3].bytes.size());
}

TEST(ControlWire, TracesOfRouterTraffic) {
  RouteNet net(2);
  uint32_t mask = RT_TRACE_ROUTER;
  const uint32_t *saved = rtDebsw;
  rtDebsw = &mask;
  testing::internal::CaptureStdout();
  net.link(1, 2, "A.>");
  zprd_SendBye(net.routers[0]->peer(2));
  SendRouterSubscription(net.routers[0]->peer(2), S("A.b").data(), Addr(1));
  std::string out = testing::internal::GetCapturedStdout();
  rtDebsw = saved;
  EXPECT_EQ(
      "Sending alive to router at 10.0.0.2\n"
      "Sending bye to router at 10.0.0.2\n"
      "Sending subscription to router at 10.0.0.2 (with 10.0.0.1):\n[A.b]\n",
      out);
}

// Received control messages, each against a peer in a given state.
struct ControlCase {
  const char *name;
  bool aliveBefore;
  int from;           // router number of the sender
  const char *mtype;  // "WA", "WB", "WS", "WX"
  int ri;             // -1: none; -2: a string
  int di;             // -1: none; -2: a string
  const char *sub;    // null: none
  int ipaddr;         // router number of the delivery address; -1: none
  const char *stderrText;
  bool aliveAfter;
  uint32_t instanceAfter;
  const char *sentBack;  // control lines router 1 sends
};

TEST(ControlRules, ReceivedMessagesAsATable) {
  const ControlCase cases[] = {
      {"unknown host", false, 3, "WA", 2002, 0, nullptr, -1,
       "zprd: route packet received from unknown host 10.0.0.3\n", false, 0, ""},
      {"no instance", false, 2, "WA", -1, 0, nullptr, -1,
       "zprd: route message received without instance number from host 10.0.0.2\n", false, 0, ""},
      {"instance of another type", false, 2, "WB", -2, -1, nullptr, -1,
       "zprd: route message received without instance number from host 10.0.0.2\n", false, 0, ""},
      {"alive without di", false, 2, "WA", 2002, -1, nullptr, -1,
       "zprd: route alive message received without destination instance number from host "
       "10.0.0.2\n",
       false, 0, ""},
      {"alive with di of another type", false, 2, "WA", 2002, -2, nullptr, -1,
       "zprd: route alive message received without destination instance number from host "
       "10.0.0.2\n",
       false, 0, ""},
      {"dead: alive with a stranger's di", false, 2, "WA", 2002, 77, nullptr, -1, "", false, 2002,
       "1>2 WA di=2002"},
      {"dead: bye", false, 2, "WB", 2002, -1, nullptr, -1, "", false, 2002, "1>2 WA di=2002"},
      {"dead: subscription", false, 2, "WS", 2002, -1, "A.b", 2, "", false, 2002,
       "1>2 WA di=2002"},
      {"dead: alive with di 0", false, 2, "WA", 2002, 0, nullptr, -1, "", true, 2002,
       "1>2 WA di=2002"},
      {"dead: alive with our instance", false, 2, "WA", 2002, 1001, nullptr, -1, "", true, 2002,
       "1>2 WA di=2002"},
      {"alive: matching alive", true, 2, "WA", 1002, 1001, nullptr, -1, "", true, 1002, ""},
      {"alive: alive with di 0", true, 2, "WA", 1002, 0, nullptr, -1, "", true, 1002,
       "1>2 WA di=1002"},
      {"alive: restarted peer", true, 2, "WA", 3003, 1001, nullptr, -1, "", false, 0,
       "1>2 WA di=0"},
      {"alive: subscription of another instance", true, 2, "WS", 3003, -1, "A.b", 2, "", false, 0,
       "1>2 WA di=0"},
      {"alive: bye", true, 2, "WB", 1002, -1, nullptr, -1, "", false, 0, ""},
      {"alive: unknown letter", true, 2, "WX", 1002, -1, nullptr, -1, "", true, 1002, ""},
      {"alive: subscription without address", true, 2, "WS", 1002, -1, "A.b", -1,
       "zprd: route subscription message received without delivery address received from host "
       "10.0.0.2\n",
       true, 1002, ""},
      {"alive: subscription to myself", true, 2, "WS", 1002, -1, "A.b", 1,
       "zprd: route subscription received with myself as delivery address\n", true, 1002, ""},
      {"alive: subscription to a router this one does not know", true, 2, "WS", 1002, -1, "A.b",
       3,
       "zprd: route subscription from router at 10.0.0.2 refused: delivery address 10.0.0.3 is "
       "neither its own nor another neighbour's\n",
       true, 1002, ""},
      {"alive: subscription without subject", true, 2, "WS", 1002, -1, nullptr, 2, "", true, 1002,
       ""},
      {"alive: subject not exported", true, 2, "WS", 1002, -1, "B.b", 2, "", true, 1002, ""},
  };
  for (const ControlCase &c : cases) {
    RouteNet net(3);
    net.link(1, 2, "A.>");
    net.link(2, 1, "A.>");
    if (!c.aliveBefore) net.cut(1, 2);
    net.start();
    net.heal(1, 2);
    RouterPeer *peer = net.routers[0]->peer(2);
    ASSERT_EQ(c.aliveBefore, peer->alive) << c.name;
    net.control();

    TestMsg m;
    m.str("mtype", c.mtype);
    if (c.ri >= 0) m.i32("ri", c.ri);
    if (c.ri == -2) m.str("ri", "1");
    if (c.di >= 0) m.i32("di", c.di);
    if (c.di == -2) m.str("di", "1");
    if (c.sub) m.subj("sub", c.sub);
    if (c.ipaddr >= 0) m.addr("ipaddr", Addr(c.ipaddr));
    testing::internal::CaptureStderr();
    zprd_HandleRouterMessage(c.mtype[1], net.routers[0]->rs, Addr(c.from), Addr(1), m.data());
    EXPECT_EQ(c.stderrText, testing::internal::GetCapturedStderr()) << c.name;
    EXPECT_EQ(c.aliveAfter, peer->alive) << c.name;
    EXPECT_EQ(c.instanceAfter, peer->peerInstance) << c.name;
    EXPECT_EQ(c.sentBack, net.control()) << c.name;
    EXPECT_EQ(c.aliveAfter, peer->deadTimer != 0) << c.name;
  }
}

TEST(ControlRules, AMatchingAliveResetsTheDeadTimer) {
  RouteNet net(2);
  net.link(1, 2, "A.>");
  net.link(2, 1, "A.>");
  net.start();
  RouterPeer *peer = net.routers[0]->peer(2);
  net.clock.advance(200000);
  net.run();  // the alive messages of 90 s and 180 s arrive now
  EXPECT_TRUE(peer->alive);
  EXPECT_EQ(300000, net.clock.dueIn(peer->deadTimer));  // not 100000
}

// Two routers that exchange A.>, R2 listening to A.b.
struct PairNet : RouteNet {
  PairNet() : RouteNet(2) {
    link(1, 2, "A.>");
    link(2, 1, "A.>");
    start();
    listen(2, "l", "A.b");
  }
};

class LinkedPair : public ::testing::Test {
 protected:
  // Router `to` hears a bye from router `from` (instance 1000 + from) and
  // takes it for dead; `from` does not know.
  void bye(int from, int to) {
    TestMsg m;
    m.str("mtype", "WB").i32("ri", 1000 + from);
    zprd_HandleRouterMessage('B', net.routers[to - 1]->rs, Addr(from), Addr(to), m.data());
    ASSERT_TRUE(net.run());
    ASSERT_FALSE(net.routers[to - 1]->peer(from)->alive);
    ASSERT_TRUE(net.routers[from - 1]->peer(to)->alive);
  }
  // R1 takes route subscriptions of R2 (to R2's own address) on A.<prefix>1
  // to A.<prefix>99999: with A.b, R2's 100,000.
  void fillBound(const char *prefix) {
    RouterPeer *peer = net.routers[0]->peer(2);
    char text[32];
    for (int i = 1; i < 100000; i++) {
      snprintf(text, sizeof text, "A.%s%d", prefix, i);
      zprd_SetRouterSubscription(peer, S(text).data(), Addr(2));
    }
  }
  PairNet net;
};

TEST_F(LinkedPair, AlivesThatCrossAByeSettle) {
  // R2 says bye while R1 still takes it for alive: R2 ends up dead to R1 and
  // R1 alive to R2. Their next alive messages cross; both must come out
  // alive, with the subscriptions in place again, not answer each other's
  // resets for ever.
  bye(2, 1);
  net.control();
  net.clock.advance(90000);  // the alive interval
  ASSERT_TRUE(net.run());
  EXPECT_TRUE(net.routers[0]->peer(2)->alive);
  EXPECT_TRUE(net.routers[1]->peer(1)->alive);
  EXPECT_NE(std::string::npos, net.control().find("2>1 WS A.b 2"));
  net.publish(1, "A.b", "after");
  EXPECT_EQ((std::vector<std::string>{"after"}), net.routers[1]->delivered);
}

TEST_F(LinkedPair, APeerThatDidNotHearItWasTakenForDeadSubscribesAfresh) {
  // R1 took R2 for dead (a bye, or its dead timer) and dropped R2's
  // subscription to A.b; R2 never heard of it, and its alive comes before
  // R1's next one. R1 must ask for the subscriptions again ("di" 0), or
  // nothing of A.b reaches R2's listener until one of them restarts.
  bye(2, 1);
  net.control();
  SendRouterAlive(nullptr, net.routers[1]->peer(1), ZPEVM_TIMER, 0);  // R2's alive timer
  ASSERT_TRUE(net.run());
  EXPECT_EQ("2>1 WA di=1001 | 1>2 WA di=0 | 2>1 WA di=1001 | 2>1 WS A.b 2", net.control());
  EXPECT_TRUE(net.routers[0]->peer(2)->alive);
  EXPECT_TRUE(net.routers[1]->peer(1)->alive);
  net.publish(1, "A.b", "again");
  EXPECT_EQ((std::vector<std::string>{"again"}), net.routers[1]->delivered);
  // The first handshake and a restarted peer answer with the instance, as
  // before: only an unchanged instance that was lost is asked again. Each
  // alive is followed by what the peer should hold (nothing, for R1).
  net.clock.advance(90000);
  ASSERT_TRUE(net.run());
  EXPECT_EQ("1>2 WA di=1002 | 2>1 WA di=1001 | 2>1 WS A.b 2", net.control());
}

TEST_F(LinkedPair, APeerThatLostThisRouterSubscribesAfresh) {
  // R1 is dead to R2 while R2's listener on A.b leaves and one on A.c
  // comes: R2 can tell R1 neither. Its alive with "di" 0 must void what R1
  // held for it, and its fresh subscriptions must follow.
  bye(1, 2);
  net.unlisten(2, "l", "A.b");
  net.listen(2, "l", "A.c");
  TestMsg alive;
  alive.str("mtype", "WA").i32("ri", 1002).i32("di", 0);
  zprd_HandleRouterMessage('A', net.routers[0]->rs, Addr(2), Addr(1), alive.data());
  ASSERT_TRUE(net.run());
  EXPECT_TRUE(net.routers[0]->peer(2)->alive);
  EXPECT_TRUE(net.routers[1]->peer(1)->alive);
  net.wire.clear();
  net.publish(1, "A.b", "stale");
  net.publish(1, "A.c", "fresh");
  std::vector<std::string> toR2;
  for (const auto &w : net.wire) {
    if (w.from == 1 && w.to == Addr(2)) toR2.push_back(Payload(w.bytes.data()));
  }
  EXPECT_EQ((std::vector<std::string>{"fresh"}), toR2);
}

TEST_F(LinkedPair, ControlMessagesAreTakenOnlyPointToPoint) {
  // A broadcast naming R2 comes from some other host of R1's network: its
  // bye and its subscription (to a delivery address of its choosing) are
  // refused, once a minute reported, and change nothing.
  TestMsg bye, sub;
  bye.str("mtype", "WB").i32("ri", 1002);
  sub.str("mtype", "WS").i32("ri", 1002).subj("sub", "A.c").addr("ipaddr", Addr(9));
  net.control();
  testing::internal::CaptureStderr();
  zprd_HandleRouterMessage('B', net.routers[0]->rs, Addr(2), 0, bye.data());
  zprd_HandleRouterMessage('S', net.routers[0]->rs, Addr(2), 0, sub.data());
  EXPECT_EQ("zprd: route packet naming router 10.0.0.2 refused: it was not sent "
            "point-to-point\n",
            testing::internal::GetCapturedStderr());
  ASSERT_TRUE(net.run());
  EXPECT_TRUE(net.routers[0]->peer(2)->alive);
  EXPECT_EQ("", net.control());
  net.wire.clear();
  net.publish(1, "A.b", "still");
  net.publish(1, "A.c", "not to 9");
  EXPECT_EQ((std::vector<std::string>{"still"}), net.routers[1]->delivered);
  for (const auto &w : net.wire) EXPECT_NE(Addr(9), w.to);
}

TEST_F(LinkedPair, ANeighbourSpeaksFromAnyOfItsAddresses) {
  // R2's configured name resolves to a second address too (10.0.0.7):
  // what comes from it point-to-point is R2's.
  net.routers[0]->peer(2)->addresses.push_back(Addr(7));
  TestMsg alive;
  alive.str("mtype", "WA").i32("ri", 1002).i32("di", 1001);
  testing::internal::CaptureStderr();
  zprd_HandleRouterMessage('A', net.routers[0]->rs, Addr(7), Addr(1), alive.data());
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_TRUE(net.routers[0]->peer(2)->alive);
  VecBuffer routed(Envelope("D", "A.x", "x"));
  routed.grow(routed.capacity() + 40);
  uint32_t origin = Addr(2);  // R2's own, from its second address
  int32_t ri = 1002, rq = 1;
  Session s{};
  zpmsg_Append(&s, routed.data(), routed.capacity(), "ro", ZPMSG_IPDATA, 4, &origin);
  zpmsg_Append(&s, routed.data(), routed.capacity(), "ri", ZPMSG_INT, 4, &ri);
  zpmsg_Append(&s, routed.data(), routed.capacity(), "rq", ZPMSG_INT, 4, &rq);
  EXPECT_EQ(0, zprd_RouteMessage(net.routers[0]->rs, Addr(7), Addr(1), S("A.x").data(), &routed));
  ASSERT_EQ(1u, net.routers[0]->rs->routeSources.count(Addr(2)));
  EXPECT_TRUE(net.routers[0]->rs->routeSources.at(Addr(2)).byNeighbour);
}

TEST_F(LinkedPair, ANeighbourHoldsAtMost100000RouteSubscriptions) {
  RouterPeer *peer = net.routers[0]->peer(2);
  ASSERT_EQ(1u, peer->routeSubCount);  // A.b
  fillBound("s");
  EXPECT_EQ(100000u, peer->routeSubCount);
  testing::internal::CaptureStderr();
  zprd_SetRouterSubscription(peer, S("A.over").data(), Addr(2));
  zprd_SetRouterSubscription(peer, S("A.over2").data(), Addr(2));
  EXPECT_EQ("zprd: router at 10.0.0.2 holds 100000 route subscriptions, the most allowed; "
            "refusing more\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ(nullptr, FindRouteActive(net.routers[0]->rs, S("A.over").data()));
  // What it holds still moves and withdraws, and a withdrawal makes room.
  zprd_SetRouterSubscription(peer, S("A.s1").data(), Addr(3));
  zprd_SetRouterSubscription(peer, S("A.s2").data(), 0);
  EXPECT_EQ(99999u, peer->routeSubCount);
  zprd_SetRouterSubscription(peer, S("A.over").data(), Addr(2));
  EXPECT_EQ(100000u, peer->routeSubCount);
  net.wire.clear();
  net.publish(1, "A.over", "in");
  ASSERT_EQ(1u, net.wire.size());
  EXPECT_EQ(Addr(2), net.wire[0].to);
  // A dead neighbour holds none.
  RouterPeerDead(nullptr, peer, ZPEVM_TIMER, 0);
  EXPECT_EQ(0u, peer->routeSubCount);
}

// What R1 sends to an address since the wire was last cleared: payloads.
std::vector<std::string> sentTo(RouteNet &net, uint32_t address) {
  std::vector<std::string> out;
  for (const auto &w : net.wire) {
    if (w.from == 1 && w.to == address) out.push_back(Payload(w.bytes.data()));
  }
  return out;
}

TEST(ControlRules, ADeliveryAddressIsTheNeighboursOrAnotherKnownRouters) {
  // R1 knows R2 (also at 10.0.0.7) and R3. R2 may point R1 at itself, at
  // its other address or at R3 (its one consumer beyond it); an address of
  // no router R1 knows would hand R2's subject to some host: refused, one
  // line a minute, and R1 keeps what R2 held.
  RouteNet net(3);
  for (int b : {2, 3}) {
    net.link(1, b, "A.>");
    net.link(b, 1, "A.>");
  }
  net.start();
  net.listen(2, "l", "A.b");
  net.routers[0]->peer(2)->addresses.push_back(Addr(7));
  struct Case {
    int to;  // router number of the delivery address
    const char *stderrText;
    uint32_t receiver;  // where R1 sends A.b afterwards
  } cases[] = {
      {7, "", Addr(7)},
      {3, "", Addr(3)},
      {2, "", Addr(2)},
      {9,
       "zprd: route subscription from router at 10.0.0.2 refused: delivery address 10.0.0.9 is "
       "neither its own nor another neighbour's\n",
       Addr(2)},
      {8, "", Addr(2)},  // within the minute: refused without a line
  };
  for (const Case &c : cases) {
    TestMsg ws;
    ws.str("mtype", "WS").i32("ri", 1002).subj("sub", "A.b").addr("ipaddr", Addr(c.to));
    testing::internal::CaptureStderr();
    zprd_HandleRouterMessage('S', net.routers[0]->rs, Addr(2), Addr(1), ws.data());
    EXPECT_EQ(c.stderrText, testing::internal::GetCapturedStderr()) << c.to;
    ASSERT_TRUE(net.run());
    net.wire.clear();
    net.publish(1, "A.b", "m");
    EXPECT_EQ(std::vector<std::string>{"m"}, sentTo(net, c.receiver)) << c.to;
    EXPECT_EQ(1, std::count_if(net.wire.begin(), net.wire.end(),
                               [](const RouteNet::Wire &w) { return w.from == 1; }))
        << c.to;
  }
}

TEST(ControlRules, AForgedControlMessageCostsAtMostOneAlivePeriod) {
  // One control message in R2's name reaches R1 point-to-point (root on
  // R1's network can send it). R2 asserts what it wants after each alive,
  // so R2's listener on A.b misses A.b at most until then; a forged
  // delivery address costs nothing.
  struct Case {
    const char *what;
    const char *mtype;
    int ri, di;  // di -1: none
    int ipaddr;  // router number of the delivery address; -1: none
    bool costsNothing;
  } cases[] = {
      {"a withdrawal", "WS", 1002, -1, 0, false},
      {"a delivery address of another host", "WS", 1002, -1, 9, true},
      {"a bye", "WB", 1002, -1, -1, false},
      {"an alive saying R2 lost R1", "WA", 1002, 0, -1, false},
      {"an alive of another instance", "WA", 3003, 1001, -1, true},  // the handshake at once
  };
  for (const Case &c : cases) {
    PairNet net;
    TestMsg m;
    m.str("mtype", c.mtype).i32("ri", c.ri);
    if (c.di >= 0) m.i32("di", c.di);
    if (c.ipaddr >= 0) m.subj("sub", "A.b").addr("ipaddr", c.ipaddr ? Addr(c.ipaddr) : 0);
    testing::internal::CaptureStderr();
    zprd_HandleRouterMessage(c.mtype[1], net.routers[0]->rs, Addr(2), Addr(1), m.data());
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(net.run());
    net.publish(1, "A.b", "at once");
    net.clock.advance(RT_ALIVE_INTERVAL_MS);
    ASSERT_TRUE(net.run());
    net.publish(1, "A.b", "after an alive period");
    std::vector<std::string> expected = {"after an alive period"};
    if (c.costsNothing) expected.insert(expected.begin(), "at once");
    EXPECT_EQ(expected, net.routers[1]->delivered) << c.what;
    for (const auto &w : net.wire) EXPECT_NE(Addr(9), w.to) << c.what;
  }
}

TEST_F(LinkedPair, ASubscriptionR2NeverMadeGoesWithinTwoAlivePeriods) {
  // A forged subscription in R2's name, to R2's own address: R2 does not
  // assert it after its alive messages, so R1 drops it; what R2 wants
  // stays for as long as it wants it.
  zprd_SetRouterSubscription(net.routers[0]->peer(2), S("A.x").data(), Addr(2));
  net.clock.advance(2 * RT_ALIVE_INTERVAL_MS);
  ASSERT_TRUE(net.run());
  EXPECT_EQ(1u, net.routers[0]->peer(2)->routeSubCount);
  net.clock.advance(10 * RT_ALIVE_INTERVAL_MS);
  ASSERT_TRUE(net.run());
  net.wire.clear();
  net.publish(1, "A.x", "forged");
  net.publish(1, "A.b", "wanted");
  EXPECT_EQ(std::vector<std::string>{"wanted"}, sentTo(net, Addr(2)));
  EXPECT_EQ(std::vector<std::string>{"wanted"}, net.routers[1]->delivered);
}

TEST_F(LinkedPair, TheBoundHoldsForSubjectsThatAlreadyHaveRouteState) {
  // R2 holds 100,000; subjects that R1 keeps route state for already (a
  // listener of R1's network, a fixed subject) are refused like any other.
  RouterPeer *peer = net.routers[0]->peer(2);
  fillBound("s");
  ASSERT_EQ(100000u, peer->routeSubCount);
  net.listen(1, "here", "A.here");
  SetFixedSubjects(peer, {"A.fixed"});
  for (const char *subject : {"A.here", "A.fixed"}) {
    RouteActive *state = FindRouteActive(net.routers[0]->rs, S(subject).data());
    ASSERT_NE(nullptr, state) << subject;
    testing::internal::CaptureStderr();
    zprd_SetRouterSubscription(peer, S(subject).data(), Addr(2));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(100000u, peer->routeSubCount) << subject;
    EXPECT_TRUE(state->routeSubs.empty()) << subject;
  }
}

TEST_F(LinkedPair, ASubscriptionRefusedAtTheBoundIsTakenOnceRoomIsMade) {
  // Forged subscriptions in R2's name (to R2's own address) fill its bound;
  // R2's listener on A.new comes: its subscription is refused. The forged
  // ones are never asserted again and go; R2 asserts A.new after its
  // alive messages, and R1 takes it.
  RouterPeer *peer = net.routers[0]->peer(2);
  fillBound("f");
  testing::internal::CaptureStderr();
  net.listen(2, "l", "A.new");
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("refusing more"));
  net.publish(1, "A.new", "refused");
  net.clock.advance(2 * RT_ALIVE_INTERVAL_MS);
  // R1 tells R2 that it wants none of the forged subjects: many messages.
  bool done = false;
  for (int i = 0; i < 5 && !done; i++) done = net.run();
  ASSERT_TRUE(done);
  EXPECT_EQ(2u, peer->routeSubCount);
  net.publish(1, "A.new", "taken");
  EXPECT_EQ(std::vector<std::string>{"taken"}, net.routers[1]->delivered);
}

// Forwarding on R1, with neighbours R2 and R3 (A.> exchanged), R2 listening.
class Forwarding : public ::testing::Test {
 protected:
  Forwarding() : net(4) {
    for (int b : {2, 3}) {
      net.link(1, b, "A.>");
      net.link(b, 1, "A.>");
    }
    net.start();
    net.listen(2, "l2", "A.>");
    rs = net.routers[0]->rs;
    net.wire.clear();
  }
  // An envelope from the network with the given route fields.
  VecBuffer routed(const char *subject, int ro, int ri, uint32_t rq, std::vector<int> hops = {}) {
    Bytes env = Envelope("D", subject, "x");
    env.resize(env.size() + 100);
    uint32_t cap = static_cast<uint32_t>(env.size());
    Session s{};
    if (ro > 0) {
      uint32_t a = Addr(ro);
      zpmsg_Append(&s, env.data(), cap, "ro", ZPMSG_IPDATA, 4, &a);
      zpmsg_Append(&s, env.data(), cap, "ri", ZPMSG_INT, 4, &ri);
      zpmsg_Append(&s, env.data(), cap, "rq", ZPMSG_INT, 4, &rq);
    }
    for (int h : hops) {
      uint32_t a = Addr(h);
      zpmsg_Append(&s, env.data(), cap, "rh", ZPMSG_IPDATA, 4, &a);
    }
    return VecBuffer(env);
  }
  int32_t route(VecBuffer &b, int source, int destination) {
    return zprd_RouteMessage(rs, source ? Addr(source) : 0, destination ? Addr(destination) : 0,
                             S("A.x").data(), &b);
  }
  // Addresses R1 sent copies to since the last call (router numbers; 0 broadcast).
  std::vector<int> copies() {
    std::vector<int> out;
    for (auto &w : net.wire) {
      if (w.from == 1) out.push_back(w.to == 0 ? 0 : static_cast<int>(ntohl(w.to) & 0xff));
    }
    net.wire.clear();
    return out;
  }
  RouteNet net;
  RoutedSession *rs;
};

TEST_F(Forwarding, ALocalMessageGainsItsOriginFields) {
  VecBuffer b(Envelope("D", "B.x", "x"));  // nobody subscribed
  uint32_t length = static_cast<uint32_t>(b.capacity());
  EXPECT_EQ(0, zprd_RouteMessage(rs, 0, 0, S("B.x").data(), &b));
  uint32_t total = 0;
  zpmsg_Length(nullptr, b.data(), &total);
  ASSERT_EQ(length + 30, total);
  Bytes tail(b.data() + length, b.data() + total);
  EXPECT_EQ(cat({field("ro", 10, {4}, network(Addr(1))), field("ri", 11, {4}, be32(1001)),
                 field("rq", 11, {4}, be32(0))}),
            tail);
  EXPECT_EQ(1u, rs->routeSequence);
  EXPECT_TRUE(copies().empty());
  // A subscribed subject: one copy to R2, with R2 as a hop.
  VecBuffer c(Envelope("D", "A.x", "x"));
  EXPECT_EQ(0, zprd_RouteMessage(rs, 0, 0, S("A.x").data(), &c));
  EXPECT_EQ((std::vector<int>{2}), copies());
  zpmsg_Length(nullptr, c.data(), &total);
  Bytes last(c.data() + total - 10, c.data() + total);
  EXPECT_EQ(field("rh", 10, {4}, network(Addr(2))), last);
}

TEST_F(Forwarding, DuplicatesRestartsAndSerialOrder) {
  struct Step {
    int ri;
    uint32_t rq;
    int32_t result;
  } steps[] = {{5, 10, 0},  {5, 10, 1}, {5, 9, 1},          {5, 11, 0},
               {6, 0, 0},   {6, 0, 1},  {6, 0xFFFFFFFFu, 1}, {7, 0xFFFFFFF0u, 0},
               {7, 5, 0},   {7, 0xFFFFFFF8u, 1}};
  for (const Step &st : steps) {
    VecBuffer b = routed("A.x", 9, st.ri, st.rq);
    EXPECT_EQ(st.result, route(b, 9, 0)) << st.ri << "/" << st.rq;
  }
}

// One message moves its origin's series at most 1,024 on; a number further
// off (ahead, or more than 65,536 behind) is delivered but moves the series
// only when the next message continues after it. Origin 3 is a neighbour,
// speaking point-to-point.
TEST_F(Forwarding, OneMessageMovesTheSeriesABoundedStep) {
  struct Step {
    const char *what;
    uint32_t rq;
    int32_t result;
  } steps[] = {
      {"first", 100, 0},
      {"the largest step", 100 + 1024, 0},
      {"the step before it again", 100 + 1024, 1},
      {"far ahead: delivered, noted", 1124 + 1025, 0},
      {"the far one again", 1124 + 1025, 1},
      {"the series goes on where it was", 1125, 0},
      {"forged far ahead", 1125 + (1u << 30), 0},
      {"the real series is not held back", 1126, 0},
      {"nor later", 1127, 0},
      {"a real gap", 1127 + 5000, 0},
      {"continued after the gap", 1127 + 5001, 0},
      {"what the gap skipped is old now", 1127 + 10, 1},
      {"two forged numbers that follow each other", 6128 + (1u << 30), 0},
      {"", 6129 + (1u << 30), 0},
      {"the real series, far behind now: delivered", 6129, 0},
      {"and taken back when it goes on", 6130, 0},
      {"a forged number again: delivered, noted", 6131 + (1u << 30), 0},
      {"", 6131, 0},
      {"within 65,536 behind: a duplicate", 0u - 65535 + 6131, 1},
  };
  testing::internal::CaptureStderr();
  for (const Step &st : steps) {
    VecBuffer b = routed("A.x", 3, 1, st.rq);
    EXPECT_EQ(st.result, route(b, 3, 1)) << st.what << " " << st.rq;
  }
  EXPECT_EQ("zprd: route sequence of origin 10.0.0.3 kept at 1125: a message numbered 2149 was "
            "not followed (from host 10.0.0.3)\n",
            testing::internal::GetCapturedStderr())
      << "once a minute";
}

// Who speaks for an origin: a router for its own series; a neighbour
// point-to-point for any; a router of this network for an origin no
// neighbour carries; nobody else, and never a local message.
TEST_F(Forwarding, RouteFieldsAreTakenOnlyFromWhoCarriesTheOrigin) {
  struct Case {
    const char *what;
    int ro, source, destination;
    int32_t result;
  } cases[] = {
      {"a host of this network, its own series, broadcast", 9, 9, 0, 0},
      {"a host of this network for another of it", 8, 9, 0, 1},
      {"a host of this network for a neighbour", 2, 9, 0, 1},
      {"a host of this network for a router elsewhere", 4, 8, 0, 1},
      {"a router of this network for a router elsewhere", 4, 9, 0, 0},
      {"a neighbour point-to-point for itself", 2, 2, 1, 0},
      {"a neighbour point-to-point for a router elsewhere", 4, 3, 1, 0},
      {"a router of this network, once a neighbour carried it", 4, 9, 0, 1},
      {"a neighbour by broadcast, from elsewhere", 2, 2, 0, 1},
      {"a local message", 2, 0, 0, 1},
  };
  testing::internal::CaptureStderr();
  uint32_t rq = 1;
  for (const Case &c : cases) {
    VecBuffer b = routed("B.x", c.ro, 1, rq++);
    EXPECT_EQ(c.result, zprd_RouteMessage(rs, c.source ? Addr(c.source) : 0,
                                          c.destination ? Addr(c.destination) : 0,
                                          S("B.x").data(), &b))
        << c.what;
  }
  EXPECT_EQ("zprd: dropped a message with route fields naming origin 10.0.0.8 from host "
            "10.0.0.9, which does not carry it\n",
            testing::internal::GetCapturedStderr())
      << "the first refusal only: once a minute";
  EXPECT_EQ(0u, rs->routeSources.count(Addr(8)));
  EXPECT_EQ(3u, rs->routeSources.size());  // 9, 4 and 2
}

// What is kept per origin is bounded: a flood of made-up origins pushes
// out the quietest, never one heard from lately; and an origin that is a
// peer is forgotten when the peer dies, so its numbering may start again.
TEST_F(Forwarding, RouteSourcesAreBoundedAndForgottenWithTheirPeer) {
  auto accept = [this](int origin, uint32_t rq) {
    VecBuffer b = routed("A.x", origin, 5, rq);
    return route(b, origin, 1);  // point-to-point from the origin itself
  };
  const int flood = 1000;  // origins 10.0.3.232 and up
  EXPECT_EQ(0, accept(9, 10));
  for (int i = 0; i < static_cast<int>(RT_ROUTE_SOURCES_MAX) - 1; i++) accept(flood + i, 1);
  EXPECT_EQ(RT_ROUTE_SOURCES_MAX, rs->routeSources.size());
  EXPECT_EQ(0, accept(9, 11)) << "heard from again: now the loudest";
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, accept(flood + 5000, 1));
  EXPECT_EQ(0, accept(flood + 5001, 1));
  EXPECT_EQ("zprd: more than 1024 route origins; forgetting 10.0.3.232, heard from longest ago\n",
            testing::internal::GetCapturedStderr())
      << "reported once, not per origin";
  EXPECT_EQ(RT_ROUTE_SOURCES_MAX, rs->routeSources.size());
  EXPECT_EQ(1, accept(9, 11)) << "still known: a duplicate";
  EXPECT_EQ(0, accept(flood, 1)) << "pushed out: taken as new";

  // Neighbour 2 as an origin, then dead: its sequence 7 is new again.
  EXPECT_EQ(0, accept(2, 7));
  EXPECT_EQ(1, accept(2, 7));
  RouterPeerDead(nullptr, net.routers[0]->peer(2), ZPEVM_TIMER, 0);
  EXPECT_EQ(0u, rs->routeSources.count(Addr(2)));
  EXPECT_EQ(0, accept(2, 7));
}

TEST_F(Forwarding, MalformedOriginsAndOwnMessagesAreDropped) {
  VecBuffer own = routed("A.x", 1, 1001, 0);
  EXPECT_EQ(1, route(own, 9, 0));
  Bytes env = Envelope("D", "A.x", "x");
  env.resize(env.size() + 64);
  Session s{};
  zpmsg_Append(&s, env.data(), env.size(), "ro", ZPMSG_STRING, 0, "10.0.0.9");
  VecBuffer badRo(env);
  EXPECT_EQ(1, route(badRo, 9, 0));
  Bytes noSeq = Envelope("D", "A.x", "x");
  noSeq.resize(noSeq.size() + 64);
  uint32_t a = Addr(9);
  int32_t ri = 3;
  zpmsg_Append(&s, noSeq.data(), noSeq.size(), "ro", ZPMSG_IPDATA, 4, &a);
  zpmsg_Append(&s, noSeq.data(), noSeq.size(), "ri", ZPMSG_INT, 4, &ri);
  VecBuffer missingRq(noSeq);
  EXPECT_EQ(1, route(missingRq, 9, 0));
  // A subject that is not one.
  Bytes badSub(256);
  zpmsg_Init(&s, badSub.data(), 256);
  zpmsg_Append(&s, badSub.data(), 256, "mtype", ZPMSG_STRING, 0, "D");
  zpmsg_Append(&s, badSub.data(), 256, "sub", ZPMSG_STRING, 0, "A.x");
  VecBuffer notSubject(badSub);
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, route(notSubject, 9, 0));
  EXPECT_EQ("zprd: routed message with an invalid subject from host 10.0.0.9\n",
            testing::internal::GetCapturedStderr());
  EXPECT_TRUE(copies().empty());
}

TEST_F(Forwarding, HopsAreNeverSentToAgain) {
  VecBuffer b = routed("A.x", 9, 1, 1, {2});
  EXPECT_EQ(0, route(b, 9, 0));
  EXPECT_TRUE(copies().empty());
  VecBuffer c = routed("A.x", 2, 1, 1);  // the origin itself is a hop
  EXPECT_EQ(0, route(c, 3, 1));
  EXPECT_TRUE(copies().empty());
}

TEST_F(Forwarding, WhatComesFromThisNetwork) {
  // Point-to-point inside the network, without an origin: never routed.
  VecBuffer inbox = routed("A.x", 0, 0, 0);
  uint32_t before = 0, after = 0;
  zpmsg_Length(nullptr, inbox.data(), &before);
  EXPECT_EQ(0, route(inbox, 9, 1));
  zpmsg_Length(nullptr, inbox.data(), &after);
  EXPECT_EQ(before, after);
  EXPECT_TRUE(copies().empty());
  // A broadcast of a host that does not route: forwarded with R1 as origin
  // and R2 as hop, and left as it came for delivery here.
  VecBuffer plain = routed("A.x", 0, 0, 0);
  zpmsg_Length(nullptr, plain.data(), &before);
  EXPECT_EQ(0, route(plain, 9, 0));
  zpmsg_Length(nullptr, plain.data(), &after);
  EXPECT_EQ(before, after);
  ASSERT_EQ(1u, net.wire.size());
  const Bytes &copy = net.wire[0].bytes;
  ASSERT_EQ(before + 40, copy.size());
  EXPECT_EQ(cat({field("ro", 10, {4}, network(Addr(1))), field("ri", 11, {4}, be32(1001)),
                 field("rq", 11, {4}, be32(0)), field("rh", 10, {4}, network(Addr(2)))}),
            Bytes(copy.begin() + before, copy.end()));
  EXPECT_EQ((std::vector<int>{2}), copies());
  // Without a subscriber it is left as it was.
  VecBuffer other = routed("B.x", 0, 0, 0);
  zpmsg_Length(nullptr, other.data(), &before);
  EXPECT_EQ(0, zprd_RouteMessage(rs, Addr(9), 0, S("B.x").data(), &other));
  zpmsg_Length(nullptr, other.data(), &after);
  EXPECT_EQ(before, after);
}

TEST_F(Forwarding, RoutedInPointToPointReachesLocalListenersOnce) {
  net.listen(1, "l1", "A.x");
  net.wire.clear();
  VecBuffer p2p = routed("A.x", 3, 1, 1, {1});
  EXPECT_EQ(0, route(p2p, 3, 1));
  EXPECT_EQ((std::vector<int>{2, 0}), copies());  // on to R2, and broadcast here
  // Another router of this network (7, heard with a series of its own)
  // broadcasts what it routed in from R4, no neighbour of R1: forwarded,
  // not broadcast again.
  VecBuffer own = routed("B.x", 7, 1, 1);
  EXPECT_EQ(0, zprd_RouteMessage(rs, Addr(7), 0, S("B.x").data(), &own));
  VecBuffer bcast = routed("A.x", 4, 1, 2, {7});
  EXPECT_EQ(0, route(bcast, 7, 0));
  EXPECT_EQ((std::vector<int>{2}), copies());
  // R3's messages come from R3, a neighbour: no other host speaks for them.
  VecBuffer forged = routed("A.x", 3, 1, 3, {1});
  EXPECT_EQ(1, route(forged, 7, 0));
  EXPECT_TRUE(copies().empty());
}

TEST_F(Forwarding, OneCopyPerDeliveryAddressAndNoneWithoutRoom) {
  // R3 points R1 at R2 as well: still one copy to R2.
  RouterPeer *r3 = net.routers[0]->peer(3);
  zprd_SetRouterSubscription(r3, S("A.>").data(), Addr(2));
  net.run();
  net.wire.clear();
  VecBuffer b(Envelope("D", "A.x", "x"));
  EXPECT_EQ(0, zprd_RouteMessage(rs, 0, 0, S("A.x").data(), &b));
  EXPECT_EQ((std::vector<int>{2}), copies());
  VecBuffer full(Envelope("D", "A.x", "x"));
  full.failGrow = true;
  uint32_t sequence = rs->routeSequence;
  EXPECT_EQ(0, zprd_RouteMessage(rs, 0, 0, S("A.x").data(), &full));
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(sequence, rs->routeSequence);
}

}  // namespace
