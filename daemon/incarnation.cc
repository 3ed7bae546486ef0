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
  uint32_t now = _zp_sysWallSeconds();
  // Only the second the process started in may belong to a process
  // before it; the wait for it to turn happens at most once, at start-up.
  if (last == 0 && now == theProcessStart) now = _zp_sysWaitPastSecond(now);
  // A session made anew within the second its predecessor started in
  // takes the next second rather than hold the loop (a client churning
  // sessions would otherwise stall every other client).
  if (now <= last) now = last + 1;
  if (now <= theProcessStart) now = theProcessStart + 1;  // the clock was set back
  last = now;
  return now;
}
