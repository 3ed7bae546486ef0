// The datagram binding of a network session: its UDP socket under the Lumo
// engine. Packets the engine sends during one pass of the event loop wait
// in the session's outbox and leave together (sendmmsg) from a 0 ms timer,
// that is before the loop waits again, or as soon as the outbox is full;
// each leaves from the session's address, the source its header names.
// Sends never wait: what the socket does not take at once is a lost packet
// that the protocol recovers, so that no full buffer, no neighbour that
// never answers address resolution, stops the loop;
// arriving datagrams are drained in batches (recvmmsg), the session's own
// broadcasts dropped by the kernel before they are queued, and each passes
// the door (DatagramSourceAdmitted) before the engine sees it.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
constexpr int kOutboxSlots = 64;
constexpr int kReceiveSlots = 32;
// Receive calls per readiness, so that one busy session cannot starve the
// others and the clients.
constexpr int kReceiveRounds = 8;
constexpr int kSendAttempts = 3;

}  // namespace

struct UdpOutbox {
  int count;
  EvmEventId flushTimer;
  ZpDatagram datagrams[kOutboxSlots];
  unsigned char packets[kOutboxSlots][LUMO_RECEIVE_BUFFER];
};

namespace {

// The receive buffers, shared by every session: the engine is done with a
// datagram before the next batch is read.
unsigned char theReceiveBuffers[kReceiveSlots][LUMO_RECEIVE_BUFFER];

void flushTimer(Session *, void *closure, int32_t, EvmEventId) {
  auto *session = static_cast<LumoSession *>(closure);
  session->outbox->flushTimer = 0;
  UdpFlush(session);
}

// Reports datagrams the socket did not take (dropped: the protocol
// recovers them), at most one line a minute for each kind of failure:
// a flood of answers could repeat them at will.
void reportUnsent(int error, int count) {
  enum { kShortage, kFull, kOther, kKinds };
  static RefusalLine theLines[kKinds];
  bool shortage = error == ENOMEM || error == ENOSR || error == ENOBUFS;
  bool full = error == EAGAIN || error == EWOULDBLOCK;
  if (!theLines[shortage ? kShortage : full ? kFull : kOther].due()) return;
  if (full) {
    derror(zpd.session, "UdpSend: socket buffer full, %d datagram(s) dropped\n", count);
    return;
  }
  if (shortage) derror(zpd.session, "UdpSend: Kernel resources exceeded: ");
  errno = error;
  perror("sendto");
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

}  // namespace

bool DatagramSourceAdmitted(LumoSession *session, uint32_t source, uint32_t sender) {
  // An honest sender, from this network or another (an answer through a
  // gateway): what a host from anywhere makes the daemon hold is bounded
  // by the host limit and forgotten with host aging, not by this test.
  if (source == sender) return true;
  if (SessionOnLoopback(session) && isLoopback(source) && isLoopback(sender)) return true;
  return zprd_NeighborSource(session, source, sender) != 0;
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
    free(session->outbox);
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
    session->outbox = static_cast<UdpOutbox *>(calloc(1, sizeof(UdpOutbox)));
    if (session->outbox == nullptr) return;  // the engine recovers it like a lost packet
  }
  UdpOutbox *box = session->outbox;
  memcpy(box->packets[box->count], packet, (size_t)length);
  addressDatagram(session, destination, box->packets[box->count], length,
                  &box->datagrams[box->count]);
  box->count++;
  if (box->count == kOutboxSlots) {
    UdpFlush(session);
  } else if (box->flushTimer == 0 &&
             zpevm_AddTimer(zpd.session, &box->flushTimer, 0, flushTimer, session) != 0) {
    box->flushTimer = 0;
    UdpFlush(session);
  }
}

void UdpFlush(LumoSession *session) {
  UdpOutbox *box = session->outbox;
  if (box == nullptr) return;
  int next = 0, interrupted = 0;
  while (next < box->count) {
    int partial = 0;
    int sent = _zp_udpSendBatch(session->socket, &box->datagrams[next], box->count - next, &partial);
    if (partial) derror(zpd.session, "UdpSend: partial write to network\n");
    if (sent > 0) {
      next += sent;
      continue;
    }
    int error = errno;
    if (error == EINTR && ++interrupted < kSendAttempts) continue;
    if (error == EINTR) {
      derror(zpd.session, "UdpSend: %d attempts to send failed\n", kSendAttempts);
    } else if (error == EAGAIN || error == EWOULDBLOCK) {
      // The buffer is full for every destination: the rest waits for
      // nothing and goes the way of a lost packet.
      reportUnsent(error, box->count - next);
      break;
    } else {
      reportUnsent(error, 1);  // one destination's trouble: the others go on
    }
    next++;
    interrupted = 0;
  }
  box->count = 0;
}
