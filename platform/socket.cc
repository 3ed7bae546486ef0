// TCP sockets, descriptors and host names on Linux (see socket.h).
#include "platform/socket.h"
#include "platform/poll.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/inet.h"
#include "platform/poll.h"

namespace {

// Shortage errors: nothing can move now, try again later.
bool isShortage(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ENOMEM || err == ENOSR || err == ENOBUFS;
}

// Sorts a call's result. It reads errno, so nothing may run between the failed call and this one.
// Zero counts as gone, which suits a receive at end of file; both senders therefore deal with
// their own zero before coming here.
long classify(long n) {
  if (n > 0) return n;
  if (n < 0 && isShortage(errno)) return ZP_SYS_AGAIN;
  return ZP_SYS_GONE;
}

void setIntOption(int fd, int level, int name, int value) {
  setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

int _zp_sysTcpSocket(void) { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void _zp_sysClose(int fd) {
  if (fd >= 0) close(fd);
}

void set_socket_blocking_mode(int fd, int on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return;
  // F_SETFL replaces the whole set of status flags, so the others are read first and carried over.
  fcntl(fd, F_SETFL, on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

void _zp_sysSetBufferSizes(int fd, int sendSize, int receiveSize) {
  setIntOption(fd, SOL_SOCKET, SO_SNDBUF, sendSize);
  setIntOption(fd, SOL_SOCKET, SO_RCVBUF, receiveSize);
}

void _zp_sysSetNoDelay(int fd) { setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1); }
void _zp_sysSetReuseAddr(int fd) { setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); }
void _zp_sysSetSendTimeout(int fd, int ms) {
  // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Linux takes zero in
  // both as no timeout at all.
  struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

long _zp_sysOutstanding(int fd) {
  int n = 0;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

int _zp_sysShutdownSend(int fd) { return shutdown(fd, SHUT_WR) == 0; }

int _zp_sysDropInput(int fd) {
  char drop[4096];
  for (;;) {
    long n = recv(fd, drop, sizeof drop, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // Zero is tested first because errno has a meaning only after a failure.
    return n == 0 || !isShortage(errno);
  }
}

long _zp_sysSend(int fd, const void *data, size_t length) {
  long n;
  do n = send(fd, data, length, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  // Nothing moved from a nonempty request is taken as want of room, not as a lost peer.
  if (n == 0 && length > 0) return ZP_SYS_AGAIN;
  return n >= 0 ? n : classify(n);
}

long _zp_sysSendV(int fd, const struct iovec *pieces, int count) {
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = (struct iovec *)pieces;
  msg.msg_iovlen = (size_t)count;
  long n;
  do n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  // The count may end in the middle of a piece; the caller has to go on from there.
  return n >= 0 ? n : classify(n);
}

long _zp_sysReceive(int fd, void *data, size_t length) {
  long n;
  do n = recv(fd, data, length, 0);
  while (n < 0 && errno == EINTR);
  return classify(n);
}

int _zp_sysReadFull(int fd, void *data, size_t length, int timeoutMs) {
  // One absolute deadline covers the whole record, so a peer sending small pieces does not start a
  // new full wait with each.
  int64_t deadline = _zp_sysNowMs() + timeoutMs;
  size_t done = 0;
  while (done < length) {
    // MSG_DONTWAIT keeps a blocking socket from waiting here, so that only the poll below waits.
    // When 0 is returned, the bytes already read are gone from the socket.
    long n = recv(fd, (char *)data + done, length - done, MSG_DONTWAIT);
    if (n > 0) {
      done += (size_t)n;
    } else if (n == 0 || (errno != EINTR && !isShortage(errno)) || !_zp_sysWaitReady(fd, POLLIN, deadline)) {
      return 0;
    }
  }
  return 1;
}

int _zp_sysWriteFull(int fd, const void *data, size_t length, int timeoutMs) {
  int64_t deadline = _zp_sysNowMs() + timeoutMs;
  size_t done = 0;
  while (done < length) {
    // Unlike in the read above, zero is no end of file here: it leads to a wait for room, as a
    // shortage or an interruption does.
    long n = send(fd, (const char *)data + done, length - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += (size_t)n;
    } else if ((n < 0 && errno != EINTR && !isShortage(errno)) || !_zp_sysWaitReady(fd, POLLOUT, deadline)) {
      return 0;
    }
  }
  return 1;
}

int _zp_sysConnect(int fd, uint32_t addr, uint16_t port, int timeoutMs) {
  struct sockaddr_in sa = zpplat::inetAddress(addr, port);
  set_socket_blocking_mode(fd, 0);
  int rc = connect(fd, (struct sockaddr *)&sa, sizeof sa);
  // An interrupted connect goes on in the background just like one in progress, so both are waited
  // for instead of being called again.
  if (rc < 0 && (errno == EINPROGRESS || errno == EINTR)) {
    int err = 0;
    socklen_t len = sizeof err;
    // The socket turns writable when the attempt ends either way; SO_ERROR tells success from
    // failure. At a timeout rc stays -1.
    if (_zp_sysWaitReady(fd, POLLOUT, _zp_sysNowMs() + timeoutMs) &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
      rc = 0;
  }
  set_socket_blocking_mode(fd, 1);
  return rc == 0 ? 0 : -1;
}

int _zp_sysBind(int fd, uint32_t addr, uint16_t port) {
  struct sockaddr_in sa = zpplat::inetAddress(addr, port);
  if (bind(fd, (struct sockaddr *)&sa, sizeof sa) == 0) return 0;
  return errno == EADDRINUSE ? ZP_SYS_BIND_IN_USE : ZP_SYS_BIND_FAILED;
}

int _zp_sysListen(int fd, int backlog) { return listen(fd, backlog); }

int _zp_sysAccept(int listenFd) {
  int fd;
  do fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads the errno _zp_sysAccept left, so it must be called before anything else can change it.
int _zp_sysAcceptShortage(void) {
  return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
}

int _zp_sysLookupHost(const char *name, uint32_t *addr) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *found = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &found);
  if (rc == 0) {
    *addr = ((struct sockaddr_in *)found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return 0;
  }
  struct in_addr dotted;
  if (inet_aton(name, &dotted)) {
    *addr = dotted.s_addr;
    return 0;
  }
  // rc is still the lookup's result. Any other error, a temporary name service failure included,
  // gives 2.
  return (rc == EAI_NODATA || rc == EAI_ADDRFAMILY) ? 1 : 2;
}

int _zp_sysHostAddress(uint32_t *addr) {
  char name[128];
  if (gethostname(name, sizeof name) != 0) return 15;
  // A name cut to fit may come back without its terminator.
  name[sizeof name - 1] = '\0';
  switch (_zp_sysLookupHost(name, addr)) {
    case 0: return 0;
    case 1: return 17;
    default: return 16;
  }
}

long _zp_sysOpenFilesLimit(void) {
  // sysconf gives -1 both for an error and for no fixed limit, so either ends as 128.
  long n = sysconf(_SC_OPEN_MAX);
  return n > 0 ? n : 128;
}
