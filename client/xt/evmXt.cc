// The event manager operations on the X Toolkit Intrinsics: descriptor
// watches are alternate inputs, timers are timeouts, the loop is the
// application's XtAppContext dispatching one event at a time.
//
// Every X Toolkit registration carries the record's id (evm/evmid.h) as its
// client data, never the record's address: a callback for a registration
// whose record has gone finds nothing in the id table and does nothing, so
// no freed record is ever read.
#include <stdlib.h>

#include "evm/evmid.h"
#include "zephyl/zpXt.h"
#include "zephyl/zpevm.h"

namespace {

// One descriptor watch (kind ZPEVM_IO) or timer (kind ZPEVM_TIMER).
struct XtEvmEvent {
  XtAppContext app;        // the session's context when registered
  Session *session;        // handed back to the callback
  unsigned long xtId;      // the current XtInputId or XtIntervalId
  int32_t descriptor;      // watches only
  EvmProc proc;
  void *closure;
  uint32_t repeatInterval; // timers: 0 for one-shot
  EvmEventId id;
};

XtAppContext appOf(const Session *session) {
  return session == nullptr ? nullptr : static_cast<XtAppContext>(session->evmContext);
}

XtPointer clientData(EvmEventId id) { return reinterpret_cast<XtPointer>(id); }

EvmEventId idOf(XtPointer clientData) { return reinterpret_cast<EvmEventId>(clientData); }

XtEvmEvent *liveRecord(EvmEventId id, int32_t kind) {
  return static_cast<XtEvmEvent *>(evmId_Lookup(id, kind));
}

void ourIoHandler(XtPointer data, int *source, XtInputId *xtId) {
  XtEvmEvent *record = liveRecord(idOf(data), ZPEVM_IO);
  if (record == nullptr || record->descriptor != *source || record->xtId != *xtId) return;
  // The callback may remove the watch: nothing of it is read afterwards.
  record->proc(record->session, record->closure, ZPEVM_IO, record->id);
}

void ourTimeOut(XtPointer data, XtIntervalId *xtId) {
  XtEvmEvent *record = liveRecord(idOf(data), ZPEVM_TIMER);
  if (record == nullptr || record->xtId != *xtId) return;
  Session *session = record->session;
  EvmProc proc = record->proc;
  void *closure = record->closure;
  EvmEventId id = record->id;
  if (record->repeatInterval != 0) {
    // Armed again before the call, so the callback may remove or reset it.
    record->xtId = XtAppAddTimeOut(record->app, record->repeatInterval, ourTimeOut, data);
  } else {
    // A one-shot timer ends as its callback is called.
    evmId_FreeRecord(record);
  }
  proc(session, closure, ZPEVM_TIMER, id);
}

unsigned long inputMask(uint32_t condition) {
  switch (condition) {
    case ZPEVM_READ: return XtInputReadMask;
    case ZPEVM_WRITE: return XtInputWriteMask;
    case ZPEVM_EXCEPT: return XtInputExceptMask;
    default: return XtInputNoneMask;
  }
}

int32_t addTimer(Session *session, EvmEventId *id, uint32_t interval, uint32_t repeatInterval,
                 EvmProc proc, void *closure) {
  XtAppContext app = appOf(session);
  if (app == nullptr) return ZPEVM_NOT_INITIALIZED;
  if (id == nullptr) return ZPEVM_INVALID_ID;
  if (proc == nullptr) return ZPEVM_INVALID_CALLBACK;
  auto *record = evmId_NewRecord<XtEvmEvent>(ZPEVM_TIMER);
  if (record == nullptr) return ZPEVM_NO_MEMORY;
  record->app = app;
  record->session = session;
  record->proc = proc;
  record->closure = closure;
  record->repeatInterval = repeatInterval;
  record->xtId = XtAppAddTimeOut(app, interval, ourTimeOut, clientData(record->id));
  *id = record->id;
  return ZPEVM_OK;
}

// Unregisters a watch or timer of the given kind and frees its record.
int32_t removeRecord(Session *session, EvmEventId id, int32_t kind) {
  if (appOf(session) == nullptr) return ZPEVM_NOT_INITIALIZED;
  XtEvmEvent *record = liveRecord(id, kind);
  if (record == nullptr) return ZPEVM_INVALID_ID;
  if (kind == ZPEVM_IO) XtRemoveInput(record->xtId);
  else XtRemoveTimeOut(record->xtId);
  evmId_FreeRecord(record);
  return ZPEVM_OK;
}

}  // namespace

int32_t zpevm_MakeXt(void **context, XtAppContext app) {
  if (context == nullptr || app == nullptr) return ZPEVM_INIT_FAILURE;
  *context = app;
  return ZPEVM_OK;
}

int32_t zpevm_Destroy(void *) { return ZPEVM_OK; }

int32_t zpevm_MainLoop(Session *session) {
  XtAppContext app = appOf(session);
  if (app == nullptr) return ZPEVM_NOT_INITIALIZED;
  // One timeout, input or X event per call, so the flag is seen as soon as
  // the callback that set it has returned, display or none.
  while (session->terminatePending == 0) XtAppProcessEvent(app, XtIMAll);
  return ZPEVM_OK;
}

int32_t zpevm_AddIo(Session *session, EvmEventId *id, int32_t descriptor, uint32_t condition,
                    EvmProc proc, void *closure) {
  XtAppContext app = appOf(session);
  if (app == nullptr) return ZPEVM_NOT_INITIALIZED;
  if (id == nullptr) return ZPEVM_INVALID_ID;
  if (descriptor < 0) return ZPEVM_INVALID_SOURCE;
  if (proc == nullptr) return ZPEVM_INVALID_CALLBACK;
  unsigned long mask = inputMask(condition);
  if (mask == XtInputNoneMask) return ZPEVM_INVALID_CONDITION;
  auto *record = evmId_NewRecord<XtEvmEvent>(ZPEVM_IO);
  if (record == nullptr) return ZPEVM_NO_MEMORY;
  record->session = session;
  record->descriptor = descriptor;
  record->proc = proc;
  record->closure = closure;
  record->xtId = XtAppAddInput(app, descriptor, reinterpret_cast<XtPointer>(mask), ourIoHandler,
                               clientData(record->id));
  *id = record->id;
  return ZPEVM_OK;
}

int32_t zpevm_RemoveIo(Session *session, EvmEventId id) {
  return removeRecord(session, id, ZPEVM_IO);
}

int32_t zpevm_AddTimer(Session *session, EvmEventId *id, uint32_t interval, EvmProc proc,
                       void *closure) {
  return addTimer(session, id, interval, 0, proc, closure);
}

int32_t zpevm_AddRepeatingTimer(Session *session, EvmEventId *id, uint32_t interval, EvmProc proc,
                                void *closure) {
  return addTimer(session, id, interval, interval, proc, closure);
}

int32_t zpevm_RemoveTimer(Session *session, EvmEventId id) {
  return removeRecord(session, id, ZPEVM_TIMER);
}

int32_t zpevm_ResetTimer(Session *session, EvmEventId id, uint32_t interval) {
  if (appOf(session) == nullptr) return ZPEVM_NOT_INITIALIZED;
  XtEvmEvent *record = liveRecord(id, ZPEVM_TIMER);
  if (record == nullptr) return ZPEVM_INVALID_ID;
  XtRemoveTimeOut(record->xtId);
  record->xtId = XtAppAddTimeOut(record->app, interval, ourTimeOut, clientData(record->id));
  if (record->repeatInterval != 0) record->repeatInterval = interval;
  return ZPEVM_OK;
}
