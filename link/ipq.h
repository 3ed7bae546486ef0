/* Message queue: one end of a client-daemon connection, exchanging whole
 * messages of any length over a record stream (pq_sock.h).
 *
 * Sending: a message goes to the record stream at once when nothing waits
 * (to the socket, or, at a daemon's end while its loop runs, gathered to
 * leave before the loop waits, see pq_sock.h); otherwise it waits in order
 * and goes out on write readiness (or back-off timers), split into parts of
 * at most the maximum item size. That needs a running event loop; an owner
 * whose loop does not run sends with _zp_ipqEnqueueWait, which returns once
 * the message is on the socket. Receiving: records are reassembled into
 * whole messages and handed to the data procedure. The enqueue limit and
 * an owner's own bounds (_zp_ipqDropOldest) drop waiting messages by one
 * rule; an owner may bound what it reassembles too.
 * (ipq.cc: the queue's life; ipq_send.cc: sending; ipq_receive.cc:
 * receiving.)
 *
 * Ownership: the link creates every queue after its handshake; its owner (a
 * daemon client record or a client session) ends it through the link. With
 * own = 1 a buffer handed to _zp_ipqEnqueue becomes the queue's whenever the
 * message was sent or queued; with own = 0 the queue copies what must wait.
 * A message returned by _zp_ipqDequeue is the caller's (free()); one handed
 * to the data procedure is freed by the queue when the procedure returns.
 *
 * Loop rule and re-entrancy: every procedure runs in event manager
 * callbacks of the queue's session or inside the owner's calls. Any
 * callback of a queue (data, no-peer or error procedure) may end that very
 * queue (_zp_ipqShutdown, _zp_ipqTerminate, or the link's close): the queue
 * then releases its socket and messages at once but frees its record only
 * when the outermost queue call on the stack returns, and calls nothing
 * more. After ending it the owner must not use the handle again.
 * Everything the peer sends is untrusted: a part out of sequence, parts
 * that overrun or fall short of the announced total, or a body larger than
 * the receive buffer is a protocol violation, reported as the loss of the
 * peer (26).
 */
#ifndef ZEPHYL_LINK_IPQ_H
#define ZEPHYL_LINK_IPQ_H

#include <stddef.h>
#include <stdint.h>

#include "zephyl/zptypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Ipq Ipq;

enum { IPQ_ROLE_DAEMON = 0, IPQ_ROLE_CLIENT = 1 };

/* Queue codes (texts: _zp_ipqErrorText). The socket queue produces these. */
enum {
  IPQ_OK = 0,
  IPQ_NO_MEMORY = 1,
  IPQ_BAD_SIZE = 9,
  IPQ_NO_ROOM = 12,
  IPQ_EMPTY = 13,
  IPQ_TOO_LARGE = 15,
  IPQ_BAD_REQUEST = 21,
  IPQ_EVM_FAILED = 22,
  IPQ_PEER_GONE = 26,
  IPQ_BAD_TRANSPORT = 28
};

typedef void (*IpqDataProc)(Ipq *ipq, void *data, uint32_t length, void *closure);
typedef void (*IpqNoPeerProc)(Ipq *ipq, void *closure);
typedef void (*IpqErrorProc)(Ipq *ipq, int32_t code, void *closure);
/* Allocates reassembly buffers; they are released with free(). */
typedef void *(*IpqAllocProc)(size_t size);

/* 0; 1 no memory; 9 or 28 from the record stream. descriptor may be NULL
 * (no socket yet); the queue's stream owns the socket from then on. */
int32_t _zp_ipqInit(Ipq **ipq, Session *session, const unsigned char *transport, int32_t role,
                    const int *descriptor);
/* 1 sent or queued; 0 with the error set (12 also when the limit dropped an
 * older message and queued this one). With 22 (the event manager refused to
 * schedule the send) the message is not queued, and a buffer handed over
 * stays the caller's. */
int32_t _zp_ipqEnqueue(Ipq *ipq, void *data, uint32_t length, int32_t own);
int32_t _zp_ipqEnqueueHead(Ipq *ipq, void *data, uint32_t length, int32_t own);
/* For an owner whose event loop does not run, so that nothing else would
 * send what waits: puts what waits and then the message (copied when it
 * must wait), waiting for room in the socket, and returns 1 once all of it
 * is on the socket. When waitMs pass first, a message not yet begun is
 * refused (0, error 12) and one begun stays queued, to be finished first
 * (1). After such a wait no call waits again until the peer has read
 * everything (the queue holds nothing, the socket has nothing on its way):
 * meanwhile a message goes only when the socket takes it at once, and is
 * refused (0, 12, nothing queued) otherwise. So the queue holds at most
 * that one message, and a peer that stopped reading costs one wait, also
 * when it takes a few kB now and then.
 * 0 with 26 when the peer is gone, 15 too large, 1 no memory. */
int32_t _zp_ipqEnqueueWait(Ipq *ipq, void *data, uint32_t length, int32_t waitMs);
/* A complete message (caller frees) with its length, or NULL with the error
 * 0 (a part or a ping was taken), 13, 26 or 1. */
void *_zp_ipqDequeue(Ipq *ipq, uint32_t *length);

int32_t _zp_ipqNumWaiting(Ipq *ipq);
/* What the waiting messages of the queue hold (data and records), and of
 * every queue of the process. */
uint64_t _zp_ipqWaitingBytes(Ipq *ipq);
uint64_t _zp_ipqAllWaitingBytes(void);
/* The drop rule, which the enqueue limit uses too: drops waiting messages,
 * oldest first, until at most keepCount remain and they hold at most
 * keepBytes: never a message that has started, nor the newest; one put at
 * the front only for the enqueue limit, when no other can go. The number
 * dropped. */
int32_t _zp_ipqDropOldest(Ipq *ipq, int32_t keepCount, uint64_t keepBytes);

/* Refuses at its first part a message from the peer longer than bytes (0:
 * no bound): it is read and dropped, and the error procedure gets 15. */
void _zp_ipqSetMessageLimit(Ipq *ipq, uint32_t bytes);
/* Bounds the buffers of messages under reassembly over every queue of the
 * process (0: no bound). A message in parts is rebuilt in a buffer that
 * grows as its parts come; one that would take the total past the bound is
 * dropped whole, and the error procedure gets 1. */
void _zp_ipqSetAssemblyBudget(uint64_t bytes);
uint64_t _zp_ipqAllAssemblyBytes(void);
uint32_t _zp_ipqAvailSpace(Ipq *ipq);
int32_t _zp_ipqError(Ipq *ipq);
const char *_zp_ipqErrorText(int32_t code);

IpqDataProc _zp_ipqSetDataAvailCB(Ipq *ipq, IpqDataProc proc, void *closure);
IpqNoPeerProc _zp_ipqSetNoPeerCB(Ipq *ipq, IpqNoPeerProc proc, void *closure);
IpqErrorProc _zp_ipqSetErrorCB(Ipq *ipq, IpqErrorProc proc, void *closure);
int32_t _zp_ipqSetEnqueueLimit(Ipq *ipq, int32_t limit);
/* Bounds the dequeue steps that read the socket in one readiness callback
 * (-1: no bound; the link sets 1). Messages already read ahead by such a
 * step are delivered in the same callback, since no readiness announces
 * them. Returns the previous bound. */
int32_t _zp_ipqSetMaxDrain(Ipq *ipq, int32_t steps);
IpqAllocProc _zp_ipqSetAllocator(Ipq *ipq, IpqAllocProc allocator);
/* _zp_pqSetBlockingMode on the queue's stream. */
int32_t _zp_ipqSetBlockingMode(Ipq *ipq, int32_t on);
void _zp_ipqDescribeTransport(unsigned char *record);
int32_t _zp_ipqProducerAlive(Ipq *ipq);
int32_t _zp_ipqConsumerAlive(Ipq *ipq);

/* Flush (blocking), terminate exchange, shutdown, within ZP_SYS_DEADLINE_MS
 * in all. */
void _zp_ipqTerminate(Ipq *ipq);
/* Ends the queue at once: waiting messages are dropped, no callback runs. */
void _zp_ipqShutdown(Ipq *ipq);
/* Process exit, for the process that opened the link, without a call to the
 * event manager (whose context may be gone): each _zp_ipqExitStep (the
 * first forgets the queue's watches, timers and callbacks) moves what waits
 * without waiting and returns what to wait for on the socket: POLLOUT while
 * more is to send, then the stream's close step (pq_sock.h) for a client's
 * queue; 0 when done. A daemon's queue gives what it gathered one send and
 * is done. Then _zp_ipqAbandon ends the queue as _zp_ipqShutdown does; a
 * client's connection in order (_zp_pqEndInOrder). */
short _zp_ipqExitStep(Ipq *ipq);
void _zp_ipqAbandon(Ipq *ipq);

#ifdef __cplusplus
}
#endif

#endif
