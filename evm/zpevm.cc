// The default event manager: contexts, I/O watches, signal callbacks and the
// loop, on poll. Timers live in the context's timer list (evm/timlst.h); the
// signals' process-wide side (wake pipe, dispositions) in platform/signal.h.
#include "zephyl/zpevm.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>

#include "evm/evmhook.h"
#include "evm/evmid.h"
#include "evm/timlst.h"
#include "platform/poll.h"
#include "platform/signal.h"
#include "foundation/loop.h"
#include "foundation/dynset.h"
#include "foundation/listop.h"
#include "foundation/reclaim.h"

void *_zp_sharedEvmContext = nullptr;

namespace {

constexpr int kSignals = ZPEVM_MAX_SIGNAL + 1;
constexpr int kConditions = 3;  // read, write, except: the order of a pass

struct EvmContext;

// One zpevm_AddIo. The records of one descriptor and condition form a ring;
// its head is the element of the condition's watch set.
struct EvmIoEvent {
  EvmIoEvent *next;
  EvmIoEvent *prev;
  Session *session;
  uint32_t condition;
  int32_t descriptor;
  EvmProc proc;
  void *closure;
  EvmEventId id;
  EvmContext *context;
};

// One zpevm_AddSignal; the links come first, as the list requires.
struct EvmSignalEvent {
  ListOpElem links;
  Session *session;
  int32_t signal;
  EvmProc proc;
  void *closure;
  EvmEventId id;
  EvmContext *context;
};

struct EvmContext {
  EvmEventId handle;            // what zpevm_Make hands out as the context
  int32_t references;
  // The zpevm_MainLoop calls running on this context; the last reference
  // released while one runs leaves the freeing to the outermost of them.
  Reclaim loops;
  DynSet watches[kConditions];  // ring heads, sorted by descriptor
  DynSet ready;                 // I/O records to call in this pass; 0 = removed meanwhile
  DynSet pending;               // signal records to call in this pass; 0 = removed meanwhile
  TimLst *timers;
  ListOpList signalLists[kSignals];
  // Written by the signal handler.
  volatile sig_atomic_t anySignal;
  volatile sig_atomic_t signalFlags[kSignals];
  struct pollfd *polls;  // scratch of one pass: one entry per descriptor
  int32_t pollCapacity;
  int32_t *pollIndex;  // per watch set element, read set first: its entry in polls
};

void (*beforeWaitHook)(long waitMs) = nullptr;

// Every live context of the process; the signal handler walks it, so it is
// only changed with signals blocked.
DynSet evmContexts;

// What poll must report for each condition to count as select would: a
// descriptor at end of file or in error is readable, one in error writable.
// A descriptor closed while watched is reported to all its watchers, so its
// owner learns of it from its own failing call.
constexpr short kPollEvents[kConditions] = {POLLIN, POLLOUT, POLLPRI};
constexpr short kReadyEvents[kConditions] = {POLLIN | POLLHUP | POLLERR | POLLNVAL,
                                             POLLOUT | POLLERR | POLLNVAL, POLLPRI | POLLNVAL};

int conditionIndex(uint32_t condition) {
  switch (condition) {
    case ZPEVM_READ: return 0;
    case ZPEVM_WRITE: return 1;
    case ZPEVM_EXCEPT: return 2;
    default: return -1;
  }
}

int32_t evmCompareIoEvents(uintptr_t a, uintptr_t b) {
  int32_t da = reinterpret_cast<const EvmIoEvent *>(a)->descriptor;
  int32_t db = reinterpret_cast<const EvmIoEvent *>(b)->descriptor;
  return da < db ? -1 : da > db ? 1 : 0;
}

template <typename Record>
Record *recordAt(const DynSet &set, int32_t index) {
  return reinterpret_cast<Record *>(set.elements[index]);
}

// Contexts are handed out as generation-checked handles, not addresses, so a
// handle kept after its context was freed is refused even when a new context
// took the same memory.
constexpr int32_t kContextKind = -1;

EvmContext *liveContext(const void *handle) {
  return static_cast<EvmContext *>(
      evmId_Lookup(reinterpret_cast<EvmEventId>(handle), kContextKind));
}

// The link's rule (foundation/loop.h): a context's loop runs while a
// zpevm_MainLoop of it is on the stack.
bool loopOfContextRuns(void *handle) {
  const EvmContext *context = liveContext(handle);
  return context != nullptr && context->loops.depth > 0;
}

EvmContext *contextOf(const Session *session) {
  return session == nullptr ? nullptr : liveContext(session->evmContext);
}

void evmSignalHandler(int signal) {
  if (signal >= 0 && signal < kSignals) {
    for (int32_t i = 0; i < evmContexts.count; i++) {
      EvmContext *context = recordAt<EvmContext>(evmContexts, i);
      if (context->signalLists[signal].head != nullptr) {
        context->signalFlags[signal] = 1;
        context->anySignal = 1;
      }
    }
  }
  _zp_sysSignalWake();
}

// Frees every record still registered and the context itself; the context
// is already out of evmContexts.
void freeContext(EvmContext *context) {
  for (DynSet &watch : context->watches) {
    for (int32_t i = 0; i < watch.count; i++) {
      EvmIoEvent *head = recordAt<EvmIoEvent>(watch, i);
      EvmIoEvent *record = head;
      do {
        EvmIoEvent *next = record->next;
        evmId_FreeRecord(record);
        record = next;
      } while (record != head);
    }
    free(watch.elements);
  }
  for (int signal = 0; signal < kSignals; signal++) {
    ListOpList &list = context->signalLists[signal];
    while (list.head != nullptr) {
      auto *record = reinterpret_cast<EvmSignalEvent *>(list.head);
      {
        SysSignalBlock block;
        listOp_Remove(&list, record);
        _zp_sysSignalRelease(signal);
      }
      evmId_FreeRecord(record);
    }
  }
  timLst_Destroy(context->timers);
  free(context->ready.elements);
  free(context->pending.elements);
  free(context->polls);
  free(context->pollIndex);
  free(context);
}

void evmReleaseContext(EvmContext *context) {
  if (--context->references > 0) return;
  {
    SysSignalBlock block;
    DSRemoveByContent(&evmContexts, reinterpret_cast<uintptr_t>(context));
  }
  if (_zp_sharedEvmContext == reinterpret_cast<void *>(context->handle))
    _zp_sharedEvmContext = nullptr;
  evmId_Release(context->handle);
  // From here on every call with this context is refused; a loop still
  // running on it stops after the current callback and frees it.
  if (reclaimEnd(context->loops)) freeContext(context);
}

// Appends a ring to the ready set: the head, then the others from the most
// recently added to the oldest.
void collectRing(EvmContext *context, EvmIoEvent *head) {
  EvmIoEvent *record = head;
  do {
    // A record that does not fit now is still ready at the next pass.
    DSAdd(&context->ready, reinterpret_cast<uintptr_t>(record));
    record = record->prev;
  } while (record != head);
}

void collectSignals(EvmContext *context) {
  context->anySignal = 0;
  for (int signal = 0; signal < kSignals; signal++) {
    if (!context->signalFlags[signal]) continue;
    context->signalFlags[signal] = 0;
    for (ListOpElem *elem = context->signalLists[signal].head; elem != nullptr; elem = elem->next) {
      DSAdd(&context->pending, reinterpret_cast<uintptr_t>(elem));
    }
  }
}

// The first element of watch set c in pollIndex.
int32_t pollIndexBase(const EvmContext *context, int c) {
  int32_t base = 0;
  for (int k = 0; k < c; k++) base += context->watches[k].count;
  return base;
}

// Lays out one pollfd per watched descriptor, whatever its conditions (the
// system bounds the entries of one wait by the open-files limit, as select
// bounds descriptors), by merging the three sorted watch sets; then the wake
// pipe. Returns the count, or -1 when memory runs out.
int32_t layoutPolls(EvmContext *context) {
  int32_t watched = pollIndexBase(context, kConditions);
  if (watched + 1 > context->pollCapacity) {
    void *grown = realloc(context->polls, static_cast<size_t>(watched + 1) * sizeof(struct pollfd));
    if (grown == nullptr) return -1;
    context->polls = static_cast<struct pollfd *>(grown);
    grown = realloc(context->pollIndex, static_cast<size_t>(watched + 1) * sizeof(int32_t));
    if (grown == nullptr) return -1;
    context->pollIndex = static_cast<int32_t *>(grown);
    context->pollCapacity = watched + 1;
  }
  int32_t next[kConditions] = {0, 0, 0};
  int32_t n = 0;
  for (;;) {
    int32_t fd = -1;
    for (int c = 0; c < kConditions; c++) {
      if (next[c] == context->watches[c].count) continue;
      int32_t d = recordAt<EvmIoEvent>(context->watches[c], next[c])->descriptor;
      if (fd < 0 || d < fd) fd = d;
    }
    if (fd < 0) break;
    context->polls[n] = {fd, 0, 0};
    for (int c = 0; c < kConditions; c++) {
      if (next[c] == context->watches[c].count) continue;
      if (recordAt<EvmIoEvent>(context->watches[c], next[c])->descriptor != fd) continue;
      context->polls[n].events = static_cast<short>(context->polls[n].events | kPollEvents[c]);
      context->pollIndex[pollIndexBase(context, c) + next[c]++] = n;
    }
    n++;
  }
  context->polls[n++] = {_zp_sysSignalWakeDescriptor(), POLLIN, 0};  // fd -1 is ignored by poll
  return n;
}

// One wait: fills the pending-signal set, or else the ready set. Signals
// win: when one has come, the pass's readiness is dropped (it is still
// there at the next pass).
void evmPollPass(EvmContext *context, const struct timeval *wait) {
  int32_t ready = 0;
  // What the pass's callbacks gathered leaves before the loop waits (and
  // before the watches are laid out: a socket found full adds one).
  gatherFlushAll();
  if (!context->anySignal) {
    int32_t n = layoutPolls(context);
    if (n < 0) {
      errno = ENOMEM;
      perror("select");
      return;
    }
    struct timespec limit;
    if (wait != nullptr) limit = {wait->tv_sec, static_cast<long>(wait->tv_usec) * 1000};
    if (beforeWaitHook != nullptr)
      beforeWaitHook(wait != nullptr ? limit.tv_sec * 1000 + (limit.tv_nsec + 999999) / 1000000 : -1);
    ready = _zp_sysPoll(context->polls, static_cast<nfds_t>(n), wait != nullptr ? &limit : nullptr);
    if (ready < 0 && errno != EINTR) perror("select");
    if (ready < 0 || context->polls[n - 1].revents != 0) _zp_sysSignalDrain();
  }
  if (context->anySignal) {
    collectSignals(context);
    return;
  }
  if (ready <= 0) return;
  const int32_t *index = context->pollIndex;
  for (int c = 0; c < kConditions; c++) {
    for (int32_t i = 0; i < context->watches[c].count; i++, index++) {
      if (context->polls[*index].revents & kReadyEvents[c]) {
        collectRing(context, recordAt<EvmIoEvent>(context->watches[c], i));
      }
    }
  }
}

bool mustStop(const Session *session, const EvmContext *context) {
  return session->terminatePending != 0 || context->loops.ended;
}

// Calls the records collected in set from base on, skipping the zeroed
// ones, then gives the slots back. Callbacks may zero slots; a loop run from
// inside a callback collects and calls behind the outer pass's slots (its
// base is where the outer pass ends) and gives them back before it returns,
// so the count is read afresh each step.
template <typename Record>
void dispatch(Session *session, EvmContext *context, DynSet *set, int32_t base, int32_t kind) {
  for (int32_t i = base; i < set->count && !mustStop(session, context); i++) {
    Record *record = recordAt<Record>(*set, i);
    if (record != nullptr) record->proc(record->session, record->closure, kind, record->id);
  }
  set->count = base;
}

// A record may wait in the pass of an outer and of a nested loop at once.
void zeroEverywhere(DynSet *set, void *record) {
  while (DSZeroByContent(set, reinterpret_cast<uintptr_t>(record)) >= 0) {
  }
}

int32_t mapTimerResult(int32_t result) {
  switch (result) {
    case TIMLST_OK: return ZPEVM_OK;
    case TIMLST_BAD_PROC: return ZPEVM_INVALID_CALLBACK;
    case TIMLST_BAD_TIMER:
    case TIMLST_BAD_LIST: return ZPEVM_INVALID_ID;
    default: return ZPEVM_NO_MEMORY;
  }
}

}  // namespace

void evmHook_SetBeforeWait(void (*hook)(long waitMs)) { beforeWaitHook = hook; }

int32_t zpevm_Make(void **out) {
  if (out == nullptr) return ZPEVM_INIT_FAILURE;
  auto *context = static_cast<EvmContext *>(calloc(1, sizeof(EvmContext)));
  if (context == nullptr) return ZPEVM_NO_MEMORY;
  loopSetRule(loopOfContextRuns);
  if (timLst_Create(&context->timers, 256, 1000) != TIMLST_OK) {
    free(context);
    return ZPEVM_NO_MEMORY;
  }
  for (ListOpList &list : context->signalLists) listOp_Init(&list);
  context->references = 1;
  bool added;
  {
    SysSignalBlock block;
    added = DSAdd(&evmContexts, reinterpret_cast<uintptr_t>(context)) != 0;
  }
  context->handle = added ? evmId_Register(context, kContextKind) : 0;
  if (context->handle == 0) {
    if (added) {
      SysSignalBlock block;
      DSRemoveByContent(&evmContexts, reinterpret_cast<uintptr_t>(context));
    }
    freeContext(context);
    return ZPEVM_NO_MEMORY;
  }
  *out = reinterpret_cast<void *>(context->handle);
  return ZPEVM_OK;
}

void zpevm_AddContextReference(void *context) {
  if (EvmContext *live = liveContext(context)) live->references++;
}

int32_t zpevm_MainLoop(Session *session) {
  EvmContext *context = contextOf(session);
  if (context == nullptr) return ZPEVM_NOT_INITIALIZED;
  // Slots below these belong to the pass of an outer loop still walking them.
  int32_t pendingBase = context->pending.count;
  int32_t readyBase = context->ready.count;
  bool released;
  {
    ReclaimScope loop(context->loops, [context] { freeContext(context); });
    while (!mustStop(session, context)) {
      struct timeval wait;
      bool timed = timLst_CheckTimers(context->timers, &wait) == TIMLST_OK;
      if (mustStop(session, context)) break;
      evmPollPass(context, timed ? &wait : nullptr);
      dispatch<EvmSignalEvent>(session, context, &context->pending, pendingBase, ZPEVM_SIGNAL);
      dispatch<EvmIoEvent>(session, context, &context->ready, readyBase, ZPEVM_IO);
    }
    context->pending.count = pendingBase;
    context->ready.count = readyBase;
    gatherFlushAll();  // nothing gathers once no loop runs
    released = !loop.alive();  // then the outermost loop frees it as it returns
  }
  if (!released) evmReleaseContext(context);
  return ZPEVM_OK;
}

int32_t zpevm_AddIo(Session *session, EvmEventId *id, int32_t descriptor, uint32_t condition, EvmProc proc,
                    void *closure) {
  EvmContext *context = contextOf(session);
  if (context == nullptr) return ZPEVM_NOT_INITIALIZED;
  if (id == nullptr) return ZPEVM_INVALID_ID;
  if (descriptor < 0) return ZPEVM_INVALID_SOURCE;
  if (proc == nullptr) return ZPEVM_INVALID_CALLBACK;
  int c = conditionIndex(condition);
  if (c < 0) return ZPEVM_INVALID_CONDITION;
  auto *record = evmId_NewRecord<EvmIoEvent>(ZPEVM_IO);
  if (record == nullptr) return ZPEVM_NO_MEMORY;
  *record = {record, record, session, condition, descriptor, proc, closure, record->id, context};
  DynSet &watch = context->watches[c];
  int32_t found = DSFindByContentOrdered(&watch, reinterpret_cast<uintptr_t>(record), evmCompareIoEvents);
  if (found >= 0) {
    EvmIoEvent *head = recordAt<EvmIoEvent>(watch, found);
    record->next = head;
    record->prev = head->prev;
    head->prev->next = record;
    head->prev = record;
  } else if (!DSAddOrdered(&watch, reinterpret_cast<uintptr_t>(record), evmCompareIoEvents)) {
    evmId_FreeRecord(record);
    return ZPEVM_NO_MEMORY;
  }
  *id = record->id;
  return ZPEVM_OK;
}

int32_t zpevm_RemoveIo(Session *session, EvmEventId id) {
  if (contextOf(session) == nullptr) return ZPEVM_NOT_INITIALIZED;
  auto *record = static_cast<EvmIoEvent *>(evmId_Lookup(id, ZPEVM_IO));
  if (record == nullptr) return ZPEVM_INVALID_ID;
  EvmContext *context = record->context;
  zeroEverywhere(&context->ready, record);
  DynSet &watch = context->watches[conditionIndex(record->condition)];
  int32_t found = DSFindByContentOrdered(&watch, reinterpret_cast<uintptr_t>(record), evmCompareIoEvents);
  if (record->next != record) {
    if (recordAt<EvmIoEvent>(watch, found) == record)
      watch.elements[found] = reinterpret_cast<uintptr_t>(record->prev);
    record->prev->next = record->next;
    record->next->prev = record->prev;
  } else {
    DSRemoveByContentOrdered(&watch, reinterpret_cast<uintptr_t>(record), evmCompareIoEvents);
  }
  evmId_FreeRecord(record);
  return ZPEVM_OK;
}

int32_t zpevm_AddSignal(Session *session, EvmEventId *id, int32_t signal, EvmProc proc, void *closure) {
  EvmContext *context = contextOf(session);
  if (context == nullptr) return ZPEVM_NOT_INITIALIZED;
  if (id == nullptr) return ZPEVM_INVALID_ID;
  if (static_cast<uint32_t>(signal) > ZPEVM_MAX_SIGNAL) return ZPEVM_INVALID_SIGNAL;
  if (proc == nullptr) return ZPEVM_INVALID_CALLBACK;
  auto *record = evmId_NewRecord<EvmSignalEvent>(ZPEVM_SIGNAL);
  if (record == nullptr) return ZPEVM_NO_MEMORY;
  *record = {{nullptr, nullptr}, session, signal, proc, closure, record->id, context};
  bool caught = false;
  if (_zp_sysSignalOpenWakePipe()) {
    SysSignalBlock block;
    caught = _zp_sysSignalCatch(signal, evmSignalHandler);
    if (caught) {
      ListOpList &list = context->signalLists[signal];
      listOp_Append(&list, list.tail, record);
    }
  }
  if (!caught) {
    evmId_FreeRecord(record);
    return ZPEVM_NOT_SUPPORTED;
  }
  *id = record->id;
  return ZPEVM_OK;
}

int32_t zpevm_RemoveSignal(Session *session, EvmEventId id) {
  if (contextOf(session) == nullptr) return ZPEVM_NOT_INITIALIZED;
  auto *record = static_cast<EvmSignalEvent *>(evmId_Lookup(id, ZPEVM_SIGNAL));
  if (record == nullptr) return ZPEVM_INVALID_ID;
  EvmContext *context = record->context;
  {
    SysSignalBlock block;
    listOp_Remove(&context->signalLists[record->signal], record);
    _zp_sysSignalRelease(record->signal);
  }
  zeroEverywhere(&context->pending, record);
  evmId_FreeRecord(record);
  return ZPEVM_OK;
}

int32_t zpevm_AddTimer(Session *session, EvmEventId *id, uint32_t interval, EvmProc proc, void *closure) {
  EvmContext *context = contextOf(session);
  if (context == nullptr) return ZPEVM_NOT_INITIALIZED;
  return mapTimerResult(timLst_AddTimer(id, context->timers, session, interval, proc, closure));
}

int32_t zpevm_AddRepeatingTimer(Session *session, EvmEventId *id, uint32_t interval, EvmProc proc,
                                void *closure) {
  EvmContext *context = contextOf(session);
  if (context == nullptr) return ZPEVM_NOT_INITIALIZED;
  return mapTimerResult(timLst_AddRepeatingTimer(id, context->timers, session, interval, proc, closure));
}

int32_t zpevm_RemoveTimer(Session *session, EvmEventId id) {
  if (contextOf(session) == nullptr) return ZPEVM_NOT_INITIALIZED;
  return timLst_RemoveTimer(id) == TIMLST_OK ? ZPEVM_OK : ZPEVM_INVALID_ID;
}

int32_t zpevm_ResetTimer(Session *session, EvmEventId id, uint32_t interval) {
  if (contextOf(session) == nullptr) return ZPEVM_NOT_INITIALIZED;
  return mapTimerResult(timLst_ResetTimer(id, interval));
}
