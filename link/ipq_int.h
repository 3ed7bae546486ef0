// The message queue's private record and what its units share: ipq.cc
// (the record's life: creation, settings, the peer check, its end),
// ipq_send.cc (sending) and ipq_receive.cc (receiving). Only those include
// this header.
#ifndef ZEPHYL_LINK_IPQ_INT_H
#define ZEPHYL_LINK_IPQ_INT_H

#include <stdint.h>

#include "foundation/listop.h"
#include "foundation/reclaim.h"
#include "link/ipq.h"
#include "link/pq_sock.h"
#include "zephyl/zpevm.h"

struct IpqPending {
  ListOpElem links;  // first: the list's element
  Ipq *queue;
  uint32_t total;
  uint32_t partCount;
  uint32_t partsSent;
  uint32_t partSize;
  int head;  // put at the front by _zp_ipqEnqueueHead
  unsigned char *data;  // the caller's buffer, handed over; or a copy behind the record
};

// The message being reassembled from its parts.
struct IpqAssembly {
  Ipq *queue;
  unsigned char *buffer;
  uint32_t capacity;  // of buffer, counted in theAssemblyBytes
  uint32_t filled;
  uint32_t total;
  uint32_t lastPart;
  uint32_t partCount;
  int complete;
  int error;     // 1 no buffer (memory or the budget), 15 larger than the message limit
  int dropping;  // reading and dropping the rest of an unallocated message
  int small;     // buffer is a small buffer (kSmallBuffer bytes, malloc)
};

struct Ipq {
  uint32_t magic;
  int32_t role;
  int32_t error;
  int32_t enqueueLimit;
  IpqDataProc dataProc;
  void *dataClosure;
  IpqNoPeerProc noPeerProc;
  void *noPeerClosure;
  EvmEventId peerCheckTimer;
  ListOpList pending;
  int32_t waiting;
  uint64_t waitingBytes;  // the cost of the waiting messages (pendingCost)
  uint32_t messageLimit;  // the largest message taken from the peer; 0: none
  EvmEventId retryEvent;
  int retryIsWatch;
  uint32_t retryInterval;
  int writeReady;
  Pq *stream;
  IpqAllocProc allocator;
  IpqErrorProc errorProc;
  void *errorClosure;
  const int *descriptor;
  uint32_t maxRetryInterval;
  int32_t maxDrain;
  int stalled;  // a send without a loop waited in vain: no more waits until drained
  int exiting;  // process exit: the event manager is not called any more
  Session *session;
  uint32_t maxItemSize;
  int assembling;
  IpqAssembly assembly;
  unsigned char *spare;  // a free small buffer (kSmallBuffer bytes, malloc), or null
  int completeSmall;     // the message _zp_ipqDequeue just completed is a small buffer
  // A callback may end the queue: the outermost queue call on the stack
  // then frees the record (foundation/reclaim.h).
  Reclaim reclaim;
};

namespace ipq_detail {

// The retry interval of a queue whose writes cannot be watched: 4 ms,
// doubling to at most 1000 ms.
constexpr uint32_t kMaxRetryMs = 1000;
constexpr uint32_t kFirstRetryMs = kMaxRetryMs / 250;

// ---- the record (ipq.cc) ----------------------------------------------------

void freeRecord(Ipq *q);
inline bool ended(const Ipq *q) { return q->reclaim.ended; }
// Held by every queue call that calls out of the queue: a callback may end
// the queue, and the outermost call then frees the record.
inline auto callScope(Ipq *q) {
  return ReclaimScope(q->reclaim, [q] { freeRecord(q); });
}

// ---- sending (ipq_send.cc) --------------------------------------------------

// Cancels the retry event of waiting messages.
void unschedEnqPending(Ipq *q);
// Drops every waiting message.
void dropAllWaiting(Ipq *q);
// Sends what waits, blocking, until the deadline; false when a callback
// ended the queue (the caller holds a call scope).
bool flushQueue(Ipq *q, int64_t deadline);
// Puts what the stream and the list hold, without waiting: true when all
// of it is on the socket.
bool moveAll(Ipq *q);

// ---- receiving (ipq_receive.cc) ---------------------------------------------

// The stream's data-available procedure.
void drainQueue(Session *session, void *closure, int32_t kind, EvmEventId id);
// Frees the message being reassembled and the spare buffer.
void endReceiving(Ipq *q);

}  // namespace ipq_detail

#endif
