// A full host table forgets hosts that have been silent long enough and hold
// nothing, so that one flood of made-up sources cannot keep real hosts out
// for good; a quiet host within that silence, and a host still holding
// anything, keep their records.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "lumo/lumotest.h"

using namespace lumotest;
using simnet::AddressOf;
using simnet::SimNet;

namespace {

constexpr uint32_t kFull = LUMO_HOST_LIMIT_DEFAULT;

// ---- An engine on a clock the test sets, whose timers never expire --------
// So that what a record holds stays held however far the clock moves.

struct HandClock {
  uint32_t now = 1000000;
  uintptr_t nextId = 1;
};

int32_t HandArm(void *c, uintptr_t *id, uint32_t, LumoTimer *) {
  *id = ((HandClock *)c)->nextId++;
  return 0;
}
int32_t HandRearm(void *, uintptr_t, uint32_t) { return 0; }
int32_t HandCancel(void *, uintptr_t) { return 0; }
uint32_t HandSeconds(void *c) { return ((HandClock *)c)->now; }
const LumoClock kHandClock = {HandArm, HandRearm, HandCancel, HandSeconds};

class HandEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = lumo_init_with_clock(AddressOf(0), 1, &session, Sent, nullptr, this, Event,
                                  &kHandClock, &clock);
    ASSERT_NE(engine, nullptr);
  }
  void TearDown() override { lumo_destroy(engine); }

  // A broadcast from source; true when the engine keeps a record of it.
  bool Hear(uint32_t source, uint32_t seq = 1001) {
    auto p = DataPacket(LUMO_BC_DATA, source, 0, seq, {7});
    lumo_packet_sink(engine, p.data(), (int32_t)p.size());
    return find_host(engine, source) != nullptr;
  }
  // Hosts Forged(first) onwards heard once each: how many were recorded.
  uint32_t HearNew(uint32_t first, uint32_t count) {
    uint32_t recorded = 0;
    for (uint32_t i = first; i < first + count; i++) recorded += Hear(Forged(i));
    return recorded;
  }
  uint32_t Hosts() { return (uint32_t)idictNumItems(engine->hosts); }

  static int32_t Sent(LumoState *, uint32_t, const void *, int32_t) { return 0; }
  static int32_t Event(LumoState *engine, int32_t code, uint32_t, uint32_t) {
    if (code == LUMO_HOST_LIMIT) ((HandEngine *)lumo_client_data(engine))->refused++;
    return 0;
  }

  HandClock clock;
  Session session{};
  LumoState *engine = nullptr;
  int refused = 0;
};

// What a record may hold when its host falls silent; none of it lets the
// record go, however long the silence.
struct Held {
  const char *what;
  std::function<void(LumoState *, uint32_t host)> make;
};

void Feed(LumoState *engine, const std::vector<uint8_t> &p) {
  lumo_packet_sink(engine, p.data(), (int32_t)p.size());
}

std::vector<uint8_t> Half(int16_t type, uint32_t host, uint32_t destination) {
  return DataPacket(type, host, destination, 1001, std::vector<uint8_t>(LUMO_MAX_FRAGMENT, 5), 1,
                    LUMO_MAX_FRAGMENT + 1);
}

const Held kHeld[] = {
    {"unacknowledged point-to-point data",
     [](LumoState *e, uint32_t h) { ASSERT_EQ(lumo_message_sink(e, h, "x", 1), 0); }},
    {"a point-to-point gap",
     [](LumoState *e, uint32_t h) {
       Feed(e, DataPacket(LUMO_PT_DATA, h, AddressOf(0), 1001, {1}));
       Feed(e, DataPacket(LUMO_PT_DATA, h, AddressOf(0), 1003, {3}));
     }},
    {"a broadcast gap",
     [](LumoState *e, uint32_t h) {
       Feed(e, DataPacket(LUMO_BC_DATA, h, 0, 1001, {1}));
       Feed(e, DataPacket(LUMO_BC_DATA, h, 0, 1003, {3}));
     }},
    {"half a broadcast message", [](LumoState *e, uint32_t h) { Feed(e, Half(LUMO_BC_DATA, h, 0)); }},
    {"half a point-to-point message",
     [](LumoState *e, uint32_t h) { Feed(e, Half(LUMO_PT_DATA, h, AddressOf(0))); }},
};

TEST_F(HandEngine, ARecordHoldingAnythingIsNeverForgotten) {
  for (const Held &row : kHeld) {
    SCOPED_TRACE(row.what);
    TearDown();
    refused = 0;
    SetUp();
    const uint32_t held = AddressOf(9);
    row.make(engine, held);
    LumoHost *host = find_host(engine, held);
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(host->ptSend.count + host->ptRecv.count + host->bcRecv.count > 0);
    ASSERT_EQ(HearNew(1, kFull - 1), kFull - 1);
    clock.now += 100000;
    // Every other record goes to make room; the one holding something stays.
    EXPECT_EQ(HearNew(10001, kFull), kFull - 1);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(find_host(engine, held), host);
    EXPECT_EQ(Hosts(), kFull);
  }
}

TEST_F(HandEngine, TheLongestSilentGoesFirstAndNoneWithinThreeHundredSeconds) {
  const uint32_t start = clock.now;
  ASSERT_TRUE(Hear(AddressOf(1)));  // silent longest
  clock.now = start + 100;
  ASSERT_TRUE(Hear(AddressOf(2)));
  clock.now = start + 200;
  ASSERT_EQ(HearNew(1, kFull - 2), kFull - 2);
  const uint32_t quiet = Forged(7);
  clock.now = start + 400;
  ASSERT_TRUE(Hear(quiet, 1002));  // heard again: its silence starts anew

  // 299 s after the fill: only the two older hosts may go, oldest first.
  clock.now = start + 499;
  EXPECT_TRUE(Hear(AddressOf(3)));
  EXPECT_EQ(find_host(engine, AddressOf(1)), nullptr);
  EXPECT_NE(find_host(engine, AddressOf(2)), nullptr);
  EXPECT_TRUE(Hear(AddressOf(4)));
  EXPECT_EQ(find_host(engine, AddressOf(2)), nullptr);
  EXPECT_FALSE(Hear(AddressOf(5)));
  EXPECT_EQ(refused, 1);

  // 300 s after the fill: the fill goes, but not the host heard since.
  clock.now = start + 500;
  EXPECT_EQ(HearNew(20001, kFull), kFull - 3);
  EXPECT_NE(find_host(engine, quiet), nullptr);
  EXPECT_NE(find_host(engine, AddressOf(3)), nullptr);
  EXPECT_NE(find_host(engine, AddressOf(4)), nullptr);
  EXPECT_EQ(Hosts(), kFull);
}

TEST_F(HandEngine, AMessageToANewHostMakesNoRoom) {
  ASSERT_EQ(HearNew(1, kFull), kFull);
  clock.now += 100000;
  EXPECT_EQ(lumo_message_sink(engine, AddressOf(5), "x", 1), LUMO_NO_MEMORY);
  EXPECT_EQ(Hosts(), kFull);
  // Once a packet from it made room, the message goes.
  EXPECT_TRUE(Hear(AddressOf(5)));
  EXPECT_EQ(lumo_message_sink(engine, AddressOf(5), "x", 1), 0);
}

// A silence shorter than a timer that may still refer to the host would let
// its record go while the host (tuned alike) could still send for it.
struct Tuned {
  const char *what;
  std::function<void(LumoState *)> tune;
  uint32_t silence;  // seconds
};

const Tuned kTuned[] = {
    {"defaults", [](LumoState *) {}, 300},
    {"broadcast history of 600 s, purged every 5 s",
     [](LumoState *e) { lumo_SetOtBcBuffFlush(e, 600.0f); }, 605},
    {"11 ackmes 60 s apart", [](LumoState *e) { lumo_SetAckmeGap(e, 60.0f); }, 660},
    {"21 naks 20 s apart",
     [](LumoState *e) {
       lumo_SetNakGap(e, 20.0f);
       lumo_SetNakRetries(e, 20);
     },
     420},
    {"11 broadcast requests 40 s apart", [](LumoState *e) { lumo_SetBcRetReqGap(e, 40.0f); }, 440},
};

TEST_F(HandEngine, TheSilenceCoversEveryTimerThatMayStillReferToTheHost) {
  for (const Tuned &row : kTuned) {
    SCOPED_TRACE(row.what);
    TearDown();
    SetUp();
    row.tune(engine);
    const uint32_t start = clock.now;
    ASSERT_EQ(HearNew(1, kFull), kFull);
    clock.now = start + row.silence - 1;
    EXPECT_FALSE(Hear(AddressOf(1)));
    clock.now = start + row.silence;
    EXPECT_TRUE(Hear(AddressOf(1)));
  }
}

TEST_F(HandEngine, AClockSetBackNeitherMakesHostsSilentNorStopsTheTableLooking) {
  const uint32_t start = clock.now;
  ASSERT_EQ(HearNew(1, kFull), kFull);
  EXPECT_FALSE(Hear(AddressOf(1)));
  clock.now = start - 100000;
  EXPECT_FALSE(Hear(AddressOf(1)));
  // A host restarting after the step is silent by the new clock.
  auto restart = DataPacket(LUMO_BC_DATA, Forged(5), 0, 1001, {1}, 0, 0, 2);
  lumo_packet_sink(engine, restart.data(), (int32_t)restart.size());
  clock.now = start - 100000 + 300;
  EXPECT_TRUE(Hear(AddressOf(1)));
  EXPECT_EQ(find_host(engine, Forged(5)), nullptr);
}

// ---- Real engines in virtual time ---------------------------------------------

bool Arrived(SimNet &net, int at, int from, const std::string &text) {
  for (const auto &d : net.deliveries(at)) {
    if (d.source == AddressOf(from) && std::string(d.data.begin(), d.data.end()) == text) {
      return true;
    }
  }
  return false;
}

size_t From(SimNet &net, int at, int from) {
  size_t n = 0;
  for (const auto &d : net.deliveries(at)) n += d.source == AddressOf(from);
  return n;
}

std::vector<uint8_t> Text(const char *text) { return {text, text + strlen(text)}; }

size_t LossEvents(SimNet &net, int at) {
  return CountEvents(net, at, LUMO_BCAST_LOST) + CountEvents(net, at, LUMO_HOST_UNREACHABLE) +
         CountEvents(net, at, LUMO_BCAST_OUT_OF_WINDOW);
}

// Engine 0 is flooded with made-up sources. Engine 2, known before and
// quiet for less than 300 s, keeps its record and its traffic; engine 1,
// new, is kept out until the flood has been silent 300 s, then talks both
// ways.
TEST(HostAging, AfterAFloodANewHostJoinsOnceTheFloodHasBeenSilentThreeHundredSeconds) {
  SimNet net(3);
  for (int i = 0; i < 3; i++) net.AddEngine(100 + i);
  net.Send(2, -1, Text("k1"));
  net.Send(2, 0, Text("k2"));
  net.RunFor(100000);  // engine 2's history and null broadcasts end by 81 s
  const uint64_t flood = net.now();
  for (uint32_t i = 1; i < kFull; i++) net.Feed(0, DataPacket(LUMO_BC_DATA, Forged(i), 0, 1001, {1}));
  ASSERT_EQ((uint32_t)idictNumItems(net.engine(0)->hosts), kFull);

  net.Send(1, -1, Text("n1"));
  net.RunFor(200000);
  EXPECT_FALSE(Arrived(net, 0, 1, "n1"));
  EXPECT_GT(CountEvents(net, 0, LUMO_HOST_LIMIT), 0u);

  // Engine 2 has been quiet for more than 200 s, the flood for 200 s.
  net.Send(2, -1, Text("k3"));
  net.Send(2, 0, Text("k4"));
  net.Send(1, -1, Text("n2"));
  net.RunFor(90000);
  EXPECT_TRUE(Arrived(net, 0, 2, "k3"));
  EXPECT_TRUE(Arrived(net, 0, 2, "k4"));
  EXPECT_FALSE(Arrived(net, 0, 1, "n2"));

  net.RunFor(flood + 301000 - net.now());
  net.Send(1, -1, Text("n3"));
  net.Send(1, 0, Text("n4"));
  net.RunFor(10000);
  net.Send(0, 1, Text("r1"));
  net.RunFor(10000);
  EXPECT_TRUE(Arrived(net, 0, 1, "n3"));
  EXPECT_TRUE(Arrived(net, 0, 1, "n4"));
  EXPECT_TRUE(Arrived(net, 1, 0, "r1"));
  EXPECT_EQ((uint32_t)idictNumItems(net.engine(0)->hosts), kFull);
  EXPECT_EQ(LossEvents(net, 0), 0u);
  EXPECT_EQ(LossEvents(net, 1), 0u);
  EXPECT_EQ(net.deliveries(0).size(), kFull - 1 + 4 + 2);  // the flood, k1..k4, n3, n4
}

// A host whose record was forgotten comes back as a new one: what it sends
// and what is sent to it arrives whole, and nothing is reported lost.
TEST(HostAging, AForgottenHostIsMetAgainAsANewOne) {
  SimNet net(4);
  net.AddEngine(100);
  net.AddEngine(101);
  net.Send(1, -1, Text("a"));
  net.Send(1, 0, Text("b"));
  net.Send(0, 1, Text("c"));
  net.RunFor(200000);
  auto flood = [&](uint32_t seq) {
    for (uint32_t i = 1; i < kFull; i++) net.Feed(0, DataPacket(LUMO_BC_DATA, Forged(i), 0, seq, {1}));
  };
  auto newcomer = [&] { net.Feed(0, DataPacket(LUMO_BC_DATA, Forged(kFull), 0, 1001, {1})); };
  flood(1001);
  newcomer();  // no room: the table takes note of who was heard until now
  net.RunFor(50000);
  flood(1002);  // the flood keeps talking, engine 1 stays silent
  net.RunFor(260000);
  newcomer();
  ASSERT_EQ(HostOf(net, 0, 1), nullptr) << "engine 1 has been silent longest";

  net.RunFor(301000);  // until the flood may go too
  net.Send(1, -1, Text("d"));
  net.Send(1, 0, Text("e"));
  net.RunFor(10000);
  net.Send(0, 1, Text("f"));
  net.RunFor(120000);
  for (const char *text : {"a", "b", "d", "e"}) EXPECT_TRUE(Arrived(net, 0, 1, text)) << text;
  for (const char *text : {"c", "f"}) EXPECT_TRUE(Arrived(net, 1, 0, text)) << text;
  EXPECT_EQ(From(net, 0, 1), 4u);
  EXPECT_EQ(net.deliveries(1).size(), 2u);
  EXPECT_EQ(LossEvents(net, 0), 0u);
  EXPECT_EQ(LossEvents(net, 1), 0u);
  // Engine 0's message to it started a new series, which engine 1 took as
  // such.
  EXPECT_EQ(HostOf(net, 1, 0)->stats[kIbResync], 1);
}

}  // namespace
