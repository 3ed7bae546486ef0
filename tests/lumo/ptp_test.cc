// Point-to-point reliability: the ackme/ack/nak exchange, windows, giving up
// a host or a number, and the restart of a series.

#include <gtest/gtest.h>

#include "lumo/lumotest.h"

using namespace lumotest;
using simnet::AddressOf;
using simnet::SimNet;

namespace {

constexpr int A = 0, B = 1;

class PtpTest : public ::testing::Test {
 protected:
  PtpTest() : net(7) {
    net.AddEngine(100);
    net.AddEngine(200);
  }
  int32_t Send(uint32_t n, size_t size = 100) { return net.Send(A, B, Message(A, n, size)); }
  // Numbers of the messages B delivered from A, in order.
  std::vector<uint32_t> Delivered() {
    std::vector<uint32_t> out;
    for (auto &d : net.deliveries(B)) {
      EXPECT_EQ(d.data, Message(A, zp_get_u32(d.data.data() + 4), d.data.size()));
      out.push_back(zp_get_u32(d.data.data() + 4));
    }
    return out;
  }
  std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t i = from; i <= to; i++) v.push_back(i);
    return v;
  }
  // Drops packets of one type and number from A to B, count times (-1: always).
  void DropFromA(int16_t type, uint32_t seq, int count = -1) {
    auto left = std::make_shared<int>(count);
    net.AddDropRule([=](int from, int, const uint8_t *p, int32_t) {
      if (from != A || zp_get_i16(p + LUMO_OFF_TYPE) != type || zp_get_u32(p + 20) != seq) {
        return false;
      }
      if (*left == 0) return false;
      if (*left > 0) --*left;
      return true;
    });
  }
  // Runs until idle and checks that nothing is left behind.
  void Settle() {
    ASSERT_TRUE(net.RunUntilIdle(600000));
    EXPECT_EQ(lumo_SafeToDestroy(net.engine(A)), 1);
    LumoHost *h = HostOf(net, B, A);
    if (h != nullptr) {
      EXPECT_EQ(ListLength(h->ptRecv), 0u);
    }
  }
  SimNet net;
};

TEST_F(PtpTest, FirstMessageWaitsForTheAckOfTheEmptySeries) {
  ASSERT_EQ(Send(1), 0);
  ASSERT_EQ(net.capture.size(), 1u);
  EXPECT_EQ(net.capture[0].type(), LUMO_ACKME);
  EXPECT_EQ(net.capture[0].seq(), LUMO_SEQ_NONE);
  EXPECT_EQ(lumo_SafeToDestroy(net.engine(A)), 0);
  net.RunFor(10);
  auto acks = Sent(net, LUMO_ACK, B);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].seq(), LUMO_SEQ_NONE);
  auto data = Sent(net, LUMO_PT_DATA, A);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].seq(), LUMO_SEQ_FIRST);
  EXPECT_EQ(Delivered(), Range(1, 1));
  EXPECT_EQ(net.deliveries(B)[0].destination, AddressOf(B));
  // AckmeGap after the last packet, an ackme announcing it closes the exchange.
  net.RunFor(2000);
  auto ackmes = Sent(net, LUMO_ACKME, A);
  ASSERT_EQ(ackmes.size(), 2u);
  EXPECT_EQ(ackmes[1].seq(), LUMO_SEQ_FIRST);
  EXPECT_EQ(Sent(net, LUMO_ACK, B).back().seq(), LUMO_SEQ_FIRST);
  Settle();
}

TEST_F(PtpTest, WindowOfTwentyFivePacketsThenWaitForTheAck) {
  Send(0);
  net.RunFor(10);
  for (uint32_t n = 1; n <= 29; n++) Send(n);
  auto data = Sent(net, LUMO_PT_DATA, A);
  ASSERT_EQ(data.size(), 25u);  // 1001, then 1002..1025; 1026..1030 wait
  EXPECT_EQ(data.back().seq(), 1025u);
  EXPECT_EQ(Sent(net, LUMO_ACKME, A).back().seq(), 1025u);
  net.RunFor(10);
  data = Sent(net, LUMO_PT_DATA, A);
  ASSERT_EQ(data.size(), 30u);
  EXPECT_EQ(data.back().seq(), 1030u);
  net.RunFor(2000);
  EXPECT_EQ(Sent(net, LUMO_ACKME, A).back().seq(), 1030u);
  EXPECT_EQ(Delivered(), Range(0, 29));
  Settle();
}

TEST_F(PtpTest, GapIsNakedAtOnceAndFilledInOrder) {
  DropFromA(LUMO_PT_DATA, 1002, 1);
  for (uint32_t n = 1; n <= 3; n++) Send(n);
  net.RunFor(20);
  auto naks = Sent(net, LUMO_NAK, B);
  ASSERT_EQ(naks.size(), 1u);
  EXPECT_EQ(naks[0].seq(), 1002u);
  EXPECT_EQ(Delivered(), Range(1, 3));
  Settle();
}

TEST_F(PtpTest, SilentHostIsDroppedAfterElevenAckmes) {
  net.Partition(A, B, true);
  Send(1);
  net.RunFor(21000);
  EXPECT_EQ(Sent(net, LUMO_ACKME, A).size(), 11u);
  EXPECT_EQ(CountEvents(net, A, LUMO_HOST_UNREACHABLE), 0u);
  net.RunFor(2000);
  EXPECT_EQ(Sent(net, LUMO_ACKME, A).size(), 11u);
  ASSERT_EQ(CountEvents(net, A, LUMO_HOST_UNREACHABLE), 1u);
  EXPECT_EQ(net.events(A)[0].a, AddressOf(B));
  EXPECT_EQ(net.events(A)[0].b, 0u);
  ASSERT_NE(HostOf(net, A, B), nullptr);  // what B sends A is still received
  EXPECT_EQ(ListLength(HostOf(net, A, B)->ptSend), 0u);
  EXPECT_EQ(lumo_SafeToDestroy(net.engine(A)), 1);
  EXPECT_EQ(net.TimersArmed(), 0u);
}

// Giving a host up as a destination ends only the sending side: what it
// broadcasts keeps being received, its gaps still asked for.
TEST_F(PtpTest, GivingAHostUpKeepsReceivingFromIt) {
  lumo_SetBcRetReqCount(net.engine(A), 100);
  net.Send(B, -1, Message(B, 1, 10));  // A joins B's broadcasts
  net.RunFor(10);
  bool cut = true;
  net.AddDropRule([&](int from, int, const uint8_t *p, int32_t) {
    return (cut && from == A) || (from == B && zp_get_i16(p + LUMO_OFF_TYPE) == LUMO_BC_DATA &&
                                  zp_get_u32(p + 20) == 1002 && net.now() < 100);
  });
  Send(1);
  net.Send(B, -1, Message(B, 2, 10));
  net.Send(B, -1, Message(B, 3, 10));
  net.RunFor(30000);
  ASSERT_EQ(CountEvents(net, A, LUMO_HOST_UNREACHABLE), 1u);
  EXPECT_EQ(net.deliveries(A).size(), 1u);  // 2 is missing, 3 waits for it
  cut = false;
  ASSERT_TRUE(net.RunUntilIdle(600000));
  ASSERT_EQ(net.deliveries(A).size(), 3u);
  for (uint32_t n = 1; n <= 3; n++) EXPECT_EQ(net.deliveries(A)[n - 1].data, Message(B, n, 10));
}

// A number given up is passed over: the messages behind it are delivered.
// The receiver was alive all along, so the sender keeps it.
TEST_F(PtpTest, NumberGivenUpAfterNaksAndDeliveryGoesOn) {
  DropFromA(LUMO_PT_DATA, 1002);
  for (uint32_t n = 1; n <= 4; n++) Send(n);
  net.RunFor(100);
  EXPECT_EQ(Delivered(), Range(1, 1));
  net.RunFor(30000);
  EXPECT_EQ(Sent(net, LUMO_NAK, B).size(), 11u);
  ASSERT_EQ(CountEvents(net, B, LUMO_HOST_UNREACHABLE), 1u);
  EXPECT_EQ(net.events(B)[0].a, AddressOf(A));
  EXPECT_EQ(net.events(B)[0].b, 1002u);
  EXPECT_EQ(Delivered(), (std::vector<uint32_t>{1, 3, 4}));
  Settle();
}

// A receiver that answers ackmes with naks for packets still held is alive:
// however long the recovery takes, the sender does not give it up.
TEST_F(PtpTest, ReceiverThatNaksIsNotGivenUp) {
  lumo_SetNakRetries(net.engine(B), 1000);
  DropFromA(LUMO_PT_DATA, 1002, 40);
  for (uint32_t n = 1; n <= 4; n++) Send(n);
  Settle();
  EXPECT_GT(net.now(), 40000u);
  EXPECT_EQ(CountEvents(net, A, LUMO_HOST_UNREACHABLE), 0u);
  EXPECT_EQ(Delivered(), Range(1, 4));
}

TEST_F(PtpTest, DuplicatedPacketsAreDeliveredOnce) {
  net.SetChannel({0, 1.0, 1, 0});
  for (uint32_t n = 1; n <= 40; n++) Send(n, n * 100);
  Settle();
  EXPECT_EQ(Delivered(), Range(1, 40));
}

// Only the ackme announcing the empty series restarts a receiver's series; a
// bare first-numbered packet is an ordinary one.
TEST_F(PtpTest, BareFirstNumberDoesNotRestartTheSeries) {
  for (uint32_t n = 1; n <= 40; n++) Send(n);
  Settle();
  ASSERT_EQ(Delivered().size(), 40u);
  net.Feed(B, DataPacket(LUMO_PT_DATA, AddressOf(A), AddressOf(B), LUMO_SEQ_FIRST,
                         Message(A, 1, 100), 0, 0, 100));
  net.RunFor(100);
  EXPECT_EQ(Delivered().size(), 40u);
  EXPECT_EQ(HostOf(net, B, A)->stats[kIbResync], 0);
}

TEST_F(PtpTest, LostFirstNumberIsAskedForAgain) {
  DropFromA(LUMO_PT_DATA, LUMO_SEQ_FIRST, 1);
  Send(1);
  net.RunFor(10);
  Send(2);
  net.RunFor(10);
  ASSERT_EQ(Sent(net, LUMO_NAK, B).size(), 1u);
  EXPECT_EQ(Sent(net, LUMO_NAK, B)[0].seq(), LUMO_SEQ_FIRST);
  EXPECT_EQ(Delivered(), Range(1, 2));
  Settle();
}

TEST_F(PtpTest, NewSeriesAfterADropIsACountedResync) {
  for (uint32_t n = 1; n <= 40; n++) Send(n);
  Settle();
  net.Partition(A, B, true);
  Send(41);
  net.RunFor(25000);  // A gives B up
  ASSERT_EQ(CountEvents(net, A, LUMO_HOST_UNREACHABLE), 1u);
  net.Partition(A, B, false);
  Send(42);
  Settle();
  EXPECT_EQ(HostOf(net, B, A)->stats[kIbResync], 1);
  EXPECT_EQ(Delivered().back(), 42u);
}

TEST_F(PtpTest, NumberFarBeyondTheDeliveryPointIsDropped) {
  Send(1);
  Settle();
  int32_t dropped = lumo_DroppedPackets(net.engine(B));
  net.Feed(B, DataPacket(LUMO_PT_DATA, AddressOf(A), AddressOf(B), 1001 + 2001,
                         Message(A, 9, 10), 0, 0, 100));
  EXPECT_EQ(lumo_DroppedPackets(net.engine(B)), dropped + 1);
  EXPECT_EQ(ListLength(HostOf(net, B, A)->ptRecv), 0u);
  net.Feed(B, Header(LUMO_ACKME, AddressOf(A), AddressOf(B), 1001 + 2001, 100));
  EXPECT_EQ(ListLength(HostOf(net, B, A)->ptRecv), 0u);
  // Half the number space away, where serial order is ambiguous.
  net.Feed(B, DataPacket(LUMO_PT_DATA, AddressOf(A), AddressOf(B), 1001 + 0x80000000u,
                         Message(A, 9, 10), 0, 0, 100));
  net.Feed(B, Header(LUMO_ACKME, AddressOf(A), AddressOf(B), 1001 + 0x80000000u, 100));
  EXPECT_EQ(ListLength(HostOf(net, B, A)->ptRecv), 0u);
  EXPECT_EQ(lumo_DroppedPackets(net.engine(B)), dropped + 4);
  EXPECT_TRUE(Sent(net, LUMO_NAK, B).empty());
}

TEST_F(PtpTest, FailedSendKeepsItsNumberAndIsRecovered) {
  Send(1);
  net.RunFor(10);
  bool failed = false;
  net.SetSendHook([&](int from, const uint8_t *p, int32_t) -> int32_t {
    if (from == A && !failed && zp_get_i16(p + LUMO_OFF_TYPE) == LUMO_PT_DATA) {
      failed = true;
      return 5;
    }
    return 0;
  });
  EXPECT_EQ(Send(2), 5);
  EXPECT_EQ(Send(3), 0);
  auto data = Sent(net, LUMO_PT_DATA, A);
  EXPECT_EQ(data.back().seq(), 1003u);  // 1002 was not reused
  Settle();
  EXPECT_EQ(Delivered(), Range(1, 3));
}

// The send callback may send to the same host while the ackme timer's ackme
// goes out: the host's ackme timer stays one timer, so destroying the engine
// leaves none behind to fire into freed memory.
TEST_F(PtpTest, SendCallbackMaySendFromTheAckmeTimer) {
  Send(1);
  net.RunFor(10);
  bool sent = false;
  net.SetSendHook([&](int from, const uint8_t *p, int32_t) -> int32_t {
    if (from == A && !sent && zp_get_i16(p + LUMO_OFF_TYPE) == LUMO_ACKME) {
      sent = true;
      EXPECT_EQ(Send(2), 0);
    }
    return 0;
  });
  net.RunFor(2000);  // the ackme timer expires
  ASSERT_TRUE(sent);
  EXPECT_EQ(Delivered(), Range(1, 2));
  net.Restart(A, 101);
  EXPECT_EQ(net.TimersArmed(), 0u);
  net.RunFor(5000);  // a timer left behind would expire into the old engine
}

TEST_F(PtpTest, SeriesSurvivesWrapAround) {
  Send(0);
  Settle();
  LumoHost *out = HostOf(net, A, B);
  LumoHost *in = HostOf(net, B, A);
  out->lastAssigned = out->lastSent = in->ptDelivered = 0xfffffff0u;
  net.SetChannel({0.2, 0.1, 2, 3});
  for (uint32_t n = 1; n <= 60; n++) Send(n, 200);
  Settle();
  EXPECT_EQ(Delivered(), Range(0, 60));
  EXPECT_TRUE(seq_after(HostOf(net, A, B)->lastSent, 0xfffffff0u));
  EXPECT_LT(HostOf(net, A, B)->lastSent, 100u);
}

TEST_F(PtpTest, AckmeForWhatIsHeldIsAckedAndForMoreIsNaked) {
  Send(1);
  Settle();
  size_t acks = Sent(net, LUMO_ACK, B).size();
  net.Feed(B, Header(LUMO_ACKME, AddressOf(A), AddressOf(B), 1001, 100));
  EXPECT_EQ(Sent(net, LUMO_ACK, B).size(), acks + 1);
  net.Feed(B, Header(LUMO_ACKME, AddressOf(A), AddressOf(B), 1004, 100));
  auto naks = Sent(net, LUMO_NAK, B);
  ASSERT_EQ(naks.size(), 3u);
  EXPECT_EQ(naks[0].seq(), 1002u);
  EXPECT_EQ(naks[2].seq(), 1004u);
  EXPECT_EQ(Sent(net, LUMO_ACK, B).size(), acks + 1);
}

// A receiver that never heard the series asks for the announced number
// alone, once, and keeps nothing for it: an ackme from a host never heard
// from costs one nak. The packet that answers joins the series.
TEST_F(PtpTest, UnjoinedReceiverAsksForTheAnnouncedNumberOnce) {
  for (uint32_t announced : {1010u, 1100u}) {
    SimNet fresh(1);
    fresh.AddEngine(100);
    const uint32_t peer = AddressOf(5);
    fresh.Feed(0, Header(LUMO_ACKME, peer, AddressOf(0), announced, 7));
    fresh.RunFor(60000);
    auto naks = Sent(fresh, LUMO_NAK);
    ASSERT_EQ(naks.size(), 1u);
    EXPECT_EQ(naks[0].seq(), announced);
    EXPECT_TRUE(Sent(fresh, LUMO_ACK).empty());
    EXPECT_EQ(find_host(fresh.engine(0), peer)->ptRecv.count, 0u);
    fresh.Feed(0, DataPacket(LUMO_PT_DATA, peer, AddressOf(0), announced, Message(5, 1, 10), 0, 0, 7));
    ASSERT_EQ(fresh.deliveries(0).size(), 1u);
    fresh.Feed(0, Header(LUMO_ACKME, peer, AddressOf(0), announced, 7));
    ASSERT_EQ(Sent(fresh, LUMO_ACK).size(), 1u);
  }
}

TEST_F(PtpTest, SafeToDestroyOnlyWhenEverythingIsAcknowledged) {
  int C = net.AddEngine(300);
  Send(1);
  net.Send(A, C, Message(A, 2, 10));
  net.Partition(A, C, true);
  net.RunFor(100);
  EXPECT_EQ(lumo_SafeToDestroy(net.engine(A)), 0);  // C has not answered
  net.RunFor(30000);
  EXPECT_EQ(lumo_SafeToDestroy(net.engine(A)), 1);  // C was given up
}

// A host heard with a new incarnation restarted: what was sent to its old
// one and not acknowledged is lost, and reported as a host given up.
TEST_F(PtpTest, MessagesUnacknowledgedByARestartedHostAreReportedLost) {
  net.Send(B, -1, Message(B, 1, 10));  // A hears B's first incarnation
  net.RunFor(100);
  net.Partition(A, B, true);
  for (uint32_t n = 1; n <= 3; n++) Send(n);
  net.RunFor(3000);  // B's first incarnation falls silent
  ASSERT_EQ(ListLength(HostOf(net, A, B)->ptSend), 3u);
  net.Restart(B, 201);
  net.Partition(A, B, false);
  net.Send(B, A, Message(B, 1, 10));
  net.RunFor(100);
  ASSERT_EQ(CountEvents(net, A, LUMO_HOST_UNREACHABLE), 1u);
  EXPECT_EQ(net.events(A)[0].a, AddressOf(B));
  EXPECT_EQ(net.events(A)[0].b, 0u);
  EXPECT_EQ(ListLength(HostOf(net, A, B)->ptSend), 0u);
  EXPECT_TRUE(Delivered().empty());
}

}  // namespace
