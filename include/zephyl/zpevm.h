/* The event manager operation set: descriptor readiness, signals and timers,
 * each delivered as a callback from one loop.
 *
 * This is a public header: it includes only public headers and compiles as C
 * and as C++. Three implementations offer these operations: the default one
 * (built on poll, in libzp), the X Toolkit one (libzpXt) and one supplied by
 * the application (libzpcst). The signal operations, zpevm_Make and
 * zpevm_AddContextReference exist only in the default implementation.
 *
 * Ownership: the event manager owns its records; callers hold only ids. A
 * context is reference counted: zpevm_Make gives it one reference, every
 * return of zpevm_MainLoop releases one, and the release of the last frees
 * it together with every record still registered on it.
 *
 * Callbacks and re-entrancy (one thread; every callback runs from inside
 * zpevm_MainLoop):
 *   1. Every operation except zpevm_Make and zpevm_AddContextReference takes
 *      a session and uses its evmContext field; a NULL session, or one whose
 *      context was never made or is already freed, gives
 *      ZPEVM_NOT_INITIALIZED and changes nothing.
 *   2. A failed add never invokes its callback and registers nothing.
 *   3. An id is valid from the add that returned it until its removal, or,
 *      for a one-shot timer, until its callback has returned. Ids are never
 *      reused for another record, so a stale id is refused with
 *      ZPEVM_INVALID_ID instead of touching someone else's record.
 *   4. Callbacks may call every operation, including removing their own or
 *      any other registration: a record removed while it waits to be called
 *      in the current pass is not called. A record added during a pass is
 *      first called in a later pass.
 *   5. A timer of 0 ms runs from the loop after the current callback has
 *      returned: it is how work leaves the callback that decided it.
 *   6. Each loop iteration runs every due timer, then the signal callbacks,
 *      then the I/O callbacks; setting the session's terminatePending flag
 *      stops the loop before the next signal or I/O callback.
 *   7. Signal handlers only record the signal; the callbacks run from the
 *      loop, never from the handler. A signal registered on several
 *      contexts is delivered to each of them.
 */
#ifndef ZEPHYL_ZPEVM_H
#define ZEPHYL_ZPEVM_H

#include <stdint.h>

#include "zephyl/zperr.h"
#include "zephyl/zpexport.h"
#include "zephyl/zptypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Event kinds, the third argument of every EvmProc. */
#define ZPEVM_IO 1     /* descriptor ready */
#define ZPEVM_TIMER 2  /* timer expired */
#define ZPEVM_SIGNAL 3 /* signal received */

/* I/O conditions: one per registration, not a mask. */
#define ZPEVM_READ 1
#define ZPEVM_WRITE 2
#define ZPEVM_EXCEPT 4

/* Signals 0 to ZPEVM_MAX_SIGNAL may be registered. */
#define ZPEVM_MAX_SIGNAL 43

/* The callback of every event: the session and closure given at
 * registration, the event kind and the id of the registration. */
typedef void (*EvmProc)(Session *session, void *closure, int32_t kind, EvmEventId id);

/* Default implementation only: makes a context with one reference. */
ZP_EXPORT int32_t zpevm_Make(void **context);
/* Default implementation only: adds one reference to a live context. */
ZP_EXPORT void zpevm_AddContextReference(void *context);

/* Runs the session's loop until its terminatePending flag is set, then
 * releases one reference of the context (also when the flag was set on
 * entry). ZPEVM_NOT_INITIALIZED when the session has no live context. */
ZP_EXPORT int32_t zpevm_MainLoop(Session *session);

/* Watches descriptor for one condition; proc runs in every pass in which the
 * condition holds, until zpevm_RemoveIo. Several watches of one descriptor
 * and condition are allowed and each is called. */
ZP_EXPORT int32_t zpevm_AddIo(Session *session, EvmEventId *id, int32_t descriptor,
                              uint32_t condition, EvmProc proc, void *closure);
ZP_EXPORT int32_t zpevm_RemoveIo(Session *session, EvmEventId id);

/* Default implementation only: proc runs once in the first pass after one or
 * more deliveries of signal. */
ZP_EXPORT int32_t zpevm_AddSignal(Session *session, EvmEventId *id, int32_t signal, EvmProc proc,
                                  void *closure);
ZP_EXPORT int32_t zpevm_RemoveSignal(Session *session, EvmEventId id);

/* Timers count milliseconds. A one-shot timer's id ends when its callback
 * has returned; a repeating timer fires every interval until removed (an
 * interval of 0 makes it one-shot). A reset re-arms a pending timer to
 * expire interval ms from now; a repeating timer takes it as its new
 * interval. */
ZP_EXPORT int32_t zpevm_AddTimer(Session *session, EvmEventId *id, uint32_t interval, EvmProc proc,
                                 void *closure);
ZP_EXPORT int32_t zpevm_AddRepeatingTimer(Session *session, EvmEventId *id, uint32_t interval,
                                          EvmProc proc, void *closure);
ZP_EXPORT int32_t zpevm_RemoveTimer(Session *session, EvmEventId id);
ZP_EXPORT int32_t zpevm_ResetTimer(Session *session, EvmEventId id, uint32_t interval);

/* The process-wide default context that zp_Init shares between sessions;
 * NULL until made, cleared again when that context is freed. */
ZP_EXPORT extern void *_zp_sharedEvmContext;

#ifdef __cplusplus
}
#endif

#endif
