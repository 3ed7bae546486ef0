// Broadcast reliability: joining a sender, gaps and requests, the request
// timer, rejects and losses, resends, null broadcasts and the purge.

#include <gtest/gtest.h>

#include "lumo/lumotest.h"

using namespace lumotest;
using simnet::AddressOf;
using simnet::SimNet;

namespace {

// One engine (R) fed by hand with the packets of a sender S that exists only
// as an address.
class ReceiverTest : public ::testing::Test {
 protected:
  ReceiverTest() : net(3) { net.AddEngine(100); }
  static constexpr int R = 0;
  const uint32_t S = AddressOf(5);
  void Data(uint32_t seq) {
    net.Feed(R, DataPacket(LUMO_BC_DATA, S, 0, seq, Message(5, seq, 20)));
  }
  void Null(uint32_t seq) { net.Feed(R, Header(LUMO_NULL_BC, S, 0, seq)); }
  void Reject(uint32_t seq) { net.Feed(R, Header(LUMO_BC_RET_REJ, S, 0, seq)); }
  std::vector<uint32_t> Delivered() {
    std::vector<uint32_t> out;
    for (auto &d : net.deliveries(R)) out.push_back(zp_get_u32(d.data.data() + 4));
    return out;
  }
  // Every number asked for, in the order of the requests sent.
  std::vector<uint32_t> Asked() {
    std::vector<uint32_t> out;
    for (auto &c : Sent(net, LUMO_BC_RET_REQ)) {
      EXPECT_EQ(c.bytes.size(), LUMO_HEADER_SIZE + c.seq());
      for (uint32_t i = 0; i < c.seq() / 4; i++) out.push_back(zp_get_u32(&c.bytes[24 + 4 * i]));
    }
    return out;
  }
  LumoHost *Sender() { return find_host(net.engine(R), S); }
  SimNet net;
};

TEST_F(ReceiverTest, FirstDataPacketJoinsWithoutAskingForEarlierOnes) {
  Data(1005);
  Data(1006);
  EXPECT_EQ(Delivered(), (std::vector<uint32_t>{1005, 1006}));
  EXPECT_TRUE(net.RunUntilIdle(100000));
  EXPECT_TRUE(Asked().empty());
}

TEST_F(ReceiverTest, NullBroadcastsAloneDoNotMakeAReceiverAsk) {
  Null(1010);
  Data(1015);
  EXPECT_EQ(Delivered(), (std::vector<uint32_t>{1015}));
  EXPECT_TRUE(net.RunUntilIdle(100000));
  EXPECT_TRUE(Asked().empty());
}

TEST_F(ReceiverTest, GapIsAskedForOnTheRequestTimer) {
  Data(1010);
  Data(1014);
  EXPECT_EQ(ListLength(Sender()->bcRecv), 4u);  // three placeholders and 1014
  EXPECT_TRUE(Asked().empty());
  net.RunFor(2499);
  EXPECT_TRUE(Asked().empty());
  net.RunFor(1);
  EXPECT_EQ(Asked(), (std::vector<uint32_t>{1011, 1012, 1013}));
  ASSERT_EQ(Sent(net, LUMO_BC_RET_REQ).size(), 1u);
  EXPECT_EQ(Sent(net, LUMO_BC_RET_REQ)[0].destination, S);
  Data(1012);
  Data(1011);
  Data(1013);
  EXPECT_EQ(Delivered(), (std::vector<uint32_t>{1010, 1011, 1012, 1013, 1014}));
}

// With offset 0 a gap is asked for at once, in requests of at most 200
// numbers.
TEST(ReceiverRequests, ZeroOffsetAsksAtOnceInBatchesOfTwoHundred) {
  struct Case {
    uint32_t first, next;
    std::vector<uint32_t> counts;  // the count field of each request
  } cases[] = {{1010, 1014, {12}}, {1001, 1252, {800, 200}}};
  const uint32_t S = AddressOf(5);
  for (const Case &c : cases) {
    SimNet net(3);
    net.AddEngine(100);
    lumo_SetBcReqOffset(net.engine(0), 0);
    for (uint32_t seq : {c.first, c.next}) {
      net.Feed(0, DataPacket(LUMO_BC_DATA, S, 0, seq, Message(5, seq, 20)));
    }
    std::vector<uint32_t> counts;
    uint32_t expect = c.first + 1;
    for (auto &r : Sent(net, LUMO_BC_RET_REQ)) {
      counts.push_back(r.seq());
      EXPECT_EQ(r.bytes.size(), LUMO_HEADER_SIZE + r.seq());
      for (uint32_t i = 0; i < r.seq() / 4; i++) EXPECT_EQ(zp_get_u32(&r.bytes[24 + 4 * i]), expect++);
    }
    EXPECT_EQ(counts, c.counts);
    EXPECT_EQ(expect, c.next);
    EXPECT_EQ(find_host(net.engine(0), S)->stats[kOtbcRxReq], (int32_t)(c.next - c.first - 1));
  }
}

// Asked for BcRetReqCount times, then given up; with offset 0 the first
// request is the one made at once.
TEST_F(ReceiverTest, MissingNumberIsGivenUpAfterTenRequests) {
  for (int32_t offset : {50, 0}) {
    SCOPED_TRACE(offset);
    SimNet fresh(3);
    fresh.AddEngine(100);
    lumo_SetBcReqOffset(fresh.engine(R), offset);
    auto feed = [&](uint32_t seq) {
      fresh.Feed(R, DataPacket(LUMO_BC_DATA, S, 0, seq, Message(5, seq, 20)));
    };
    feed(1001);
    feed(1003);
    int expiries = offset == 0 ? 9 : 10;
    fresh.RunFor(2500 * expiries);
    EXPECT_EQ(Sent(fresh, LUMO_BC_RET_REQ).size(), 10u);
    EXPECT_EQ(fresh.deliveries(R).size(), 1u);
    fresh.RunFor(2500);
    EXPECT_EQ(Sent(fresh, LUMO_BC_RET_REQ).size(), 10u);
    EXPECT_EQ(fresh.deliveries(R).size(), 2u);  // 1003 behind the lost number
    EXPECT_EQ(fresh.engine(R)->stats[kObRxReqRejT], 1);
    EXPECT_TRUE(fresh.RunUntilIdle(10000));
  }
}

// A jump beyond the window is taken once the far series is heard again two
// seconds on (jump_test.cc has the rest of that rule); every number passed
// over is reported once the jump stands.
TEST_F(ReceiverTest, JumpBeyondTheWindowIsSkippedAndReported) {
  Data(1001);
  uint32_t w = Sender()->bcWindowBase;
  Null(w + 2500);
  EXPECT_EQ(CountEvents(net, R, LUMO_BCAST_OUT_OF_WINDOW), 0u);
  EXPECT_EQ(Sender()->bcDelivered, w);
  net.RunFor(2000);
  Null(w + 2500);
  EXPECT_EQ(Sender()->bcDelivered, w + 2500);
  EXPECT_EQ(CountEvents(net, R, LUMO_BCAST_OUT_OF_WINDOW), 0u);  // not yet standing
  net.RunFor(LUMO_JUMP_STAND_SECONDS * 1000);
  ASSERT_EQ(CountEvents(net, R, LUMO_BCAST_OUT_OF_WINDOW), 1u);
  EXPECT_EQ(net.events(R)[0].a, S);
  EXPECT_EQ(net.events(R)[0].b, 2500u);  // w + 1 .. w + 2500
  EXPECT_EQ(Sender()->bcDelivered, w + 2500);
  EXPECT_EQ(ListLength(Sender()->bcRecv), 0u);
  net.RunFor(10000);
  EXPECT_TRUE(Asked().empty());
  // Half the number space away, where serial order cannot tell ahead from
  // behind, never makes placeholders: such a packet is too late or a jump.
  for (uint32_t seq : {w + 2501 + 0x80000000u, w + 2500 + 0x80000000u}) {
    Null(seq - 1);
    Data(seq);
    EXPECT_EQ(ListLength(Sender()->bcRecv), 0u);
  }
  net.RunFor(10000);
  EXPECT_TRUE(Asked().empty());
}

// The window's edge: a jump of exactly BcWinCount numbers is filled and
// asked for; one more is skipped (once confirmed) and reported.
TEST(ReceiverWindow, JumpOfExactlyTheWindowIsAskedForOneMoreIsSkipped) {
  const uint32_t S = AddressOf(5);
  for (uint32_t jump : {2000u, 2001u}) {
    SCOPED_TRACE(jump);
    SimNet net(3);
    net.AddEngine(100);
    net.Feed(0, DataPacket(LUMO_BC_DATA, S, 0, 1001, Message(5, 1001, 20)));
    LumoHost *sender = find_host(net.engine(0), S);
    uint32_t w = sender->bcWindowBase;
    net.Feed(0, Header(LUMO_NULL_BC, S, 0, w + jump));
    net.RunFor(2000);
    net.Feed(0, Header(LUMO_NULL_BC, S, 0, w + jump));
    net.RunFor(2500);
    if (jump > 2000) net.RunFor(LUMO_JUMP_STAND_SECONDS * 1000);  // the jump stands
    std::vector<uint32_t> asked;
    for (auto &c : Sent(net, LUMO_BC_RET_REQ)) {
      for (uint32_t i = 0; i < c.seq() / 4; i++) asked.push_back(zp_get_u32(&c.bytes[24 + 4 * i]));
    }
    if (jump == 2000) {
      EXPECT_EQ(CountEvents(net, 0, LUMO_BCAST_OUT_OF_WINDOW), 0u);
      ASSERT_EQ(asked.size(), 2000u);
      EXPECT_EQ(asked.front(), w + 1);
      EXPECT_EQ(asked.back(), w + 2000);
    } else {
      ASSERT_EQ(CountEvents(net, 0, LUMO_BCAST_OUT_OF_WINDOW), 1u);
      EXPECT_EQ(net.events(0)[0].b, 2001u);
      EXPECT_EQ(sender->bcDelivered, w + 2001);
      EXPECT_TRUE(asked.empty());
    }
  }
}

TEST_F(ReceiverTest, RejectGivesTheNumberUpAndDeliveryGoesOn) {
  Data(1001);
  Data(1003);
  Reject(1003);  // held: changes nothing
  Reject(1002);
  EXPECT_EQ(Delivered(), (std::vector<uint32_t>{1001, 1003}));
  EXPECT_EQ(net.engine(R)->stats[kObRxReqRejT], 1);
}

// Every loss is reported with the numbers given up at once: one by one on
// rejects, together when the request timer gives several up. Their sum is
// what the listener missed.
TEST_F(ReceiverTest, EveryLossIsReportedWithTheNumbersGivenUp) {
  lumo_SetBcWinCount(net.engine(R), 5000);
  Data(1001);
  Data(1302);
  for (uint32_t n = 1002; n <= 1151; n++) Reject(n);
  net.RunFor(2500 * 11);  // 1152 .. 1301 asked for ten times, then given up
  std::vector<uint32_t> lost;
  for (auto &e : net.events(R)) {
    EXPECT_EQ(e.code, LUMO_BCAST_LOST);
    EXPECT_EQ(e.a, S);
    lost.push_back(e.b);
  }
  std::vector<uint32_t> expect(150, 1);
  expect.push_back(150);
  EXPECT_EQ(lost, expect);
  EXPECT_EQ(Delivered(), (std::vector<uint32_t>{1001, 1302}));
  EXPECT_EQ(net.engine(R)->stats[kObRxReqRejT], 300);
}

// A real sender and receivers.
class BroadcastTest : public ::testing::Test {
 protected:
  BroadcastTest() : net(11) {
    net.AddEngine(100);
    net.AddEngine(200);
  }
  static constexpr int A = 0, B = 1;
  void Broadcast(uint32_t n, size_t size = 50) { net.Send(A, -1, Message(A, n, size)); }
  // A answers requests only from hosts it has heard from.
  void HearFromB() {
    net.Send(B, -1, Message(B, 0, 10));
    net.RunFor(10);
  }
  SimNet net;
};

TEST_F(BroadcastTest, NullBroadcastsThinOutAndStopWithThePurgedWindow) {
  Broadcast(1);
  ASSERT_TRUE(net.RunUntilIdle(200000));
  std::vector<uint64_t> times;
  for (auto &c : Sent(net, LUMO_NULL_BC, A)) {
    times.push_back(c.time);
    EXPECT_EQ(c.seq(), 1001u);
  }
  EXPECT_EQ(times, (std::vector<uint64_t>{4000, 9000, 16000, 25000, 36000, 49000, 64000}));
  EXPECT_EQ(net.now(), 81000u);  // the expiry that found the window empty
  EXPECT_EQ(ListLength(net.engine(A)->bcSendWindow), 0u);
  EXPECT_EQ(net.deliveries(B).size(), 1u);
  EXPECT_TRUE(net.deliveries(A).empty());  // its own broadcast came back and was dropped
}

TEST_F(BroadcastTest, PurgedNumberIsRejectedAndReceiversPassOverIt) {
  lumo_SetOtBcBuffFlush(net.engine(A), 1.0f);
  net.AddDropRule([](int, int to, const uint8_t *p, int32_t) {
    return to == B && zp_get_i16(p + LUMO_OFF_TYPE) == LUMO_BC_DATA && zp_get_u32(p + 20) == 1002;
  });
  for (uint32_t n = 1; n <= 3; n++) Broadcast(n);
  ASSERT_TRUE(net.RunUntilIdle(200000));
  EXPECT_GE(Sent(net, LUMO_BC_RET_REJ, A).size(), 1u);
  EXPECT_EQ(net.engine(B)->stats[kObRxReqRejT], 1);
  ASSERT_EQ(net.deliveries(B).size(), 2u);
  EXPECT_EQ(zp_get_u32(net.deliveries(B)[1].data.data() + 4), 3u);
}

TEST_F(BroadcastTest, RepeatedRequestIsAnsweredOnTheResendTimer) {
  HearFromB();
  Broadcast(1);
  Broadcast(2);
  net.RunFor(10);
  auto request = Header(LUMO_BC_RET_REQ, AddressOf(B), AddressOf(A), 4, 200);
  request.resize(28);
  zp_set_u32(&request[24], 1001);
  size_t before = Sent(net, LUMO_BC_DATA, A).size();
  net.Feed(A, request);
  EXPECT_EQ(Sent(net, LUMO_BC_DATA, A).size(), before + 1);  // at once
  net.Feed(A, request);
  net.Feed(A, request);
  EXPECT_EQ(Sent(net, LUMO_BC_DATA, A).size(), before + 1);
  net.RunFor(2500);
  EXPECT_EQ(Sent(net, LUMO_BC_DATA, A).size(), before + 2);  // once for both
  EXPECT_EQ(net.engine(A)->stats[kIbbcRxReqT], 3);
}

// The send callback may send through the engine it serves: a message it
// broadcasts while the engine sends another takes the next number, and both
// arrive.
TEST_F(BroadcastTest, SendCallbackMayBroadcastThroughTheEngine) {
  Broadcast(1);  // B joins the series here
  net.RunFor(10);
  int32_t nested = -1;
  net.SetSendHook([&](int from, const uint8_t *p, int32_t) -> int32_t {
    if (from == A && nested == -1 && zp_get_i16(p + LUMO_OFF_TYPE) == LUMO_BC_DATA) {
      nested = 1;  // the call below sends too: once is enough
      nested = net.Send(A, -1, Message(A, 3, 50));
    }
    return 0;
  });
  Broadcast(2);
  ASSERT_TRUE(net.RunUntilIdle(200000));
  EXPECT_EQ(nested, 0);
  ASSERT_EQ(net.deliveries(B).size(), 3u);
  for (uint32_t n = 1; n <= 3; n++) EXPECT_EQ(net.deliveries(B)[n - 1].data, Message(A, n, 50));
  EXPECT_EQ(net.engine(A)->lastBcSent, 1003u);
}

TEST_F(BroadcastTest, RejectEventsEveryTenthThenEveryHundredth) {
  HearFromB();
  net.engine(A)->lastBcSent = 6000;  // 5000 was sent, and is no longer held
  auto request = Header(LUMO_BC_RET_REQ, AddressOf(B), AddressOf(A), 4, 200);
  request.resize(28);
  zp_set_u32(&request[24], 5000);
  for (int second = 0; second < 2; second++) {  // rejects are rate-limited
    for (int i = 0; i < 100; i++) net.Feed(A, request);
    net.RunFor(1000);
  }
  std::vector<uint32_t> totals;
  for (auto &e : net.events(A)) {
    EXPECT_EQ(e.code, LUMO_RETRANS_REJECTED);
    EXPECT_EQ(e.a, AddressOf(B));
    totals.push_back(e.b);
  }
  EXPECT_EQ(totals, (std::vector<uint32_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 200}));
}

// The history is bounded in memory as well as in time: past the bound the
// oldest packets go early, a request for one is rejected as for an expired
// packet, and a recent one is still resent.
TEST_F(BroadcastTest, HistoryBoundForgetsTheOldestAndRejectsRequestsForThem) {
  const uint32_t perPacket = (uint32_t)sizeof(LumoPacketNode) + LUMO_DATA_HEADER_SIZE + 100;
  lumo_SetBcHistoryLimit(net.engine(A), 20 * perPacket);
  HearFromB();
  for (uint32_t n = 1; n <= 100; n++) {
    Broadcast(n, 100);
    EXPECT_LE(lumo_BcHistoryBytes(net.engine(A)), 20 * perPacket);
  }
  EXPECT_EQ(ListLength(net.engine(A)->bcSendWindow), 20u);
  EXPECT_EQ(list_head(&net.engine(A)->bcSendWindow)->seq, 1081u);
  EXPECT_EQ(lumo_BcHistoryBytes(net.engine(A)), 20 * perPacket);

  auto request = Header(LUMO_BC_RET_REQ, AddressOf(B), AddressOf(A), 8, 200);
  request.resize(32);
  zp_set_u32(&request[24], 1080);  // forgotten early
  zp_set_u32(&request[28], 1081);  // still held
  size_t dataBefore = Sent(net, LUMO_BC_DATA, A).size();
  net.Feed(A, request);
  auto rejects = Sent(net, LUMO_BC_RET_REJ, A);
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ(rejects[0].seq(), 1080u);
  ASSERT_EQ(Sent(net, LUMO_BC_DATA, A).size(), dataBefore + 1);
  EXPECT_EQ(Sent(net, LUMO_BC_DATA, A).back().seq(), 1081u);

  // The purge still frees by age, and the count follows it down.
  ASSERT_TRUE(net.RunUntilIdle(200000));
  EXPECT_EQ(lumo_BcHistoryBytes(net.engine(A)), 0u);
}

// A receiver that lost packets the sender has already forgotten gives them
// up at the reject and delivers everything after them.
TEST_F(BroadcastTest, ReceiverPassesOverPacketsForgottenUnderTheBound) {
  const uint32_t perPacket = (uint32_t)sizeof(LumoPacketNode) + LUMO_DATA_HEADER_SIZE + 50;
  lumo_SetBcHistoryLimit(net.engine(A), 10 * perPacket);
  Broadcast(1);  // B joins the series here
  net.RunFor(10);
  net.AddDropRule([](int, int to, const uint8_t *p, int32_t) {
    return to == B && zp_get_i16(p + LUMO_OFF_TYPE) == LUMO_BC_DATA &&
           zp_get_u32(p + LUMO_OFF_SEQUENCE) == 1005;
  });
  for (uint32_t n = 2; n <= 40; n++) Broadcast(n);
  ASSERT_TRUE(net.RunUntilIdle(300000));
  ASSERT_EQ(net.deliveries(B).size(), 39u);  // all but number 5
  for (size_t i = 0; i < 39; i++) {
    uint32_t n = i < 4 ? (uint32_t)i + 1 : (uint32_t)i + 2;
    EXPECT_EQ(net.deliveries(B)[i].data, Message(A, n, 50)) << i;
  }
  EXPECT_EQ(net.engine(B)->stats[kObRxReqRejT], 1);
  EXPECT_GE(Sent(net, LUMO_BC_RET_REJ, A).size(), 1u);
}

TEST(BroadcastHistory, DefaultBoundAndWhatAPacketCosts) {
  SimNet net(2);
  net.AddEngine(100);
  LumoState *engine = net.engine(0);
  EXPECT_EQ(engine->bcHistoryLimit, LUMO_BC_HISTORY_DEFAULT);
  std::vector<uint8_t> full(LUMO_MAX_FRAGMENT, 7);
  net.Send(0, -1, full);
  EXPECT_EQ(lumo_BcHistoryBytes(engine), sizeof(LumoPacketNode) + LUMO_DATA_HEADER_SIZE + LUMO_MAX_FRAGMENT);
  EXPECT_LT(lumo_BcHistoryBytes(engine), 1600u);
}

TEST_F(BroadcastTest, SeriesSurvivesWrapAround) {
  net.engine(A)->lastBcSent = 0xfffffff0u;
  Broadcast(1, 140);  // B joins the series here
  net.RunFor(10);
  net.SetChannel({0.2, 0.1, 2, 3});
  for (uint32_t n = 2; n <= 60; n++) Broadcast(n, 100 + 40 * n);
  ASSERT_TRUE(net.RunUntilIdle(600000));
  ASSERT_EQ(net.deliveries(B).size(), 60u);
  for (uint32_t n = 1; n <= 60; n++) {
    EXPECT_EQ(net.deliveries(B)[n - 1].data, Message(A, n, 100 + 40 * n));
  }
  EXPECT_LT(net.engine(A)->lastBcSent, 100u);
}

}  // namespace
