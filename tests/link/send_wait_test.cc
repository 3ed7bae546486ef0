// Sending without a loop (_zp_ipqEnqueueWait) over a socket pair whose far
// end the test reads, or leaves unread: what waiting messages are counted
// as, and what a peer that stopped reading costs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "link/ipq.h"
#include "link/link_testing.h"

using namespace zptest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int32_t kWaitMs = 1500;

class SendWait : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = openQueueWithPeer(evm.get(), IPQ_ROLE_CLIENT, &q);
    ASSERT_GE(peer, 0);
  }
  void TearDown() override {
    if (q != nullptr) _zp_ipqShutdown(q);
    if (peer >= 0) close(peer);
  }

  // One send of n bytes: its result and how long it took.
  int32_t timedSend(uint32_t n, long long *ms) {
    Bytes m = pattern(n, sends++);
    auto start = Clock::now();
    int32_t rc = _zp_ipqEnqueueWait(q, m.data(), n, kWaitMs);
    *ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return rc;
  }

  EvmSession evm;
  Ipq *q = nullptr;
  int peer = -1;
  uint32_t sends = 0;
};

// A message in parts waits in the queue while its parts go: it is counted
// as waiting then, and no longer once it left.
TEST_F(SendWait, AMessageInPartsIsCountedWhileItWaits) {
  const Bytes big = pattern(200000, 9);
  const uint64_t before = _zp_ipqAllWaitingBytes();
  Bytes got;
  std::thread reader([&] {
    while (parseRecords(got).size() < 7) {
      Bytes more = rawRead(peer, 1, 5000);
      if (more.empty()) return;
      got.insert(got.end(), more.begin(), more.end());
      Bytes rest = drainPeer(peer);
      got.insert(got.end(), rest.begin(), rest.end());
    }
  });
  EXPECT_EQ(1, _zp_ipqEnqueueWait(q, (void *)big.data(), (uint32_t)big.size(), 5000));
  reader.join();
  EXPECT_EQ(0, _zp_ipqNumWaiting(q));
  EXPECT_EQ(0u, _zp_ipqWaitingBytes(q));
  EXPECT_EQ(before, _zp_ipqAllWaitingBytes());
  std::vector<Bytes> messages = messagesOf(parseRecords(got));
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(big, messages[0]);
}

// The peer stops reading: one send waits and is refused; after that, sends
// never wait again, also when the peer takes a few kB, until it has read
// everything.
TEST_F(SendWait, AStalledPeerCostsOneWait) {
  long long ms = 0, longest = 0;
  int32_t rc = 1;
  for (int i = 0; i < 100000 && rc == 1; ++i) {
    rc = timedSend(1000, &ms);
    longest = std::max(longest, ms);
  }
  ASSERT_EQ(0, rc);
  EXPECT_EQ(IPQ_NO_ROOM, _zp_ipqError(q));
  // The send that found the socket full waited (and kept the message it
  // had begun, or refused it).
  EXPECT_GE(longest, kWaitMs - 100);

  // A few kB taken: the sends that follow take what fits, none waits.
  unsigned char scratch[4096];
  ASSERT_EQ((ssize_t)sizeof scratch, recv(peer, scratch, sizeof scratch, MSG_WAITALL));
  auto start = Clock::now();
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    if (timedSend(1000, &ms) == 0) {
      EXPECT_EQ(IPQ_NO_ROOM, _zp_ipqError(q));
      ++refused;
    }
  }
  long long all = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GT(refused, 0);
  EXPECT_LT(all, kWaitMs / 2) << "a send waited again for a peer that still reads nothing";

  // The peer reads everything: sends go, and wait again when they must.
  drainPeer(peer);
  ASSERT_EQ(0, peerHolds(peer));
  EXPECT_EQ(1, timedSend(1000, &ms));
}

}  // namespace
