/* Timer list: the one-shot and repeating timers of one event manager
 * context, sorted by expiry, fired by timLst_CheckTimers.
 *
 * Time is the monotonic clock in 64-bit microseconds; intervals count ticks
 * of a rate fixed per list (the event manager uses 1000 ticks per second, so
 * its intervals are milliseconds). Timers with equal expiry fire in the
 * order they were set. A timer is due once the clock has passed its expiry.
 *
 * Ownership: the list owns its timers. Callers hold timer ids (evm/evmid.h),
 * which are checked without touching freed memory. A one-shot timer ends
 * when its callback returns; a repeating one when it is removed or its list
 * destroyed.
 *
 * Re-entrancy: callbacks run inside timLst_CheckTimers and may add, remove
 * and reset timers of the same list. A timer added during a check never
 * fires in that check; a due timer removed before its callback has run is
 * not called, and is freed at once; a repeating timer is re-armed before its
 * callback runs, so the callback may reset or remove it. A check run from
 * inside a callback of a check of the same list fires nothing and only
 * reports the wait; a callback must not destroy its own list.
 * Single-threaded. */
#ifndef ZEPHYL_EVM_TIMLST_H
#define ZEPHYL_EVM_TIMLST_H

#include <stdint.h>
#include <sys/time.h>

#include "zephyl/zpevm.h"
#include "zephyl/zptypes.h"

enum {
  TIMLST_OK = 0,
  TIMLST_NO_TIMERS = -249,  // the list holds no timer
  TIMLST_NO_MEMORY = -250,
  TIMLST_BAD_PROC = -252,   // the callback is null
  TIMLST_BAD_TIMER = -254,  // no place for the id, or a timer not live (or, to reset, not waiting)
  TIMLST_BAD_LIST = -255,   // no list, no place for it, or a list not live
};

struct TimLst;

/* Told whenever the first expiry may have changed: wait is the time from now
 * to the first expiry (zero when already due), or null when the list has
 * become empty. */
typedef void (*TimLstUpdateProc)(void *argument, TimLst *list, const struct timeval *wait);

/* An empty list with room for capacity timers (at least 2; it grows). */
int32_t timLst_Create(TimLst **list, int32_t capacity, uint32_t ticksPerSecond);
/* Frees the list and every timer still in it; their ids end. */
int32_t timLst_Destroy(TimLst *list);

/* A timer expiring interval ticks from now; proc(owner, closure, ZPEVM_TIMER,
 * id) is called once, then the timer ends. */
int32_t timLst_AddTimer(EvmEventId *id, TimLst *list, void *owner, uint32_t interval, EvmProc proc,
                        void *closure);
/* The same, repeating every interval ticks (interval 0: fires once). */
int32_t timLst_AddRepeatingTimer(EvmEventId *id, TimLst *list, void *owner, uint32_t interval, EvmProc proc,
                                 void *closure);
/* Cancels a timer. 0 also for a one-shot timer whose callback is running
 * (it ends after the callback, as it would anyway). */
int32_t timLst_RemoveTimer(EvmEventId timer);
/* Re-arms a waiting timer to interval ticks from now; a repeating timer also
 * takes interval as its new period. A timer that is due or running in the
 * current check, and not yet back in the list, is refused. */
int32_t timLst_ResetTimer(EvmEventId timer, uint32_t interval);

/* Fires the due timers, then writes the wait until the next expiry.
 * TIMLST_NO_TIMERS, with the wait unwritten, when no timer is left. */
int32_t timLst_CheckTimers(TimLst *list, struct timeval *wait);
/* Writes the wait until the first expiry (zero when it is due). */
int32_t timLst_TimeOfFirst(struct timeval *wait, TimLst *list);
int32_t timLst_SetUpdateProc(TimLst *list, TimLstUpdateProc proc, void *argument);

/* Test hook: the clock every list reads, in microseconds; nullptr restores
 * CLOCK_MONOTONIC. Not part of the public interface. */
typedef int64_t (*TimLstClock)(void);
void timLst_SetClock(TimLstClock clock);
/* Room in the list's array, for tests of growth. */
int32_t timLst_Capacity(const TimLst *list);

#endif
