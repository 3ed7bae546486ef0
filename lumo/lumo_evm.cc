// The production clock of the engine: timers on the session's event manager,
// seconds from time(). Kept apart so that the engine core does not depend on
// the event manager and runs on a simulator's clock as well.

#include "lumo/lumo.h"
#include "platform/clock.h"
#include "zephyl/zpevm.h"

namespace {

void timer_fired(Session *, void *closure, int32_t, EvmEventId) {
  lumo_timer_expired((LumoTimer *)closure);
}

int32_t evm_arm(void *context, uintptr_t *id, uint32_t ms, LumoTimer *slot) {
  EvmEventId event = 0;
  int32_t result = zpevm_AddTimer((Session *)context, &event, ms, timer_fired, slot);
  *id = result == 0 ? event : 0;
  return result;
}

int32_t evm_rearm(void *context, uintptr_t id, uint32_t ms) {
  return zpevm_ResetTimer((Session *)context, id, ms);
}

int32_t evm_cancel(void *context, uintptr_t id) {
  return zpevm_RemoveTimer((Session *)context, id);
}

uint32_t wall_seconds(void *) { return _zp_sysWallSeconds(); }

const LumoClock kEvmClock = {evm_arm, evm_rearm, evm_cancel, wall_seconds};

}  // namespace

LumoState *lumo_init(uint32_t ownAddress, uint32_t incarnation, Session *session,
                     LumoSendProc send, LumoDeliverProc deliver, void *clientData,
                     LumoEventProc event) {
  return lumo_init_with_clock(ownAddress, incarnation, session, send, deliver, clientData, event,
                              &kEvmClock, session);
}
