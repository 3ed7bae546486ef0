// What the answers of the query inboxes hold and send, bounded in bytes.
// Queries come from any host of the network, and a subscriptions answer
// copies a client's whole list of subjects, so an answer is counted from the
// query until its last part is sent (its copies, "in progress") and, once
// sent to another host, until that host acknowledges it or the engine gives
// the host up (the engine's point-to-point send list holds it meanwhile):
//   - in all, at most QUERY_BUDGET_TOTAL: a subscriptions answer that would
//     pass it is refused, as if memory had run out;
//   - for one destination host, QUERY_BUDGET_HOST: a host with that much in
//     progress or unacknowledged gets no new answer until some is
//     acknowledged (what is in progress still ends);
//   - to one destination host, QUERY_HOST_RATE bytes a second after a first
//     QUERY_BUDGET_HOST: the parts of its answers wait for their turn, so a
//     query whose sender is forged cannot make the daemon flood that host.
//
// Called by the query inbox (daemon/query.cc) and by tests, with the time
// in milliseconds of one monotonic clock. The engines are only read
// (lumo_PtpHeldBytes). One thread.
#ifndef ZEPHYL_DAEMON_QUERY_BUDGET_H
#define ZEPHYL_DAEMON_QUERY_BUDGET_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "daemon/limits.h"
#include "lumo/lumo.h"


class QueryBudget {
 public:
  struct Limits {
    uint64_t total, perHost, perSecond;
  };
  explicit QueryBudget(Limits limits) : limits_(limits) {}

  // An answer in progress of bytes for host (0: this host's own clients)
  // begins, and ends after its last part.
  void Hold(LumoState *engine, uint32_t host, uint64_t bytes);
  void Release(LumoState *engine, uint32_t host, uint64_t bytes);

  // True when an answer in progress of bytes more stays within the total.
  bool Fits(uint64_t bytes) { return Counted() + bytes <= limits_.total; }

  // True while host has less than its bound in progress and unacknowledged.
  bool HostMayGetMore(LumoState *engine, uint32_t host);

  // Milliseconds until host may be sent more, 0 when it may now.
  uint32_t Wait(LumoState *engine, uint32_t host, int64_t nowMs);

  // An answer of bytes was handed to engine for host.
  void Sent(LumoState *engine, uint32_t host, uint64_t bytes, int64_t nowMs);

  // What is counted now, in progress and unacknowledged, after a look at
  // the engines.
  uint64_t Counted();

  // The engine ends: nothing it held counts any more.
  void Forget(LumoState *engine);

 private:
  using Key = std::pair<LumoState *, uint32_t>;
  struct Host {
    uint64_t inProgress = 0;
    uint64_t sent = 0;    // sent and maybe not yet acknowledged
    int64_t credit = 0;   // bytes it may be sent now; below 0 a debt
    int64_t creditAt = 0; // the time credit was worked out
  };
  Host &host(LumoState *engine, uint32_t address);
  // What the answers sent to the key's host may still hold there: never
  // more than the engine holds for it, since it drops acknowledged packets
  // first in, first out.
  uint64_t held(const Key &key, Host &h);
  void refill(Host &h, int64_t nowMs);
  // Forgets the hosts that hold nothing and whose credit is whole again.
  void sweep();

  Limits limits_;
  uint64_t inProgress_ = 0;
  std::map<Key, Host> hosts_;
  size_t sweptSize_ = 0;
  int64_t latest_ = 0;  // the latest time given
};

#endif
