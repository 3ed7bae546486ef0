// What the answers of the query inboxes hold, bounded in bytes. Queries come
// from any host of the network and a subscriptions answer copies a client's
// whole list, so an answer is counted from the query until its last part is
// sent (its copies) and, once sent to another host, until that host
// acknowledges it or the engine gives the host up (the engine's
// point-to-point send list holds it meanwhile):
//   - in all, at most QUERY_BUDGET_TOTAL: a subscriptions answer that would
//     pass it is refused, as if memory had run out;
//   - for one destination host, QUERY_BUDGET_HOST: a host holding that much
//     gets no new answer (its answers in progress still end) until it has
//     acknowledged some.
//
// Called by the query inbox (daemon/query.cc) and by tests. The engines are
// only read (lumo_PtpHeldBytes). One thread.
#ifndef ZEPHYL_DAEMON_QUERY_BUDGET_H
#define ZEPHYL_DAEMON_QUERY_BUDGET_H

#include <cstdint>
#include <map>
#include <utility>

#include "lumo/lumo.h"

enum : uint64_t {
  QUERY_BUDGET_TOTAL = 64u << 20,
  QUERY_BUDGET_HOST = 4u << 20,
};

class QueryBudget {
 public:
  QueryBudget(uint64_t total, uint64_t perHost) : total_(total), perHost_(perHost) {}

  // An answer in progress takes bytes, and gives them back after its last part.
  void Hold(uint64_t bytes) { inProgress_ += bytes; }
  void Release(uint64_t bytes) { inProgress_ -= bytes; }

  // An answer of bytes was handed to engine for host.
  void Sent(LumoState *engine, uint32_t host, uint64_t bytes);

  // True while host holds less than the per-host bound of answers.
  bool HostMayGetMore(LumoState *engine, uint32_t host);

  // True when an answer in progress of bytes more stays within the total.
  bool Fits(uint64_t bytes);

  // What is counted now, in progress and sent, after a look at the engines.
  uint64_t Counted();

  // The engine ends: nothing it held counts any more.
  void Forget(LumoState *engine);

 private:
  using Key = std::pair<LumoState *, uint32_t>;
  // What the answers sent to the key's host may still hold there: never
  // more than the engine holds for it, since it drops acknowledged packets
  // first in, first out. Drops the key once nothing is held.
  uint64_t held(std::map<Key, uint64_t>::iterator it);

  uint64_t total_, perHost_;
  uint64_t inProgress_ = 0;
  std::map<Key, uint64_t> sent_;
};

#endif
