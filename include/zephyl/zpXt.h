/* The X Toolkit flavour of the client library (libzpXt): sessions opened
 * with zp_InitXt, whose listeners, timers and reconnection run inside an X
 * Toolkit application's own loop, beside its X events. Everything else of
 * zp.h works on them as on any session (zp_Init does not exist here).
 *
 * This is a public header and the only one that includes X headers; it
 * compiles as C and as C++. Link with libzpXt (or libzpXt.a) and libXt, never
 * together with libzp: both carry the zpevm_ operations under the same names.
 *
 *   1. The event manager context of an X Toolkit session is the application's
 *      XtAppContext itself. The library keeps no context record and no global
 *      state for it; the application creates and destroys the XtAppContext,
 *      and destroys it only after its sessions have ended.
 *   2. The zpevm_ operations of zpevm.h work here with these differences:
 *      descriptors are watched with X Toolkit alternate input, timers are X
 *      Toolkit timeouts, there are no signal operations, and neither
 *      zpevm_Make nor zpevm_AddContextReference exists. Argument checks and
 *      result codes are those of the default event manager.
 *   3. zpevm_MainLoop dispatches one X event, timeout or input callback at a
 *      time and returns once the session's terminatePending flag is set, with
 *      or without a display open; it releases nothing. Sessions may share one
 *      XtAppContext; only its own flag ends a session's loop.
 *   4. A one-shot timer's id ends when its callback is called: removing or
 *      resetting it from inside that callback gives ZPEVM_INVALID_ID. A
 *      repeating timer may be removed or reset from inside its own callback.
 *   5. Remove a descriptor's watches before closing the descriptor.
 */
#ifndef ZEPHYL_ZPXT_H
#define ZEPHYL_ZPXT_H

#include <X11/Intrinsic.h>
#include <stdint.h>

#include "zephyl/zp.h"
#include "zephyl/zpevm.h"
#include "zephyl/zpexport.h"
#include "zephyl/zptypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* zp_InitEvm (zp.h) with app as the session's event manager context, and
 * its result; ZP_INVALID_ARG, with *session NULL, when app is NULL. */
ZP_EXPORT int32_t zp_InitXt(Session **session, XtAppContext app, const char *service,
                            const char *network, const char *daemon);

/* Stores app as the event manager context. ZPEVM_INIT_FAILURE when context
 * or app is NULL. */
ZP_EXPORT int32_t zpevm_MakeXt(void **context, XtAppContext app);

/* Releases nothing (the context is the application's): always ZPEVM_OK. */
ZP_EXPORT int32_t zpevm_Destroy(void *context);

#ifdef __cplusplus
}
#endif

#endif
