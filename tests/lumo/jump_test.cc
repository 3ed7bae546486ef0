// Jumps in a sender's broadcast numbers: a forged packet naming a real
// sender and a number far ahead moves nothing; a series heard beyond the
// window is taken only once confirmed; a real series silenced by confirmed
// forgeries is followed again at its next packet, and the forged jumps
// report nothing; a receiver that truly fell behind catches up; and every
// number passed over is reported once the jump stands, held packets
// included.

#include <gtest/gtest.h>

#include "lumo/lumotest.h"

using namespace lumotest;
using simnet::AddressOf;
using simnet::SimNet;

namespace {

constexpr int S = 0, R = 1;  // the real sender and a receiver
constexpr uint32_t kWindow = 2000;

// A sender S and a receiver R, each heard by the other (as daemons announce
// themselves), and packets forged in S's name.
class Lan {
 public:
  explicit Lan(uint64_t seed) : net(seed) {
    net.AddEngine(100);
    net.AddEngine(200);
    net.Send(R, -1, Message(R, 0, 10));
    net.RunFor(10);
  }
  void Broadcast(uint32_t n) { net.Send(S, -1, Message(S, n, 40)); }
  // A packet fed to R as if from S (its address and incarnation, as anyone
  // on the network sees them in S's broadcasts) that takes S's series to a:
  // a null broadcast announcing a, or the data packet after it.
  void Forge(bool data, uint32_t a) {
    if (data) {
      net.Feed(R, DataPacket(LUMO_BC_DATA, AddressOf(S), 0, a + 1, Message(99, 0, 40), 0, 0, 100));
    } else {
      net.Feed(R, Header(LUMO_NULL_BC, AddressOf(S), 0, a, 100));
    }
  }
  uint32_t LastSent() { return net.engine(S)->lastBcSent; }
  std::vector<uint32_t> Delivered() {
    std::vector<uint32_t> out;
    for (auto &d : net.deliveries(R)) out.push_back(zp_get_u32(d.data.data() + 4));
    return out;
  }
  // Numbers R reported passed over or given up.
  uint64_t Reported() {
    uint64_t skipped = 0;
    for (auto &e : net.events(R)) skipped += e.code == LUMO_BCAST_OUT_OF_WINDOW ? e.b : 0;
    return skipped + (uint64_t)net.engine(R)->stats[kObRxReqRejT];
  }
  SimNet net;
};

std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t n = from; n <= to; n++) v.push_back(n);
  return v;
}

struct Forgery {
  const char *what;
  bool data;
  uint32_t ahead;  // where it takes the series, beyond the sender's last number
};

const Forgery kForgeries[] = {
    {"null broadcast one window ahead", false, kWindow + 1},
    {"null broadcast 2^31-16 ahead", false, 0x80000000u - 16},
    {"null broadcast 2^31-1 ahead", false, 0x7fffffffu},
    {"data packet one window ahead", true, kWindow + 1},
    {"data packet 2^31-1 ahead", true, 0x7fffffffu},
};

// A forged packet, even repeated within a second, moves nothing: the
// sender's next message is delivered at once, and nothing is reported.
TEST(ForgedJump, AForgedJumpFromAKnownSenderMovesNothing) {
  for (const Forgery &f : kForgeries) {
    SCOPED_TRACE(f.what);
    Lan lan(5);
    for (uint32_t n = 1; n <= 5; n++) lan.Broadcast(n);
    lan.net.RunFor(100);
    ASSERT_EQ(lan.Delivered(), Range(1, 5));
    for (int i = 0; i < 3; i++) lan.Forge(f.data, lan.LastSent() + f.ahead + i);
    lan.net.RunFor(500);
    lan.Broadcast(6);
    lan.net.RunFor(10);
    EXPECT_EQ(lan.Delivered(), Range(1, 6));
    for (uint32_t n = 7; n <= 30; n++) {
      lan.Broadcast(n);
      lan.net.RunFor(300);
    }
    ASSERT_TRUE(lan.net.RunUntilIdle(200000));
    EXPECT_EQ(lan.Delivered(), Range(1, 30));
    EXPECT_TRUE(lan.net.events(R).empty());
  }
}

// A forger confirms its jump while the sender is idle (a packet, and
// another two seconds on). The sender's next message continues the series
// that jump left: the receiver follows it again at once, and the jump,
// left, reports nothing, then or later.
TEST(ForgedJump, ASeriesSilencedByAConfirmedForgeryIsFollowedAgain) {
  for (const Forgery &f : kForgeries) {
    SCOPED_TRACE(f.what);
    Lan lan(6);
    for (uint32_t n = 1; n <= 5; n++) lan.Broadcast(n);
    lan.net.RunFor(100);
    uint32_t forged = lan.LastSent() + f.ahead;
    lan.Forge(f.data, forged);
    lan.net.RunFor(2000);
    lan.Forge(f.data, forged);
    ASSERT_EQ(HostOf(lan.net, R, S)->bcDelivered, forged + f.data);  // the forgery, taken
    // (A forged data packet the jump took is delivered, as any packet that
    // names a sender and its next number is.)
    std::vector<uint32_t> expect = Range(1, 5);
    if (f.data) expect.push_back(0);
    for (uint32_t n = 6; n <= 60; n++) {
      lan.Broadcast(n);
      lan.net.RunFor(100);
      expect.push_back(n);
      ASSERT_EQ(lan.Delivered(), expect);
    }
    ASSERT_TRUE(lan.net.RunUntilIdle(200000));
    EXPECT_EQ(lan.Delivered(), expect);
    EXPECT_TRUE(lan.net.events(R).empty());
  }
}

// Forgeries in the sender's name while it is idle and after it resumes,
// the receiver's channel losing some of everything: whatever was forged,
// the receiver delivers every real message once, in order, within a few
// seconds of its sending, and every loss it reports is one it really had
// (none here: what was lost in transit is recovered).
struct Attack {
  const char *what;
  bool data;
  uint32_t ahead;   // each forged series, beyond the one before
  int jumps;        // forged series confirmed while the sender is idle
  int extraForged;  // forged packets after the sender resumes, 1 s apart
  double loss;      // of every packet on the channel
};

const Attack kAttacks[] = {
    // Two null broadcasts 2.3 s apart while idle, one more 1 s after it
    // resumes: three 24-byte packets.
    {"three null broadcasts 2^31-16 ahead", false, 0x80000000u - 16, 1, 1, 0},
    {"three data packets 2^31-16 ahead", true, 0x80000000u - 16, 1, 1, 0},
    {"three null broadcasts three windows ahead", false, 3 * kWindow, 1, 1, 0},
    {"three null broadcasts, 2 % loss", false, 0x80000000u - 16, 1, 1, 0.02},
    {"a chain of three forged jumps", false, 0x40000000u, 3, 1, 0},
    {"a chain of forged data jumps, forged on", true, 5000, 4, 10, 0.02},
};

TEST(ForgedJump, TheRealSeriesIsFollowedAgainWhateverWasForged) {
  for (const Attack &at : kAttacks) {
    SCOPED_TRACE(at.what);
    Lan lan(11);
    simnet::Channel channel;
    channel.loss = at.loss;
    lan.net.SetChannel(channel);
    uint32_t real = 0;
    auto broadcast = [&](uint32_t count, uint32_t gapMs) {
      for (uint32_t i = 0; i < count; i++) {
        lan.Broadcast(++real);
        lan.net.RunFor(gapMs);
      }
    };
    broadcast(50, 10);
    // Idle: its null broadcasts come 36 and 49 s after its last message,
    // the forgeries in between.
    lan.net.RunFor(37000);
    uint32_t forged = lan.LastSent();
    for (int j = 0; j < at.jumps; j++) {
      forged += at.ahead;
      lan.Forge(at.data, forged);
      lan.net.RunFor(2300);
      lan.Forge(at.data, forged);
      lan.net.RunFor(300);
    }
    ASSERT_EQ(HostOf(lan.net, R, S)->bcDelivered, forged + at.data);  // the forgeries, taken
    broadcast(200, 5);  // 1 s
    for (int k = 0; k < at.extraForged; k++) {
      lan.Forge(at.data, forged + k);
      broadcast(200, 5);
    }
    lan.net.RunFor(5000);  // a request round or two for what was lost
    std::vector<uint32_t> got;
    for (uint32_t n : lan.Delivered()) {
      if (n != 0) got.push_back(n);  // forged messages are numbered 0
    }
    EXPECT_EQ(got, Range(1, real));
    ASSERT_TRUE(lan.net.RunUntilIdle(300000));  // every jump pending would stand
    EXPECT_EQ(lan.Reported(), 0u);
    EXPECT_EQ(lan.Reported(), real - (uint32_t)got.size());
  }
}

// Forged far data packets 2.7 s apart (more than the confirming while) as
// the sender keeps sending, every 100 ms: its packets keep the series
// followed alive, so no forged series is ever taken, no forged message
// delivered, and no loss reported.
TEST(ForgedJump, FarPacketsWhileTheSenderKeepsSendingMoveNothing) {
  for (const Forgery &f : kForgeries) {
    SCOPED_TRACE(f.what);
    Lan lan(12);
    uint32_t n = 1;
    lan.Broadcast(1);
    lan.net.RunFor(100);
    for (int round = 0; round < 8; round++) {
      lan.Forge(f.data, lan.LastSent() + f.ahead);
      ASSERT_EQ(HostOf(lan.net, R, S)->bcDelivered, lan.LastSent());  // not taken
      for (int i = 0; i < 27; i++) {
        lan.Broadcast(++n);
        lan.net.RunFor(100);
      }
    }
    EXPECT_EQ(lan.Delivered(), Range(1, n));
    ASSERT_TRUE(lan.net.RunUntilIdle(300000));
    EXPECT_EQ(lan.Delivered(), Range(1, n));
    EXPECT_TRUE(lan.net.events(R).empty());
  }
}

// The worst case left: the sender has said nothing for over a minute (its
// history gone, no null broadcasts), and a forger keeps its series going
// past the while in which a jump may still be left, so the jump stands and
// is reported (numbers never sent). Once the forger stops, the sender's
// messages are followed again within a few seconds, and none is lost.
TEST(ForgedJump, AForgedJumpThatStoodStillLetsTheRealSeriesBack) {
  Lan lan(14);
  uint32_t real = 0;
  for (; real < 5; real++) lan.Broadcast(real + 1);
  lan.net.RunFor(90000);
  uint32_t forged = lan.LastSent() + 0x80000000u - 16;
  for (uint32_t t = 0; t <= LUMO_JUMP_STAND_SECONDS + 4; t += 2) {
    lan.Forge(false, forged);
    lan.net.RunFor(2000);
  }
  ASSERT_EQ(CountEvents(lan.net, R, LUMO_BCAST_OUT_OF_WINDOW), 1u);  // the jump stood
  for (int i = 0; i < 1000; i++) {  // 5 s
    lan.Broadcast(++real);
    lan.net.RunFor(5);
  }
  lan.net.RunFor(6000);  // a request round for what was held back meanwhile
  EXPECT_EQ(lan.Delivered(), Range(1, real));
  ASSERT_TRUE(lan.net.RunUntilIdle(300000));
  EXPECT_EQ(lan.Delivered(), Range(1, real));
  EXPECT_EQ(CountEvents(lan.net, R, LUMO_BCAST_OUT_OF_WINDOW), 1u);
  EXPECT_EQ(lan.net.engine(R)->stats[kObRxReqRejT], 0);
}

// The receiver hears 1 .. 5, is cut off while the sender goes on to 3005,
// then hears 3006 .. 3105 and has 3 s to catch up.
void FallAWindowBehind(Lan &lan) {
  for (uint32_t n = 1; n <= 5; n++) lan.Broadcast(n);
  lan.net.RunFor(100);
  lan.net.Partition(S, R, true);
  for (uint32_t n = 6; n <= 3005; n++) lan.Broadcast(n);
  lan.net.RunFor(100);
  lan.net.Partition(S, R, false);
  for (uint32_t n = 3006; n <= 3105; n++) {
    lan.Broadcast(n);
    lan.net.RunFor(50);
  }
  lan.net.RunFor(3000);
}

// A receiver cut off while its sender went more than a window ahead follows
// it again two to three seconds after it hears it, asks for what it heard
// meanwhile, and reports exactly the numbers it never delivered.
TEST(ForgedJump, AReceiverThatFellAWindowBehindCatchesUpAndReportsWhatItMissed) {
  Lan lan(7);
  FallAWindowBehind(lan);
  std::vector<uint32_t> expect = Range(1, 5);
  for (uint32_t n : Range(3006, 3105)) expect.push_back(n);
  EXPECT_EQ(lan.Delivered(), expect);
  // Reported once the jump stands.
  EXPECT_EQ(CountEvents(lan.net, R, LUMO_BCAST_OUT_OF_WINDOW), 0u);
  lan.net.RunFor(LUMO_JUMP_STAND_SECONDS * 1000);
  ASSERT_EQ(CountEvents(lan.net, R, LUMO_BCAST_OUT_OF_WINDOW), 1u);
  EXPECT_EQ(lan.Reported(), 3000u);  // messages 6 .. 3005
  ASSERT_TRUE(lan.net.RunUntilIdle(300000));
  EXPECT_EQ(lan.Delivered(), expect);
  EXPECT_EQ(lan.Reported(), 3000u);
}

// After a receiver caught up with a jump, the sender goes idle and resends,
// for another host, numbers the jump passed over, in rounds a request
// period apart: they are late for this receiver, which stays where it is.
TEST(ForgedJump, ResendsOfNumbersAJumpPassedOverDoNotTakeItBack) {
  Lan lan(8);
  FallAWindowBehind(lan);
  size_t delivered = lan.net.deliveries(R).size();
  for (uint32_t round = 0; round < 4; round++) {
    auto request = Header(LUMO_BC_RET_REQ, AddressOf(R), AddressOf(S), 4 * 20, 200);
    for (uint32_t k = 0; k < 20; k++) {
      request.resize(request.size() + 4);
      zp_set_u32(&request[request.size() - 4], 2500 + 20 * round + k);
    }
    lan.net.Feed(S, request);
    lan.net.RunFor(2500);
  }
  EXPECT_EQ(lan.net.deliveries(R).size(), delivered);
  lan.Broadcast(3106);
  lan.net.RunFor(100);
  ASSERT_EQ(lan.net.deliveries(R).size(), delivered + 1);
  EXPECT_EQ(lan.Delivered().back(), 3106u);
  ASSERT_TRUE(lan.net.RunUntilIdle(300000));
  EXPECT_EQ(lan.Reported(), 3000u);  // once the jump stood
}

// The count of a jump covers every number passed over that was not
// delivered: the packets held behind a missing one too, but not a number
// already given up (reported when it was).
struct Skip {
  const char *what;
  bool data;
};

TEST(JumpCount, EveryNumberPassedOverIsReportedOnce) {
  for (Skip s : {Skip{"null broadcasts", false}, Skip{"data packets", true}}) {
    SCOPED_TRACE(s.what);
    SimNet net(3);
    net.AddEngine(100);
    const uint32_t S = AddressOf(5);
    auto data = [&](uint32_t seq) { net.Feed(0, DataPacket(LUMO_BC_DATA, S, 0, seq, Message(5, seq, 20))); };
    data(1001);
    data(1003);  // 1002 missing
    data(1005);  // 1004 missing
    data(1006);
    net.Feed(0, Header(LUMO_BC_RET_REJ, S, 0, 1004));  // 1004 given up
    ASSERT_EQ(net.deliveries(0).size(), 1u);
    // 1003, 1005 and 1006 held behind 1002; the series heard again at 4001
    // (null broadcasts announce it, data packets carry 4001 and 4002).
    if (s.data) {
      data(4001);
      net.RunFor(2000);
      data(4002);
    } else {
      net.Feed(0, Header(LUMO_NULL_BC, S, 0, 4000));
      net.RunFor(2000);
      net.Feed(0, Header(LUMO_NULL_BC, S, 0, 4000));
    }
    EXPECT_EQ(find_host(net.engine(0), S)->bcDelivered, 4000u);  // the jump, taken
    if (s.data) net.Feed(0, Header(LUMO_BC_RET_REJ, S, 0, 4001));  // given up, the jump pending
    EXPECT_EQ(net.events(0).size(), 1u);  // the first reject's loss; the jump's wait till it stands
    net.RunFor(LUMO_JUMP_STAND_SECONDS * 1000);
    ASSERT_EQ(CountEvents(net, 0, LUMO_BCAST_OUT_OF_WINDOW), 1u);
    net.RunFor(10000);  // a number heard only before the jump was taken is given up
    uint32_t skipped = 0;
    for (auto &e : net.events(0)) skipped += e.code == LUMO_BCAST_OUT_OF_WINDOW ? e.b : 0;
    EXPECT_EQ(skipped, 2998u);  // 1002 .. 4000 but 1004, given up before
    uint32_t highest = s.data ? 4002 : 4000;
    uint32_t missed = highest - LUMO_SEQ_NONE - (uint32_t)net.deliveries(0).size();
    EXPECT_EQ(skipped + (uint32_t)net.engine(0)->stats[kObRxReqRejT], missed);
    EXPECT_EQ(net.deliveries(0).size(), s.data ? 2u : 1u);  // 1001, and 4002
    uint32_t lost = 0;
    for (auto &e : net.events(0)) lost += e.code == LUMO_BCAST_LOST ? e.b : 0;
    EXPECT_EQ(lost, s.data ? 2u : 1u);  // 1004, and 4001
  }
}

// A forged jump that leaves a gap (a forged data packet, another two seconds
// on three numbers further), a forged reject giving a number of that gap
// up: once the real series continues, nothing of it is reported, then or
// later.
TEST(JumpCount, WhatAForgedSeriesLostIsNotReportedWhenItIsLeft) {
  Lan lan(13);
  for (uint32_t n = 1; n <= 5; n++) lan.Broadcast(n);
  lan.net.RunFor(100);
  uint32_t forged = lan.LastSent() + 0x80000000u - 16;
  lan.Forge(true, forged);
  lan.net.RunFor(2000);
  lan.Forge(true, forged + 3);  // the forged series, taken from forged + 1
  ASSERT_EQ(ListLength(HostOf(lan.net, R, S)->bcRecv), 4u);  // three placeholders, a packet
  lan.net.Feed(R, Header(LUMO_BC_RET_REJ, AddressOf(S), 0, forged + 2, 100));
  lan.net.RunFor(100);
  lan.Broadcast(6);
  lan.net.RunFor(100);
  EXPECT_EQ(lan.Delivered(), Range(1, 6));
  ASSERT_TRUE(lan.net.RunUntilIdle(200000));
  EXPECT_TRUE(lan.net.events(R).empty());
}

}  // namespace
