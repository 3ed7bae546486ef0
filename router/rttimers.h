/* Timers for the routing code: the one seam between routing and the clock.
 *
 * Routing (router peers, subscription management) arms one-shot and
 * repeating timers through an RtTimers object instead of calling the event
 * manager directly, so that unit tests can drive time by hand. The daemon
 * gives EvmRtTimers, which forwards to the zpevm_ timer calls of its static
 * session; tests give a manual clock (tests/router/fakes.h).
 *
 * The callback is an EvmProc with the session of the timer object, the
 * closure given at registration, ZPEVM_TIMER and the id. The rules of
 * zephyl/zpevm.h hold: a one-shot id ends when its callback returns, a
 * removed timer is never called, callbacks may add and remove timers.
 * Ids are never 0; add returns 0 on failure. Single-threaded. */
#ifndef ZEPHYL_ROUTER_RTTIMERS_H
#define ZEPHYL_ROUTER_RTTIMERS_H

#include <stdint.h>

#include "zephyl/zpevm.h"

class RtTimers {
 public:
  virtual ~RtTimers() = default;
  virtual EvmEventId add(uint32_t ms, EvmProc proc, void *closure) = 0;
  virtual EvmEventId addRepeating(uint32_t ms, EvmProc proc, void *closure) = 0;
  virtual void remove(EvmEventId id) = 0;
  virtual void reset(EvmEventId id, uint32_t ms) = 0;
};

// The event manager's timers on one session.
class EvmRtTimers : public RtTimers {
 public:
  explicit EvmRtTimers(Session *session) : session_(session) {}
  EvmEventId add(uint32_t ms, EvmProc proc, void *closure) override;
  EvmEventId addRepeating(uint32_t ms, EvmProc proc, void *closure) override;
  void remove(EvmEventId id) override;
  void reset(EvmEventId id, uint32_t ms) override;

 private:
  Session *session_;
};

#endif
