// Keep-alive: an idle link sends one ping record at every second tick of
// its 10-second timer; a link that carried traffic in the interval sends
// none. Real time, so labelled slow (about 25 seconds).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/ipq.h"
#include "link/link_testing.h"
#include "link/pq_sock.h"

using namespace zptest;

namespace {

struct Pair {
  Ipq *q = nullptr;
  int peer = -1;
  Bytes seen;

  explicit Pair(Session *session) {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    peer = sv[1];
    unsigned char rec[PQ_TRANSPORT_SIZE];
    _zp_ipqDescribeTransport(rec);
    EXPECT_EQ(0, _zp_ipqInit(&q, session, rec, IPQ_ROLE_CLIENT, &sv[0]));
  }
  ~Pair() {
    _zp_ipqShutdown(q);
    close(peer);
  }
  void collect() {
    unsigned char buf[4096];
    ssize_t n;
    while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) seen.insert(seen.end(), buf, buf + n);
  }
};

TEST(KeepAlive, IdleLinkPingsEveryOtherTickBusyLinkNever) {
  EvmSession evm;
  Pair idle(evm.get()), busy(evm.get());
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
  int sentAt = -1;
  evm.runUntil([&] {
    int second = (int)std::chrono::duration_cast<std::chrono::seconds>(elapsed()).count();
    if (second % 3 == 0 && second != sentAt) {
      sentAt = second;
      _zp_ipqEnqueue(busy.q, (void *)"x", 1, 0);
    }
    idle.collect();
    busy.collect();
    if (second < 15) {
      EXPECT_TRUE(idle.seen.empty()) << second;  // the first tick only clears
    }
    return elapsed() > std::chrono::milliseconds(25000);
  }, 30000);
  EXPECT_EQ(record(PQ_PING, 0, 0, 0, {}), idle.seen);
  const Bytes data = record(PQ_DATA, 1, 1, 1, {'x'});
  ASSERT_EQ(0u, busy.seen.size() % data.size());
  for (size_t at = 0; at < busy.seen.size(); at += data.size()) {
    EXPECT_EQ(data, Bytes(busy.seen.begin() + at, busy.seen.begin() + at + data.size()));
  }
}

}  // namespace
