/* The self-describing message: building, validating, reading, converting
 * and printing named, typed fields.
 *
 * A ZpMsg is a byte buffer that carries its own total length (4 bytes), the
 * magic 0x9955EEAA (4 bytes) and then its fields back to back; it is both the
 * in-memory and the wire form, so a message is sent by handing its bytes over
 * and read in place where it arrived. Every multi-byte number is big-endian.
 *
 * This is a public header: it includes only public headers and the C
 * standard library, and compiles as C and as C++.
 *
 * Ownership: the caller owns every message buffer, its capacity and its
 * lifetime; nothing here allocates or frees. Values that are read come back
 * either as pointers into the caller's message (messages, subjects, opaque
 * data, strings, booleans, encrypted payloads: valid as long as the message)
 * or in the session's 12-byte scratch area (numbers, addresses, date-times:
 * valid until the next read on the same session).
 *
 * Loop rule: no locking; a message is used by one thread at a time. An
 * MsgApplyProc may read the message it is given but must not append to it,
 * and must copy a scratch value before it returns.
 *
 *   1. Every operation returns a result code of zephyl/zperr.h, 0 for
 *      success; a failure changes nothing the caller can read (an append
 *      leaves the total length as it was).
 *   2. Pointers may be NULL only where a comment says so; a NULL session
 *      gives ZP_INVALID_SESSION where a session is needed, else it is unused.
 *   3. Bytes from outside are untrusted: call zpmsg_Validate with the number
 *      of bytes at hand before any other operation. Every read operation
 *      stays inside the total length of a message and inside each field of
 *      it, and is safe on any message that zpmsg_Validate accepted.
 */
#ifndef ZEPHYL_ZPMSG_H
#define ZEPHYL_ZPMSG_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "zephyl/zperr.h"
#include "zephyl/zpexport.h"
#include "zephyl/zptypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A message is plain bytes; ZpMsg * is another name for void *. */
typedef void ZpMsg;

#define ZPMSG_MAGIC 0x9955EEAAu
#define ZPMSG_HEADER_SIZE 8u
/* Longest field name, NUL excluded. */
#define ZPMSG_MAX_NAME 99u
/* Deepest nesting of messages that validation and printing accept; the
 * outermost message is depth 1. */
#define ZPMSG_MAX_DEPTH 32u

/* Field types. */
#define ZPMSG_BADDATA 0u   /* reported for a value that has no host form */
#define ZPMSG_MSG 1u       /* a nested message, stored whole */
#define ZPMSG_SUBJECT 2u   /* a subject in internal form, stored whole */
#define ZPMSG_DATETIME 3u  /* a ZpDatetime */
#define ZPMSG_OPAQUE 7u
#define ZPMSG_STRING 8u
#define ZPMSG_BOOLEAN 9u
#define ZPMSG_IPDATA 10u   /* port (2 bytes) or IPv4 address (4), network order */
#define ZPMSG_INT 11u
#define ZPMSG_UINT 12u
#define ZPMSG_REAL 13u
#define ZPMSG_ENCRYPTED 32u /* an encrypted-payload wrapper, stored whole */

/* Host form of a date-time. Only the low 8 bits of extension and the low 24
 * bits of microseconds travel in a message. */
typedef struct ZpDatetime {
  uint32_t extension;
  uint32_t seconds; /* since 1970-01-01 00:00:00 UTC, unsigned */
  uint32_t microseconds;
} ZpDatetime;

/* Called by zpmsg_Apply for each visited field. name points into the message
 * (NULL for an unnamed field); type, size and data are as zpmsg_Get gives
 * them, or ZPMSG_BADDATA, 0 and NULL for a value without a host form. A
 * nonzero result stops the walk. */
typedef int32_t (*MsgApplyProc)(Session *session, const char *name, uint32_t type,
                                uint32_t size, void *data, void *closure);

/* Checks that buf holds one well-formed message within avail bytes: total
 * length from 8 to avail, the magic, every field (name with its NUL, type,
 * size, data) inside the message, every nested message, subject and
 * encrypted payload consistent with its field, nesting at most
 * ZPMSG_MAX_DEPTH. 0, ZP_INIT_FAILURE (too short or no magic) or
 * ZP_INVALID_DATA. A string need not hold its NUL: readers stop at the end
 * of its field. */
ZP_EXPORT int32_t zpmsg_Validate(const void *buf, size_t avail);

/* Starts an empty message (total length 8). 0, or ZP_NO_SPACE below 8
 * bytes. The session is not used and may be NULL. */
ZP_EXPORT int32_t zpmsg_Init(Session *session, ZpMsg *buf, uint32_t size);

/* The total length. 0, or ZP_INIT_FAILURE without the magic (length
 * untouched). The session is not used and may be NULL. */
ZP_EXPORT int32_t zpmsg_Length(Session *session, const ZpMsg *msg, uint32_t *length);

/* Appends one field to msg in a buffer of capacity bytes. name may be NULL
 * (an unnamed field). size is ignored for ZPMSG_MSG, ZPMSG_SUBJECT and
 * ZPMSG_ENCRYPTED, whose values carry their own length; a ZPMSG_STRING given
 * with size 0 is stored with its NUL. Results 0, ZP_INIT_FAILURE,
 * ZP_INVALID_ARG, ZP_NO_SPACE, ZP_INVALID_NAME. */
ZP_EXPORT int32_t zpmsg_Append(Session *session, ZpMsg *msg, uint32_t capacity, const char *name,
                               uint32_t type, uint32_t size, const void *data);

/* Finds the first field of that name (a dotted name reaches into nested
 * messages) and hands back its type, size and host form. Results 0,
 * ZP_INIT_FAILURE, ZP_INVALID_SESSION, ZP_INVALID_ARG, ZP_INVALID_DATA,
 * ZP_FIELD_NOT_FOUND. */
ZP_EXPORT int32_t zpmsg_Get(Session *session, const ZpMsg *msg, const char *name, uint32_t *type,
                            uint32_t *size, void **data);

/* Calls proc for every field in order, or for every field of that name when
 * name is not NULL. result may be NULL; else it is set to 0 and then to each
 * value proc returns. 0 when a field was visited or proc stopped the walk,
 * ZP_FIELD_NOT_FOUND when none was visited, ZP_INIT_FAILURE,
 * ZP_INVALID_SESSION, ZP_INVALID_ARG. */
ZP_EXPORT int32_t zpmsg_Apply(Session *session, const ZpMsg *msg, const char *name,
                              MsgApplyProc proc, void *closure, int32_t *result);

/* Converts a value in host form into out (toSize bytes) as type toType,
 * again in host form. 0, or ZP_INVALID_ARG for every refusal, which leaves
 * out untouched. The session is not used and may be NULL. */
ZP_EXPORT int32_t zpmsg_Conv(Session *session, uint32_t toType, uint32_t toSize, void *out,
                             uint32_t fromType, uint32_t fromSize, const void *fromData);

/* zpmsg_Get of the named field, then zpmsg_Conv of its value into out. */
ZP_EXPORT int32_t zpmsg_GetConv(Session *session, const ZpMsg *msg, const char *name,
                                uint32_t toType, uint32_t toSize, void *out);

/* Date-times and the platform's time values. type and size describe the
 * ZpDatetime buffer (ZPMSG_DATETIME and at least 12), else ZP_INVALID_ARG
 * and nothing is touched. Seconds are taken modulo 2^32. The session is not
 * used and may be NULL. */
ZP_EXPORT int32_t zpmsg_DatetimeFromTime_t(Session *session, uint32_t type, uint32_t size,
                                           ZpDatetime *datetime, const time_t *seconds);
ZP_EXPORT int32_t zpmsg_DatetimeToTime_t(Session *session, uint32_t type, uint32_t size,
                                         const ZpDatetime *datetime, time_t *seconds);
ZP_EXPORT int32_t zpmsg_DatetimeFromTimeval(Session *session, uint32_t type, uint32_t size,
                                            ZpDatetime *datetime, const struct timeval *tv);
ZP_EXPORT int32_t zpmsg_DatetimeToTimeval(Session *session, uint32_t type, uint32_t size,
                                          const ZpDatetime *datetime, struct timeval *tv);

/* Prints one value (host form) on stream, or standard output when stream is
 * NULL. A nested message prints whole, a value that cannot be shown prints
 * as BADDATA, an unknown type prints nothing. */
ZP_EXPORT void zpmsg_PrintItem(Session *session, uint32_t type, uint32_t size, const void *data,
                               FILE *stream);

/* Prints a whole message on one line in braces, then flushes the stream.
 * Needs a session for its scratch; without one it prints "{}". */
ZP_EXPORT void zpmsg_Print(Session *session, const ZpMsg *msg, FILE *stream);

#ifdef __cplusplus
}
#endif

#endif
