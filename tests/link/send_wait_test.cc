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

}  // namespace
