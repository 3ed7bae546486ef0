// What one host's retransmission requests make a publisher resend is
// bounded, scaled to what the publisher sends itself, while real recovery
// (a burst or a steady stream under loss) still delivers everything.

#include <gtest/gtest.h>

#include "lumo/lumotest.h"

using namespace lumotest;
using simnet::AddressOf;
using simnet::SimNet;

namespace {

constexpr int kPublisher = 0, kRequester = 1, kListener = 2;

// Counts the broadcast data bytes the publisher puts on the wire, fresh
// and resent, as the listener's side of the network sees them.
struct WireCount {
  uint64_t fresh = 0, resent = 0;
  uint32_t highest = 0;
  void Watch(SimNet &net) {
    net.AddDropRule([this](int from, int to, const uint8_t *p, int32_t length) {
      if (from != kPublisher || to != kListener || zp_get_i16(p + LUMO_OFF_TYPE) != LUMO_BC_DATA) {
        return false;
      }
      uint32_t seq = zp_get_u32(p + LUMO_OFF_SEQUENCE);
      if (seq > highest) {
        highest = seq;
        fresh += (uint32_t)length;
      } else {
        resent += (uint32_t)length;
      }
      return false;
    });
  }
};

size_t DeliveredFrom(SimNet &net, int at, int from) {
  size_t n = 0;
  for (auto &d : net.deliveries(at)) n += d.source == AddressOf(from);
  return n;
}

size_t LossEvents(SimNet &net, int at) {
  return CountEvents(net, at, LUMO_BCAST_LOST) + CountEvents(net, at, LUMO_BCAST_OUT_OF_WINDOW);
}

// A host heard from asks 89 times a second for 200 numbers the publisher
// holds, while the publisher broadcasts 1,000 messages of 1 KB a second for
// 20 s: what it makes the publisher resend stays within what the publisher
// sends itself (unbounded, each number once per 2.5 s, it was nearly four
// times as much), and a listener losing 10 % gets every message.
TEST(ResendBudget, OneRequesterMakesThePublisherResendLessThanItSends) {
  SimNet net(3);
  net.keepCapture = false;
  for (int i = 0; i < 3; i++) net.AddEngine(100 + i);
  net.Send(kRequester, -1, Message(1, 0, 50));  // the publisher hears the requester
  net.Send(kPublisher, -1, Message(0, 0, 1000));
  net.RunFor(50);
  net.SetChannel(kPublisher, kListener, {0.10, 0, 1, 0});
  WireCount wire;
  wire.Watch(net);
  const uint32_t requesterIncarnation = 101;
  uint32_t sent = 1, request = 0, cursor = 0;
  for (int ms = 0; ms < 20000; ms += 10) {
    for (int k = 0; k < 10; k++) net.Send(kPublisher, -1, Message(0, sent++, 1000));
    if (ms % 11 < 10 || ms < 1000) {  // about 89 requests a second, once numbers are held
      // 200 numbers a request, sweeping over everything held
      if (cursor + 200 > sent - 1) cursor = 0;
      uint32_t first = 1001 + cursor;
      if (ms >= 1000) cursor += 200, request++;
      std::vector<uint8_t> p = Header(LUMO_BC_RET_REQ, AddressOf(kRequester), AddressOf(kPublisher),
                                      4 * 200, requesterIncarnation);
      for (uint32_t n = 0; n < 200; n++) {
        p.resize(p.size() + 4);
        zp_set_u32(&p[p.size() - 4], first + n);
      }
      if (ms >= 1000) net.Feed(kPublisher, p);

    }
    net.RunFor(10);
  }
  ASSERT_GT(request, 1000u);
  // The publisher's own bytes at most for the requester, and the
  // listener's recovery of its 10 %.
  EXPECT_LT(wire.resent, wire.fresh * 5 / 4) << "fresh " << wire.fresh;
  EXPECT_GT(wire.resent, 0u);
  ASSERT_TRUE(net.RunUntilIdle(600000));
  EXPECT_EQ(DeliveredFrom(net, kListener, kPublisher), sent);
  EXPECT_EQ(LossEvents(net, kListener), 0u);
}

// Real recovery stays whole: two listeners of a 20,000-message burst
// losing 10 % of it each, and a listener of a steady stream (2,000 a second
// for 20 s) losing 1 %, get every message, with no loss reported.
TEST(ResendBudget, RecoveryUnderLossStaysWhole) {
  struct Case {
    const char *name;
    double loss;
    uint32_t perTick, ticks;  // messages every 10 ms, and for how many ticks
  };
  for (const Case &c : {Case{"burst of 20,000, 10 % lost", 0.10, 20000, 1},
                        Case{"steady 2,000 a second, 1 % lost", 0.01, 20, 2000}}) {
    SCOPED_TRACE(c.name);
    SimNet net(5);
    net.keepCapture = false;
    for (int i = 0; i < 3; i++) net.AddEngine(100 + i);
    net.Send(kPublisher, -1, Message(0, 0, 100));
    net.RunFor(50);
    net.SetChannel(kPublisher, kRequester, {c.loss, 0, 1, 0});
    net.SetChannel(kPublisher, kListener, {c.loss, 0, 1, 0});
    uint32_t sent = 1;
    for (uint32_t t = 0; t < c.ticks; t++) {
      for (uint32_t k = 0; k < c.perTick; k++) net.Send(kPublisher, -1, Message(0, sent++, 100));
      net.RunFor(10);
    }
    ASSERT_TRUE(net.RunUntilIdle(600000));
    for (int at : {kRequester, kListener}) {
      EXPECT_EQ(DeliveredFrom(net, at, kPublisher), sent) << "listener " << at;
      EXPECT_EQ(LossEvents(net, at), 0u) << "listener " << at;
    }
  }
}

}  // namespace
