/*
 * Forwards timer calls to the event manager on the held session, turning a failed add into id 0,
 * which remove and reset ignore without calling it.
 */
#include "router/rttimers.h"

EvmEventId EvmRtTimers::add(uint32_t ms, EvmProc proc, void *closure) {
  EvmEventId id = 0;
  return zpevm_AddTimer(session_, &id, ms, proc, closure) == 0 ? id : 0;
}

EvmEventId EvmRtTimers::addRepeating(uint32_t ms, EvmProc proc, void *closure) {
  EvmEventId id = 0;
  return zpevm_AddRepeatingTimer(session_, &id, ms, proc, closure) == 0 ? id : 0;
}

void EvmRtTimers::remove(EvmEventId id) {
  if (id != 0) zpevm_RemoveTimer(session_, id);
}

void EvmRtTimers::reset(EvmEventId id, uint32_t ms) {
  if (id != 0) zpevm_ResetTimer(session_, id, ms);
}
