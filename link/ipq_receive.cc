// Receiving on the message queue (see ipq.h): records reassembled into
// whole messages within the process's assembly budget, dequeued one step at
// a time and drained to the data procedure.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "link/ipq_int.h"

namespace ipq_detail {
namespace {

// Messages up to this size are rebuilt in buffers of this size, and the
// queue keeps the last one handed back (by the data procedure returning)
// for the next: a stream of small messages costs no allocation each.
constexpr uint32_t kSmallBuffer = 256;
// A message in parts is rebuilt in a buffer that grows from this size as
// its parts arrive, so memory follows what came, not what was announced.
constexpr uint32_t kFirstAssemblyBuffer = 64 * 1024;

// Over every queue of the process (whatever thread runs it): the bytes of
// buffers under reassembly, and their bound (0: none).
std::atomic<uint64_t> theAssemblyBytes{0};
std::atomic<uint64_t> theAssemblyBudget{0};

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

}  // namespace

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

void endReceiving(Ipq *q) {
  endAssembly(q);
  free(q->spare);
  q->spare = nullptr;
}

}  // namespace ipq_detail

using namespace ipq_detail;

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

uint64_t _zp_ipqAllAssemblyBytes(void) { return theAssemblyBytes.load(std::memory_order_relaxed); }
void _zp_ipqSetMessageLimit(Ipq *q, uint32_t bytes) { q->messageLimit = bytes; }
void _zp_ipqSetAssemblyBudget(uint64_t bytes) { theAssemblyBudget.store(bytes, std::memory_order_relaxed); }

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
