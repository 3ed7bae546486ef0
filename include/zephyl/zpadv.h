/* Advisories: messages that report a condition of the system or of an
 * application, built and parsed here (sending them belongs to the session
 * library).
 *
 * An advisory is an ordinary message whose first fields are the strings
 * "ADV_CLASS", "ADV_SOURCE", "ADV_NAME" and, optionally, "ADV_DESC". It is
 * published on the subject "_ZP.<class>.<source>.<name>". The source
 * "SYSTEM" is reserved for the client library and the daemons.
 *
 * This is a public header: it includes only public headers and the C
 * standard library, and compiles as C and as C++.
 *
 * Ownership: the caller owns the message and subject buffers; the texts that
 * zpadv_Get hands back point into the caller's message and live as long as
 * it does. Nothing here allocates.
 *
 * Loop rule: no state is kept; any callback may call these.
 *
 *   1. Every operation returns a result code of zephyl/zperr.h, 0 for
 *      success. A failed build may leave a valid but incomplete message in
 *      the buffer, which must not be sent.
 *   2. desc may be NULL (no description; zpadv_Get then sets *desc to NULL,
 *      or takes no description at all when desc itself is NULL). A NULL
 *      session gives ZP_INVALID_ARG from the builders (the first append
 *      fails) and ZP_INVALID_SESSION from zpadv_Get. No other pointer may be
 *      NULL.
 *   3. zpadv_Get hands back only strings that end with their NUL inside the
 *      field, so a received advisory can be read safely once zpmsg_Validate
 *      accepted it.
 */
#ifndef ZEPHYL_ZPADV_H
#define ZEPHYL_ZPADV_H

#include <stdint.h>

#include "zephyl/zperr.h"
#include "zephyl/zpexport.h"
#include "zephyl/zpmsg.h"
#include "zephyl/zptypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest class, source and name together, in characters. */
#define ZPADV_MAX_TEXT 489u

/* Starts a new message in msg (size bytes) and appends the advisory fields;
 * any source is allowed. ZP_INVALID_NAME when class contains ".". */
ZP_EXPORT int32_t zpadv_InitPrivate(Session *session, ZpMsg *msg, uint32_t size,
                                    const char *adv_class, const char *source, const char *name,
                                    const char *desc);

/* Builds the advisory subject into subj (subjSize bytes), then does
 * zpadv_InitPrivate. ZP_INVALID_ARG when the subject cannot be formed. */
ZP_EXPORT int32_t zpadv_InitPrivateSubj(Session *session, ZpMsg *msg, uint32_t size,
                                        const char *adv_class, const char *source, const char *name,
                                        const char *desc, void *subj, uint32_t subjSize);

/* The daemons' name for zpadv_InitPrivateSubj; it behaves identically. */
ZP_EXPORT int32_t zpdadv_InitPrivateSubj(Session *session, ZpMsg *msg, uint32_t size,
                                         const char *adv_class, const char *source,
                                         const char *name, const char *desc, void *subj,
                                         uint32_t subjSize);

/* The application's entry: refuses the source "SYSTEM" with ZP_INVALID_ARG,
 * else zpadv_InitPrivate. */
ZP_EXPORT int32_t zpadv_Init(Session *session, ZpMsg *msg, uint32_t size, const char *adv_class,
                             const char *source, const char *name, const char *desc);

/* Reads the advisory fields of a received message. ZP_INVALID_DATA when one
 * of the three required fields is not a non-empty, NUL-terminated string. */
ZP_EXPORT int32_t zpadv_Get(Session *session, const ZpMsg *msg, const char **adv_class,
                            const char **source, const char **name, const char **desc);

#ifdef __cplusplus
}
#endif

#endif
