// The datagram binding of a network session: its UDP socket under the Lumo
// engine. Packets the engine sends wait in the session's outbox, in order,
// and leave in slices (sendmmsg) from a 0 ms timer, that is before the loop
// waits again, each from the session's address, the source its header
// names: at most kSendSlice datagrams a pass, so that a long message (tens
// of thousands of fragments) goes out between the passes in which the
// daemon serves its clients and its other sockets, instead of holding them
// all for as long as the kernel takes to move it. Sends never wait: what the
// socket does not take now stays queued until the socket is writable, up to
// kOutboxBytes (past it a packet is dropped and left to the protocol's
// recovery), so that the engine's fresh packets do not lean on recovery
// rounds of seconds and no full buffer, no neighbour that never answers
// address resolution, stops the loop;
// arriving datagrams are drained in batches (recvmmsg), the session's own
// broadcasts dropped by the kernel before they are queued, and each passes
// the door (DatagramSourceAdmitted) before the engine sees it.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <memory>
#include <new>

#include "daemon/netsession.h"
#include "daemon/ratelimit.h"
#include "daemon/routing.h"
#include "daemon/zpd.h"
#include "foundation/zppkt.h"
#include "link/inetaddr.h"
#include "platform/clock.h"
#include "platform/udp.h"
#include "zephyl/zpevm.h"

namespace {

// Socket buffers sized for a LAN: a burst of small datagrams fills 32 KiB
// in microseconds, and each datagram dropped then waits for a recovery
// round. 8 MiB holds some 40,000 small packets arriving between two reads.
constexpr int kReceiveBuffer = 8 << 20;
constexpr int kSendBuffer = 4 << 20;
// Datagrams the outbox hands the socket in one loop pass: about 375 KB,
// a few milliseconds of the kernel's work, so what the loop serves between
// two slices waits no longer than that.
constexpr int kSendSlice = UDP_SEND_SLICE;
// Datagrams per sendmmsg.
constexpr int kSendBatch = 64;
// What the outbox may hold, in datagram bytes and kQueuedOverhead for each:
// the fragments of the longest message (LUMO_MAX_MESSAGE, 65,537 packets)
// and more.
constexpr uint64_t kOutboxBytes = ZPD_OUTBOX_BYTES;
constexpr uint64_t kQueuedOverhead = 64;
constexpr int kReceiveSlots = 32;
// Receive calls per readiness, so that one busy session cannot starve the
// others and the clients.
constexpr int kReceiveRounds = 8;
constexpr int kSendAttempts = 3;

}  // namespace

// Datagrams waiting for the socket, oldest first.
struct UdpOutbox {
  struct Queued {
    std::unique_ptr<unsigned char[]> bytes;
    uint32_t size;
    uint32_t destination;  // 0: every host
  };
  std::deque<Queued> queue;
  uint64_t held = 0;           // bytes counted against kOutboxBytes
  EvmEventId flushTimer = 0;   // the next slice, at the end of this pass
  EvmEventId writable = 0;     // registered while the socket's buffer is full
};

namespace {

// The receive buffers, shared by every session: the engine is done with a
// datagram before the next batch is read.
unsigned char theReceiveBuffers[kReceiveSlots][LUMO_RECEIVE_BUFFER];

void sendSliceLater(LumoSession *session);

void flushTimer(Session *, void *closure, int32_t, EvmEventId) {
  auto *session = static_cast<LumoSession *>(closure);
  session->outbox->flushTimer = 0;
  sendSliceLater(session);
}

void socketWritable(Session *, void *closure, int32_t, EvmEventId) {
  auto *session = static_cast<LumoSession *>(closure);
  zpevm_RemoveIo(zpd.session, session->outbox->writable);
  session->outbox->writable = 0;
  sendSliceLater(session);
}

// Reports a datagram the socket refused (dropped: the protocol recovers
// it), at most one line a minute for each kind of failure: a flood of
// answers could repeat them at will.
void reportUnsent(int error) {
  enum { kShortage, kOther, kKinds };
  static RefusalLine theLines[kKinds];
  bool shortage = error == ENOMEM || error == ENOSR || error == ENOBUFS;
  if (!theLines[shortage ? kShortage : kOther].due()) return;
  if (shortage) derror(zpd.session, "UdpSend: Kernel resources exceeded: ");
  errno = error;
  perror("sendto");
}

// Fills d to carry a packet of the session to destination (0: every host).
// It leaves from the session's address, the source its header names,
// whatever source the host's routes prefer (a second address, a route's
// src): otherwise every receiver's door would drop it.
void addressDatagram(const LumoSession *session, uint32_t destination, void *packet,
                     int32_t length, ZpDatagram *d) {
  d->data = packet;
  d->size = (uint32_t)length;
  d->address = destination != 0 ? destination : session->broadcast;
  d->port = session->port;
  d->source = session->address;
}

enum class Slice { kEmpty, kMore, kFull };

// Hands the socket up to limit datagrams from the head of the outbox.
// kFull when the socket's buffer is full (the rest waits), kMore when
// datagrams are left after limit, else kEmpty.
Slice sendSlice(LumoSession *session, int limit) {
  UdpOutbox *box = session->outbox;
  int interrupted = 0;
  while (limit > 0 && !box->queue.empty()) {
    ZpDatagram batch[kSendBatch];
    int n = 0;
    for (auto it = box->queue.begin(); n < kSendBatch && n < limit && it != box->queue.end();
         ++it, ++n)
      addressDatagram(session, it->destination, it->bytes.get(), (int32_t)it->size, &batch[n]);
    int partial = 0;
    int sent = _zp_udpSendBatch(session->socket, batch, n, &partial);
    if (partial) derror(zpd.session, "UdpSend: partial write to network\n");
    int error = errno;
    if (sent <= 0 && (error == EAGAIN || error == EWOULDBLOCK)) return Slice::kFull;
    if (sent <= 0 && error == EINTR && ++interrupted < kSendAttempts) continue;
    if (sent <= 0 && error == EINTR) {
      derror(zpd.session, "UdpSend: %d attempts to send failed\n", kSendAttempts);
    } else if (sent <= 0) {
      reportUnsent(error);  // one destination's trouble: the others go on
    }
    // A failed datagram is dropped; the protocol recovers it.
    for (int i = 0; i < (sent > 0 ? sent : 1); ++i) {
      box->held -= box->queue.front().size + kQueuedOverhead;
      box->queue.pop_front();
    }
    limit -= sent > 0 ? sent : 1;
    interrupted = 0;
  }
  return box->queue.empty() ? Slice::kEmpty : Slice::kMore;
}

// The next slice goes at the end of this loop pass.
void armSlice(LumoSession *session) {
  UdpOutbox *box = session->outbox;
  if (box->flushTimer != 0 || box->writable != 0) return;
  if (zpevm_AddTimer(zpd.session, &box->flushTimer, 0, flushTimer, session) != 0) {
    box->flushTimer = 0;
    UdpFlush(session);  // no timer: what the socket takes goes now
  }
}

// Sends one slice and arranges for the rest: the next pass, or once the
// socket has room again.
void sendSliceLater(LumoSession *session) {
  UdpOutbox *box = session->outbox;
  Slice left = sendSlice(session, kSendSlice);
  if (left == Slice::kMore) {
    armSlice(session);
  } else if (left == Slice::kFull &&
             zpevm_AddIo(zpd.session, &box->writable, session->socket, ZPEVM_WRITE,
                         socketWritable, session) != 0) {
    box->writable = 0;
    armSlice(session);
  }
}

bool isLoopback(uint32_t address) { return (ntohl(address) >> 24) == 127; }

// The door: a datagram whose header names another host than its IP source
// (on loopback: no loopback address; in zprd: not the same neighbour)
// never reaches the engine, so it can neither make a host record nor
// draw an answer. True when the datagram may go on.
bool passesDoor(LumoSession *session, const ZpDatagram &d) {
  if (d.size < LUMO_OFF_SOURCE + 4) return true;  // the engine drops it as short
  uint32_t source = zp_get_ipaddr(static_cast<const unsigned char *>(d.data) + LUMO_OFF_SOURCE);
  if (DatagramSourceAdmitted(session, source, d.address)) return true;
  static RefusalLine theDropLine;
  if (theDropLine.due()) {
    char sender[16];
    snprintf(sender, sizeof sender, "%s", inet_hostntoa(d.address));
    char named[16];
    snprintf(named, sizeof named, "%s", inet_hostntoa(source));
    derror(zpd.session,
           "%s: dropping a packet from %s that names %s as its source: a forgery, or %s's "
           "packets reach this host from another address (address translation on the way, or a "
           "daemon that does not pin its source); they must arrive from %s\n",
           getProgName(), sender, named, named, named);
  }
  return false;
}

}  // namespace

bool DatagramSourceAdmitted(LumoSession *session, uint32_t source, uint32_t sender) {
  // An honest sender, from this network or another (an answer through a
  // gateway): what a host from anywhere makes the daemon hold is bounded
  // by the host limit and forgotten with host aging, not by this test.
  if (source == sender) return true;
  if (SessionOnLoopback(session) && isLoopback(source) && isLoopback(sender)) return true;
  return zprd_NeighbourSource(session, source, sender) != 0;
}

int UdpOpen(LumoSession *session) {
  int fd = _zp_udpSocket();
  if (fd < 0) {
    perror("socket");
    return -1;
  }
  if (_zp_udpSetBroadcast(fd) != 0) {
    perror("setsockopt");
    _zp_udpClose(fd);
    return -1;
  }
  if (_zp_udpSetBuffer(fd, ZP_UDP_RECEIVE_BUFFER, kReceiveBuffer) != 0)
    derror(zpd.session, "UdpOpen: Unable to set receive buffer size to %dK -- using default\n",
           kReceiveBuffer / 1024);
  if (_zp_udpSetBuffer(fd, ZP_UDP_SEND_BUFFER, kSendBuffer) != 0)
    derror(zpd.session, "UdpOpen: Unable to set send buffer size to %dK -- using default\n",
           kSendBuffer / 1024);
  ReportShortBuffer(fd, ZP_UDP_RECEIVE_BUFFER, kReceiveBuffer);
  ReportShortBuffer(fd, ZP_UDP_SEND_BUFFER, kSendBuffer);
  if (_zp_udpBind(fd, session->port) != 0) {
    perror("UdpOpen:bind");
    _zp_udpClose(fd);
    return -1;
  }
  // The system loops every broadcast back to its sender, and the engine
  // ignores its own packets: dropped before they are queued, they cost no
  // receive. Without the rule the engine still ignores them.
  ZpUdpDropRule own = {LUMO_HEADER_SIZE, {LUMO_OFF_MAGIC, LUMO_OFF_SOURCE},
                       {LUMO_MAGIC, ntohl(session->address)}};
  _zp_udpSetDropRule(fd, &own);
  if (zpevm_AddIo(zpd.session, &session->ioRegistration, fd, ZPEVM_READ, UdpReceive, session) !=
      0) {
    derror(zpd.session, "%s: Failed to register I/O callback\n", getProgName());
    _zp_udpClose(fd);
    return -1;
  }
  session->socket = fd;
  return fd;
}

void ReportShortBuffer(int fd, int which, int asked) {
  static bool theReported[2];
  bool send = which == ZP_UDP_SEND_BUFFER;
  int read = _zp_udpBufferSize(fd, which);
  // The system reads back twice what it granted.
  if (theReported[send] || read < 0 || read / 2 >= asked / 2) return;
  theReported[send] = true;
  derror(zpd.session,
         "%s: UDP %s buffer of %dK where %dK was asked; the system's cap is raised by "
         "sysctl -w net.core.%s=%d\n",
         getProgName(), send ? "send" : "receive", read / 2 / 1024, asked / 1024,
         send ? "wmem_max" : "rmem_max", asked);
}

void UdpClose(LumoSession *session) {
  if (session->outbox != nullptr) {
    UdpFlush(session);
    if (session->outbox->flushTimer != 0) zpevm_RemoveTimer(zpd.session, session->outbox->flushTimer);
    if (session->outbox->writable != 0) zpevm_RemoveIo(zpd.session, session->outbox->writable);
    delete session->outbox;
    session->outbox = nullptr;
  }
  if (session->ioRegistration != 0) zpevm_RemoveIo(zpd.session, session->ioRegistration);
  session->ioRegistration = 0;
  _zp_udpClose(session->socket);
  session->socket = -1;
}

void UdpReceive(Session *, void *closure, int32_t, EvmEventId) {
  auto *session = static_cast<LumoSession *>(closure);
  if (session->reclaim.ended) return;
  ReclaimScope scope(session->reclaim, [session] { free(session); });
  ZpDatagram datagrams[kReceiveSlots];
  for (int round = 0; round < kReceiveRounds; ++round) {
    for (int i = 0; i < kReceiveSlots; ++i) {
      datagrams[i].data = theReceiveBuffers[i];
      datagrams[i].size = LUMO_RECEIVE_BUFFER;
    }
    int n = _zp_udpReceiveBatch(session->socket, datagrams, kReceiveSlots);
    if (n < 0) {
      if (errno != EINTR) perror("recvfrom");
      return;
    }
    for (int i = 0; i < n && scope.alive() && session->engine != nullptr; ++i)
      if (passesDoor(session, datagrams[i]))
        lumo_packet_sink(session->engine, datagrams[i].data, (int32_t)datagrams[i].size);
    if (n < kReceiveSlots || !scope.alive()) return;
  }
}

void UdpSend(LumoSession *session, uint32_t destination, const void *packet, int32_t length) {
  if (destination == session->address) {
    lumo_packet_sink(session->engine, packet, length);  // never through the socket
    return;
  }
  if (length <= 0 || length > LUMO_RECEIVE_BUFFER || session->socket < 0) return;
  if (session->outbox == nullptr) {
    session->outbox = new (std::nothrow) UdpOutbox;
    if (session->outbox == nullptr) return;  // the engine recovers it like a lost packet
  }
  UdpOutbox *box = session->outbox;
  uint64_t cost = (uint64_t)length + kQueuedOverhead;
  std::unique_ptr<unsigned char[]> bytes(box->held + cost <= kOutboxBytes
                                             ? new (std::nothrow) unsigned char[length]
                                             : nullptr);
  if (bytes == nullptr) {
    static RefusalLine theLine;
    theLine.print("UdpSend: %llu bytes wait for the socket already, datagram dropped\n",
                  (unsigned long long)box->held);
    return;  // recovered like a lost packet
  }
  memcpy(bytes.get(), packet, (size_t)length);
  box->queue.push_back({std::move(bytes), (uint32_t)length, destination});
  box->held += cost;
  armSlice(session);
}

void UdpFlush(LumoSession *session) {
  if (session->outbox == nullptr) return;
  sendSlice(session, INT32_MAX);
}
