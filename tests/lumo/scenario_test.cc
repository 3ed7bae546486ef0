// Properties over a table of simulated networks: whatever the loss,
// duplication, reordering, message sizes and number of senders, every
// message is delivered once, in order and intact, or accounted for as a loss
// the engine reported; once traffic stops no timer, placeholder or held
// packet is left; the counters agree with each other.
//
// Built twice: the quick table (label unit) and, with LUMO_SLOW_SCENARIOS,
// the long one (label slow).

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "lumo/lumotest.h"

using namespace lumotest;
using simnet::AddressOf;
using simnet::SimNet;

namespace {

enum class Mode { kBroadcast, kPointToPoint, kMixed };

struct Scenario {
  const char *name;
  int engines;
  int senders;  // engines 0 .. senders-1 send, all at once
  simnet::Channel channel;
  Mode mode;
  int rounds;  // messages per sender
  uint64_t seed;
  uint32_t partitionMs = 0;  // engines 0 and 1 cut apart from the first to the
                             // second third of the rounds, and this long after
};

const std::vector<size_t> kSizes = {1, 100, 1431, 1432, 1433, 2864, 2865, 7000, 100000, 600};

#ifndef LUMO_SLOW_SCENARIOS
const Scenario kScenarios[] = {
    {"clean_pair_broadcast", 2, 1, {0, 0, 1, 0}, Mode::kBroadcast, 60, 1},
    {"clean_pair_point_to_point", 2, 1, {0, 0, 1, 0}, Mode::kPointToPoint, 60, 2},
    {"loss10_broadcast_three", 3, 1, {0.10, 0, 2, 0}, Mode::kBroadcast, 80, 3},
    {"loss30_broadcast", 2, 1, {0.30, 0, 2, 2}, Mode::kBroadcast, 60, 4},
    {"loss30_point_to_point", 2, 1, {0.30, 0, 2, 2}, Mode::kPointToPoint, 60, 9},
    // This seed loses every ack of one window: the sender gives the receiver up.
    {"loss30_point_to_point_host_given_up", 2, 1, {0.30, 0, 2, 2}, Mode::kPointToPoint, 60, 5},
    {"duplication_and_jitter", 3, 2, {0, 0.25, 2, 8}, Mode::kMixed, 60, 6},
    {"loss20_dup10_jitter_four_senders", 4, 4, {0.20, 0.10, 3, 6}, Mode::kMixed, 40, 7},
    {"loss30_dup20_jitter_concurrent", 3, 3, {0.30, 0.20, 2, 10}, Mode::kMixed, 30, 8},
    // Cut long enough for the sender to give the receiver up; healed while
    // the broadcasts are still held.
    {"partition_30s_mixed", 3, 2, {0.05, 0, 2, 2}, Mode::kMixed, 40, 10, 30000},
    // Cut beyond the broadcast holding time: the gap is rejected and lost.
    {"partition_90s_mixed", 3, 2, {0, 0, 2, 2}, Mode::kMixed, 40, 11, 90000},
};
#else
const Scenario kScenarios[] = {
    {"long_loss30_broadcast_four", 4, 4, {0.30, 0.05, 2, 5}, Mode::kBroadcast, 300, 101},
    {"long_loss30_point_to_point_four", 4, 4, {0.30, 0.10, 2, 5}, Mode::kPointToPoint, 300, 102},
    {"long_loss20_dup10_mixed", 3, 3, {0.20, 0.10, 1, 20}, Mode::kMixed, 500, 103},
    {"long_clean_mixed_four", 4, 4, {0, 0, 1, 1}, Mode::kMixed, 500, 104},
    {"long_loss5_jitter_mixed", 4, 2, {0.05, 0.02, 5, 30}, Mode::kMixed, 500, 105},
};
#endif

int32_t CollectHost(void *arg, int32_t, void *value) {
  ((std::vector<LumoHost *> *)arg)->push_back((LumoHost *)value);
  return 0;
}

std::vector<LumoHost *> Hosts(LumoState *engine) {
  std::vector<LumoHost *> hosts;
  idictForAll(engine->hosts, CollectHost, &hosts, 0);
  return hosts;
}

// One stream: what a sender sent to a receiver, broadcast or not.
struct StreamKey {
  int from, to;
  bool broadcast;
  bool operator<(const StreamKey &o) const {
    return std::tie(from, to, broadcast) < std::tie(o.from, o.to, o.broadcast);
  }
};

int IndexOf(uint32_t address) {
  for (int i = 0;; i++) {
    if (AddressOf(i) == address) return i;
  }
}

class ScenarioTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(ScenarioTest, EveryMessageOnceInOrderOrReportedLost) {
  const Scenario &s = GetParam();
  SimNet net(s.seed);
  net.keepCapture = false;
  for (int i = 0; i < s.engines; i++) net.AddEngine(1000 + i);
  std::map<StreamKey, std::vector<std::vector<uint8_t>>> sent;
  std::map<int, int> broadcastsSent, pointSent;
  auto send = [&](int from, int to, std::vector<uint8_t> m) {
    ASSERT_EQ(net.Send(from, to, m), 0);
    for (int r = 0; r < s.engines; r++) {
      if (r != from && (to < 0 || to == r)) sent[{from, r, to < 0}].push_back(m);
    }
    (to < 0 ? broadcastsSent : pointSent)[from]++;
  };
  // Receivers join a broadcast series at the first packet they hear: each
  // sender's first broadcast goes out before the channel turns bad.
  if (s.mode != Mode::kPointToPoint) {
    for (int from = 0; from < s.senders; from++) send(from, -1, Message(from, 0, 50));
    net.RunFor(50);
  }
  net.SetChannel(s.channel);
  for (int round = 1; round <= s.rounds; round++) {
    for (int from = 0; from < s.senders; from++) {
      bool broadcast = s.mode == Mode::kBroadcast || (s.mode == Mode::kMixed && round % 2 == 0);
      int to = broadcast ? -1 : (from + 1 + round % (s.engines - 1)) % s.engines;
      send(from, to, Message(from, round, kSizes[(round + from) % kSizes.size()]));
    }
    net.RunFor(3);
    if (s.partitionMs > 0 && round == s.rounds / 3) net.Partition(0, 1, true);
    if (s.partitionMs > 0 && round == 2 * s.rounds / 3) {
      net.RunFor(s.partitionMs);
      net.Partition(0, 1, false);
    }
  }
  ASSERT_TRUE(net.RunUntilIdle(3600 * 1000)) << "timers armed: " << net.TimersArmed();

  // Delivered once, in order, intact: each stream's deliveries are a
  // subsequence of what was sent, and whatever is missing was reported.
  std::map<StreamKey, std::vector<std::vector<uint8_t>>> got;
  for (int r = 0; r < s.engines; r++) {
    for (auto &d : net.deliveries(r)) {
      int from = IndexOf(d.source);
      ASSERT_LT(from, s.engines);
      EXPECT_EQ(d.destination, d.destination == 0 ? 0 : AddressOf(r));
      got[{from, r, d.destination == 0}].push_back(d.data);
    }
  }
  std::map<int, size_t> missingBroadcast;
  for (auto &[key, expected] : sent) {
    auto &delivered = got[key];
    size_t j = 0;
    for (size_t i = 0; i < expected.size() && j < delivered.size(); i++) {
      if (expected[i] == delivered[j]) j++;
    }
    ASSERT_EQ(j, delivered.size()) << "stream " << key.from << "->" << key.to
                                   << " delivered something out of order, twice or corrupted";
    size_t missing = expected.size() - delivered.size();
    if (key.broadcast) {
      missingBroadcast[key.to] += missing;
    } else if (missing > 0) {
      // A point-to-point loss is a number the receiver gave up, or the
      // sender giving the receiver up with what it queued.
      size_t reported = 0;
      for (auto &e : net.events(key.to)) {
        reported += e.code == LUMO_HOST_UNREACHABLE && e.a == AddressOf(key.from) && e.b != 0;
      }
      bool dropped = false;
      for (auto &e : net.events(key.from)) {
        dropped |= e.code == LUMO_HOST_UNREACHABLE && e.a == AddressOf(key.to) && e.b == 0;
      }
      EXPECT_TRUE(dropped || missing <= reported)
          << key.from << "->" << key.to << " missing " << missing << " reported " << reported;
    }
  }
  for (int r = 0; r < s.engines; r++) {
    LumoState *e = net.engine(r);
    size_t skipped = 0;
    for (auto &ev : net.events(r)) skipped += ev.code == LUMO_BCAST_OUT_OF_WINDOW ? ev.b : 0;
    EXPECT_LE(missingBroadcast[r], (size_t)e->stats[kObRxReqRejT] + skipped) << "engine " << r;

    // Nothing left behind once traffic stopped.
    EXPECT_EQ(ListLength(e->bcSendWindow), 0u);
    EXPECT_EQ(ListLength(e->deliveryQueue), 0u);
    EXPECT_EQ(e->request.count, 0);
    int32_t sums[kHostStatCount] = {};
    bool gaveUpAHost = false;
    for (auto &ev : net.events(r)) gaveUpAHost |= ev.code == LUMO_HOST_UNREACHABLE && ev.b == 0;
    for (LumoHost *h : Hosts(e)) {
      EXPECT_EQ(ListLength(h->bcRecv), 0u) << r << " holds broadcast placeholders";
      EXPECT_EQ(ListLength(h->ptSend), 0u) << r << " holds unacknowledged packets";
      // A sender that gave this engine up may have left the start of a
      // message here, never a placeholder.
      bool givenUp = false;
      for (auto &ev : net.events(IndexOf(h->address))) {
        givenUp |= ev.code == LUMO_HOST_UNREACHABLE && ev.a == AddressOf(r) && ev.b == 0;
      }
      for (const ListOpElem *n = h->ptRecv.nodes.head; n != nullptr; n = n->next) {
        EXPECT_TRUE(givenUp && !node_is_placeholder((const LumoPacketNode *)n))
            << r << " holds point-to-point placeholders";
      }
      for (int i = 0; i < kHostStatCount; i++) sums[i] += h->stats[i];
    }
    // Counters agree with each other and with what was sent; a host given
    // up took its own counters with it.
    EXPECT_EQ(e->stats[kOtbcMsgsT], broadcastsSent[r]);
    EXPECT_EQ(e->stats[kOtptMsgsT], pointSent[r]);
    if (!gaveUpAHost) {
      EXPECT_EQ(sums[kOtptMsgs], e->stats[kOtptMsgsT]);
      EXPECT_EQ(sums[kIbptRecvd], e->stats[kIbptRecvdT]);
      EXPECT_EQ(sums[kIbbcRecvd], e->stats[kIbbcRecvdT]);
      EXPECT_EQ(sums[kOtbcRxReq], e->stats[kOtbcRxReqT]);
    }
    EXPECT_EQ(lumo_DroppedPackets(e), 0);
  }
  if (getenv("LUMO_SCENARIO_TRACE") != nullptr) {
    for (auto &[key, expected] : sent) {
      printf("%d->%d %s sent %zu got %zu\n", key.from, key.to, key.broadcast ? "bc" : "pt",
             expected.size(), got[key].size());
    }
    for (int r = 0; r < s.engines; r++) {
      for (auto &ev : net.events(r)) printf("engine %d event %d %x %u\n", r, ev.code, ev.a, ev.b);
    }
  }
  if (s.channel.loss == 0 && s.channel.duplicate == 0 && s.partitionMs == 0) {
    for (auto &[key, expected] : sent) EXPECT_EQ(got[key].size(), expected.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
