// What other hosts make an engine hold while messages are reassembled is
// bounded per host and in total, and a message that stops advancing is given
// up: the memory comes back, the loss is reported, and the rest of the
// message is passed over.

#include <gtest/gtest.h>

#include "lumo/lumotest.h"

using namespace lumotest;
using simnet::AddressOf;
using simnet::SimNet;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Fragment index (1 ...) of a message of total bytes from host, numbered
// first + index - 1: broadcast, or point-to-point to engine 0.
std::vector<uint8_t> Fragment(bool broadcast, uint32_t host, uint32_t first, uint32_t index,
                              uint32_t total) {
  uint32_t count = (total + LUMO_MAX_FRAGMENT - 1) / LUMO_MAX_FRAGMENT;
  uint32_t size = index < count ? LUMO_MAX_FRAGMENT : total - LUMO_MAX_FRAGMENT * (count - 1);
  return DataPacket(broadcast ? LUMO_BC_DATA : LUMO_PT_DATA, host, broadcast ? 0 : AddressOf(0),
                    first + index - 1, std::vector<uint8_t>(size, (uint8_t)index), index, total, 7);
}

uint64_t HostHeld(LumoHost *host) { return host->bcRecv.held + host->ptRecv.held; }

// A broadcast packet of host numbered seq: a whole message of a full fragment.
std::vector<uint8_t> WholePacket(uint32_t host, uint32_t seq) {
  return DataPacket(LUMO_BC_DATA, host, 0, seq, std::vector<uint8_t>(LUMO_MAX_FRAGMENT, 1), 0, 0, 7);
}

// The process's reassembly total set for one test, and put back after it.
class TotalBound {
 public:
  explicit TotalBound(uint64_t bytes) : saved_(lumo_recv_total.limit) { lumo_recv_total.limit = bytes; }
  ~TotalBound() { lumo_recv_total.limit = saved_; }

 private:
  uint64_t saved_;
};

// One engine that holds at most 200 KB for a host and, with every other
// engine of the process, 300 KB in all.
class SmallBounds : public ::testing::Test {
 protected:
  SmallBounds() {
    net.AddEngine(100);
    engine = net.engine(0);
    engine->recvHostLimit = 200 * 1024;
  }
  SimNet net{1};
  LumoState *engine;
  TotalBound bound{300 * 1024};
};

TEST(ReassemblyBound, DefaultsHoldTheLargestMessagePerHostAndTwoInTotal) {
  SimNet net(1);
  net.AddEngine(100);
  LumoState *engine = net.engine(0);
  EXPECT_EQ(engine->recvHostLimit, 128 * kMiB);
  EXPECT_EQ(lumo_recv_total.limit, 256 * kMiB);
  // The largest message there is, 65,535 fragments, arrives whole.
  const uint32_t total = 65535u * LUMO_MAX_FRAGMENT;
  for (uint32_t i = 1; i <= 65535; i++) net.Feed(0, Fragment(true, Forged(1), 1001, i, total));
  ASSERT_EQ(net.deliveries(0).size(), 1u);
  EXPECT_EQ(net.deliveries(0)[0].data.size(), total);
  EXPECT_EQ(engine->recvHeld, 0u);
  EXPECT_TRUE(net.events(0).empty());
}

// The attack: made-up sources send the fragments of messages announced at
// 90 MB, in order, and never finish. Each message is given up as it takes
// its host or the engine past a bound (here 200 KB a host, 300 KB in all),
// the loss is reported, and the rest of it is passed over without being
// held.
TEST(ReassemblyBound, AMessagePastAHostsOrTheTotalBoundIsGivenUp) {
  for (bool broadcast : {true, false}) {
    SCOPED_TRACE(broadcast ? "broadcast" : "point-to-point");
    SimNet net(1);
    net.AddEngine(100);
    LumoState *engine = net.engine(0);
    engine->recvHostLimit = 200 * 1024;
    TotalBound bound(300 * 1024);
    const uint32_t total = 90000000;
    for (uint32_t i = 1; i <= 400; i++) {
      for (uint32_t h = 1; h <= 4; h++) {
        net.Feed(0, Fragment(broadcast, Forged(h), 1001, i, total));
        EXPECT_LE(HostHeld(find_host(engine, Forged(h))), 200u * 1024);
        EXPECT_LE(engine->recvHeld, 300u * 1024);
      }
    }
    size_t reported = 0;
    for (auto &e : net.events(0)) {
      reported += e.code == (broadcast ? LUMO_BCAST_LOST : LUMO_HOST_UNREACHABLE);
    }
    EXPECT_EQ(reported, 4u);  // every host's message, once
    EXPECT_EQ(engine->recvHeld, 0u);
    EXPECT_TRUE(net.deliveries(0).empty());
  }
}

// Packets held behind a missing one count too: past a bound a packet is not
// held, and is asked for later as a lost one would be.
TEST_F(SmallBounds, PacketsHeldBehindAGapStayWithinTheBounds) {
  for (uint32_t h = 1; h <= 4; h++) net.Feed(0, WholePacket(Forged(h), 1001));
  for (uint32_t seq = 1003; seq <= 1900; seq++) {  // 1002 missing
    for (uint32_t h = 1; h <= 4; h++) {
      net.Feed(0, WholePacket(Forged(h), seq));
      EXPECT_LE(HostHeld(find_host(engine, Forged(h))), 200u * 1024);
      EXPECT_LE(engine->recvHeld, 300u * 1024);
    }
  }
  EXPECT_GT(engine->recvHeld, 250u * 1024);
  EXPECT_GT(lumo_DroppedPackets(engine), 0);
}

// Host h's broadcast packets first..last, fed to engine at.
void FeedWhole(SimNet &net, int at, uint32_t host, uint32_t first, uint32_t last) {
  for (uint32_t seq = first; seq <= last; seq++) net.Feed(at, WholePacket(host, seq));
}

// One host holding packets behind a gap takes at most its own bound: what
// is left of the total still carries another host's messages, whole.
TEST_F(SmallBounds, OneHostBehindAGapLeavesTheRestOfTheTotalToOthers) {
  const uint32_t hog = Forged(1), other = Forged(2);
  FeedWhole(net, 0, hog, 1001, 1001);
  FeedWhole(net, 0, hog, 1003, 1900);  // 1002 missing: everything waits
  EXPECT_LE(HostHeld(find_host(engine, hog)), 200u * 1024);
  EXPECT_GT(HostHeld(find_host(engine, hog)), 190u * 1024);
  const uint32_t size = 60 * LUMO_MAX_FRAGMENT;  // 86 KB: fits in what is left
  net.deliveries(0).clear();  // the hog's 1001
  for (uint32_t i = 1; i <= 60; i++) net.Feed(0, Fragment(true, other, 5001, i, size));
  ASSERT_EQ(net.deliveries(0).size(), 1u);
  EXPECT_EQ(net.deliveries(0)[0].source, other);
  EXPECT_EQ(net.deliveries(0)[0].data.size(), size);
}

// The total binds every engine of the process together (one per network
// session of a daemon): a second engine gets what the first left.
TEST(ReassemblyBound, TheTotalIsSharedByEveryEngineOfTheProcess) {
  SimNet net(1);
  net.AddEngine(100);
  net.AddEngine(100);
  TotalBound bound(300 * 1024);
  for (int at : {0, 1}) {
    net.engine(at)->recvHostLimit = 200 * 1024;
    FeedWhole(net, at, Forged(1), 1001, 1001);
    FeedWhole(net, at, Forged(1), 1003, 1900);
  }
  EXPECT_GT(net.engine(0)->recvHeld, 190u * 1024);
  EXPECT_LE(net.engine(0)->recvHeld + net.engine(1)->recvHeld, 300u * 1024);
  EXPECT_EQ(lumo_recv_total.held, net.engine(0)->recvHeld + net.engine(1)->recvHeld);
}

// A message under reassembly that gains no fragment for 30 s is given up
// within the next 10 s; one that gains a fragment every 20 s is not.
TEST(ReassemblyBound, AMessageThatStopsAdvancingIsGivenUpAfterThirtySeconds) {
  SimNet net(1);
  net.AddEngine(100);
  LumoState *engine = net.engine(0);
  const uint32_t total = 10 * LUMO_MAX_FRAGMENT;
  const uint32_t stalledBc = Forged(1), stalledPt = Forged(2), slow = Forged(3);
  for (uint32_t i = 1; i <= 3; i++) {
    net.Feed(0, Fragment(true, stalledBc, 1001, i, total));
    net.Feed(0, Fragment(false, stalledPt, 1001, i, total));
  }
  uint32_t slowNext = 1;
  net.Feed(0, Fragment(true, slow, 5001, slowNext++, total));
  const uint64_t start = net.now();
  auto run = [&](uint64_t until) {
    while (net.now() < start + until) {
      net.RunFor(1000);
      if ((net.now() - start) % 20000 == 0 && slowNext <= 10) {
        net.Feed(0, Fragment(true, slow, 5001, slowNext++, total));
      }
    }
  };
  run(29000);
  EXPECT_TRUE(net.events(0).empty());
  EXPECT_NE(find_host(engine, stalledBc)->bcRecv.count, 0u);
  EXPECT_NE(find_host(engine, stalledPt)->ptRecv.count, 0u);
  run(40000);
  ASSERT_EQ(net.events(0).size(), 2u);
  EXPECT_EQ(CountEvents(net, 0, LUMO_BCAST_LOST), 1u);
  EXPECT_EQ(CountEvents(net, 0, LUMO_HOST_UNREACHABLE), 1u);
  for (auto &e : net.events(0)) {
    EXPECT_EQ(e.a, e.code == LUMO_BCAST_LOST ? stalledBc : stalledPt);
    if (e.code == LUMO_HOST_UNREACHABLE) {
      EXPECT_EQ(e.b, 1003u);  // the last fragment joined
    }
  }
  // Nothing of them held, no timer of theirs: the records may age out. A
  // late fragment of a message given up is passed over, not held.
  for (uint32_t host : {stalledBc, stalledPt}) {
    LumoHost *record = find_host(engine, host);
    EXPECT_EQ(record->bcRecv.count + record->ptRecv.count, 0u);
    EXPECT_EQ(record->requestTimer.id + record->nakTimer.id, 0u);
  }
  net.Feed(0, Fragment(true, stalledBc, 1001, 4, total));
  EXPECT_EQ(find_host(engine, stalledBc)->bcRecv.count, 0u);
  // The slow message goes on and arrives whole.
  run(200000);
  ASSERT_EQ(net.deliveries(0).size(), 1u);
  EXPECT_EQ(net.deliveries(0)[0].source, slow);
  EXPECT_EQ(net.deliveries(0)[0].data.size(), total);
  EXPECT_EQ(engine->recvHeld, 0u);
  EXPECT_TRUE(net.RunUntilIdle(60000));
}

// Tuned to ask for a lost fragment longer (11 requests 40 s apart), a
// message is given time for that too.
TEST(ReassemblyBound, AStallLastsAsLongAsTheTuningAsksForAFragment) {
  SimNet net(1);
  net.AddEngine(100);
  lumo_SetBcRetReqGap(net.engine(0), 40.0f);
  const uint32_t total = 10 * LUMO_MAX_FRAGMENT;
  for (uint32_t i = 1; i <= 3; i++) net.Feed(0, Fragment(true, Forged(1), 1001, i, total));
  net.RunFor(439000);
  EXPECT_TRUE(net.events(0).empty());
  net.RunFor(11000);
  EXPECT_EQ(CountEvents(net, 0, LUMO_BCAST_LOST), 1u);
  EXPECT_EQ(net.engine(0)->recvHeld, 0u);
}

}  // namespace
