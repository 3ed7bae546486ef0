// UDP sockets with batched sends and drained receives (see udp.h).
#include "platform/udp.h"

#include <errno.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/inet.h"

namespace {

// Datagrams per system call; larger batches are split.
constexpr int kBatch = 64;

// A zeroed header made to carry one datagram: its peer's address and its
// single buffer.
void pointHeader(mmsghdr *header, sockaddr_in *address, iovec *piece) {
  memset(header, 0, sizeof *header);
  header->msg_hdr.msg_name = address;
  header->msg_hdr.msg_namelen = sizeof *address;
  header->msg_hdr.msg_iov = piece;
  header->msg_hdr.msg_iovlen = 1;
}

// Room for one IP_PKTINFO control message, aligned for cmsghdr.
union SourceControl {
  char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
  cmsghdr align;
};

// Makes header carry a datagram from source: the system then sends from
// that address, whatever its routes' preferred source, out of the
// interface its routes pick for the destination.
void pinSource(msghdr *header, SourceControl *control, uint32_t source) {
  if (source == 0) return;
  memset(control, 0, sizeof *control);
  header->msg_control = control->bytes;
  header->msg_controllen = sizeof control->bytes;
  cmsghdr *message = CMSG_FIRSTHDR(header);
  message->cmsg_level = IPPROTO_IP;
  message->cmsg_type = IP_PKTINFO;
  message->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info;
  memset(&info, 0, sizeof info);
  info.ipi_spec_dst.s_addr = source;
  memcpy(CMSG_DATA(message), &info, sizeof info);
}

}  // namespace

int _zp_udpSocket(void) { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

void _zp_udpClose(int fd) {
  if (fd >= 0) close(fd);
}

int _zp_udpSetBroadcast(int fd) {
  int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 ? 0 : -1;
}

int _zp_udpSetBuffer(int fd, int which, int size) {
  bool send = which == ZP_UDP_SEND_BUFFER;
  // The privileged request passes the system's cap; without the privilege
  // the ordinary one is capped at net.core.rmem_max or wmem_max.
  if (setsockopt(fd, SOL_SOCKET, send ? SO_SNDBUFFORCE : SO_RCVBUFFORCE, &size, sizeof size) == 0)
    return 0;
  return setsockopt(fd, SOL_SOCKET, send ? SO_SNDBUF : SO_RCVBUF, &size, sizeof size) == 0 ? 0 : -1;
}

int _zp_udpBufferSize(int fd, int which) {
  int size = 0;
  socklen_t length = sizeof size;
  int option = which == ZP_UDP_SEND_BUFFER ? SO_SNDBUF : SO_RCVBUF;
  return getsockopt(fd, SOL_SOCKET, option, &size, &length) == 0 ? size : -1;
}

int _zp_udpBind(int fd, uint16_t port) {
  sockaddr_in sa = zpplat::inetAddress(htonl(INADDR_ANY), port);
  return bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 ? 0 : -1;
}

int _zp_udpSetDropRule(int fd, const ZpUdpDropRule *rule) {
  // A socket filter sees a datagram from its UDP header on.
  constexpr uint32_t kUdpHeader = 8;
  uint32_t last = rule->offset[0] > rule->offset[1] ? rule->offset[0] : rule->offset[1];
  uint32_t needed = rule->minLength > last + 4 ? rule->minLength : last + 4;
  if (needed > 65507) {
    errno = EINVAL;
    return -1;
  }
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kUdpHeader + needed, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kUdpHeader + rule->offset[0]),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, rule->value[0], 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kUdpHeader + rule->offset[1]),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, rule->value[1], 1, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),  // keep, whole
      BPF_STMT(BPF_RET | BPF_K, 0),            // drop
  };
  sock_fprog program = {(unsigned short)(sizeof code / sizeof code[0]), code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0 ? 0 : -1;
}

int _zp_udpSendBatch(int fd, const ZpDatagram *datagrams, int count, int *partial) {
  *partial = 0;
  int sent = 0;
  while (sent < count) {
    int n = count - sent < kBatch ? count - sent : kBatch;
    mmsghdr headers[kBatch];
    iovec pieces[kBatch];
    sockaddr_in to[kBatch];
    SourceControl controls[kBatch];
    for (int i = 0; i < n; ++i) {
      const ZpDatagram &d = datagrams[sent + i];
      to[i] = zpplat::inetAddress(d.address, d.port);
      pieces[i] = {d.data, d.size};
      pointHeader(&headers[i], &to[i], &pieces[i]);
      pinSource(&headers[i].msg_hdr, &controls[i], d.source);
    }
    int done = sendmmsg(fd, headers, (unsigned)n, MSG_DONTWAIT);
    if (done < 0) return sent > 0 ? sent : -1;
    for (int i = 0; i < done; ++i)
      if (headers[i].msg_len < pieces[i].iov_len) *partial = 1;
    sent += done;
    if (done < n) break;
  }
  return sent;
}

int _zp_udpReceiveBatch(int fd, ZpDatagram *datagrams, int count) {
  if (count > kBatch) count = kBatch;
  mmsghdr headers[kBatch];
  iovec pieces[kBatch];
  sockaddr_in from[kBatch];
  for (int i = 0; i < count; ++i) {
    pieces[i] = {datagrams[i].data, datagrams[i].size};
    pointHeader(&headers[i], &from[i], &pieces[i]);
  }
  int n = recvmmsg(fd, headers, (unsigned)count, MSG_DONTWAIT, nullptr);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  for (int i = 0; i < n; ++i) {
    datagrams[i].size = headers[i].msg_len;
    datagrams[i].address = from[i].sin_addr.s_addr;
    datagrams[i].port = from[i].sin_port;
  }
  return n;
}
