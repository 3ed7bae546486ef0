// A hostile peer's byte stream into one message queue over a socket pair.
// The input:
//   byte 0: options (bit 0: client role, else daemon; bit 1: drain one
//           socket read per readiness, as the link sets it, else no bound;
//           bit 2: the data callback ends the queue at the first message;
//           bit 3: every other reassembly buffer cannot be allocated)
//   byte 1: chunk sizes (0: as much as the socket takes; s: sizes drawn
//           from 1 .. 1 + s*s/4, so 1 writes byte by byte)
//   byte 2: the queue's receive size (0: the largest; r: 20 + 128 r)
//   the rest: what the peer writes, then it closes its end.
// Every message delivered must be exactly the bodies of the data records
// that made it, numbered 1 to their common part count, with the length
// their headers announced: the records are parsed here independently of
// the queue and matched in order. A buffer for a message larger than the
// whole input is refused (the peer could never fill it),
// so the dropping of a message that cannot be allocated is exercised too.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "foundation/zppkt.h"
#include "link/ipq.h"
#include "link/pq_sock.h"
#include "zephyl/zpevm.h"

namespace {

constexpr size_t kMaxStream = 1 << 16;  // keeps each run short
constexpr size_t kMaxChunks = 2048;

struct Record {
  PqHeader header;
  size_t body;  // offset of the body in the stream
};

// The data records the queue can read before the stream ends for it: pings
// skipped (as headers alone), a terminate record or a body beyond the
// receive size ends it.
std::vector<Record> dataRecords(const uint8_t *stream, size_t size, uint32_t receiveSize) {
  std::vector<Record> out;
  size_t at = 0;
  while (size - at >= PQ_HEADER_SIZE) {
    Record r;
    _zp_pqDecodeHeader(stream + at, &r.header);
    r.body = at + PQ_HEADER_SIZE;
    if (r.header.recordType == PQ_TERMINATE) break;
    if (r.header.recordType == PQ_PING) {  // a ping has no body, whatever it announces
      at = r.body;
      continue;
    }
    if (r.header.bodyLength > receiveSize || size - r.body < r.header.bodyLength) break;
    at = r.body + r.header.bodyLength;
    out.push_back(r);
  }
  return out;
}

struct Run {
  Session session;
  Ipq *queue = nullptr;
  int writer = -1;
  const uint8_t *stream = nullptr;
  size_t size = 0;
  size_t written = 0;
  uint32_t chunkLimit = 0;  // 0: no limit
  uint32_t random = 0;
  std::vector<Record> records;
  size_t matched = 0;  // records consumed by delivered messages
  bool endOnData = false;
  bool failEveryOther = false;
  uint32_t allocations = 0;
  bool peerGone = false;
  bool ended = false;  // the queue was ended from one of its callbacks
  size_t passes = 0;
  size_t maxPasses = 0;
  EvmEventId tick = 0;
};

volatile uint8_t touched;

void touch(const void *bytes, uint32_t length) {
  uint8_t x = 0;
  for (uint32_t i = 0; i < length; i++) x ^= ((const uint8_t *)bytes)[i];
  touched = x;
}

// The message must be the bodies of the next records, as many as the first
// one's part count, and its length the total they all announced.
void onData(Ipq *q, void *data, uint32_t length, void *closure) {
  Run *run = (Run *)closure;
  touch(data, length);
  if (run->peerGone || run->ended) abort();  // nothing after the end
  if (run->matched >= run->records.size()) abort();
  const PqHeader &first = run->records[run->matched].header;
  if (first.total != length || first.partCount == 0) abort();
  if (run->matched + first.partCount > run->records.size()) abort();
  uint32_t at = 0;
  for (uint32_t i = 0; i < first.partCount; i++) {
    const Record &r = run->records[run->matched + i];
    if (r.header.partIndex != i + 1 || r.header.partCount != first.partCount) abort();
    if (r.header.total != length || r.header.bodyLength > length - at) abort();
    if (memcmp((const uint8_t *)data + at, run->stream + r.body, r.header.bodyLength) != 0) abort();
    at += r.header.bodyLength;
  }
  if (at != length) abort();
  run->matched += first.partCount;
  if (run->endOnData) {
    run->ended = true;
    _zp_ipqShutdown(q);
  }
}

void onNoPeer(Ipq *, void *closure) {
  Run *run = (Run *)closure;
  if (run->peerGone || run->ended) abort();  // reported once
  run->peerGone = true;
}

// The only error the drain may report is a buffer refused below.
void onError(Ipq *, int32_t code, void *) {
  if (code != IPQ_NO_MEMORY) abort();
}

Run current;  // the state of this input; the allocator has no closure

// Each reassembly buffer is for the next message, which it grows with, up
// to the total announced; a refused one drops that message whole, all its
// parts.
void *allocate(size_t size) {
  Run *run = &current;
  if (run->matched >= run->records.size()) abort();
  const PqHeader &first = run->records[run->matched].header;
  if (size == 0 || size > (first.total ? first.total : 1)) abort();
  bool refuse = first.total > kMaxStream || (run->failEveryOther && run->allocations++ % 2 == 0);
  if (!refuse) return malloc(size);
  run->matched += first.partCount;
  return nullptr;
}

uint32_t nextChunk(Run *run) {
  size_t left = run->size - run->written;
  if (run->chunkLimit == 0) return (uint32_t)std::min<size_t>(left, kMaxStream);
  run->random ^= run->random << 13;
  run->random ^= run->random >> 17;
  run->random ^= run->random << 5;
  uint32_t n = 1 + run->random % run->chunkLimit;
  // Never more than kMaxChunks writes in all.
  n = std::max<uint32_t>(n, (uint32_t)((run->size + kMaxChunks - 1) / kMaxChunks));
  return (uint32_t)std::min<size_t>(left, n);
}

// One pass of the loop: the peer writes its next chunk if the socket takes
// it, closes once everything is written, and the run stops when the queue
// has heard of the loss or the passes are used up. A 0 ms timer keeps every
// wait of the loop at zero.
void pass(Session *session, void *closure, int32_t, EvmEventId) {
  Run *run = (Run *)closure;
  run->tick = 0;
  if (run->writer >= 0 && run->written < run->size) {
    ssize_t n = send(run->writer, run->stream + run->written, nextChunk(run),
                     MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) run->written += (size_t)n;
  }
  if (run->writer >= 0 && run->written == run->size) {
    close(run->writer);
    run->writer = -1;
    // From here each pass takes at least one record, or the end of input.
    run->maxPasses = run->passes + run->size / PQ_HEADER_SIZE + 64;
  }
  if (run->peerGone || run->ended || ++run->passes > run->maxPasses) {
    session->terminatePending = 1;
    return;
  }
  zpevm_AddTimer(session, &run->tick, 0, pass, run);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  current = Run{};
  Run &run = current;
  const uint8_t options = data[0], chunks = data[1], receive = data[2];
  run.stream = data + 3;
  run.size = std::min(size - 3, kMaxStream);
  run.chunkLimit = chunks == 0 ? 0 : 1 + (uint32_t)chunks * chunks / 4;
  run.random = 0x9E3779B9u ^ chunks;
  run.endOnData = (options & 4) != 0;
  run.failEveryOther = (options & 8) != 0;
  uint32_t receiveSize = receive == 0 ? PQ_MAX_BUFFER : PQ_MIN_BUFFER + 128u * receive;
  run.records = dataRecords(run.stream, run.size, receiveSize);
  // Each pass writes a chunk, or the socket is full and the queue reads at
  // least one record, so this many passes write the whole stream.
  run.maxPasses = kMaxChunks + run.size / PQ_HEADER_SIZE + 64;

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  run.writer = sv[1];
  if (zpevm_Make(&run.session.evmContext) != 0) abort();

  unsigned char transport[PQ_TRANSPORT_SIZE];
  _zp_ipqDescribeTransport(transport);
  zp_set_i32(transport + PQ_TR_RECEIVE_SIZE, (int32_t)receiveSize);
  int32_t role = (options & 1) ? IPQ_ROLE_CLIENT : IPQ_ROLE_DAEMON;
  if (_zp_ipqInit(&run.queue, &run.session, transport, role, &sv[0]) != 0) abort();
  _zp_ipqSetMaxDrain(run.queue, (options & 2) ? 1 : -1);
  _zp_ipqSetDataAvailCB(run.queue, onData, &run);
  _zp_ipqSetNoPeerCB(run.queue, onNoPeer, &run);
  _zp_ipqSetErrorCB(run.queue, onError, &run);
  _zp_ipqSetAllocator(run.queue, allocate);

  zpevm_AddTimer(&run.session, &run.tick, 0, pass, &run);
  zpevm_AddContextReference(run.session.evmContext);
  zpevm_MainLoop(&run.session);

  // A peer that wrote everything and closed must have been noticed.
  if (run.writer < 0 && !run.peerGone && !run.ended) abort();
  if (run.tick != 0) zpevm_RemoveTimer(&run.session, run.tick);
  if (!run.ended) _zp_ipqShutdown(run.queue);
  if (run.writer >= 0) close(run.writer);
  run.session.terminatePending = 1;
  zpevm_MainLoop(&run.session);  // releases the last reference
  return 0;
}
