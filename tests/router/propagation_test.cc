// Route subscriptions, propagation and forwarding on in-process networks of
// routers: the delivery tree forms, moves and withdraws as neighbours and
// listeners come and go, and each message reaches each network once.
#include <gtest/gtest.h>

#include "router/routenet.h"

namespace {

using Lines = std::vector<std::string>;

// R1 - R2 - R3 in a line, subject S exchanged on both links. R1 and R3
// know each other too (for another subject): a router sends point-to-point
// only to routers it knows, as only they take what it sends.
class Line : public ::testing::Test {
 protected:
  Line() : net(3) {
    net.link(1, 2, "S");
    net.link(2, 1, "S");
    net.link(2, 3, "S");
    net.link(3, 2, "S");
    net.link(1, 3, "U");
    net.link(3, 1, "U");
    net.start();
  }
  RouteNet net;
};

TEST_F(Line, HandshakeMakesEveryPeerAlive) {
  for (auto [a, b] : {std::pair{1, 2}, {2, 1}, {2, 3}, {3, 2}}) {
    RouterPeer *p = net.routers[a - 1]->peer(b);
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(p->alive) << a << ">" << b;
    EXPECT_EQ(1000u + b, p->peerInstance);
    EXPECT_NE(0u, p->deadTimer);
  }
}

TEST_F(Line, WorkedExample) {
  net.listen(1, "l1", "S");
  EXPECT_EQ("1>2 WS S 1 | 2>3 WS S 1", net.control());
  net.listen(3, "l3", "S");
  EXPECT_EQ("3>2 WS S 3 | 2>1 WS S 2 | 2>3 WS S 2", net.control());

  net.publish(3, "S", "m1");
  net.publish(1, "S", "m2");
  EXPECT_EQ((Lines{"m1", "m2"}), net.routers[0]->delivered);
  EXPECT_EQ((Lines{}), net.routers[1]->delivered);  // R2 has no listener
  EXPECT_EQ((Lines{"m1", "m2"}), net.routers[2]->delivered);

  net.unlisten(1, "l1", "S");
  EXPECT_EQ("1>2 WS S 0 | 2>1 WS S 3 | 2>3 WS S 0", net.control());
  net.unlisten(3, "l3", "S");
  // Nothing is left: R2 withdraws from both, and R1 its pointer to R3.
  EXPECT_EQ("3>2 WS S 0 | 2>1 WS S 0 | 2>3 WS S 0 | 1>2 WS S 0", net.control());
  size_t before = net.sent;
  net.publish(1, "S", "m3");
  EXPECT_EQ(before, net.sent);  // nothing left to route to
  EXPECT_EQ((Lines{"m1", "m2"}), net.routers[2]->delivered);
}

TEST_F(Line, DirectDeliveryAroundTheMiddleRouter) {
  net.listen(1, "l1", "S");
  net.control();
  // R3 sends straight to R1, R2 stays out of the path.
  size_t before = net.sent;
  net.publish(3, "S", "x");
  EXPECT_EQ((Lines{"x"}), net.routers[0]->delivered);
  EXPECT_EQ(2u, net.sent - before);  // R3 -> R1, then R1's broadcast
}

TEST_F(Line, ADeadNeighbourLosesItsSubscriptions) {
  net.listen(1, "l1", "S");
  net.listen(3, "l3", "S");
  net.control();
  net.cut(1, 2);
  net.clock.advance(300000 - 1);  // just short of the dead interval
  EXPECT_TRUE(net.routers[1]->peer(1)->alive);
  net.run();
  net.control();
  net.clock.advance(1);
  net.run();
  // R2 declared R1 dead: one consumer (R3) left, so R3 is told to stop
  // sending to R2; R1 is dead and told nothing.
  EXPECT_FALSE(net.routers[1]->peer(1)->alive);
  EXPECT_EQ(0u, net.routers[1]->peer(1)->deadTimer);
  std::string control = net.control();
  EXPECT_NE(std::string::npos, control.find("2>3 WS S 0")) << control;
  EXPECT_EQ(std::string::npos, control.find("2>1 WS")) << control;
}

TEST(Propagation, ProxyPeersAreNeverPointedAtAThirdRouter) {
  RouteNet net(3);
  net.link(1, 2, "S");
  net.link(2, 1, "S");
  net.link(2, 3, "S", /*proxy=*/true);
  net.link(3, 2, "S");
  net.start();
  net.listen(1, "l1", "S");
  EXPECT_EQ("1>2 WS S 1 | 2>3 WS S 2", net.control());
  net.publish(3, "S", "p");
  EXPECT_EQ((Lines{"p"}), net.routers[0]->delivered);
}

TEST(Propagation, ATriangleDeliversOnceWithoutLoops) {
  RouteNet net(3);
  for (int a = 1; a <= 3; a++) {
    for (int b = 1; b <= 3; b++) {
      if (a != b) net.link(a, b, "T.>");
    }
  }
  net.start();
  net.listen(1, "a", "T.x");
  net.listen(2, "b", "T.*");
  net.listen(3, "c", "T.>");
  for (int i = 0; i < 20; i++) net.publish(1 + i % 3, "T.x", std::to_string(i).c_str());
  for (auto &r : net.routers) {
    ASSERT_EQ(20u, r->delivered.size()) << "router " << r->n;
    Lines sorted = r->delivered;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end())) << r->n;
  }
}

TEST(Propagation, PeersLearnOnBecomingAlive) {
  RouteNet net(2);
  net.link(1, 2, "S.>");
  net.link(2, 1, "S.>");
  net.cut(1, 2);
  net.start();
  // R2 is dead to R1: the listen sends nothing yet.
  net.listen(1, "l", "S.a");
  EXPECT_EQ("", net.control());
  EXPECT_FALSE(net.routers[0]->peer(2)->alive);
  // Joined again: the next alive messages run the handshake, and R2 is
  // told what it should hold.
  net.heal(1, 2);
  net.clock.advance(90000);  // the alive interval
  net.run();
  EXPECT_TRUE(net.routers[0]->peer(2)->alive);
  std::string control = net.control();
  EXPECT_NE(std::string::npos, control.find("1>2 WS S.a 1")) << control;
}

// R1 in the middle, R2, R3 and R4 around it, subject S exchanged on every
// link. A leaf has no other neighbour, so what R1 sends is all there is.
struct Star {
  explicit Star(int proxyLeaf = 0) : net(4) {
    for (int leaf = 2; leaf <= 4; leaf++) {
      net.link(1, leaf, "S", leaf == proxyLeaf);
      net.link(leaf, 1, "S");
    }
    net.start();
  }
  // R1 takes a route subscription from the leaf, with the delivery address
  // of router `at` (0: a withdrawal; 9: an address of no router); what it
  // sends in answer.
  std::string subscribe(int leaf, int at) {
    auto s = S("S");
    zprd_SetRouterSubscription(net.routers[0]->peer(leaf), s.data(), at ? Addr(at) : 0);
    net.run();
    return net.control();
  }
  RouteActive *state() {
    auto s = S("S");
    return FindRouteActive(net.routers[0]->rs, s.data());
  }
  RouteNet net;
};

TEST(Propagation, ASecondConsumerIsAnnouncedAndAThirdIsNot) {
  Star star;
  auto subscribe = [&star](int leaf, int at) { return star.subscribe(leaf, at); };
  EXPECT_EQ("1>3 WS S 2 | 1>4 WS S 2", subscribe(2, 2));
  EXPECT_EQ("1>2 WS S 1 | 1>3 WS S 1 | 1>4 WS S 1", subscribe(3, 3));
  EXPECT_EQ("", subscribe(4, 4));
  EXPECT_EQ(3, star.state()->addressCount);
  // Onto another consumer's address: that address counts once, and two
  // consumers still need nothing new.
  EXPECT_EQ("", subscribe(4, 3));
  EXPECT_EQ(2, star.state()->addressCount);
}

TEST(Propagation, WhatSendsNothing) {
  struct Case {
    const char *what;
    std::vector<std::pair<int, int>> before, then;  // (leaf, router of the address)
  } cases[] = {
      {"a move of the only consumer", {{2, 2}}, {{2, 9}}},
      {"a move of one of two consumers", {{2, 2}, {3, 3}}, {{2, 9}}},
      {"the same subscription again", {{2, 2}, {3, 3}}, {{3, 3}}},
      {"a withdrawal from a leaf without a subscription", {{2, 2}}, {{3, 0}}},
      {"a withdrawal where nothing is subscribed", {}, {{3, 0}}},
  };
  for (const Case &c : cases) {
    Star fresh;
    int count = 0;
    for (auto [leaf, at] : c.before) fresh.subscribe(leaf, at);
    if (fresh.state()) count = fresh.state()->addressCount;
    for (auto [leaf, at] : c.then) EXPECT_EQ("", fresh.subscribe(leaf, at)) << c.what;
    EXPECT_EQ(count, fresh.state() ? fresh.state()->addressCount : 0) << c.what;
    EXPECT_EQ(c.before.empty(), fresh.state() == nullptr) << c.what;
  }
}

TEST(Propagation, AFixedSubjectIsNeverWithdrawn) {
  Star star;
  SetFixedSubjects(star.net.routers[0]->peer(2), {"S"});
  EXPECT_EQ("", star.net.control());  // told when R2 next becomes alive
  ASSERT_NE(nullptr, star.state());
  EXPECT_TRUE(star.state()->fixed);
  EXPECT_EQ("1>2 WS S 3 | 1>4 WS S 3", star.subscribe(3, 3));
  // The last withdrawal: an ordinary subject would tell every leaf 0 and
  // lose its state.
  EXPECT_EQ("", star.subscribe(3, 0));
  ASSERT_NE(nullptr, star.state());
  EXPECT_EQ(0, star.state()->addressCount);
}

TEST(Propagation, ALeafThatBecomesAliveIsToldWhereToSend) {
  // R2 consumes S at R1. A leaf that comes back is pointed at R2, a proxy
  // leaf at R1 itself.
  for (auto [proxy, expected] : {std::pair{0, "1>4 WS S 2"}, {4, "1>4 WS S 1"}}) {
    Star star(proxy);
    star.subscribe(2, 2);
    RouterPeer *leaf = star.net.routers[0]->peer(4);
    RouterPeerDead(nullptr, leaf, 0, 0);
    star.net.run();
    EXPECT_EQ("", star.net.control());  // a dead leaf is told nothing
    RouterPeerAlive(leaf);
    star.net.run();
    EXPECT_EQ(expected, star.net.control()) << "proxy leaf " << proxy;
  }
}

}  // namespace
