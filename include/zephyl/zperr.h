/* Result codes of the client library, the message format, advisories and the
 * event managers, and the functions that turn them into fixed English texts.
 *
 * This is a public header: it includes only public headers and compiles as C
 * and as C++.
 *
 * Ownership: every text is a constant of static storage; callers neither
 * free nor change it. The functions keep no state and may be called from
 * anywhere, callbacks included.
 *
 *   1. Every public operation returns a small integer, 0 for success.
 *      Sessions, messages and advisories share one numbering: 0 to 4 mean
 *      the same everywhere, messages and advisories add 8 to 11, sessions
 *      16 to 26. The event managers number their results on their own.
 *   2. The session argument of the text functions is not used and may be
 *      NULL.
 *   3. A text function never returns NULL: a code it does not know gives ""
 *      (zp_, zpmsg_, zpadv_) or "Unknown error." (zpevm_).
 */
#ifndef ZEPHYL_ZPERR_H
#define ZEPHYL_ZPERR_H

#include "zephyl/zpexport.h"
#include "zephyl/zptypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Common to sessions, messages and advisories. */
#define ZP_OK 0
#define ZP_INIT_FAILURE 1     /* also: a buffer without the message magic */
#define ZP_INVALID_SESSION 2
#define ZP_INVALID_ARG 3
#define ZP_VERSION_MISMATCH 4

/* Messages and advisories. */
#define ZP_NO_SPACE 8
#define ZP_INVALID_NAME 9
#define ZP_INVALID_DATA 10
#define ZP_FIELD_NOT_FOUND 11

/* Sessions. */
#define ZP_SERVICE_NOT_FOUND 16
#define ZP_NETWORK_NOT_FOUND 17
#define ZP_DAEMON_NOT_FOUND 18
#define ZP_NO_USER_ID 19
#define ZP_ALLOC_FAILED 20
#define ZP_INVALID_SUBJECT 21
#define ZP_NOT_CONNECTED 22
#define ZP_INVALID_LISTENER 23
#define ZP_NO_HOSTNAME 24
#define ZP_NO_HOSTBYNAME 25
#define ZP_NO_HOST_ADDRESS 26

/* Event managers (default, X Toolkit and application-supplied). */
#define ZPEVM_OK 0
#define ZPEVM_INIT_FAILURE 1
#define ZPEVM_INVALID_ID 2
#define ZPEVM_INVALID_SOURCE 3
#define ZPEVM_INVALID_CONDITION 4
#define ZPEVM_INVALID_CALLBACK 5
#define ZPEVM_INVALID_SIGNAL 6
#define ZPEVM_INVALID_INTERVAL 7
#define ZPEVM_NO_MEMORY 8
#define ZPEVM_NOT_SUPPORTED 9
#define ZPEVM_NOT_INITIALIZED 10

/* Texts of codes 0-4 and 16-26. */
ZP_EXPORT const char *zp_ErrorText(Session *session, int32_t code);
/* Texts of codes 0-4 and 8-11. */
ZP_EXPORT const char *zpmsg_ErrorText(Session *session, int32_t code);
/* The same table as zpmsg_ErrorText. */
ZP_EXPORT const char *zpadv_ErrorText(Session *session, int32_t code);
/* Texts of the event manager codes 0-10. */
ZP_EXPORT const char *zpevm_ErrorText(Session *session, int32_t code);

#ifdef __cplusplus
}
#endif

#endif
