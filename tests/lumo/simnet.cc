/*
 * Runs several engines in one process over a simulated network on a virtual clock. Packets in
 * flight and armed timers share one time-ordered heap; Step pops an entry, moves the clock to its
 * time and calls the engine concerned, whose sends and timer calls come back through the static
 * callbacks and queue more entries. Time moves only inside RunFor and RunUntilIdle, so packets
 * sent and timers armed in between wait for one of them. Chance comes from one seeded generator,
 * drawn in execution order.
 */
#include "lumo/simnet.h"

#include <algorithm>
#include <cstring>

#include "foundation/zppkt.h"

namespace simnet {

namespace {

constexpr uint32_t kEpochSeconds = 1700000000;  // virtual wall clock at time 0

}  // namespace

int16_t Captured::type() const { return (int16_t)zp_get_i16(bytes.data() + LUMO_OFF_TYPE); }
uint32_t Captured::seq() const { return zp_get_u32(bytes.data() + LUMO_OFF_SEQUENCE); }

// The last byte is index + 1, so index 0 ends in 1 and addresses repeat after 256 engines.
uint32_t AddressOf(int index) {
  uint8_t bytes[4] = {10, 0, 0, (uint8_t)(index + 1)};
  return zp_get_ipaddr(bytes);
}

const LumoClock SimNet::kClock = {SimNet::ClockArm, SimNet::ClockRearm, SimNet::ClockCancel,
                                  SimNet::ClockSeconds};

SimNet::SimNet(uint64_t seed) : random_(seed) {}

SimNet::~SimNet() {
  for (auto &node : nodes_) lumo_destroy(node->engine);
}

LumoState *SimNet::MakeEngine(Node *node, uint32_t incarnation) {
  return lumo_init_with_clock(AddressOf(node->index), incarnation, &session_, OnSend, OnDeliver,
                              node, OnEvent, &kClock, node);
}

int SimNet::AddEngine(uint32_t incarnation) {
  // The engine keeps this raw pointer as client data and clock context, so the node lives on the
  // heap, where growth of nodes_ doesn't move it.
  auto node = std::make_unique<Node>();
  node->net = this;
  node->index = (int)nodes_.size();
  node->engine = MakeEngine(node.get(), incarnation);
  nodes_.push_back(std::move(node));
  return (int)nodes_.size() - 1;
}

// The node keeps its index, deliveries and events. Packets in flight name their target by index,
// so they reach the new engine.
void SimNet::Restart(int i, uint32_t incarnation) {
  lumo_destroy(nodes_[i]->engine);
  nodes_[i]->engine = MakeEngine(nodes_[i].get(), incarnation);
}

void SimNet::Partition(int a, int b, bool cut) {
  for (auto link : {std::make_pair(a, b), std::make_pair(b, a)}) {
    if (cut) {
      cut_.insert(link);
    } else {
      cut_.erase(link);
    }
  }
}

int32_t SimNet::Send(int from, int to, const std::vector<uint8_t> &message) {
  return lumo_message_sink(nodes_[from]->engine, to < 0 ? 0 : AddressOf(to), message.data(),
                           (int32_t)message.size());
}

// Hands the packet straight to the engine, past cuts, drop rules, loss and delay.
int32_t SimNet::Feed(int to, const std::vector<uint8_t> &packet) {
  return lumo_packet_sink(nodes_[to]->engine, packet.data(), (int32_t)packet.size());
}

// ---- Clock ----------------------------------------------------------------------

int32_t SimNet::ClockArm(void *context, uintptr_t *id, uint32_t ms, LumoTimer *slot) {
  Node *node = (Node *)context;
  SimNet *net = node->net;
  uintptr_t timer = net->nextTimer_++;
  net->timers_[timer] = Timer{node->index, slot};
  net->Schedule(net->now_ + ms, -1, timer, {});
  *id = timer;
  return 0;
}

// Queues a second entry under the same id and leaves the old one in the heap. Armed at 0 for 500
// ms and re-armed at 100 for 500, a timer has entries at 500 and 600; only the later matches its
// token and fires. An id that has fired or been cancelled gives 2.
int32_t SimNet::ClockRearm(void *context, uintptr_t id, uint32_t ms) {
  SimNet *net = ((Node *)context)->net;
  auto it = net->timers_.find(id);
  if (it == net->timers_.end()) return 2;
  net->Schedule(net->now_ + ms, -1, id, {});
  return 0;
}

int32_t SimNet::ClockCancel(void *context, uintptr_t id) {
  SimNet *net = ((Node *)context)->net;
  net->tokens_.erase(id);
  return net->timers_.erase(id) == 1 ? 0 : 2;
}

uint32_t SimNet::ClockSeconds(void *context) {
  return kEpochSeconds + (uint32_t)(((Node *)context)->net->now_ / 1000);
}

// ---- Engine callbacks ---------------------------------------------------------------

int32_t SimNet::OnSend(LumoState *engine, uint32_t destination, const void *packet,
                       int32_t length) {
  Node *node = (Node *)lumo_client_data(engine);
  SimNet *net = node->net;
  const uint8_t *bytes = (const uint8_t *)packet;
  if (net->sendHook_) {
    int32_t status = net->sendHook_(node->index, bytes, length);
    // A nonzero status from the hook goes back to the engine, and the packet is neither captured
    // nor transmitted.
    if (status != 0) return status;
  }
  if (net->keepCapture) {
    net->capture.push_back(
        Captured{net->now_, node->index, destination, std::vector<uint8_t>(bytes, bytes + length)});
  }
  // A broadcast also loops back to its sender.
  for (auto &peer : net->nodes_) {
    if (destination == 0 || AddressOf(peer->index) == destination) {
      net->Transmit(node->index, peer->index, bytes, length);
    }
  }
  return 0;
}

int32_t SimNet::OnDeliver(LumoState *engine, uint32_t source, uint32_t destination,
                          const void *message, int32_t length) {
  Node *node = (Node *)lumo_client_data(engine);
  const uint8_t *bytes = (const uint8_t *)message;
  node->deliveries.push_back(
      Delivery{source, destination, std::vector<uint8_t>(bytes, bytes + length)});
  if (node->net->onDeliver) node->net->onDeliver(node->index, node->deliveries.back());
  return 0;
}

int32_t SimNet::OnEvent(LumoState *engine, int32_t code, uint32_t a, uint32_t b) {
  if (engine == nullptr) return 0;
  Node *node = (Node *)lumo_client_data(engine);
  node->events.push_back(Event{code, a, b});
  return 0;
}

// ---- The network ----------------------------------------------------------------------

void SimNet::Transmit(int from, int to, const uint8_t *packet, int32_t length) {
  // Cuts count at sending time only: a packet already queued still arrives.
  if (cut_.count({from, to}) != 0) return;
  for (auto &rule : rules_) {
    if (rule(from, to, packet, length)) return;
  }
  auto it = channels_.find({from, to});
  const Channel &c = it != channels_.end() ? it->second : default_;
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  // Testing from != to first spares loopback from loss and duplication and also skips the draw.
  // Adding or dropping a draw shifts the later ones, and so what a given seed produces.
  if (from != to && chance(random_) < c.loss) return;
  int copies = from != to && chance(random_) < c.duplicate ? 2 : 1;
  for (int i = 0; i < copies; i++) {
    uint64_t delay = c.delayMs;
    // Each copy draws its own jitter, so packets can overtake each other: delay 2 with jitter 8
    // gives 2 to 10 ms.
    if (c.jitterMs > 0) delay += std::uniform_int_distribution<uint32_t>(0, c.jitterMs)(random_);
    Schedule(now_ + delay, to, 0, std::vector<uint8_t>(packet, packet + length));
  }
}

void SimNet::Schedule(uint64_t time, int to, uintptr_t timer, std::vector<uint8_t> packet) {
  uint64_t order = order_++;
  if (timer != 0) {
    // The newest order number is the timer's valid token; earlier entries for that id become
    // stale.
    tokens_[timer] = order;
  } else {
    inFlight_++;
  }
  queue_.push_back(Item{time, order, to, timer, std::move(packet)});
  std::push_heap(queue_.begin(), queue_.end());
}

// Runs the next item due at or before limit; false when there is none.
bool SimNet::Step(uint64_t limit) {
  while (!queue_.empty() && queue_.front().time <= limit) {
    std::pop_heap(queue_.begin(), queue_.end());
    // Taken off the heap before dispatch, since the engine may schedule more and reallocate
    // queue_.
    Item item = std::move(queue_.back());
    queue_.pop_back();
    now_ = item.time;
    if (item.timer == 0) {
      inFlight_--;
      lumo_packet_sink(nodes_[item.to]->engine, item.packet.data(), (int32_t)item.packet.size());
      return true;
    }
    auto it = timers_.find(item.timer);
    auto token = tokens_.find(item.timer);
    // Skip the entries of timers cancelled or re-armed since.
    if (it == timers_.end() || token == tokens_.end() || token->second != item.order) continue;
    LumoTimer *slot = it->second.slot;
    // Forgotten before the callback runs, so a callback wanting the timer again must arm a new
    // one.
    timers_.erase(it);
    tokens_.erase(token);
    lumo_timer_expired(slot);
    return true;
  }
  return false;
}

void SimNet::RunFor(uint64_t ms) {
  uint64_t end = now_ + ms;
  while (Step(end)) {
  }
  // The clock reaches the end even when nothing was due.
  now_ = end;
}

bool SimNet::RunUntilIdle(uint64_t maxMs) {
  uint64_t end = now_ + maxMs;
  // Checks timers and packets rather than queue_, which may still hold stale entries. The clock
  // stays at the last entry taken.
  while ((!timers_.empty() || inFlight_ > 0) && Step(end)) {
  }
  return timers_.empty() && inFlight_ == 0;
}

}  // namespace simnet
