// A host heard with another incarnation than its record's: a restart is
// taken once the old incarnation has fallen silent, with what the old
// record held reported lost; packets of another incarnation while the host
// keeps talking (forged) cost nothing.

#include <gtest/gtest.h>

#include "lumo/lumotest.h"

using namespace lumotest;
using simnet::AddressOf;
using simnet::SimNet;

namespace {

constexpr int kPublisher = 0, kListener = 1;
constexpr uint32_t kIncarnation = 500;

size_t DeliveredFrom(SimNet &net, int at, int from, bool broadcast) {
  size_t n = 0;
  for (auto &d : net.deliveries(at)) n += d.source == AddressOf(from) && (d.destination == 0) == broadcast;
  return n;
}

// The publisher broadcasts 2 KB messages (two fragments each), 1,000 a
// second, and sends the listener 100 a second point-to-point, for 10 s,
// while the listener loses 2 % of what comes in and 10 null broadcasts a
// second name the publisher with incarnations that alternate, one above
// and one below its own. Every message arrives and no loss is reported.
TEST(Incarnation, ForgedIncarnationsWhileTheHostTalksCostNothing) {
  SimNet net(7);
  net.keepCapture = false;
  net.AddEngine(kIncarnation);
  net.AddEngine(600);
  net.Send(kPublisher, -1, Message(0, 0, 2000));
  net.RunFor(50);
  net.SetChannel(kPublisher, kListener, {0.02, 0, 1, 0});
  uint32_t broadcasts = 1, points = 0;
  for (int ms = 0; ms < 10000; ms += 10) {
    for (int k = 0; k < 10; k++) net.Send(kPublisher, -1, Message(0, broadcasts++, 2000));
    net.Send(kPublisher, kListener, Message(0, 100000 + points++, 300));
    if (ms % 100 == 0) {
      uint32_t forged = ms % 200 == 0 ? kIncarnation + 7 : kIncarnation - 7;
      net.Feed(kListener, Header(LUMO_NULL_BC, AddressOf(kPublisher), 0,
                                 net.engine(kPublisher)->lastBcSent, forged));
    }
    net.RunFor(10);
  }
  ASSERT_TRUE(net.RunUntilIdle(600000));
  EXPECT_EQ(DeliveredFrom(net, kListener, kPublisher, true), broadcasts);
  EXPECT_EQ(DeliveredFrom(net, kListener, kPublisher, false), points);
  EXPECT_TRUE(net.events(kListener).empty()) << "first event " << net.events(kListener)[0].code;
  EXPECT_EQ(HostOf(net, kListener, kPublisher)->incarnation, kIncarnation);
}

// The publisher restarts while the listener holds 50 of its broadcasts
// behind one it never gets. Whether the new incarnation speaks at once
// (within the old one's last 2 s) or after a pause, the listener reports
// exactly what it missed of the old one and gets every message of the new
// one, within a few seconds.
TEST(Incarnation, ARestartIsTakenPromptlyAndWhatTheOldRecordHeldIsReported) {
  for (uint32_t pauseMs : {0u, 3500u}) {
    SCOPED_TRACE(pauseMs);
    SimNet net(9);
    net.AddEngine(kIncarnation);
    net.AddEngine(600);
    bool old = true;
    net.AddDropRule([&old](int from, int to, const uint8_t *p, int32_t) {
      return old && from == kPublisher && to == kListener &&
             zp_get_i16(p + LUMO_OFF_TYPE) == LUMO_BC_DATA && zp_get_u32(p + LUMO_OFF_SEQUENCE) == 1050;
    });
    for (uint32_t n = 0; n < 100; n++) {
      net.Send(kPublisher, -1, Message(0, n, 100));
      net.RunFor(10);
    }
    const size_t oldDelivered = DeliveredFrom(net, kListener, kPublisher, true);
    EXPECT_EQ(oldDelivered, 49u);
    old = false;
    net.Restart(kPublisher, kIncarnation + 1);
    net.RunFor(pauseMs);
    const uint64_t restarted = net.now();
    for (uint32_t n = 0; n < 50; n++) {
      net.Send(kPublisher, -1, Message(0, 1000 + n, 100));
      net.RunFor(10);
    }
    while (DeliveredFrom(net, kListener, kPublisher, true) < oldDelivered + 50 &&
           net.now() < restarted + 60000) {
      net.RunFor(100);
    }
    EXPECT_EQ(DeliveredFrom(net, kListener, kPublisher, true), oldDelivered + 50);
    EXPECT_LE(net.now() - restarted, pauseMs == 0 ? 8000u : 600u);
    ASSERT_EQ(CountEvents(net, kListener, LUMO_BCAST_LOST), 1u);
    EXPECT_EQ(net.events(kListener)[0].a, AddressOf(kPublisher));
    EXPECT_EQ(net.events(kListener)[0].b, 100 - oldDelivered);
    EXPECT_EQ(net.events(kListener).size(), 1u);
    EXPECT_EQ(HostOf(net, kListener, kPublisher)->incarnation, kIncarnation + 1);
  }
}

}  // namespace
