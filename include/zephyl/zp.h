/* The client library: sessions with the daemon of this host, listeners on
 * subjects and inboxes, sending, requests and the main loop entry.
 *
 * This is a public header: it includes only public headers and compiles as
 * C and as C++. Applications include it (and zpmsg.h for the values they
 * send and receive); libzp.a, libzpcst.so and libzpXt.so all implement it.
 *
 * A session is one connection to the daemon over the local link (default
 * "tcp:7500"). Opening it blocks through the connect attempts (the library
 * starts "zpd" from the PATH when nothing answers and the specification
 * names no host), the handshake and the daemon's answer, each step bounded.
 * Afterwards everything runs in callbacks of the session's event manager:
 * the default one shared by zp_Init, one given to zp_InitEvm, the
 * application's own (libzpcst) or the X Toolkit's (libzpXt, zpXt.h).
 *
 * Ownership:
 *   1. The library owns every Session and Listener; the application holds
 *      pointers only. A session lives until zp_Term; a listener until
 *      zp_Close or the end of its session (which ends every listener of it
 *      without telling the daemon). The caller owns every buffer it passes
 *      in; the library copies what it keeps.
 *   2. A ListenProc receives pointers into the received message or into the
 *      session's scratch area: they are valid only during the call. A string
 *      value always ends with a NUL inside the size it is given with.
 *
 * Callbacks and re-entrancy (one thread; no call may come from a signal
 * handler or another thread):
 *   1. A callback may call every operation of this header with its own
 *      session, including zp_Close of its own or any other listener and
 *      zp_Term of its own session. What is ended inside a callback is freed
 *      only when the library's call-out returns; a listener closed during a
 *      dispatch is not called again for the message being dispatched, and a
 *      session ended during a dispatch calls no further listener.
 *   2. zp_Term inside a callback ends the loop of zp_MainLoop for that
 *      session; zp_MainLoop then returns and the record is gone.
 *   3. A listener created during a dispatch does not receive the message
 *      being dispatched.
 *   4. The library raises advisories of its own inside the call that noticed
 *      the condition (a send that finds the link queue full or the daemon
 *      gone, the loss of the daemon): listeners on "_ZP.WARN.SYSTEM.>" or
 *      "_ZP.ERROR.SYSTEM.>" run inside that call. An advisory of class WARN
 *      or ERROR that no listener takes is printed on standard error.
 *   5. After the loss of the daemon the session reconnects by itself (at
 *      once, then every 15000 ms) and announces every listener again;
 *      meanwhile sends give ZP_NOT_CONNECTED and listens are recorded.
 *   6. At process exit (exit(), or a return from main) the library sends
 *      what its sessions still hold and ends their links, within 5 s. A
 *      send from an exit handler that runs after that (one registered
 *      before the first session was made) gives ZP_NOT_CONNECTED.
 *   7. Forking: a child shares its parent's session sockets, but the links
 *      stay the parent's. The child must not use those sessions (its sends
 *      would mix with the parent's on one socket); its exit leaves them
 *      alone. A parent that ends with exit() or a return from main ends
 *      its links, for the child too. So a program that goes on in a child
 *      while the parent ends (daemonizing by hand) makes its sessions
 *      after the fork, in the child, or ends the parent with _exit().
 *
 * Results: every operation returns a code of zephyl/zperr.h, 0 for success
 * (texts: zp_ErrorText). Subjects are dotted text: tokens of 1 to 253
 * characters, "*" a whole token matching one token, ">" a last token
 * matching one or more.
 */
#ifndef ZEPHYL_ZP_H
#define ZEPHYL_ZP_H

#include <stdint.h>

#include "zephyl/zperr.h"
#include "zephyl/zpexport.h"
#include "zephyl/zpmsg.h"
#include "zephyl/zptypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The link specification used when none is given. */
#define ZP_DEFAULT_DAEMON "tcp:7500"

/* Longest user name that zp_SetIdent accepts, NUL excluded. */
#define ZP_MAX_IDENT 63

/* One listen of a session; opaque to the application. */
typedef struct Listener Listener;

/* Called for every message whose subject matches the listener's: the
 * session, the message's subject as dotted text, its reply subject (NULL
 * when it has none), the value's type (ZPMSG_ of zpmsg.h), size and data as
 * zpmsg_Get gives them, and the listener's closure. A listener on a subject
 * also receives what is sent to its companion inbox (such as a last value
 * from a cache), with the inbox's text as subject. */
typedef void (*ListenProc)(Session *session, const char *subject, const char *reply,
                           uint32_t type, uint32_t size, void *data, void *closure);

/* ---- sessions --------------------------------------------------------- */

/* Opens a session on the event manager context given, on the network
 * session that service (UDP service name or port, NULL or "" for the
 * default) and network (NULL or "" for this host's) name, through the link
 * specification daemon (NULL or "" for ZP_DEFAULT_DAEMON). On success
 * *session holds the session; on failure NULL and nothing is left behind.
 * ZP_INVALID_ARG (session or context NULL), ZP_ALLOC_FAILED, ZP_NO_USER_ID,
 * ZP_NOT_CONNECTED (no daemon, or no answer in time), ZP_VERSION_MISMATCH,
 * ZP_NO_HOSTNAME, ZP_NO_HOSTBYNAME, ZP_NO_HOST_ADDRESS, ZP_INIT_FAILURE (a
 * malformed answer or another link failure), ZP_SERVICE_NOT_FOUND,
 * ZP_NETWORK_NOT_FOUND, or the code with which the daemon refused. */
ZP_EXPORT int32_t zp_InitEvm(Session **session, void *context, const char *service,
                             const char *network, const char *daemon);

/* zp_InitEvm on the process's shared default event manager context, made by
 * the first call (libzp only). ZP_INIT_FAILURE when that context cannot be
 * made. */
ZP_EXPORT int32_t zp_Init(Session **session, const char *service, const char *network,
                          const char *daemon);

/* Ends the session: pending messages are flushed (bounded), the link ended
 * in order, every listener ended (no "C" messages). ZP_INVALID_SESSION for
 * NULL. The session and its listeners must not be used afterwards. */
ZP_EXPORT int32_t zp_Term(Session *session);

/* The user name that sessions opened afterwards give the daemon; NULL goes
 * back to the login name. ZP_INVALID_ARG for more than ZP_MAX_IDENT
 * characters (nothing changes). */
ZP_EXPORT int32_t zp_SetIdent(const char *userName);

/* Runs the session's event manager loop until the session is ended (from a
 * callback) and frees it then. Every session on the same context is served
 * meanwhile. NULL returns at once. */
ZP_EXPORT void zp_MainLoop(Session *session);

/* The event manager context that the session's zpevm_ calls use. An
 * application-supplied event manager (libzpcst) may store and find its own
 * context here. zp_SetEvmContext gives ZP_INVALID_SESSION for NULL;
 * zp_GetEvmContext gives NULL for NULL. */
ZP_EXPORT int32_t zp_SetEvmContext(Session *session, void *context);
ZP_EXPORT void *zp_GetEvmContext(Session *session);

/* ---- listening ---------------------------------------------------------- */

/* Listens on subject (wildcards allowed). An ordinary subject also gets a
 * companion inbox with the same callback, named to the daemon as the
 * listen's reply subject; subjects whose first token is "_ZP" get none.
 * *listener receives the handle. ZP_INVALID_ARG (subject, listener or
 * callback NULL),
 * ZP_INVALID_SESSION, ZP_INVALID_SUBJECT (not a valid subject, or first token
 * "_INBOX"), ZP_ALLOC_FAILED. */
ZP_EXPORT int32_t zp_ListenSubject(Session *session, Listener **listener, const char *subject,
                                   ListenProc callback, void *closure);

/* Listens on a fresh inbox subject "_INBOX.<session name>.<serial>". When
 * name is not NULL the subject text is copied into it (nameSize bytes);
 * ZP_INVALID_ARG when it does not fit or listener or callback is NULL, and
 * nothing is created. Also
 * ZP_INVALID_SESSION, ZP_INVALID_SUBJECT, ZP_ALLOC_FAILED. */
ZP_EXPORT int32_t zp_ListenInbox(Session *session, Listener **listener, char *name,
                                 uint32_t nameSize, ListenProc callback, void *closure);

/* Ends a listener (and its companion inbox) and tells the daemon.
 * ZP_INVALID_SESSION; ZP_INVALID_LISTENER when the listener is NULL, already
 * closed (also when a newer listener has been made since) or not one of
 * this session's. */
ZP_EXPORT int32_t zp_Close(Session *session, Listener *listener);

/* ---- sending ------------------------------------------------------------ */

/* Publishes one value on subject. size 0 measures a ZPMSG_MSG (its total
 * length), a ZPMSG_STRING (its text and NUL) or a ZPMSG_ENCRYPTED wrapper;
 * any other type needs its size. The message leaves on the session's socket
 * at once. While the session's event loop runs, what the socket cannot take
 * waits in the session and the call never blocks: at most 2000 messages
 * and 64 MiB wait, and a send past that is refused (ZP_ALLOC_FAILED, with
 * the CLIENT.FASTPRODUCER advisory of class ERROR); while it does not run
 * (the default event manager outside its loop), the call returns once the
 * message is on the socket, waiting at most 5 s for room.
 * ZP_INVALID_ARG (subject or data NULL, no size), ZP_INVALID_SESSION,
 * ZP_NOT_CONNECTED (also when the daemon turns out to be gone),
 * ZP_INVALID_SUBJECT (not valid, or a system advisory subject
 * "_ZP.INFO|WARN|ERROR.SYSTEM..."), ZP_ALLOC_FAILED (also, without a running
 * loop, when the daemon read nothing for those 5 s, and afterwards, until
 * the daemon has read everything, when the socket cannot take the message
 * at once: the message was not sent), or a message code when
 * the value cannot be carried. */
ZP_EXPORT int32_t zp_Send(Session *session, const char *subject, uint32_t type, uint32_t size,
                          const void *data);

/* A request: opens an inbox for the answers (its handle in *listener) and
 * sends the value on subject with the inbox as reply subject. Every answer
 * reaches callback until the caller closes the inbox; when the send fails
 * the inbox stays open and its handle is still given. Results as
 * zp_ListenInbox and zp_Send. */
ZP_EXPORT int32_t zp_Rpc(Session *session, Listener **listener, const char *subject,
                         uint32_t type, uint32_t size, const void *data, ListenProc callback,
                         void *closure);

/* ---- advisories ---------------------------------------------------------- */

/* Publishes an advisory built with zpadv_Init (zpadv.h) on subject, or, when
 * subject is NULL, on "_ZP.<class>.<source>.<name>". ZP_INVALID_ARG (its
 * fields cannot be read, or the subject would be too long),
 * ZP_INVALID_NAME (source "SYSTEM", or a given subject that is not valid,
 * longer than 256 bytes in internal form or a system advisory subject), or
 * a result of zp_Send. */
ZP_EXPORT int32_t zpadv_Send(Session *session, const char *subject, const ZpMsg *advisory);

/* As zpadv_Send without the checks of the source and the given subject
 * (zp_Send still refuses system advisory subjects). */
ZP_EXPORT int32_t zpadv_SendPrivate(Session *session, const char *subject, const ZpMsg *advisory);

#ifdef __cplusplus
}
#endif

#endif
