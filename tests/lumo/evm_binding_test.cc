// The production clock: two engines on one real event manager, their packets
// carried between them by 0 ms timers, deliver a broadcast and a
// point-to-point exchange (ackme, ack, data, closing ackme and ack) in real
// time.

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "lumo/lumotest.h"
#include "zephyl/zpevm.h"

using namespace lumotest;
using simnet::AddressOf;

namespace {

struct Wire {
  Session session{};
  LumoState *engines[2] = {};
  std::deque<std::pair<int, std::vector<uint8_t>>> inFlight;  // (to, packet)
  std::vector<std::vector<uint8_t>> delivered;
  int expected = 0;
};

Wire *wire;

void Carry(Session *, void *, int32_t, EvmEventId) {
  auto [to, packet] = wire->inFlight.front();
  wire->inFlight.pop_front();
  lumo_packet_sink(wire->engines[to], packet.data(), (int32_t)packet.size());
}

int32_t OnSend(LumoState *engine, uint32_t destination, const void *packet, int32_t length) {
  int from = engine == wire->engines[0] ? 0 : 1;
  const uint8_t *p = (const uint8_t *)packet;
  if (destination == 0 || destination == AddressOf(1 - from)) {
    wire->inFlight.emplace_back(1 - from, std::vector<uint8_t>(p, p + length));
    EvmEventId id;
    EXPECT_EQ(zpevm_AddTimer(&wire->session, &id, 0, Carry, nullptr), 0);
  }
  return 0;
}

int32_t OnDeliver(LumoState *, uint32_t, uint32_t, const void *message, int32_t length) {
  const uint8_t *m = (const uint8_t *)message;
  wire->delivered.emplace_back(m, m + length);
  return 0;
}

void StopWhenQuiet(Session *session, void *, int32_t, EvmEventId) {
  session->terminatePending = 1;
}

TEST(EvmBinding, EnginesRunOnTheEventManager) {
  Wire w;
  wire = &w;
  void *context = nullptr;
  ASSERT_EQ(zpevm_Make(&context), 0);
  w.session.evmContext = context;
  for (int i = 0; i < 2; i++) {
    w.engines[i] = lumo_init(AddressOf(i), 100 + i, &w.session, OnSend, OnDeliver, nullptr, nullptr);
    ASSERT_NE(w.engines[i], nullptr);
    lumo_SetAckmeGap(w.engines[i], 0.05f);  // the closing ackme comes 50 ms after the data
  }
  ASSERT_EQ(lumo_message_sink(w.engines[0], 0, "all", 3), 0);
  ASSERT_EQ(lumo_message_sink(w.engines[0], AddressOf(1), "one", 3), 0);
  EvmEventId stop;
  ASSERT_EQ(zpevm_AddTimer(&w.session, &stop, 500, StopWhenQuiet, nullptr), 0);
  zpevm_AddContextReference(context);
  ASSERT_EQ(zpevm_MainLoop(&w.session), 0);
  ASSERT_EQ(w.delivered.size(), 2u);
  EXPECT_EQ(w.delivered[0], (std::vector<uint8_t>{'a', 'l', 'l'}));
  EXPECT_EQ(w.delivered[1], (std::vector<uint8_t>{'o', 'n', 'e'}));
  EXPECT_EQ(lumo_SafeToDestroy(w.engines[0]), 1);  // the closing ackme was acknowledged
  for (LumoState *e : w.engines) lumo_destroy(e);
  ASSERT_EQ(zpevm_MainLoop(&w.session), 0);  // returns at once, releasing the context
}

}  // namespace
