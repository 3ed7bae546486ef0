// Sending on the message queue (see ipq.h): the waiting list and its drop
// rule, the retry event that sends what waits while a loop runs, the sends
// of an owner whose loop does not run, and the flush that ends a queue.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "link/ipq_int.h"
#include "platform/clock.h"
#include "platform/poll.h"
#include "platform/socket.h"

namespace ipq_detail {
namespace {

constexpr int kMaxBatch = 128;
constexpr int kFlushKind = 3;  // enqPending called by a flush, not by the loop

// The bytes of waiting messages over every queue of the process (whatever
// thread runs it).
std::atomic<uint64_t> theWaitingBytes{0};

// ---- waiting messages -----------------------------------------------------

IpqPending *first(Ipq *q) { return (IpqPending *)q->pending.head; }
IpqPending *next(IpqPending *p) { return (IpqPending *)p->links.next; }

// What a waiting message holds: its data and its record.
uint64_t pendingCost(const IpqPending *p) { return sizeof(IpqPending) + (uint64_t)p->total; }

void linkPending(Ipq *q, IpqPending *after, IpqPending *p, bool before) {
  if (before) listOp_Insert(&q->pending, after, p);
  else listOp_Append(&q->pending, after, p);
  ++q->waiting;
  q->waitingBytes += pendingCost(p);
  theWaitingBytes.fetch_add(pendingCost(p), std::memory_order_relaxed);
}

void dropPending(Ipq *q, IpqPending *p) {
  listOp_Remove(&q->pending, p);
  q->waitingBytes -= pendingCost(p);
  theWaitingBytes.fetch_sub(pendingCost(p), std::memory_order_relaxed);
  if (p->data != (unsigned char *)(p + 1)) free(p->data);
  free(p);
  --q->waiting;
}

bool over(const Ipq *q, int32_t keepCount, uint64_t keepBytes) {
  return q->waiting > keepCount || q->waitingBytes > keepBytes;
}

// One pass of the drop rule over the messages put at the front (heads) or
// over the others.
int32_t dropPass(Ipq *q, int32_t keepCount, uint64_t keepBytes, bool heads) {
  int32_t dropped = 0;
  IpqPending *p = first(q);
  while (p != nullptr && over(q, keepCount, keepBytes)) {
    IpqPending *after = next(p);
    if (after == nullptr) break;  // the newest stays
    if (p->partsSent == 0 && (p->head != 0) == heads) {
      dropPending(q, p);
      ++dropped;
    }
    p = after;
  }
  return dropped;
}

// The drop rule, for the queue's own limit and its owner's bounds alike:
// oldest first until at most keepCount messages of at most keepBytes
// remain, never a message that has started nor the newest; a message put
// at the front goes only when headsToo is set and no other can.
int32_t dropWaiting(Ipq *q, int32_t keepCount, uint64_t keepBytes, bool headsToo) {
  int32_t dropped = dropPass(q, keepCount, keepBytes, false);
  if (headsToo) dropped += dropPass(q, keepCount, keepBytes, true);
  return dropped;
}

// A waiting message; a copy of the data is made in the same allocation.
IpqPending *makePending(Ipq *q, void *data, uint32_t length, int own, int head) {
  IpqPending *p = (IpqPending *)malloc(sizeof(IpqPending) + (own ? 0 : (size_t)length));
  if (p == nullptr) return nullptr;
  memset(p, 0, sizeof *p);
  if (own) {
    p->data = (unsigned char *)data;
  } else {
    p->data = (unsigned char *)(p + 1);
    if (length > 0) memcpy(p->data, data, length);
  }
  p->queue = q;
  p->total = length;
  p->head = head;
  if (length > q->maxItemSize) {
    p->partSize = q->maxItemSize;
    p->partCount = (uint32_t)(((uint64_t)length + q->maxItemSize - 1) / q->maxItemSize);
  } else {
    p->partSize = length;
    p->partCount = 1;
  }
  return p;
}

// ---- the retry event of waiting messages -----------------------------------

void enqPending(Session *session, void *closure, int32_t kind, EvmEventId id);

void startEnqTimer(Ipq *q) {
  q->retryIsWatch = 0;
  if (zpevm_AddTimer(q->session, &q->retryEvent, q->retryInterval, enqPending, q) != 0) {
    q->retryEvent = 0;
    q->error = IPQ_EVM_FAILED;
  }
}

void schedEnqPending(Ipq *q) {
  if (q->retryEvent != 0) return;
  if (q->descriptor == nullptr) q->writeReady = 0;
  if (q->writeReady) {
    int rc = zpevm_AddIo(q->session, &q->retryEvent, *q->descriptor, ZPEVM_WRITE, enqPending, q);
    if (rc == 0) {
      q->retryIsWatch = 1;
      return;
    }
    q->retryEvent = 0;
    if (rc != ZPEVM_NOT_SUPPORTED) {
      q->error = IPQ_EVM_FAILED;
      return;
    }
    q->writeReady = 0;
  }
  startEnqTimer(q);
}

void reschedEnqPending(Ipq *q) {
  if (q->writeReady) {
    schedEnqPending(q);
    return;
  }
  uint32_t doubled = q->retryInterval * 2;
  q->retryInterval = doubled > q->maxRetryInterval ? q->maxRetryInterval : doubled;
  if (q->retryEvent == 0) {
    startEnqTimer(q);
  } else if (zpevm_ResetTimer(q->session, q->retryEvent, q->retryInterval) != 0) {
    q->error = IPQ_EVM_FAILED;
  }
}

// Puts what waits: a batch of single-part messages, or the next part of the
// first message. Returns the number of records the stream accepted.
int putWaiting(Ipq *q) {
  PqVec batch[kMaxBatch];
  int n = 0;
  uint64_t bytes = 0;
  for (IpqPending *p = first(q); p != nullptr && n < kMaxBatch && p->partCount == 1; p = next(p)) {
    if (bytes + p->total > q->maxItemSize) break;
    bytes += p->total;
    batch[n++] = PqVec{p->data, p->total, 1, 1, p->total, PQ_DATA};
  }
  if (n > 0) return _zp_pqPutV(q->stream, batch, n);
  IpqPending *p = first(q);
  uint64_t offset = (uint64_t)p->partsSent * p->partSize;
  uint32_t length = (uint32_t)(p->total - offset < p->partSize ? p->total - offset : p->partSize);
  return _zp_pqPut(q->stream, p->data + offset, length, (uint16_t)(p->partsSent + 1),
                   (uint16_t)p->partCount, p->total);
}

void retire(Ipq *q, int progress) {
  for (int i = 0; i < progress; ++i) {
    IpqPending *p = first(q);
    if (++p->partsSent == p->partCount) dropPending(q, p);
  }
}

// Sends what waits and arranges for the rest; false when the error
// procedure ended the queue. The caller holds a call scope.
bool sendWaiting(Ipq *q, int32_t kind) {
  if (q->waiting == 0) {
    unschedEnqPending(q);
    return true;
  }
  int progress = putWaiting(q);
  retire(q, progress);
  q->error = _zp_pqError(q->stream);
  if (q->error == IPQ_OK && q->waiting > 0) q->error = IPQ_NO_ROOM;
  if (q->error == IPQ_PEER_GONE) {
    unschedEnqPending(q);  // the loss reaches the owner through the drain
  } else {
    if (q->error != IPQ_OK && q->error != IPQ_NO_ROOM && q->errorProc != nullptr) {
      q->errorProc(q, q->error, q->errorClosure);
      if (ended(q)) return false;
    }
    if (kind == kFlushKind || q->waiting == 0) unschedEnqPending(q);
    else if (progress > 0) schedEnqPending(q);
    else reschedEnqPending(q);
  }
  return true;
}

void enqPending(Session *, void *closure, int32_t kind, EvmEventId) {
  Ipq *q = (Ipq *)closure;
  if (kind == ZPEVM_TIMER && !q->retryIsWatch) q->retryEvent = 0;  // fired: its id is void
  auto scope = callScope(q);
  sendWaiting(q, kind);
}

// ---- sending without a loop ----------------------------------------------

// Whether the peer has read everything: the queue holds nothing and the
// socket has nothing on its way.
bool drained(Ipq *q) {
  return moveAll(q) && q->descriptor != nullptr && _zp_sysOutstanding(*q->descriptor) == 0;
}

// As moveAll, waiting for room until the deadline: 0, 12 when the deadline
// passed first, 26 when the peer is gone.
int32_t moveAllBy(Ipq *q, int64_t deadline) {
  while (!moveAll(q)) {
    if (!_zp_pqPeerAlive(q->stream)) return IPQ_PEER_GONE;
    if (q->descriptor == nullptr || !_zp_sysWaitReady(*q->descriptor, POLLOUT, deadline))
      return IPQ_NO_ROOM;
  }
  return IPQ_OK;
}

// One data record straight from the caller's buffer, waiting for room
// until the deadline: 0 accepted (on the socket, or its rest held by the
// stream), else the error.
int32_t putBy(Ipq *q, void *data, uint32_t length, int64_t deadline) {
  while (!_zp_pqPut(q->stream, data, length, 1, 1, length)) {
    int32_t error = _zp_pqError(q->stream);
    if (error != IPQ_NO_ROOM) return error;
    if (q->descriptor == nullptr || !_zp_sysWaitReady(*q->descriptor, POLLOUT, deadline))
      return IPQ_NO_ROOM;
  }
  return IPQ_OK;
}

// Whether a message of length may be sent on q at all (else q->error says
// why): the peer is there, and its parts can be counted in 16 bits.
bool sendable(Ipq *q, uint32_t length) {
  if (ended(q)) {
    q->error = IPQ_PEER_GONE;
    return false;
  }
  if ((uint64_t)length > (uint64_t)q->maxItemSize * 0xFFFF) {
    q->error = IPQ_TOO_LARGE;
    return false;
  }
  return true;
}

// Arranges for p, just queued, to be sent. When the event manager refuses
// (22) p is taken back, so that the refusal means the message was not sent
// (a buffer handed over stays the caller's); the next enqueue schedules
// what still waits.
bool scheduled(Ipq *q, IpqPending *p) {
  q->error = IPQ_OK;
  schedEnqPending(q);
  if (q->error == IPQ_OK) return true;
  if (p->data != (unsigned char *)(p + 1)) p->data = nullptr;
  dropPending(q, p);
  return false;
}

int enqueue(Ipq *q, void *data, uint32_t length, int own, int head) {
  if (!sendable(q, length)) return 0;
  if (head && q->waiting > 0) {
    IpqPending *p = makePending(q, data, length, own, 1);
    if (p == nullptr) {
      q->error = IPQ_NO_MEMORY;
      return 0;
    }
    IpqPending *front = first(q);
    linkPending(q, front, p, front->partsSent == 0);
    return scheduled(q, p) ? 1 : 0;
  }
  if (length <= q->maxItemSize && q->waiting == 0) {
    if (_zp_pqPut(q->stream, data, length, 1, 1, length)) {
      if (own) free(data);
      q->error = IPQ_OK;
      return 1;
    }
    q->error = _zp_pqError(q->stream);
    if (q->error != IPQ_NO_ROOM) return 0;
  }
  IpqPending *p = makePending(q, data, length, own, 0);
  if (p == nullptr) {
    q->error = IPQ_NO_MEMORY;
    return 0;
  }
  linkPending(q, (IpqPending *)q->pending.tail, p, false);
  if (!scheduled(q, p)) return 0;
  // Past the limit an older message gives way, and the caller hears of it.
  if (q->enqueueLimit > 0 && dropWaiting(q, q->enqueueLimit, UINT64_MAX, true) > 0) {
    q->error = IPQ_NO_ROOM;
    return 0;
  }
  return 1;
}

// Each blocking send of a flush ends by the deadline (a send timeout).
void boundSends(Ipq *q, int64_t deadline) {
  int left = _zp_sysMsLeft(deadline);
  if (q->descriptor != nullptr) _zp_sysSetSendTimeout(*q->descriptor, left > 0 ? left : 1);
}

}  // namespace

void unschedEnqPending(Ipq *q) {
  if (q->retryEvent != 0) {
    if (q->retryIsWatch) zpevm_RemoveIo(q->session, q->retryEvent);
    else zpevm_RemoveTimer(q->session, q->retryEvent);
    q->retryEvent = 0;
  }
  q->retryInterval = kFirstRetryMs;
}

// Puts what the stream and the list hold, without waiting: true when all of
// it is on the socket; false when the socket is full or the peer gone.
bool moveAll(Ipq *q) {
  for (;;) {
    if (_zp_pqMoveUnsent(q->stream) > 0 || !_zp_pqPeerAlive(q->stream)) return false;
    if (q->waiting == 0) return true;
    int progress = putWaiting(q);
    retire(q, progress);
    if (progress == 0) return false;
  }
}

void dropAllWaiting(Ipq *q) {
  while (first(q) != nullptr) dropPending(q, first(q));
}

// Sends what waits, blocking, until the deadline: the first send that runs
// out of time ends the flush (a peer that stopped reading, or reads too
// slowly). False when a callback ended the queue; the caller holds a call
// scope.
bool flushQueue(Ipq *q, int64_t deadline) {
  // Bounded before blocking mode sends what the stream has gathered.
  boundSends(q, deadline);
  _zp_pqSetBlockingMode(q->stream, 1);
  unschedEnqPending(q);
  // The switch leaves alone a socket it found full: what the stream holds
  // goes first, bounded like the rest.
  _zp_pqSendHeld(q->stream);
  do {
    q->error = IPQ_OK;
    boundSends(q, deadline);
    if (!sendWaiting(q, kFlushKind)) return false;
    // Blocking, the stream refuses only once a send ran out of time.
    if (_zp_pqError(q->stream) == IPQ_NO_ROOM) break;
  } while (q->waiting > 0 && q->error == IPQ_NO_ROOM && _zp_sysMsLeft(deadline) > 0);
  return true;
}

}  // namespace ipq_detail

using namespace ipq_detail;

int32_t _zp_ipqEnqueue(Ipq *q, void *data, uint32_t length, int32_t own) {
  return enqueue(q, data, length, own, 0);
}

int32_t _zp_ipqEnqueueHead(Ipq *q, void *data, uint32_t length, int32_t own) {
  return enqueue(q, data, length, own, 1);
}

int32_t _zp_ipqEnqueueWait(Ipq *q, void *data, uint32_t length, int32_t waitMs) {
  if (!sendable(q, length)) return 0;
  // After a wait that ran out, nothing waits again until the peer has read
  // everything: a stalled peer costs one wait, also when it takes a few kB
  // now and then. Meanwhile a message goes only when the socket takes it at
  // once.
  if (q->stalled && drained(q)) q->stalled = 0;
  int64_t deadline = _zp_sysNowMs() + (q->stalled ? 0 : waitMs);
  // What waits goes first; then the message, whole, straight from the
  // caller's buffer when it fits one record.
  q->error = moveAllBy(q, deadline);
  IpqPending *p = nullptr;
  bool put = false;
  if (q->error == IPQ_OK && length <= q->maxItemSize) {
    q->error = putBy(q, data, length, deadline);
    put = q->error == IPQ_OK;
  } else if (q->error == IPQ_OK) {
    p = makePending(q, data, length, 0, 0);
    if (p == nullptr) {
      q->error = IPQ_NO_MEMORY;
      return 0;
    }
    linkPending(q, (IpqPending *)q->pending.tail, p, false);
  }
  if (q->error == IPQ_OK) q->error = moveAllBy(q, deadline);
  if (q->error == IPQ_OK) return 1;
  if (q->error != IPQ_NO_ROOM) return 0;
  // The deadline passed: a message not yet begun is refused; one begun
  // stays, to be finished before anything else.
  q->stalled = 1;
  bool begun = p == nullptr ? put : p->partsSent > 0;
  if (p != nullptr && !begun) dropPending(q, p);
  if (q->waiting > 0) schedEnqPending(q);  // for a loop that may run later
  return begun ? 1 : 0;
}

int32_t _zp_ipqNumWaiting(Ipq *q) { return q->waiting; }
uint64_t _zp_ipqWaitingBytes(Ipq *q) { return q->waitingBytes; }
uint64_t _zp_ipqAllWaitingBytes(void) { return theWaitingBytes.load(std::memory_order_relaxed); }

int32_t _zp_ipqDropOldest(Ipq *q, int32_t keepCount, uint64_t keepBytes) {
  return dropWaiting(q, keepCount, keepBytes, false);
}

int32_t _zp_ipqSetEnqueueLimit(Ipq *q, int32_t limit) {
  int32_t previous = q->enqueueLimit;
  q->enqueueLimit = limit;
  return previous;
}
