// Helpers shared by the link, queue and system tests: an event manager
// session that runs until a condition holds (always bounded), free loopback
// ports, a raw socket peer that speaks the wire by hand, and a queue over a
// socket pair whose far end the test reads as records.
#ifndef ZEPHYL_TESTS_LINK_LINK_TESTING_H
#define ZEPHYL_TESTS_LINK_LINK_TESTING_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/zppkt.h"
#include "link/ipq.h"
#include "link/pq_sock.h"
#include "support/evm_loop.h"
#include "support/zpd_process.h"
#include "zephyl/zpevm.h"
#include "zephyl/zptypes.h"

namespace zptest {

using Bytes = std::vector<unsigned char>;

// One event manager context in its own session; the loop runs only inside
// runUntil, which always ends by its deadline.
class EvmSession {
 public:
  EvmSession() {
    std::memset(&session_, 0, sizeof session_);
    zpevm_Make(&session_.evmContext);
  }
  ~EvmSession() {
    session_.terminatePending = 1;
    zpevm_MainLoop(&session_);  // releases the last reference
  }
  Session *get() { return &session_; }

  // Runs the loop until done() holds or timeoutMs passes; returns done().
  bool runUntil(const std::function<bool()> &done, int timeoutMs = 10000) {
    return runLoopUntil(&session_, done, timeoutMs);
  }

 private:
  Session session_;
};

// A port no other test of this run holds (support/zpd_process.h: lock files,
// so tests run in parallel never share one).
inline int freePort() { return zptest::reservePort(); }

inline std::string specFor(int port) { return "tcp:" + std::to_string(port); }

// Raw socket helpers, every wait bounded.
// Addresses are in network order; the daemon listens on this host's own
// address (getMyAddress), which is a loopback address on a test machine.
inline int rawConnect(int port, uint32_t addr = htonl(INADDR_LOOPBACK)) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons((uint16_t)port);
  if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline int rawListen(int port, uint32_t addr = htonl(INADDR_LOOPBACK)) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons((uint16_t)port);
  if (bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool rawWrite(int fd, const Bytes &b) {
  return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == (ssize_t)b.size();
}

// Reads exactly n bytes within timeoutMs; fewer when the peer closes or the
// time runs out.
inline Bytes rawRead(int fd, size_t n, int timeoutMs = 5000) {
  Bytes out(n);
  size_t got = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got < n) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    ssize_t r = recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += (size_t)r;
  }
  out.resize(got);
  return out;
}

// True when the peer closed the connection within timeoutMs.
inline bool rawSeesClose(int fd, int timeoutMs = 7000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  unsigned char scratch[4096];
  for (;;) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    ssize_t r = recv(fd, scratch, sizeof scratch, 0);
    if (r <= 0) return true;
  }
}

inline Bytes be32(uint32_t v) { return {(unsigned char)(v >> 24), (unsigned char)(v >> 16),
                                        (unsigned char)(v >> 8), (unsigned char)v}; }
inline Bytes be16(uint16_t v) { return {(unsigned char)(v >> 8), (unsigned char)v}; }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A record as the wire carries it.
inline Bytes record(uint16_t type, uint32_t total, uint16_t count, uint16_t index, const Bytes &body,
                    uint32_t announced = UINT32_MAX) {
  uint32_t length = announced == UINT32_MAX ? (uint32_t)body.size() : announced;
  return cat({be32(length), be32(total), be16(0), be16(type), be16(count), be16(index), body});
}

inline Bytes versionRecord(int32_t status, int32_t version, uint32_t flags) {
  return cat({be32((uint32_t)status), be32((uint32_t)version), be32(flags)});
}

// The client's transport record with the given type and sizes.
inline Bytes transportRecord(int32_t type, int32_t receive, int32_t send, int16_t limit = 2000) {
  Bytes r(PQ_TRANSPORT_SIZE, 0);
  zp_set_i32(&r[0], type);
  zp_set_i16(&r[8], limit);
  zp_set_i16(&r[10], 2);
  zp_set_i32(&r[16], receive);
  zp_set_i32(&r[20], send);
  return r;
}

// A message of n bytes whose content depends on seed, so reordering or
// corruption shows.
inline Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = (unsigned char)(x >> 16);
  }
  return b;
}

// Makes a queue in role over a socket pair: the queue (which owns its end)
// in *q and the test's end returned, or -1 with nothing left open.
inline int openQueueWithPeer(Session *session, int32_t role, Ipq **q) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  unsigned char transport[PQ_TRANSPORT_SIZE];
  _zp_ipqDescribeTransport(transport);
  if (_zp_ipqInit(q, session, transport, role, &sv[0]) != 0) {
    *q = nullptr;
    close(sv[0]);
    close(sv[1]);
    return -1;
  }
  return sv[1];
}

// The bytes waiting to be read on fd.
inline int peerHolds(int fd) {
  int n = 0;
  ioctl(fd, FIONREAD, &n);
  return n;
}

// Everything the other end has written so far, without waiting.
inline Bytes drainPeer(int fd) {
  Bytes out;
  unsigned char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.insert(out.end(), buf, buf + n);
  return out;
}

struct WireRecord {
  PqHeader header;
  Bytes body;
};

// Splits a queue's byte stream into records; a torn tail is left out.
inline std::vector<WireRecord> parseRecords(const Bytes &in) {
  std::vector<WireRecord> out;
  size_t at = 0;
  while (in.size() - at >= PQ_HEADER_SIZE) {
    WireRecord r;
    _zp_pqDecodeHeader(&in[at], &r.header);
    if (in.size() - at - PQ_HEADER_SIZE < r.header.bodyLength) break;
    r.body.assign(in.begin() + at + PQ_HEADER_SIZE,
                  in.begin() + at + PQ_HEADER_SIZE + r.header.bodyLength);
    at += PQ_HEADER_SIZE + r.header.bodyLength;
    out.push_back(r);
  }
  return out;
}

// The bodies of records, with the parts of one message joined.
inline std::vector<Bytes> messagesOf(const std::vector<WireRecord> &records) {
  std::vector<Bytes> out;
  for (const WireRecord &r : records) {
    if (r.header.partIndex <= 1) out.emplace_back();
    out.back().insert(out.back().end(), r.body.begin(), r.body.end());
  }
  return out;
}

}  // namespace zptest

#endif
