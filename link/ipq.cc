// Message queue over a record stream (see ipq.h).
#include "link/ipq.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "foundation/listop.h"
#include "foundation/reclaim.h"
#include "foundation/zppkt.h"
#include "link/pq_sock.h"
#include "platform/clock.h"
#include "platform/poll.h"
#include "platform/socket.h"
#include "zephyl/zpevm.h"

namespace {

constexpr uint32_t kMagic = 0x8A743379;
constexpr uint32_t kMaxRetryMs = 1000;
constexpr uint32_t kFirstRetryMs = kMaxRetryMs / 250;
constexpr int kMaxBatch = 128;
constexpr int kFlushKind = 3;  // enqPending called by a flush, not by the loop
// Messages up to this size are rebuilt in buffers of this size, and the
// queue keeps the last one handed back (by the data procedure returning)
// for the next: a stream of small messages costs no allocation each.
constexpr uint32_t kSmallBuffer = 256;
// A message in parts is rebuilt in a buffer that grows from this size as
// its parts arrive, so memory follows what came, not what was announced.
constexpr uint32_t kFirstAssemblyBuffer = 64 * 1024;

// Over every queue of the process (whatever thread runs it): the bytes of
// waiting messages, the bytes of buffers under reassembly, and the bound of
// the latter (0: none).
std::atomic<uint64_t> theWaitingBytes{0};
std::atomic<uint64_t> theAssemblyBytes{0};
std::atomic<uint64_t> theAssemblyBudget{0};

}  // namespace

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

namespace {

// ---- lifetime around callbacks ------------------------------------------

void freeRecord(Ipq *q) {
  q->magic = 0;
  free(q);
}

bool ended(const Ipq *q) { return q->reclaim.ended; }

// Held by every queue call that calls out of the queue.
auto callScope(Ipq *q) {
  return ReclaimScope(q->reclaim, [q] { freeRecord(q); });
}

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

void unschedEnqPending(Ipq *q) {
  if (q->retryEvent != 0) {
    if (q->retryIsWatch) zpevm_RemoveIo(q->session, q->retryEvent);
    else zpevm_RemoveTimer(q->session, q->retryEvent);
    q->retryEvent = 0;
  }
  q->retryInterval = kFirstRetryMs;
}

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

// ---- receiving ----------------------------------------------------------------

// A buffer for a message of `total` bytes: the spare small buffer when it
// fits, else the allocator's.
unsigned char *allocateMessage(Ipq *q, uint32_t total, int *small) {
  *small = 0;
  if (q->allocator != malloc) return (unsigned char *)q->allocator(total ? total : 1);
  if (total > kSmallBuffer) return (unsigned char *)malloc(total);
  unsigned char *buffer = q->spare;
  q->spare = nullptr;
  if (buffer == nullptr) buffer = (unsigned char *)malloc(kSmallBuffer);
  *small = buffer != nullptr;
  return buffer;
}

// Takes back a message handed to the data procedure: kept as the spare
// when it is a small buffer and none is kept yet.
void releaseMessage(Ipq *q, void *message, bool small, bool alive) {
  if (small && alive && q->spare == nullptr) {
    q->spare = (unsigned char *)message;
    return;
  }
  free(message);
}

void setAssemblyBuffer(IpqAssembly *a, unsigned char *buffer, uint32_t capacity) {
  theAssemblyBytes.fetch_sub(a->capacity, std::memory_order_relaxed);
  a->buffer = buffer;
  a->capacity = buffer != nullptr ? capacity : 0;
  theAssemblyBytes.fetch_add(a->capacity, std::memory_order_relaxed);
}

// Room for `needed` bytes in the message being rebuilt, within the
// process's budget; false (the buffer freed) when there is none.
bool growAssembly(Ipq *q, IpqAssembly *a, uint32_t needed) {
  if (a->buffer != nullptr && a->capacity >= needed) return true;
  uint64_t capacity = a->buffer == nullptr ? kFirstAssemblyBuffer : 2 * (uint64_t)a->capacity;
  if (capacity < needed) capacity = needed;
  if (capacity > a->total) capacity = a->total;
  unsigned char *grown = nullptr;
  int small = 0;
  const uint64_t budget = theAssemblyBudget.load(std::memory_order_relaxed);
  if (budget == 0 || theAssemblyBytes.load(std::memory_order_relaxed) - a->capacity + capacity <= budget)
    grown = allocateMessage(q, (uint32_t)capacity, &small);
  if (grown != nullptr && a->filled > 0) memcpy(grown, a->buffer, a->filled);
  free(a->buffer);
  setAssemblyBuffer(a, grown, (uint32_t)capacity);
  a->small = small;
  return grown != nullptr;
}

// A message given up at this part: the rest of its parts are read and
// dropped.
int refuseMessage(IpqAssembly *a, const PqHeader *h, int error) {
  free(a->buffer);
  setAssemblyBuffer(a, nullptr, 0);
  a->error = error;
  a->dropping = h->partIndex < h->partCount;
  a->lastPart = h->partIndex;
  return 0;
}

// The stream's assembler: copies one part into the message being rebuilt.
// The peer is untrusted, so every part must continue the message exactly.
int assemble(const PqHeader *h, const unsigned char *data, uint32_t length, const unsigned char *,
             uint32_t, void *closure) {
  Ipq *q = (Ipq *)closure;
  IpqAssembly *a = &q->assembly;
  const int violation = -1;
  bool firstPart = a->buffer == nullptr && !a->dropping;
  if (firstPart) {
    if (h->partIndex != 1 || h->partCount == 0) return violation;
    // A part never exceeds one receive buffer, so the announced total is
    // bounded by the part count; a single part carries the whole message.
    if ((uint64_t)h->total > (uint64_t)h->partCount * PQ_MAX_BUFFER) return violation;
    if (h->partCount == 1 && h->total != length) return violation;
    a->total = h->total;
    a->partCount = h->partCount;
    a->lastPart = 0;
    a->filled = 0;
    if (q->messageLimit > 0 && h->total > q->messageLimit)
      return refuseMessage(a, h, IPQ_TOO_LARGE);
  } else if (h->partIndex != a->lastPart + 1 || h->partCount != a->partCount ||
             h->total != a->total) {
    return violation;
  }
  if (a->dropping) {
    a->lastPart = h->partIndex;
    if (h->partIndex >= h->partCount) a->dropping = 0;
    return 0;
  }
  if (length > a->total - a->filled) return violation;
  if (!growAssembly(q, a, a->filled + length)) return refuseMessage(a, h, IPQ_NO_MEMORY);
  if (length > 0) memcpy(a->buffer + a->filled, data, length);
  a->filled += length;
  a->lastPart = h->partIndex;
  if (h->partIndex >= h->partCount) {
    if (a->filled != a->total) return violation;
    a->complete = 1;
  }
  return 0;
}

void endAssembly(Ipq *q) {
  free(q->assembly.buffer);
  setAssemblyBuffer(&q->assembly, nullptr, 0);
  memset(&q->assembly, 0, sizeof q->assembly);
  q->assembling = 0;
}

// The stream's data-available procedure: hands complete messages to the
// owner, at most maxDrain of them per readiness.
void drainQueue(Session *, void *closure, int32_t, EvmEventId) {
  Ipq *q = (Ipq *)closure;
  auto scope = callScope(q);
  for (int32_t steps = 1;; ++steps) {
    uint32_t length = 0;
    void *message = _zp_ipqDequeue(q, &length);
    if (q->error == IPQ_EMPTY) {
      q->error = IPQ_OK;
      break;
    }
    if (q->error == IPQ_OK) {
      if (message != nullptr) {
        bool small = q->completeSmall;  // read before the procedure may dequeue again
        if (q->dataProc != nullptr) q->dataProc(q, message, length, q->dataClosure);
        releaseMessage(q, message, small, scope.alive());
        if (!scope.alive()) break;
      }
    } else if (q->error == IPQ_PEER_GONE) {
      // Stop watching a dead socket, so that the owner hears of it once.
      _zp_pqStopReading(q->stream);
      if (q->noPeerProc != nullptr) q->noPeerProc(q, q->noPeerClosure);
      break;
    } else {
      if (q->errorProc != nullptr) q->errorProc(q, q->error, q->errorClosure);
      break;
    }
    // maxDrain bounds the socket reads of one callback; records already
    // read ahead are handed over without another read.
    if (q->maxDrain > 0 && steps >= q->maxDrain && !_zp_pqRecordBuffered(q->stream)) break;
  }
}

// ---- peer check (only when writes cannot be watched) ----------------------------

void checkForPeer(Session *, void *closure, int32_t, EvmEventId);

int startPeerCheck(Ipq *q) {
  return zpevm_AddTimer(q->session, &q->peerCheckTimer, 10 * q->maxRetryInterval, checkForPeer, q);
}

void stopPeerCheck(Ipq *q) {
  if (q->peerCheckTimer != 0) zpevm_RemoveTimer(q->session, q->peerCheckTimer);
  q->peerCheckTimer = 0;
}

void checkForPeer(Session *, void *closure, int32_t, EvmEventId) {
  Ipq *q = (Ipq *)closure;
  q->peerCheckTimer = 0;
  if (_zp_pqPeerAlive(q->stream)) {
    if (startPeerCheck(q) != 0) q->peerCheckTimer = 0;
    return;
  }
  auto scope = callScope(q);
  if (q->noPeerProc != nullptr) q->noPeerProc(q, q->noPeerClosure);
}

// Each blocking send of a flush ends by the deadline (a send timeout).
void boundSends(Ipq *q, int64_t deadline) {
  int left = _zp_sysMsLeft(deadline);
  if (q->descriptor != nullptr) _zp_sysSetSendTimeout(*q->descriptor, left > 0 ? left : 1);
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

// Releases everything but the record; touchEvm = false at process exit.
void release(Ipq *q, bool touchEvm) {
  if (touchEvm) {
    stopPeerCheck(q);
    unschedEnqPending(q);
  }
  while (first(q) != nullptr) dropPending(q, first(q));
  if (touchEvm) _zp_pqShutdown(q->stream);
  else _zp_pqAbandon(q->stream);
  q->stream = nullptr;
  q->descriptor = nullptr;
  endAssembly(q);
  free(q->spare);
  q->spare = nullptr;
}

const char *const kErrorTexts[] = {
    "No error",
    "Insufficient memory for operation",
    "Unable to access semaphore or shared memory",
    "No semaphore exists any longer. Was it deleted?",
    "Incorrect permission on shared memory or semaphore",
    "There are too many semphores in use in the system right now.",
    "Values for semaphore operation were out of range.",
    "A key for either shared memory or a semaphore conflict with another in the system with "
    "different permissions.",
    "The semaphore or shared memory segment was removed from the system.",
    "The shared memory segment size doesn't agree with the peer process\nor is either too large "
    "or too small for the system to handle.",
    "There is not sufficient room to map the shared memory segment.",
    "There are too many shared memory segments right now.",
    "There is no room in the queue. Is the consumer running?",
    "There are no entries in the queue. Is the publisher running?",
    "There are too many processes attached to the queue right now.",
    "The block passed to ipqEnqueue is too large for the queue.",
    "Only one producer process permitted.",
    "Only one consumer process permitted.",
    "The operation is permitted only to consumer processes.",
    "The operation is permitted only to producer processes.",
    "The shared memory/semaphore key is not valid.",
    "The request operation is not valid.",
    "An ZPEVM operation failed for some reason.",
    "ipqEnqueue is still in the process of enqueuing a large block.",
    "Arguments to a semaphore operation are invalid.",
    "Unable to acquire exclusive use of shared segment.",
    "The peer process (other end of the queue) is no longer alive.",
    "The shared memory segment used for client/server communications was not properly "
    "initialized.",
    "The queue transport layer does not support the requested queue type.",
};

}  // namespace

int32_t _zp_ipqInit(Ipq **out, Session *session, const unsigned char *transport, int32_t role,
                    const int *descriptor) {
  *out = nullptr;
  Ipq *q = (Ipq *)calloc(1, sizeof(Ipq));
  if (q == nullptr) return IPQ_NO_MEMORY;
  int rc = _zp_pqCreate(&q->stream, session, transport);
  if (rc != 0) {
    free(q);
    return rc;
  }
  q->magic = kMagic;
  q->role = role;
  listOp_Init(&q->pending);
  q->maxDrain = -1;
  q->session = session;
  q->allocator = malloc;
  q->maxItemSize = _zp_pqMaxItemSize(q->stream);
  q->enqueueLimit = zp_get_i16(transport + PQ_TR_ENQUEUE_LIMIT);
  q->maxRetryInterval = kMaxRetryMs;
  q->retryInterval = kFirstRetryMs;
  q->assembly.queue = q;
  if (role == IPQ_ROLE_DAEMON) _zp_pqGatherInLoop(q->stream);
  _zp_pqRegisterDataAvailableCB(q->stream, drainQueue, q);
  if (descriptor != nullptr) {
    _zp_pqSetDAFile(q->stream, *descriptor);
    q->descriptor = _zp_pqGetDAFile(q->stream);
  }
  q->writeReady = zp_get_i32(transport + PQ_TR_TYPE) == PQ_TRANSPORT_SOCKET;
  *out = q;
  return IPQ_OK;
}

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

void *_zp_ipqDequeue(Ipq *q, uint32_t *length) {
  if (length != nullptr) *length = 0;
  if (ended(q)) {
    q->error = IPQ_PEER_GONE;
    return nullptr;
  }
  if (!q->assembling) {
    q->error = IPQ_OK;
    memset(&q->assembly, 0, sizeof q->assembly);
    q->assembly.queue = q;
    q->assembling = 1;
  }
  IpqAssembly *a = &q->assembly;
  int rc = _zp_pqGet(q->stream, assemble, q);
  if (rc == IPQ_OK && a->error != 0) rc = a->error;
  switch (rc) {
    case IPQ_EMPTY:
      q->error = IPQ_EMPTY;
      return nullptr;
    case IPQ_OK:
      break;
    case IPQ_NO_MEMORY:
    case IPQ_TOO_LARGE:
      q->error = rc;
      a->error = 0;
      if (!a->dropping) endAssembly(q);
      return nullptr;
    default:
      q->error = IPQ_PEER_GONE;
      endAssembly(q);
      return nullptr;
  }
  q->error = IPQ_OK;
  if (a->complete) {
    void *message = a->buffer;
    q->completeSmall = a->small;
    if (length != nullptr) *length = a->total;
    a->buffer = nullptr;
    endAssembly(q);
    return message;
  }
  if (a->buffer == nullptr && !a->dropping) q->assembling = 0;
  return nullptr;
}

int32_t _zp_ipqNumWaiting(Ipq *q) { return q->waiting; }
uint64_t _zp_ipqWaitingBytes(Ipq *q) { return q->waitingBytes; }
uint64_t _zp_ipqAllWaitingBytes(void) { return theWaitingBytes.load(std::memory_order_relaxed); }
uint64_t _zp_ipqAllAssemblyBytes(void) { return theAssemblyBytes.load(std::memory_order_relaxed); }

int32_t _zp_ipqDropOldest(Ipq *q, int32_t keepCount, uint64_t keepBytes) {
  return dropWaiting(q, keepCount, keepBytes, false);
}

void _zp_ipqSetMessageLimit(Ipq *q, uint32_t bytes) { q->messageLimit = bytes; }
void _zp_ipqSetAssemblyBudget(uint64_t bytes) { theAssemblyBudget.store(bytes, std::memory_order_relaxed); }
uint32_t _zp_ipqAvailSpace(Ipq *q) { return q->maxItemSize; }
int32_t _zp_ipqError(Ipq *q) { return q->error; }

const char *_zp_ipqErrorText(int32_t code) {
  const int32_t count = (int32_t)(sizeof kErrorTexts / sizeof kErrorTexts[0]);
  return code >= 0 && code < count ? kErrorTexts[code] : "An unknown error has occurred.";
}

IpqDataProc _zp_ipqSetDataAvailCB(Ipq *q, IpqDataProc proc, void *closure) {
  if (q->stream == nullptr) {
    q->error = IPQ_BAD_REQUEST;
    return nullptr;
  }
  IpqDataProc previous = q->dataProc;
  q->dataProc = proc;
  q->dataClosure = closure;
  return previous;
}

IpqNoPeerProc _zp_ipqSetNoPeerCB(Ipq *q, IpqNoPeerProc proc, void *closure) {
  IpqNoPeerProc previous = q->noPeerProc;
  q->noPeerProc = proc;
  q->noPeerClosure = closure;
  stopPeerCheck(q);
  if (proc != nullptr && !q->writeReady && startPeerCheck(q) != 0) {
    q->peerCheckTimer = 0;
    q->error = IPQ_EVM_FAILED;
    return nullptr;
  }
  return previous;
}

IpqErrorProc _zp_ipqSetErrorCB(Ipq *q, IpqErrorProc proc, void *closure) {
  IpqErrorProc previous = q->errorProc;
  q->errorProc = proc;
  q->errorClosure = closure;
  return previous;
}

int32_t _zp_ipqSetEnqueueLimit(Ipq *q, int32_t limit) {
  int32_t previous = q->enqueueLimit;
  q->enqueueLimit = limit;
  return previous;
}

int32_t _zp_ipqSetMaxDrain(Ipq *q, int32_t steps) {
  int32_t previous = q->maxDrain;
  q->maxDrain = steps;
  return previous;
}

IpqAllocProc _zp_ipqSetAllocator(Ipq *q, IpqAllocProc allocator) {
  IpqAllocProc previous = q->allocator;
  q->allocator = allocator != nullptr ? allocator : malloc;
  return previous;
}

int32_t _zp_ipqSetBlockingMode(Ipq *q, int32_t on) { return _zp_pqSetBlockingMode(q->stream, on); }

void _zp_ipqDescribeTransport(unsigned char *record) { _zp_pqDescribeTransport(record); }

int32_t _zp_ipqProducerAlive(Ipq *q) { return _zp_pqPeerAlive(q->stream); }
int32_t _zp_ipqConsumerAlive(Ipq *q) { return _zp_pqPeerAlive(q->stream); }

void _zp_ipqTerminate(Ipq *q) {
  if (ended(q)) return;
  auto scope = callScope(q);  // a callback of the flush may end the queue meanwhile
  // One deadline for the flush and the exchange together.
  int64_t deadline = _zp_sysNowMs() + ZP_SYS_DEADLINE_MS;
  if (!flushQueue(q, deadline)) return;
  // A peer that stopped reading gets no terminate exchange either.
  if (q->waiting == 0 && _zp_pqUnsent(q->stream) == 0) _zp_pqTerminateBy(q->stream, deadline);
  reclaimEnd(q->reclaim);  // the scope frees the record as it closes
  release(q, true);
}

// Ends the queue; touchEvm = false at process exit.
static void endQueue(Ipq *q, bool touchEvm) {
  if (ended(q)) return;  // already ended from inside one of its callbacks
  bool freeNow = reclaimEnd(q->reclaim);
  release(q, touchEvm);
  if (freeNow) freeRecord(q);
}

void _zp_ipqShutdown(Ipq *q) { endQueue(q, true); }

void _zp_ipqDetach(Ipq *q) {
  if (ended(q)) return;
  // Forgotten, not removed: the event manager's context may be gone; and
  // nobody is left to hear of an error.
  q->retryEvent = 0;
  q->peerCheckTimer = 0;
  q->errorProc = nullptr;
  q->noPeerProc = nullptr;
  _zp_pqDetach(q->stream);
}

short _zp_ipqExitStep(Ipq *q) {
  if (ended(q)) return 0;
  // A daemon's exit does not wait for its clients: what it gathered for
  // them gets the one send it would have had.
  if (q->role != IPQ_ROLE_CLIENT) {
    _zp_pqMoveUnsent(q->stream);
    return 0;
  }
  if (!moveAll(q)) return _zp_pqPeerAlive(q->stream) ? POLLOUT : 0;
  return _zp_pqCloseStep(q->stream);
}

void _zp_ipqAbandon(Ipq *q) { endQueue(q, false); }
