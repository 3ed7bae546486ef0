// A simulated network of Lumo engines in virtual time, for tests.
//
// Every engine has an address on one virtual network. A packet an engine
// sends travels on a channel per sender and receiver, seeded, that loses,
// duplicates and delays it (a base delay plus uniform jitter, so packets
// overtake each other); a broadcast reaches every engine, its sender
// included, as the kernel delivers it. Scripted drop rules (chosen by packet
// header) and partitions come before the channel. Every packet sent is kept
// in a capture log.
//
// Ownership: the SimNet owns its engines and destroys them with itself.
// Loop rule: nothing happens inside an engine's callbacks; arrivals and timer
// expiries are events on one queue in virtual time, run by RunFor and
// RunUntilIdle, so engines are never re-entered.
#ifndef ZEPHYL_TESTS_LUMO_SIMNET_H
#define ZEPHYL_TESTS_LUMO_SIMNET_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "lumo/lumo.h"
#include "zephyl/zptypes.h"

namespace simnet {

struct Channel {
  double loss = 0;       // probability that a packet is lost
  double duplicate = 0;  // probability that it arrives twice
  uint32_t delayMs = 1;  // base one-way delay
  uint32_t jitterMs = 0; // added uniformly 0..jitter to each copy
};

struct Captured {
  uint64_t time;
  int from;
  uint32_t destination;  // the packet's destination field, 0 for all hosts
  std::vector<uint8_t> bytes;
  int16_t type() const;
  uint32_t seq() const;
};

struct Delivery {
  uint32_t source, destination;
  std::vector<uint8_t> data;
};

struct Event {
  int32_t code;
  uint32_t a, b;
};

// Addresses are 10.0.0.(index + 1) in network order.
uint32_t AddressOf(int index);

class SimNet {
 public:
  explicit SimNet(uint64_t seed);
  ~SimNet();
  SimNet(const SimNet &) = delete;
  SimNet &operator=(const SimNet &) = delete;

  // Adds an engine; returns its index.
  int AddEngine(uint32_t incarnation = 1);
  // Destroys engine i and makes a new one at the same address (a restart).
  void Restart(int i, uint32_t incarnation);
  LumoState *engine(int i) { return nodes_[i]->engine; }
  int size() const { return (int)nodes_.size(); }

  void SetChannel(const Channel &c) { default_ = c; channels_.clear(); }
  void SetChannel(int from, int to, const Channel &c) { channels_[{from, to}] = c; }
  // A rule returning true drops the packet before the channel sees it.
  using DropRule = std::function<bool(int from, int to, const uint8_t *packet, int32_t length)>;
  void AddDropRule(DropRule rule) { rules_.push_back(std::move(rule)); }
  void ClearDropRules() { rules_.clear(); }
  void Partition(int a, int b, bool cut);
  // A hook returning nonzero makes the send callback fail with that status
  // without sending.
  using SendHook = std::function<int32_t(int from, const uint8_t *packet, int32_t length)>;
  void SetSendHook(SendHook hook) { sendHook_ = std::move(hook); }

  int32_t Send(int from, int to, const std::vector<uint8_t> &message);  // to -1: broadcast
  int32_t Feed(int to, const std::vector<uint8_t> &packet);  // straight into lumo_packet_sink

  uint64_t now() const { return now_; }
  void RunFor(uint64_t ms);
  // Runs the next arrival or expiry due by now, as one pass of a loop
  // would; false when nothing is due.
  bool RunNext() { return Step(now_); }
  // Runs until nothing is in flight and no timer is armed, or maxMs passed.
  // True when idle.
  bool RunUntilIdle(uint64_t maxMs);
  size_t TimersArmed() const { return timers_.size(); }
  size_t InFlight() const { return inFlight_; }

  std::vector<Delivery> &deliveries(int i) { return nodes_[i]->deliveries; }
  std::vector<Event> &events(int i) { return nodes_[i]->events; }
  std::vector<Captured> capture;
  bool keepCapture = true;
  // Called for each delivery; may send through the engine (the engine allows it).
  std::function<void(int at, const Delivery &)> onDeliver;

 private:
  struct Node {
    SimNet *net;
    int index;
    LumoState *engine = nullptr;
    std::vector<Delivery> deliveries;
    std::vector<Event> events;
  };
  struct Timer {
    int node;
    LumoTimer *slot;
  };
  struct Item {  // one thing due on the queue
    uint64_t time, order;
    int to;                       // arrival: the receiving node; timer: -1
    uintptr_t timer;              // timer id, or 0 for an arrival
    std::vector<uint8_t> packet;  // arrival only
    bool operator<(const Item &o) const {
      return time != o.time ? time > o.time : order > o.order;
    }
  };

  static const LumoClock kClock;
  static int32_t ClockArm(void *context, uintptr_t *id, uint32_t ms, LumoTimer *slot);
  static int32_t ClockRearm(void *context, uintptr_t id, uint32_t ms);
  static int32_t ClockCancel(void *context, uintptr_t id);
  static uint32_t ClockSeconds(void *context);
  static int32_t OnSend(LumoState *engine, uint32_t destination, const void *packet,
                        int32_t length);
  static int32_t OnDeliver(LumoState *engine, uint32_t source, uint32_t destination,
                           const void *message, int32_t length);
  static int32_t OnEvent(LumoState *engine, int32_t code, uint32_t a, uint32_t b);

  LumoState *MakeEngine(Node *node, uint32_t incarnation);
  void Transmit(int from, int to, const uint8_t *packet, int32_t length);
  void Schedule(uint64_t time, int to, uintptr_t timer, std::vector<uint8_t> packet);
  bool Step(uint64_t limit);

  std::vector<std::unique_ptr<Node>> nodes_;
  Session session_{};
  std::mt19937_64 random_;
  Channel default_;
  std::map<std::pair<int, int>, Channel> channels_;
  std::set<std::pair<int, int>> cut_;
  std::vector<DropRule> rules_;
  SendHook sendHook_;
  std::vector<Item> queue_;  // a heap
  std::map<uintptr_t, Timer> timers_;
  std::map<uintptr_t, uint64_t> tokens_;  // the order of each timer's live queue entry
  uintptr_t nextTimer_ = 1;
  uint64_t order_ = 0;
  uint64_t now_ = 0;
  size_t inFlight_ = 0;
};

}  // namespace simnet

#endif
