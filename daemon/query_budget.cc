// The bytes that query answers hold (see query_budget.h).
#include "daemon/query_budget.h"

#include <algorithm>

void QueryBudget::Sent(LumoState *engine, uint32_t host, uint64_t bytes) {
  sent_[Key(engine, host)] += bytes;
}

uint64_t QueryBudget::held(std::map<Key, uint64_t>::iterator it) {
  it->second = std::min(it->second, lumo_PtpHeldBytes(it->first.first, it->first.second));
  uint64_t bytes = it->second;
  if (bytes == 0) sent_.erase(it);
  return bytes;
}

bool QueryBudget::HostMayGetMore(LumoState *engine, uint32_t host) {
  auto it = sent_.find(Key(engine, host));
  return it == sent_.end() || held(it) < perHost_;
}

uint64_t QueryBudget::Counted() {
  uint64_t bytes = inProgress_;
  for (auto it = sent_.begin(); it != sent_.end();) bytes += held(it++);
  return bytes;
}

bool QueryBudget::Fits(uint64_t bytes) { return Counted() + bytes <= total_; }

void QueryBudget::Forget(LumoState *engine) {
  auto it = sent_.lower_bound(Key(engine, 0));
  while (it != sent_.end() && it->first.first == engine) it = sent_.erase(it);
}
