#include "evm/timlst.h"

#include <stdlib.h>
#include <string.h>

#include "platform/clock.h"

#include "evm/evmid.h"
#include "foundation/dynset.h"

struct TimLstTimer {
  int64_t expiry;  // microseconds of the list's clock
  void *owner;     // handed to the callback as its session
  EvmProc callback;
  void *closure;
  TimLst *list;
  EvmEventId id;
  uint32_t interval;  // ticks; 0 for a one-shot timer
  bool ended;         // removed while its callback runs: the check frees it
};

struct TimLst {
  uint32_t ticksPerSecond;
  TimLstUpdateProc updateProc;
  void *updateArgument;
  TimLst *self;          // this list while it lives
  TimLstTimer **timers;  // ascending expiry
  int32_t count;
  int32_t capacity;
  DynSet expired;        // due timers of the check in progress; 0 = removed meanwhile
  TimLstTimer *running;  // the timer whose callback runs now
  bool checking;         // a check is firing timers
};

namespace {

TimLstClock readClock = _zp_sysMonotonicMicros;

bool isLive(const TimLst *list) { return list != nullptr && list->self == list; }

int64_t ticksToMicros(const TimLst *list, uint32_t ticks) {
  uint32_t rate = list->ticksPerSecond;
  return static_cast<int64_t>(ticks / rate) * 1000000 + static_cast<int64_t>(ticks % rate) * (1000000 / rate);
}

void toTimeval(int64_t micros, struct timeval *wait) {
  if (micros < 0) micros = 0;
  wait->tv_sec = static_cast<time_t>(micros / 1000000);
  wait->tv_usec = static_cast<suseconds_t>(micros % 1000000);
}

int32_t findTimer(const TimLst *list, const TimLstTimer *timer) {
  for (int32_t i = 0; i < list->count; i++) {
    if (list->timers[i] == timer) return i;
  }
  return -1;
}

// Removes n timers from position on, closing the gap.
void shiftTimers(TimLst *list, int32_t position, int32_t n) {
  memmove(&list->timers[position], &list->timers[position + n],
          static_cast<size_t>(list->count - position - n) * sizeof(TimLstTimer *));
  list->count -= n;
}

// Opens one free place at position, growing the array by half when full.
bool openTimers(TimLst *list, int32_t position) {
  if (list->count == list->capacity) {
    int32_t grown = list->capacity * 3 / 2;
    auto *bigger = static_cast<TimLstTimer **>(malloc(static_cast<size_t>(grown) * sizeof(TimLstTimer *)));
    if (bigger == nullptr) return false;
    memcpy(bigger, list->timers, static_cast<size_t>(list->count) * sizeof(TimLstTimer *));
    free(list->timers);
    list->timers = bigger;
    list->capacity = grown;
  }
  memmove(&list->timers[position + 1], &list->timers[position],
          static_cast<size_t>(list->count - position) * sizeof(TimLstTimer *));
  list->count++;
  return true;
}

void notifyUpdate(TimLst *list) {
  if (list->updateProc == nullptr) return;
  struct timeval wait;
  bool any = timLst_TimeOfFirst(&wait, list) == TIMLST_OK;
  list->updateProc(list->updateArgument, list, any ? &wait : nullptr);
}

// Inserts behind every timer with the same or an earlier expiry, so equal
// expiries keep the order in which they were set.
bool setTimer(TimLst *list, TimLstTimer *timer, bool force) {
  int32_t low = 0, high = list->count;
  while (low < high) {
    int32_t probe = low + (high - low) / 2;
    if (list->timers[probe]->expiry <= timer->expiry) {
      low = probe + 1;
    } else {
      high = probe;
    }
  }
  if (!openTimers(list, low)) return false;
  list->timers[low] = timer;
  if (low == 0 || force) notifyUpdate(list);
  return true;
}

int32_t addTimer(EvmEventId *id, TimLst *list, void *owner, uint32_t interval, uint32_t repeat, EvmProc proc,
                 void *closure) {
  if (id == nullptr) return TIMLST_BAD_TIMER;
  if (!isLive(list)) return TIMLST_BAD_LIST;
  if (proc == nullptr) return TIMLST_BAD_PROC;
  auto *timer = evmId_NewRecord<TimLstTimer>(ZPEVM_TIMER);
  if (timer == nullptr) return TIMLST_NO_MEMORY;
  timer->expiry = readClock() + ticksToMicros(list, interval);
  timer->owner = owner;
  timer->callback = proc;
  timer->closure = closure;
  timer->list = list;
  timer->interval = repeat;
  if (!setTimer(list, timer, false)) {
    evmId_FreeRecord(timer);
    return TIMLST_NO_MEMORY;
  }
  *id = timer->id;
  return TIMLST_OK;
}

// Calls one due timer. A repeating timer goes back into the list first, so
// that its callback may reset or remove it; if it cannot (no memory for a
// larger array), it ends after this call like a one-shot timer.
// Whether it ends is decided before the call: a repeating timer that resets
// itself to 0 in its callback is back in the list as a one-shot timer and
// must live there until it fires.
void fireTimer(TimLst *list, TimLstTimer *timer, int64_t now) {
  bool oneShot = timer->interval == 0;
  if (!oneShot) {
    timer->expiry = now + ticksToMicros(list, timer->interval);
    if (!setTimer(list, timer, false)) timer->ended = true;
  }
  list->running = timer;
  timer->callback(static_cast<Session *>(timer->owner), timer->closure, ZPEVM_TIMER, timer->id);
  list->running = nullptr;
  if (oneShot || timer->ended) evmId_FreeRecord(timer);
}

}  // namespace

void timLst_SetClock(TimLstClock clock) { readClock = clock != nullptr ? clock : _zp_sysMonotonicMicros; }

int32_t timLst_Capacity(const TimLst *list) { return isLive(list) ? list->capacity : 0; }

int32_t timLst_Create(TimLst **list, int32_t capacity, uint32_t ticksPerSecond) {
  if (list == nullptr || ticksPerSecond == 0 || ticksPerSecond > 1000000) return TIMLST_BAD_LIST;
  if (capacity < 2) capacity = 2;
  auto *made = static_cast<TimLst *>(calloc(1, sizeof(TimLst)));
  if (made == nullptr) return TIMLST_NO_MEMORY;
  made->timers = static_cast<TimLstTimer **>(malloc(static_cast<size_t>(capacity) * sizeof(TimLstTimer *)));
  made->expired.elements = static_cast<uintptr_t *>(malloc(32 * sizeof(uintptr_t)));
  if (made->timers == nullptr || made->expired.elements == nullptr) {
    free(made->timers);
    free(made->expired.elements);
    free(made);
    return TIMLST_NO_MEMORY;
  }
  made->expired.capacity = 32;
  made->capacity = capacity;
  made->ticksPerSecond = ticksPerSecond;
  made->self = made;
  *list = made;
  return TIMLST_OK;
}

int32_t timLst_Destroy(TimLst *list) {
  if (!isLive(list)) return TIMLST_BAD_LIST;
  for (int32_t i = 0; i < list->count; i++) evmId_FreeRecord(list->timers[i]);
  for (int32_t i = 0; i < list->expired.count; i++) {
    if (list->expired.elements[i] != 0)
      evmId_FreeRecord(reinterpret_cast<TimLstTimer *>(list->expired.elements[i]));
  }
  free(list->timers);
  free(list->expired.elements);
  list->self = nullptr;
  free(list);
  return TIMLST_OK;
}

int32_t timLst_AddTimer(EvmEventId *id, TimLst *list, void *owner, uint32_t interval, EvmProc proc,
                        void *closure) {
  return addTimer(id, list, owner, interval, 0, proc, closure);
}

int32_t timLst_AddRepeatingTimer(EvmEventId *id, TimLst *list, void *owner, uint32_t interval, EvmProc proc,
                                 void *closure) {
  return addTimer(id, list, owner, interval, interval, proc, closure);
}

int32_t timLst_RemoveTimer(EvmEventId id) {
  auto *timer = static_cast<TimLstTimer *>(evmId_Lookup(id, ZPEVM_TIMER));
  if (timer == nullptr) return TIMLST_BAD_TIMER;
  TimLst *list = timer->list;
  int32_t position = findTimer(list, timer);
  if (position >= 0) {
    shiftTimers(list, position, 1);
    if (position == 0) notifyUpdate(list);
  }
  if (timer == list->running) {
    timer->ended = true;  // the check frees it once the callback returns
  } else {
    // A due timer still waiting for its call is only in the expired set.
    DSZeroByContent(&list->expired, reinterpret_cast<uintptr_t>(timer));
    evmId_FreeRecord(timer);
  }
  return TIMLST_OK;
}

int32_t timLst_ResetTimer(EvmEventId id, uint32_t interval) {
  auto *timer = static_cast<TimLstTimer *>(evmId_Lookup(id, ZPEVM_TIMER));
  if (timer == nullptr || timer->ended) return TIMLST_BAD_TIMER;
  TimLst *list = timer->list;
  int32_t position = findTimer(list, timer);
  if (position < 0) return TIMLST_BAD_TIMER;
  shiftTimers(list, position, 1);
  timer->expiry = readClock() + ticksToMicros(list, interval);
  if (timer->interval != 0) timer->interval = interval;
  setTimer(list, timer, position == 0);  // cannot fail: a place was just freed
  return TIMLST_OK;
}

int32_t timLst_CheckTimers(TimLst *list, struct timeval *wait) {
  if (!isLive(list)) return TIMLST_BAD_LIST;
  // A loop run from inside one of this check's callbacks only learns the
  // wait: firing now would reuse the expired set under the outer walk.
  if (list->checking) return timLst_TimeOfFirst(wait, list);
  if (list->count == 0) return TIMLST_NO_TIMERS;
  int64_t now = readClock();
  list->expired.count = 0;
  int32_t due = 0;
  while (due < list->count && list->timers[due]->expiry < now &&
         DSAdd(&list->expired, reinterpret_cast<uintptr_t>(list->timers[due]))) {
    due++;
  }
  if (due == 0) {
    toTimeval(list->timers[0]->expiry - now, wait);
    return TIMLST_OK;
  }
  shiftTimers(list, 0, due);
  list->checking = true;
  // Callbacks may zero later entries (removed timers) and add timers to the
  // list, never to this set, so the count is read afresh each step.
  for (int32_t i = 0; i < list->expired.count; i++) {
    auto *timer = reinterpret_cast<TimLstTimer *>(list->expired.elements[i]);
    if (timer == nullptr) continue;
    list->expired.elements[i] = 0;  // no longer waiting: a removal now ends it after the call
    fireTimer(list, timer, now);
  }
  list->expired.count = 0;
  list->checking = false;
  int32_t result = timLst_TimeOfFirst(wait, list);
  if (result == TIMLST_OK && list->updateProc != nullptr) list->updateProc(list->updateArgument, list, wait);
  return result;
}

int32_t timLst_TimeOfFirst(struct timeval *wait, TimLst *list) {
  if (!isLive(list)) return TIMLST_BAD_LIST;
  if (list->count == 0) return TIMLST_NO_TIMERS;
  toTimeval(list->timers[0]->expiry - readClock(), wait);
  return TIMLST_OK;
}

int32_t timLst_SetUpdateProc(TimLst *list, TimLstUpdateProc proc, void *argument) {
  if (!isLive(list)) return TIMLST_BAD_LIST;
  list->updateProc = proc;
  list->updateArgument = argument;
  return TIMLST_OK;
}
