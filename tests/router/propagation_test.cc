// Route subscriptions, propagation and forwarding on in-process networks of
// routers: the delivery tree forms, moves and withdraws as neighbours and
// listeners come and go, and each message reaches each network once.
#include <gtest/gtest.h>

#include "router/routenet.h"

namespace {

using Lines = std::vector<std::string>;

// R1 - R2 - R3 in a line, subject S exchanged on both links.
class Line : public ::testing::Test {
 protected:
  Line() : net(3) {
    net.link(1, 2, "S");
    net.link(2, 1, "S");
    net.link(2, 3, "S");
    net.link(3, 2, "S");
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

}  // namespace
