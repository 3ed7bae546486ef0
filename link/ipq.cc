// The message queue's record and its life (see ipq.h): creation, settings,
// the peer check, and its end (terminate, shutdown, process exit). Sending
// is ipq_send.cc, receiving ipq_receive.cc.
#include "link/ipq.h"

#include <stdlib.h>

#include "foundation/zppkt.h"
#include "link/ipq_int.h"
#include "platform/clock.h"
#include "platform/poll.h"
#include "platform/socket.h"

namespace ipq_detail {

void freeRecord(Ipq *q) {
  q->magic = 0;
  free(q);
}

}  // namespace ipq_detail

using namespace ipq_detail;

namespace {

constexpr uint32_t kMagic = 0x8A743379;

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

// Releases everything but the record; touchEvm = false at process exit.
void release(Ipq *q, bool touchEvm) {
  if (touchEvm) {
    stopPeerCheck(q);
    unschedEnqPending(q);
  }
  dropAllWaiting(q);
  if (touchEvm) _zp_pqShutdown(q->stream);
  else _zp_pqAbandon(q->stream);
  q->stream = nullptr;
  q->descriptor = nullptr;
  endReceiving(q);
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

uint32_t _zp_ipqAvailSpace(Ipq *q) { return q->maxItemSize; }
int32_t _zp_ipqError(Ipq *q) { return q->error; }

const char *_zp_ipqErrorText(int32_t code) {
  const int32_t count = (int32_t)(sizeof kErrorTexts / sizeof kErrorTexts[0]);
  return code >= 0 && code < count ? kErrorTexts[code] : "An unknown error has occurred.";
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

short _zp_ipqExitStep(Ipq *q) {
  if (ended(q)) return 0;
  if (!q->exiting) {
    // Forgotten, not removed: the event manager's context may be gone; and
    // nobody is left to hear of an error.
    q->exiting = 1;
    q->retryEvent = 0;
    q->peerCheckTimer = 0;
    q->errorProc = nullptr;
    q->noPeerProc = nullptr;
    _zp_pqDetach(q->stream);
  }
  // A daemon's exit does not wait for its clients: what it gathered for
  // them gets the one send it would have had.
  if (q->role != IPQ_ROLE_CLIENT) {
    _zp_pqMoveUnsent(q->stream);
    return 0;
  }
  if (!moveAll(q)) return _zp_pqPeerAlive(q->stream) ? POLLOUT : 0;
  return _zp_pqCloseStep(q->stream);
}

void _zp_ipqAbandon(Ipq *q) {
  // What a client's kernel holds still reaches a daemon that resumes
  // later. A daemon's end closes as it is: input it did not read resets
  // the connection, so a client does not take what nobody read as sent.
  if (!ended(q) && q->role == IPQ_ROLE_CLIENT) _zp_pqEndInOrder(q->stream);
  endQueue(q, false);
}
