// The pace of a network session's data-loss advisories (see dataloss.h).
#include "daemon/dataloss.h"

#include <limits>

namespace {

// "lost" is sent as a signed 32-bit number: a sum stops at its largest.
uint32_t addLost(uint32_t sum, uint32_t lost) {
  constexpr uint32_t kMost = (uint32_t)std::numeric_limits<int32_t>::max();
  if ((int32_t)lost <= 0) return sum;
  return lost >= kMost - sum ? kMost : sum + lost;
}

}  // namespace

bool DataLossPacer::Admit(const char *name, uint32_t host, uint32_t lost) {
  Key key{name, host};
  auto held = held_.find(key);
  if (held != held_.end()) {
    held->second = addLost(held->second, lost);
    return false;
  }
  if (mayLeave(key)) {
    sent_.insert(key);
    return true;
  }
  held_.emplace(key, addLost(0, lost));
  order_.push_back(key);
  return false;
}

std::vector<DataLossPacer::Advisory> DataLossPacer::NextInterval() {
  sent_.clear();
  std::vector<Advisory> leaving;
  while (!order_.empty() && sent_.size() < kPerInterval) {
    Key key = order_.front();
    order_.pop_front();
    auto held = held_.find(key);
    leaving.push_back({key.first, key.second, held->second});
    held_.erase(held);
    sent_.insert(key);
  }
  return leaving;
}
