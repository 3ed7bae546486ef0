// The bytes that query answers hold and send (see query_budget.h).
#include "daemon/query_budget.h"

#include <algorithm>

QueryBudget::Host &QueryBudget::host(LumoState *engine, uint32_t address) {
  // Records of hosts done with are dropped now and then, so that answers to
  // ever new addresses do not grow the map without end.
  if (hosts_.size() >= 2 * sweptSize_ + 64) sweep();
  auto [it, made] = hosts_.try_emplace(Key(engine, address));
  if (made) {
    it->second.credit = static_cast<int64_t>(limits_.perHost);
    // Hold passes no time, so a new record starts from the latest time seen.
    it->second.creditAt = latest_;
  }
  return it->second;
}

uint64_t QueryBudget::held(const Key &key, Host &h) {
  // The count only shrinks here: with 5000 sent and 3000 held by the engine it becomes 3000, and
  // stays there if other traffic later raises the engine's figure.
  if (h.sent > 0) h.sent = std::min(h.sent, lumo_PtpHeldBytes(key.first, key.second));
  return h.sent;
}

void QueryBudget::refill(Host &h, int64_t nowMs) {
  latest_ = std::max(latest_, nowMs);
  int64_t whole = static_cast<int64_t>(limits_.perHost);
  // When the gain rounds down to 0, creditAt stays put so that short intervals add up: at 500
  // bytes a second, 1 ms gives nothing but 2 ms give 1 byte.
  int64_t gained = (nowMs - h.creditAt) * static_cast<int64_t>(limits_.perSecond) / 1000;
  if (gained > 0) {
    h.credit = std::min(whole, h.credit + gained);
    h.creditAt = nowMs;
  } else if (gained < 0) {
    // The clock went back: restart from the new time and leave the credit as it is.
    h.creditAt = nowMs;
  }
}

void QueryBudget::Hold(LumoState *engine, uint32_t address, uint64_t bytes) {
  inProgress_ += bytes;
  if (address != 0) host(engine, address).inProgress += bytes;
}

void QueryBudget::Release(LumoState *engine, uint32_t address, uint64_t bytes) {
  inProgress_ -= bytes;
  // Looked up without creating, as Forget may already have removed the record; the total above
  // must still go down.
  auto it = hosts_.find(Key(engine, address));
  if (it != hosts_.end()) it->second.inProgress -= bytes;
}

bool QueryBudget::HostMayGetMore(LumoState *engine, uint32_t address) {
  auto it = hosts_.find(Key(engine, address));
  if (it == hosts_.end()) return true;
  return it->second.inProgress + held(it->first, it->second) < limits_.perHost;
}

uint32_t QueryBudget::Wait(LumoState *engine, uint32_t address, int64_t nowMs) {
  auto it = hosts_.find(Key(engine, address));
  if (it == hosts_.end()) return 0;
  refill(it->second, nowMs);
  if (it->second.credit > 0) return 0;
  // Credit has to reach at least 1. At 500 bytes a second a credit of -1 owes 2 bytes, so the wait
  // is 4 ms; rounding up keeps the caller from waking too early. perSecond must not be 0.
  uint64_t owed = static_cast<uint64_t>(-it->second.credit) + 1;
  return static_cast<uint32_t>(std::min<uint64_t>((owed * 1000 + limits_.perSecond - 1) /
                                                      limits_.perSecond,
                                                  UINT32_MAX));
}

void QueryBudget::Sent(LumoState *engine, uint32_t address, uint64_t bytes, int64_t nowMs) {
  Host &h = host(engine, address);
  refill(h, nowMs);
  h.sent += bytes;
  // May go below 0, since Wait lets a part go on any positive credit, whatever its size.
  h.credit -= static_cast<int64_t>(bytes);
}

uint64_t QueryBudget::Counted() {
  uint64_t bytes = inProgress_;
  for (auto &[key, h] : hosts_) bytes += held(key, h);
  return bytes;
}

void QueryBudget::Forget(LumoState *engine) {
  // Keys sort by engine, then address, so address 0 starts the engine's range. This must happen
  // before the engine is destroyed, or held would query it through a dead pointer.
  auto it = hosts_.lower_bound(Key(engine, 0));
  while (it != hosts_.end() && it->first.first == engine) it = hosts_.erase(it);
}

void QueryBudget::sweep() {
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    Host &h = it->second;
    refill(h, latest_);
    // A record still in debt must stay: host would recreate it with full credit and the debt would
    // be lost.
    if (h.inProgress == 0 && held(it->first, h) == 0 &&
        h.credit >= static_cast<int64_t>(limits_.perHost))
      it = hosts_.erase(it);
    else
      ++it;
  }
  sweptSize_ = hosts_.size();
}
