// Incarnations never reused for one address and port (see incarnation.h).
#include "daemon/incarnation.h"

#include <unordered_map>

#include "platform/clock.h"

namespace {

// Read when the program starts, before any session can.
const uint32_t theProcessStart = _zp_sysWallSeconds();

std::unordered_map<uint64_t, uint32_t> &lastGiven() {
  static std::unordered_map<uint64_t, uint32_t> theLast;
  return theLast;
}

}  // namespace

uint32_t NewIncarnation(uint32_t address, uint16_t port) {
  uint32_t &last = lastGiven()[(uint64_t)address << 16 | port];
  uint32_t taken = last > theProcessStart ? last : theProcessStart;
  uint32_t now = _zp_sysWallSeconds();
  if (now == taken) now = _zp_sysWaitPastSecond(taken);
  if (now <= taken) now = taken + 1;  // the clock was set back
  last = now;
  return now;
}
