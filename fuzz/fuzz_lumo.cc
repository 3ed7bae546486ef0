// Received datagrams, outgoing messages and timer expiries, in any order,
// into one engine. The input is a list of operations:
//   op (1 byte), length (2 bytes, big-endian), length bytes
//   op % 5 == 0: the bytes as a datagram, as they are;
//   op % 5 == 1: the bytes as a datagram from a known peer (magic, source
//                and incarnation written over the first 12 bytes), so that
//                the fuzzer reaches past the header checks;
//   op % 5 == 2: the bytes as a message, broadcast or to a peer;
//   op % 5 == 3: the earliest pending timer expires;
//   op % 5 == 4: the seconds clock moves on by the first byte; a second
//                byte, when there is one, chooses which callbacks send a
//                message through the engine they serve (bit 0: send,
//                bit 1: deliver, bit 2: event), as the engine allows.
// Everything delivered is read whole, so an overrun shows.

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <vector>

#include "foundation/zppkt.h"
#include "lumo/lumo.h"

namespace {

struct Clock {
  std::map<uintptr_t, std::pair<uint64_t, LumoTimer *>> timers;  // id -> (due, slot)
  uintptr_t next = 1;
  uint64_t now = 0;
  uint32_t seconds = 1700000000;
};

int32_t Arm(void *context, uintptr_t *id, uint32_t ms, LumoTimer *slot) {
  Clock *c = (Clock *)context;
  *id = c->next++;
  c->timers[*id] = {c->now + ms, slot};
  return 0;
}
int32_t Rearm(void *context, uintptr_t id, uint32_t ms) {
  Clock *c = (Clock *)context;
  auto it = c->timers.find(id);
  if (it == c->timers.end()) return 2;
  it->second.first = c->now + ms;
  return 0;
}
int32_t Cancel(void *context, uintptr_t id) { return ((Clock *)context)->timers.erase(id) ? 0 : 2; }
uint32_t Seconds(void *context) { return ((Clock *)context)->seconds; }
const LumoClock kClock = {Arm, Rearm, Cancel, Seconds};

volatile uint8_t touched;

// Callbacks that send through their own engine, one level deep.
uint8_t reenter;
int depth;

void SendFromCallback(LumoState *engine, uint8_t which, uint32_t destination) {
  if (engine == nullptr || !(reenter & which) || depth > 0) return;
  depth++;
  lumo_message_sink(engine, destination, "re", 2);
  depth--;
}

// Reads every byte, so that AddressSanitizer sees a buffer too short.
void Touch(const void *bytes, int32_t length) {
  uint8_t x = 0;
  for (int32_t i = 0; i < length; i++) x ^= ((const uint8_t *)bytes)[i];
  touched = x;
}

int32_t Send(LumoState *engine, uint32_t destination, const void *packet, int32_t length) {
  Touch(packet, length);
  SendFromCallback(engine, 1, destination);
  return 0;
}
int32_t Deliver(LumoState *engine, uint32_t source, uint32_t, const void *message,
                int32_t length) {
  Touch(message, length);
  SendFromCallback(engine, 2, source);
  return 0;
}
int32_t Event(LumoState *engine, int32_t, uint32_t a, uint32_t) {
  SendFromCallback(engine, 4, a);
  return 0;
}

uint32_t Peer(uint8_t which) {
  uint8_t bytes[4] = {10, 0, 0, (uint8_t)(2 + which % 3)};
  return zp_get_ipaddr(bytes);
}

void Expire(Clock *clock) {
  if (clock->timers.empty()) return;
  auto first = clock->timers.begin();
  for (auto it = clock->timers.begin(); it != clock->timers.end(); ++it) {
    if (it->second.first < first->second.first) first = it;
  }
  LumoTimer *slot = first->second.second;
  clock->now = first->second.first;
  clock->timers.erase(first);
  lumo_timer_expired(slot);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Clock clock;
  Session session{};
  uint8_t own[4] = {10, 0, 0, 1};
  LumoState *engine = lumo_init_with_clock(zp_get_ipaddr(own), 1, &session, Send, Deliver, nullptr,
                                           Event, &kClock, &clock);
  if (engine == nullptr) return 0;
  reenter = 0;
  size_t at = 0;
  while (at + 3 <= size) {
    uint8_t op = data[at];
    size_t length = zp_get_u16(data + at + 1);
    at += 3;
    if (length > size - at) length = size - at;
    std::vector<uint8_t> bytes(data + at, data + at + length);
    at += length;
    switch (op % 5) {
      case 0: lumo_packet_sink(engine, bytes.data(), (int32_t)bytes.size()); break;
      case 1:
        if (bytes.size() >= 12) {
          zp_set_u32(bytes.data(), 0x88fa6923u);
          zp_set_ipaddr(bytes.data() + 4, Peer(op / 5));
          zp_set_u32(bytes.data() + 8, 1 + (op / 15) % 2);
        }
        lumo_packet_sink(engine, bytes.data(), (int32_t)bytes.size());
        break;
      case 2:
        lumo_message_sink(engine, (op / 5) % 2 ? Peer(op / 10) : 0, bytes.data(),
                          (int32_t)bytes.size());
        break;
      case 3: Expire(&clock); break;
      case 4:
        clock.seconds += bytes.empty() ? 1 : bytes[0];
        if (bytes.size() >= 2) reenter = bytes[1];
        break;
    }
  }
  lumo_destroy(engine);
  return 0;
}
