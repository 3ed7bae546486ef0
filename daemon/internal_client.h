/* Internal clients: the daemon's own listens on a network session.
 *
 * Each network session has one internal client, a Client without a link
 * whose listens are callbacks in the daemon: the host advisories (hosts.h),
 * the query inbox (query.h) and, in zprd, subscription management listen
 * through it.
 *
 * Callers: netsession.cc makes and destroys it; hosts, query and routing
 * listen and close; delivery calls the listens (distribute.h).
 *
 * Ownership: the daemon owns the records; the InternalListen pointer a
 * listener holds is its handle and becomes void at InternalCloseSubject or
 * at the destruction of the internal client. A listen closed while a
 * delivery walk still holds it stays readable until that walk ends and is
 * never called again.
 *
 * Callbacks: an InternalListenProc may publish (_zpdSendMessage, BuildAMessage
 * and the senders), listen and close listens of the same client; it must
 * not destroy the network session.
 */
#ifndef ZEPHYL_DAEMON_INTERNAL_CLIENT_H
#define ZEPHYL_DAEMON_INTERNAL_CLIENT_H

#include <stdint.h>

#include "daemon/client.h"
#include "foundation/reclaim.h"
#include "foundation/sublist.h"

struct InternalListen;

/* client: the internal client; subject: the Subj that was published;
 * returnText: the envelope's "return" or NULL; type, size, data: the
 * envelope's "data" as zpmsg_Get gives it; closure: the listen's. */
typedef void (*InternalListenProc)(Client *client, const void *subject, const char *returnText,
                                   uint32_t type, uint32_t size, void *data, void *closure);

struct InternalListen {
  InternalListen *self;   // the record's own address while live; NULL once closed
  SubListHandle handle;   // entry in the internal client's listen tree
  InternalListenProc proc;
  void *closure;
  Client *client;
  Reclaim reclaim;        // a walk holding the record keeps it readable
};

Client *MakeInternalClient(Session *session);
void DestroyInternalClient(Client *client);

InternalListen *InternalListenSubject(Client *client, const void *subject,
                                      InternalListenProc proc, void *closure);
/* Listens to a new daemon inbox _INBOX.<host id>.DAEMON.<n>, n from a
 * counter that is never reused, and writes its dotted text into nameOut.
 * NULL when no memory or when the text does not fit in nameSize. */
InternalListen *InternalListenInbox(Client *client, char *nameOut, int32_t nameSize,
                                    InternalListenProc proc, void *closure);
/* Ends a live listen. A handle that is no longer live (closed, or its
 * client destroyed) is left alone; it is never read. */
void InternalCloseSubject(Client *client, InternalListen *listen);

/* A delivery walk holds each listen it collected while it calls out, and
 * releases it after: a listen closed meanwhile is freed by the release. */
void HoldInternalListen(InternalListen *listen);
void ReleaseInternalListen(InternalListen *listen);

/* Publishes a message for an internal client on its network session: an
 * inbox of this host goes to the local clients (and, for a daemon inbox, the
 * internal listens), another host's inbox point-to-point, anything else to
 * the network and the local clients. Never routed. */
void _zpdSendMessage(Client *client, const char *kind, const void *message, const void *subject,
                     const char *returnText);

#endif
