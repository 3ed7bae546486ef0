// Record stream over a TCP socket (see pq_sock.h).
#include "link/pq_sock.h"

#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/uio.h>

#include "foundation/loop.h"
#include "foundation/zppkt.h"
#include "link/ipq.h"  // the queue codes the stream reports
#include "platform/clock.h"
#include "platform/socket.h"

namespace {

enum ReceiveState { kIdle, kHeader, kBody };

// The socket's own buffers, each way: several loopback segments (64 KiB).
// At one segment (the stream's 32 KiB, which the kernel doubles) a link on
// loopback stalls on every window update and moves a tenth of the messages;
// larger ones still bound what a peer that stops reading leaves in the
// kernel, so that the queue's limit soon applies.
constexpr int kSocketBuffer = 4 * PQ_MAX_BUFFER;
constexpr uint32_t kPingIntervalMs = 10000;
constexpr uint32_t kFirstRetryMs = 1;
constexpr uint32_t kMaxRetryMs = 256;

}  // namespace

struct Pq {
  // First: on the thread's flush list while records gathered in a loop pass
  // wait for the loop to send them.
  Gathered gatheredEntry;
  int fd;
  int blocking;
  int dead;
  Session *session;
  EvmProc dataAvailable;
  void *dataAvailableClosure;
  EvmEventId readWatch;
  int readWatchSet;
  uint32_t receiveSize;
  unsigned char *receiveBuf;
  uint32_t sendSize;
  unsigned char *sendBuf;
  int error;
  int activity;
  // Whole records not yet on the socket, in sendBuf from sendStart to
  // sendEnd; the first of them may have left in part.
  uint32_t sendStart;
  uint32_t sendEnd;
  int gathers;   // a daemon's end: records put while its loop runs gather
  int detached;  // process exit: the event manager is not called any more
  int closing;   // process exit: sending ended, the peer's close awaited
  int writeReady;  // cleared for good once the event manager cannot watch writes
  int stalled;     // a blocking send ran out of time: no more tries until event mode
  uint32_t retryInterval;
  EvmEventId retryEvent;  // the socket was full: a write watch or back-off timer
  int retryIsWatch;
  ReceiveState state;
  uint32_t received;
  uint32_t wanted;
  unsigned char header[PQ_HEADER_SIZE];
  PqHeader decoded;
  // Input read ahead of the record being completed: one receive call takes
  // what the socket holds, so a burst of small records costs one call.
  unsigned char *inBuf;
  uint32_t inCapacity;
  uint32_t inStart;
  uint32_t inEnd;
  EvmEventId inputTimer;  // 0 ms: whole records wait in inBuf, the socket may be quiet
  // recordBuffered() as found at the end of the last get (-1: not known),
  // so that the queue's drain asks without a second look at the header.
  int readyAfterGet;
  EvmEventId pingTimer;
};

void _zp_pqEncodeHeader(unsigned char *out, const PqHeader *h) {
  zp_set_u32(out, h->bodyLength);
  zp_set_u32(out + 4, h->total);
  zp_set_u16(out + 8, h->reserved);
  zp_set_u16(out + 10, h->recordType);
  zp_set_u16(out + 12, h->partCount);
  zp_set_u16(out + 14, h->partIndex);
}

void _zp_pqDecodeHeader(const unsigned char *in, PqHeader *h) {
  h->bodyLength = zp_get_u32(in);
  h->total = zp_get_u32(in + 4);
  h->reserved = (uint16_t)zp_get_u16(in + 8);
  h->recordType = (uint16_t)zp_get_u16(in + 10);
  h->partCount = (uint16_t)zp_get_u16(in + 12);
  h->partIndex = (uint16_t)zp_get_u16(in + 14);
}

namespace {

// Transport sizes: 0 means the largest; 1..19, negative or above it: bad.
bool takeSize(int32_t size, uint32_t *out) {
  if (size == 0) size = PQ_MAX_BUFFER;
  if (size < PQ_MIN_BUFFER || size > PQ_MAX_BUFFER) return false;
  *out = (uint32_t)size;
  return true;
}

void sendGathered(Session *session, void *closure, int32_t kind, EvmEventId id);

uint32_t gathered(const Pq *pq) { return pq->sendEnd - pq->sendStart; }

void unschedFinish(Pq *pq) {
  if (pq->retryEvent == 0) return;
  if (pq->retryIsWatch) zpevm_RemoveIo(pq->session, pq->retryEvent);
  else zpevm_RemoveTimer(pq->session, pq->retryEvent);
  pq->retryEvent = 0;
}

void startRetryTimer(Pq *pq) {
  pq->retryIsWatch = 0;
  if (zpevm_AddTimer(pq->session, &pq->retryEvent, pq->retryInterval, sendGathered, pq) != 0) {
    pq->retryEvent = 0;
    pq->error = IPQ_EVM_FAILED;
  }
}

// The socket is full: wait for write readiness, or poll by back-off timers
// when the event manager cannot watch writes.
void schedFinish(Pq *pq) {
  if (pq->retryEvent != 0 || pq->blocking || pq->detached) return;
  if (pq->writeReady) {
    int rc = zpevm_AddIo(pq->session, &pq->retryEvent, pq->fd, ZPEVM_WRITE, sendGathered, pq);
    if (rc == 0) {
      pq->retryIsWatch = 1;
      return;
    }
    pq->retryEvent = 0;
    if (rc == ZPEVM_NOT_SUPPORTED) pq->writeReady = 0;
  }
  pq->retryInterval = kFirstRetryMs;
  startRetryTimer(pq);
}

void reschedFinish(Pq *pq) {
  if (pq->blocking || pq->detached) return;
  if (pq->writeReady) {
    schedFinish(pq);
    return;
  }
  pq->retryInterval = pq->retryInterval * 2 > kMaxRetryMs ? kMaxRetryMs : pq->retryInterval * 2;
  if (pq->retryEvent != 0 && !pq->retryIsWatch) {
    if (zpevm_ResetTimer(pq->session, pq->retryEvent, pq->retryInterval) != 0) pq->error = IPQ_EVM_FAILED;
  } else if (pq->retryEvent == 0) {
    startRetryTimer(pq);
  }
}

void dropGathered(Pq *pq) { pq->sendStart = pq->sendEnd = 0; }

void markDead(Pq *pq) {
  pq->dead = 1;
  pq->error = IPQ_PEER_GONE;
  dropGathered(pq);  // nobody will read it
}

// One send of what has gathered: true when all of it left. A peer gone
// marks the stream dead.
bool sendNow(Pq *pq) {
  if (gathered(pq) == 0) return true;
  long n = _zp_sysSend(pq->fd, pq->sendBuf + pq->sendStart, gathered(pq));
  if (n == ZP_SYS_GONE) {
    markDead(pq);
    return true;
  }
  if (n > 0) pq->sendStart += (uint32_t)n;
  if (gathered(pq) > 0) return false;
  dropGathered(pq);
  return true;
}

// Blocking mode: sends everything gathered, waiting as the socket does.
// A blocking send returns short only when a send timeout the owner set ran
// out (or the system is short of buffers): the stream is then stalled, and
// refuses what does not fit instead of waiting again, until event mode.
bool sendAllBlocking(Pq *pq) {
  while (gathered(pq) > 0) {
    long n = pq->stalled ? (long)ZP_SYS_AGAIN : _zp_sysSend(pq->fd, pq->sendBuf + pq->sendStart, gathered(pq));
    if (n == ZP_SYS_GONE) {
      markDead(pq);
      return false;
    }
    if (n > 0) pq->sendStart += (uint32_t)n;
    if (n == ZP_SYS_AGAIN || gathered(pq) > 0) {
      pq->stalled = 1;
      pq->error = IPQ_NO_ROOM;
      return false;
    }
  }
  dropGathered(pq);
  return true;
}

// Sends what has gathered and arranges for what the socket did not take.
void flushGathered(Pq *pq) {
  if (sendNow(pq) || pq->dead) unschedFinish(pq);
  else reschedFinish(pq);
}

// The retry event's procedure: the socket may take more now.
void sendGathered(Session *, void *closure, int32_t kind, EvmEventId) {
  Pq *pq = (Pq *)closure;
  if (kind == ZPEVM_TIMER) pq->retryEvent = 0;  // a fired one-shot timer's id is void
  flushGathered(pq);
}

// The loop is about to wait: what gathered in its pass leaves.
void endOfPass(Gathered *entry) {
  Pq *pq = reinterpret_cast<Pq *>(entry);
  if (pq->blocking || pq->retryEvent != 0) return;  // the retry event sends it
  flushGathered(pq);
}

// Only a daemon's end gathers, and only while its loop runs, which sends
// what gathered before it waits; blocking mode sends at once anyway.
bool gathering(const Pq *pq) {
  return pq->gathers && !pq->blocking && !pq->detached && loopRuns(pq->session->evmContext);
}

// A put that does not gather first sends what the socket did not take
// before, so that records leave in order however the program waits.
void retryUnsent(Pq *pq) {
  if (pq->retryEvent == 0 || pq->blocking || gathered(pq) == 0) return;
  if (sendNow(pq) || pq->dead) unschedFinish(pq);
}

void ping(Session *, void *closure, int32_t, EvmEventId) {
  Pq *pq = (Pq *)closure;
  if (gathered(pq) > 0) return;
  if (pq->activity) {
    pq->activity = 0;
    return;
  }
  PqVec v = {nullptr, 0, 0, 0, 0, PQ_PING};
  _zp_pqPutV(pq, &v, 1);
}

void removeReadWatch(Pq *pq) {
  if (!pq->readWatchSet) return;
  zpevm_RemoveIo(pq->session, pq->readWatch);
  pq->readWatchSet = 0;
  pq->readWatch = 0;
}

void addReadWatch(Pq *pq) {
  if (pq->readWatchSet || pq->dataAvailable == nullptr || pq->fd < 0) return;
  if (zpevm_AddIo(pq->session, &pq->readWatch, pq->fd, ZPEVM_READ, pq->dataAvailable,
                  pq->dataAvailableClosure) == 0)
    pq->readWatchSet = 1;
  else
    pq->error = IPQ_EVM_FAILED;
}

uint32_t buffered(const Pq *pq) { return pq->inEnd - pq->inStart; }

// Copies into buf until `wanted` bytes are in, reading the socket only when
// the input buffer is empty; progress is kept across calls: 0 complete,
// else the error (13 nothing now, 26 gone) already set.
int receiveInto(Pq *pq, unsigned char *buf) {
  while (pq->received < pq->wanted) {
    if (buffered(pq) == 0) {
      long n = _zp_sysReceive(pq->fd, pq->inBuf, pq->inCapacity);
      if (n == ZP_SYS_AGAIN) {
        pq->error = IPQ_EMPTY;
        return IPQ_EMPTY;
      }
      if (n == ZP_SYS_GONE) {
        markDead(pq);
        return IPQ_PEER_GONE;
      }
      pq->inStart = 0;
      pq->inEnd = (uint32_t)n;
    }
    uint32_t take = pq->wanted - pq->received;
    if (take > buffered(pq)) take = buffered(pq);
    memcpy(buf + pq->received, pq->inBuf + pq->inStart, take);
    pq->inStart += take;
    pq->received += take;
  }
  return IPQ_OK;
}

// Whether the next _zp_pqGet can finish a record (or fail) without reading
// the socket.
bool recordBuffered(const Pq *pq) {
  uint32_t have = buffered(pq);
  if (pq->state == kBody) return have >= pq->wanted - pq->received;
  uint32_t got = pq->state == kHeader ? pq->received : 0;
  if (got + have < PQ_HEADER_SIZE) return false;
  const unsigned char *header = pq->inBuf + pq->inStart;
  unsigned char joined[PQ_HEADER_SIZE];
  if (got > 0) {  // a header split across reads
    memcpy(joined, pq->header, got);
    memcpy(joined + got, pq->inBuf + pq->inStart, PQ_HEADER_SIZE - got);
    header = joined;
  }
  uint32_t bodyLength = zp_get_u32(header);
  uint16_t recordType = (uint16_t)zp_get_u16(header + 10);
  if (recordType == PQ_PING || recordType == PQ_TERMINATE || bodyLength > pq->receiveSize) return true;
  return have - (PQ_HEADER_SIZE - got) >= bodyLength;
}

void inputPending(Session *session, void *closure, int32_t, EvmEventId) {
  Pq *pq = (Pq *)closure;
  pq->inputTimer = 0;  // fired: its id is void
  if (pq->dataAvailable != nullptr && !pq->blocking)
    pq->dataAvailable(session, pq->dataAvailableClosure, ZPEVM_IO, pq->readWatch);
}

void cancelBufferedInput(Pq *pq) {
  if (pq->inputTimer != 0) zpevm_RemoveTimer(pq->session, pq->inputTimer);
  pq->inputTimer = 0;
}

// Readiness of the socket no longer tells of records already read ahead, so
// a 0 ms timer stands in for it while a whole record waits in inBuf.
void noteBufferedInput(Pq *pq) {
  bool ready = false;
  if (!pq->blocking && !pq->dead && pq->dataAvailable != nullptr) {
    ready = recordBuffered(pq);
    pq->readyAfterGet = ready;
  }
  if (!ready) {
    cancelBufferedInput(pq);
    return;
  }
  if (pq->inputTimer == 0 && zpevm_AddTimer(pq->session, &pq->inputTimer, 0, inputPending, pq) != 0)
    pq->inputTimer = 0;
}

void freeStream(Pq *pq) {
  gatherDelist(&pq->gatheredEntry);
  _zp_sysClose(pq->fd);
  free(pq->receiveBuf);
  free(pq->sendBuf);
  free(pq->inBuf);
  free(pq);
}

}  // namespace

int _zp_pqCreate(Pq **out, Session *session, const unsigned char *transport) {
  *out = nullptr;
  if (zp_get_i32(transport + PQ_TR_TYPE) != PQ_TRANSPORT_SOCKET) return IPQ_BAD_TRANSPORT;
  uint32_t receiveSize, sendSize;
  if (!takeSize(zp_get_i32(transport + PQ_TR_RECEIVE_SIZE), &receiveSize) ||
      !takeSize(zp_get_i32(transport + PQ_TR_SEND_SIZE), &sendSize))
    return IPQ_BAD_SIZE;
  Pq *pq = (Pq *)calloc(1, sizeof(Pq));
  if (pq == nullptr) return IPQ_NO_MEMORY;
  pq->receiveBuf = (unsigned char *)malloc(receiveSize);
  pq->sendBuf = (unsigned char *)malloc(sendSize);
  pq->inCapacity = 2 * receiveSize + PQ_HEADER_SIZE;
  pq->inBuf = (unsigned char *)malloc(pq->inCapacity);
  if (pq->receiveBuf == nullptr || pq->sendBuf == nullptr || pq->inBuf == nullptr) {
    pq->fd = -1;
    freeStream(pq);
    return IPQ_NO_MEMORY;
  }
  pq->fd = -1;
  pq->blocking = 1;
  pq->session = session;
  pq->receiveSize = receiveSize;
  pq->sendSize = sendSize;
  pq->activity = 1;
  pq->writeReady = 1;
  pq->retryInterval = kFirstRetryMs;
  pq->state = kIdle;
  pq->readyAfterGet = -1;
  pq->gatheredEntry.flush = endOfPass;
  if (zpevm_AddRepeatingTimer(session, &pq->pingTimer, kPingIntervalMs, ping, pq) != 0)
    pq->pingTimer = 0;
  *out = pq;
  return IPQ_OK;
}

EvmProc _zp_pqRegisterDataAvailableCB(Pq *pq, EvmProc proc, void *closure) {
  EvmProc previous = pq->dataAvailable;
  pq->dataAvailable = proc;
  pq->dataAvailableClosure = closure;
  return previous;
}

int _zp_pqSetDAFile(Pq *pq, int descriptor) {
  int previous = pq->fd;
  pq->fd = descriptor;
  set_socket_blocking_mode(descriptor, 0);
  pq->blocking = 0;
  _zp_sysSetBufferSizes(descriptor, kSocketBuffer, kSocketBuffer);
  addReadWatch(pq);
  return previous;
}

const int *_zp_pqGetDAFile(Pq *pq) { return &pq->fd; }

void _zp_pqGatherInLoop(Pq *pq) { pq->gathers = 1; }

namespace {

void encodeRecord(unsigned char *out, const PqVec *v) {
  PqHeader h = {v->length, v->total, 0, v->recordType, v->partCount, v->partIndex};
  _zp_pqEncodeHeader(out, &h);
}

// Appends one record to what has gathered (moving that to the front when
// the record would not fit behind it); false when there is no room.
bool gather(Pq *pq, const PqVec *v) {
  uint32_t size = PQ_HEADER_SIZE + v->length;
  if (pq->sendEnd + size > pq->sendSize && pq->sendStart > 0) {
    memmove(pq->sendBuf, pq->sendBuf + pq->sendStart, gathered(pq));
    pq->sendEnd -= pq->sendStart;
    pq->sendStart = 0;
  }
  if (pq->sendEnd + size > pq->sendSize) return false;
  encodeRecord(pq->sendBuf + pq->sendEnd, v);
  if (v->length > 0) memcpy(pq->sendBuf + pq->sendEnd + PQ_HEADER_SIZE, v->data, v->length);
  pq->sendEnd += size;
  return true;
}

// A lone record that does not gather leaves at once from the caller's
// buffer. The rest of a record the socket took in part is gathered, so the
// socket only ever sees whole records. False when the socket took nothing.
bool putAtOnce(Pq *pq, const PqVec *v) {
  unsigned char header[PQ_HEADER_SIZE];
  encodeRecord(header, v);
  struct iovec iov[2] = {{header, PQ_HEADER_SIZE}, {(void *)v->data, v->length}};
  long sent = _zp_sysSendV(pq->fd, iov, v->length > 0 ? 2 : 1);
  if (sent == ZP_SYS_GONE) markDead(pq);
  if (sent <= 0) return false;
  uint32_t done = (uint32_t)sent, size = PQ_HEADER_SIZE + v->length;
  if (done == size) return true;
  // Header tail and body tail, contiguous.
  uint32_t at = 0;
  if (done < PQ_HEADER_SIZE) {
    memcpy(pq->sendBuf, header + done, PQ_HEADER_SIZE - done);
    at = PQ_HEADER_SIZE - done;
  }
  uint32_t bodyDone = done > PQ_HEADER_SIZE ? done - PQ_HEADER_SIZE : 0;
  if (v->length > bodyDone) memcpy(pq->sendBuf + at, (const unsigned char *)v->data + bodyDone, v->length - bodyDone);
  pq->sendStart = 0;
  pq->sendEnd = size - done;
  return true;
}

// In a loop pass, while the socket takes what comes, a record that fits
// only gathers: the common case of a burst, kept out of the general path.
inline bool gatherOne(Pq *pq, const PqVec *v) {
  if (pq->dead || !gathering(pq)) return false;
  if (pq->retryEvent != 0 || pq->sendEnd + PQ_HEADER_SIZE + (uint64_t)v->length > pq->sendSize)
    return false;
  pq->error = IPQ_OK;
  gather(pq, v);
  gatherEnlist(&pq->gatheredEntry);
  pq->activity = 1;
  return true;
}

}  // namespace

int _zp_pqPutV(Pq *pq, const PqVec *vectors, int n) {
  if (n <= 0) return 0;
  if (n == 1 && gatherOne(pq, vectors)) return 1;
  if (pq->dead) {
    pq->error = IPQ_PEER_GONE;
    return 0;
  }
  pq->error = IPQ_OK;
  bool inPass = gathering(pq);
  if (!inPass) {
    retryUnsent(pq);
    if (pq->dead) {
      pq->error = IPQ_PEER_GONE;
      return 0;
    }
  }
  for (int i = 0; i < n; ++i) {
    if ((uint64_t)PQ_HEADER_SIZE + vectors[i].length > pq->sendSize) {
      pq->error = IPQ_TOO_LARGE;
      n = i;
      break;
    }
  }
  int accepted = 0;
  bool full = false;  // the socket did not take everything offered (or, blocking, in time)
  // Outside a pass a put leaves at once: a lone record straight from the
  // caller's buffer, several gathered into one send below.
  bool atOnce = !pq->blocking && !inPass && gathered(pq) == 0 && pq->retryEvent == 0;
  if (atOnce && n == 1) {
    accepted = putAtOnce(pq, vectors) ? 1 : 0;
    full = gathered(pq) > 0 || accepted == 0;
  }
  for (; accepted < n && !pq->dead; ++accepted) {
    const PqVec *v = &vectors[accepted];
    if (gather(pq, v)) continue;
    // No room: what has gathered goes now, if the socket takes it.
    if (pq->blocking) {
      if (!sendAllBlocking(pq)) {
        full = true;
        break;
      }
    } else if (!full && pq->retryEvent == 0) {
      full = !sendNow(pq);
    }
    if (pq->dead || !gather(pq, v)) break;
  }
  if (pq->dead) {
    pq->error = IPQ_PEER_GONE;
  } else if (pq->blocking) {
    // A blocking put returns with everything on the socket, unless a send
    // already ran out of time (a send timeout bounds each call).
    if (!full) sendAllBlocking(pq);
  } else if (pq->retryEvent == 0) {
    if (!inPass && !full) full = !sendNow(pq);
    if (pq->dead) pq->error = IPQ_PEER_GONE;
    else if (full && gathered(pq) > 0) schedFinish(pq);
    else if (gathered(pq) > 0) gatherEnlist(&pq->gatheredEntry);
  }
  if (accepted < n && pq->error == IPQ_OK) pq->error = IPQ_NO_ROOM;
  pq->activity = 1;
  return accepted;
}

int _zp_pqPut(Pq *pq, const void *data, uint32_t length, uint16_t partIndex, uint16_t partCount,
              uint32_t total) {
  PqVec v = {data, length, partIndex, partCount, total, PQ_DATA};
  return gatherOne(pq, &v) || _zp_pqPutV(pq, &v, 1) == 1;
}

namespace {

int getRecord(Pq *pq, PqAssembleProc assembler, void *closure) {
  if (pq->dead) {
    pq->error = IPQ_PEER_GONE;
    return IPQ_PEER_GONE;
  }
  pq->error = IPQ_OK;
  for (;;) {
    if (pq->state == kIdle) {
      pq->state = kHeader;
      pq->received = 0;
      pq->wanted = PQ_HEADER_SIZE;
    }
    if (pq->state == kHeader) {
      // A header whole in the input buffer is decoded in place.
      const unsigned char *header = pq->inBuf + pq->inStart;
      if (pq->received == 0 && buffered(pq) >= PQ_HEADER_SIZE) {
        pq->inStart += PQ_HEADER_SIZE;
      } else {
        int rc = receiveInto(pq, pq->header);
        if (rc != IPQ_OK) return rc;
        header = pq->header;
      }
      pq->activity = 1;
      pq->state = kIdle;
      _zp_pqDecodeHeader(header, &pq->decoded);
      if (pq->decoded.recordType == PQ_PING) {
        if (pq->blocking) continue;
        return IPQ_OK;
      }
      if (pq->decoded.recordType == PQ_TERMINATE) {
        _zp_sysSend(pq->fd, header, PQ_HEADER_SIZE);  // the echo
        markDead(pq);
        return IPQ_PEER_GONE;
      }
      // Untrusted: a body that cannot fit the receive buffer ends the link.
      if (pq->decoded.bodyLength > pq->receiveSize) {
        markDead(pq);
        return IPQ_PEER_GONE;
      }
      pq->state = kBody;
      pq->received = 0;
      pq->wanted = pq->decoded.bodyLength;
    }
    // A body already whole in the input buffer is handed over in place.
    const unsigned char *body = pq->inBuf + pq->inStart;
    if (pq->received == 0 && buffered(pq) >= pq->wanted) {
      pq->inStart += pq->wanted;
    } else {
      int rc = receiveInto(pq, pq->receiveBuf);
      if (rc != IPQ_OK) return rc;
      body = pq->receiveBuf;
    }
    pq->activity = 1;
    pq->state = kIdle;
    if (assembler(&pq->decoded, body, pq->decoded.bodyLength, nullptr, 0, closure) != 0) {
      markDead(pq);
      return IPQ_PEER_GONE;
    }
    return pq->error;
  }
}

}  // namespace

int _zp_pqGet(Pq *pq, PqAssembleProc assembler, void *closure) {
  pq->readyAfterGet = -1;
  int rc = getRecord(pq, assembler, closure);
  noteBufferedInput(pq);
  return rc;
}

int _zp_pqRecordBuffered(Pq *pq) {
  return pq->readyAfterGet >= 0 ? pq->readyAfterGet : recordBuffered(pq);
}

void _zp_pqStopReading(Pq *pq) {
  removeReadWatch(pq);
  cancelBufferedInput(pq);
}

int _zp_pqSetBlockingMode(Pq *pq, int on) {
  on = on ? 1 : 0;
  if (on == pq->blocking) return on;
  bool socketFull = pq->retryEvent != 0;
  if (on) {
    gatherDelist(&pq->gatheredEntry);  // sent below, or by the next put
    unschedFinish(pq);
    removeReadWatch(pq);
    cancelBufferedInput(pq);
  }
  if (pq->fd >= 0) set_socket_blocking_mode(pq->fd, on);
  pq->blocking = on;
  if (on) {
    // What was accepted leaves before a blocking exchange waits for its
    // answer; a socket found full is left to the next put, which may be
    // bounded by a send timeout.
    if (!socketFull) sendAllBlocking(pq);
  } else {
    pq->stalled = 0;
    addReadWatch(pq);
    if (gathered(pq) > 0) flushGathered(pq);
    noteBufferedInput(pq);
  }
  return !on;
}

namespace {

// Takes n bytes of input for the terminate exchange: what was read ahead
// first, then the socket, until the deadline.
bool takeInput(Pq *pq, unsigned char *buf, uint32_t n, int64_t deadline) {
  uint32_t from = buffered(pq) < n ? buffered(pq) : n;
  pq->readyAfterGet = -1;
  memcpy(buf, pq->inBuf + pq->inStart, from);
  pq->inStart += from;
  if (from == n) return true;
  int left = _zp_sysMsLeft(deadline);
  return left > 0 && _zp_sysReadFull(pq->fd, buf + from, n - from, left);
}

bool skipInput(Pq *pq, uint32_t n, int64_t deadline) {
  while (n > 0) {
    uint32_t chunk = n < pq->receiveSize ? n : pq->receiveSize;
    if (!takeInput(pq, pq->receiveBuf, chunk, deadline)) return false;
    n -= chunk;
  }
  return true;
}

}  // namespace

void _zp_pqSendHeld(Pq *pq) {
  if (pq->blocking && !pq->dead && pq->fd >= 0) sendAllBlocking(pq);
}

void _zp_pqTerminate(Pq *pq) { _zp_pqTerminateBy(pq, _zp_sysNowMs() + ZP_SYS_DEADLINE_MS); }

void _zp_pqTerminateBy(Pq *pq, int64_t deadline) {
  // A peer that reads slowly, or talks without ever echoing, holds us
  // until the deadline at most.
  int left = _zp_sysMsLeft(deadline);
  if (left == 0) return;
  if (pq->fd >= 0) _zp_sysSetSendTimeout(pq->fd, left);
  PqVec v = {nullptr, 0, 1, 1, 0, PQ_TERMINATE};
  if (_zp_pqPutV(pq, &v, 1) != 1 || _zp_pqUnsent(pq) > 0) return;  // no echo can come
  // Read until the peer's echo, discarding everything it sent before, from
  // wherever the last get stopped.
  unsigned char header[PQ_HEADER_SIZE];
  uint32_t have = 0;
  if (pq->state == kHeader) {
    have = pq->received;
    memcpy(header, pq->header, have);
  } else if (pq->state == kBody && !skipInput(pq, pq->wanted - pq->received, deadline)) {
    return;
  }
  pq->state = kIdle;
  while (takeInput(pq, header + have, PQ_HEADER_SIZE - have, deadline)) {
    have = 0;
    PqHeader h;
    _zp_pqDecodeHeader(header, &h);
    if (h.recordType == PQ_TERMINATE) return;
    if (h.recordType != PQ_PING && !skipInput(pq, h.bodyLength, deadline)) return;
  }
}

void _zp_pqShutdown(Pq *pq) {
  // Records gathered in this pass would have left at once outside one (a
  // refusal answered just before the close): they get the one try they
  // would have had.
  if (pq->gatheredEntry.enlisted && !pq->dead && pq->fd >= 0) sendNow(pq);
  removeReadWatch(pq);
  unschedFinish(pq);
  cancelBufferedInput(pq);
  if (pq->pingTimer != 0) zpevm_RemoveTimer(pq->session, pq->pingTimer);
  freeStream(pq);
}

void _zp_pqDetach(Pq *pq) {
  // Forgotten, not removed: the event manager's context may be gone.
  pq->readWatchSet = 0;
  pq->retryEvent = 0;
  pq->inputTimer = 0;
  pq->pingTimer = 0;
  pq->detached = 1;
  gatherDelist(&pq->gatheredEntry);
}

uint32_t _zp_pqMoveUnsent(Pq *pq) {
  if (pq->dead || pq->fd < 0) {
    pq->error = IPQ_PEER_GONE;
    return 0;
  }
  if (sendNow(pq) || pq->dead) unschedFinish(pq);
  if (pq->dead) pq->error = IPQ_PEER_GONE;
  return gathered(pq);
}

short _zp_pqCloseStep(Pq *pq) {
  if (pq->dead || pq->fd < 0 || gathered(pq) > 0) return 0;
  if (!pq->closing) {
    // All acknowledged: nothing the peer could lose, nothing to wait for.
    if (_zp_sysOutstanding(pq->fd) == 0 || !_zp_sysShutdownSend(pq->fd)) return 0;
    pq->closing = 1;
  }
  return _zp_sysDropInput(pq->fd) ? 0 : POLLIN;
}

void _zp_pqEndInOrder(Pq *pq) {
  // A close with unread input would reset the connection and throw away
  // what the kernel still holds for the peer.
  if (!pq->dead && pq->fd >= 0 && _zp_sysShutdownSend(pq->fd)) _zp_sysDropInput(pq->fd);
}

void _zp_pqAbandon(Pq *pq) { freeStream(pq); }

int _zp_pqPeerAlive(Pq *pq) {
  if (!pq->dead) return 1;
  pq->error = IPQ_PEER_GONE;
  return 0;
}

uint32_t _zp_pqUnsent(Pq *pq) { return gathered(pq); }

uint32_t _zp_pqMaxItemSize(Pq *pq) { return pq->sendSize - PQ_HEADER_SIZE; }

int _zp_pqError(Pq *pq) { return pq->error; }

void _zp_pqDescribeTransport(unsigned char *record) {
  memset(record, 0, PQ_TRANSPORT_SIZE);
  zp_set_i32(record + PQ_TR_TYPE, PQ_TRANSPORT_SOCKET);
  zp_set_i32(record + PQ_TR_RECEIVE_SIZE, PQ_MAX_BUFFER);
  zp_set_i32(record + PQ_TR_SEND_SIZE, PQ_MAX_BUFFER);
}

int _zp_pqOkToReadDAFile(void) { return 0; }

void _zp_pqLetQueueEmpty(void) {}
