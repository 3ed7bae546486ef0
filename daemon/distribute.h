/* Delivery of one envelope to the subscribers on this host: local clients
 * (each once, however many of its listens match) and internal listens.
 *
 * Callers: the client protocol, the network dispatch, the advisories, the
 * query inbox. The envelope stays the caller's; local clients get copies
 * through their queues. An envelope that lives in zpd.globalMsgBuf stays
 * intact for the whole delivery even when a callback builds another
 * envelope meanwhile (envelope.h, EnvelopeHold).
 *
 * Deferred delivery copies subject and envelope and delivers from a 0 ms
 * timer; it is cancelled when the network session is destroyed.
 */
#ifndef ZEPHYL_DAEMON_DISTRIBUTE_H
#define ZEPHYL_DAEMON_DISTRIBUTE_H

struct LumoSession;

void DistributeMessageToClients(LumoSession *session, const void *subject, const void *envelope);
void DistributeToInternalClients(LumoSession *session, const void *subject, const void *envelope);
void DeferredInternalDistribution(LumoSession *session, const void *subject, const void *envelope);
/* Frees the session's pending deferred deliveries and removes their timers. */
void CancelDeferredDistributions(LumoSession *session);

#endif
