// Two processes joined by a real link: 100,000 messages of mixed sizes (0
// bytes to 1 MB) each way, checked in order and byte for byte, with one
// reader pausing so that the other side must wait and back off; then the
// daemon side is killed and the client must notice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "link/inetaddr.h"
#include "link/link.h"
#include "link/link_testing.h"

using namespace zptest;

namespace {

constexpr uint32_t kMessages = 100000;
constexpr int32_t kMaxWaiting = 64;
constexpr uint32_t kPauseAt = 30000;  // the daemon side stops reading here
constexpr const char kReportOk[] = "REPORT OK";

// Size of message seq: mostly small, every 997th large, one of exactly 1 MB.
size_t sizeOf(uint32_t seq) {
  if (seq == 1) return 1 << 20;
  if (seq % 997 == 0) return (size_t)(seq / 997) * 104729u % ((1u << 20) + 1);
  return seq * 31u % 600;
}

// One side of the exchange: sends its numbered messages paced by the
// queue's backlog and checks what it receives.
struct Endpoint {
  Ipq *q = nullptr;
  uint32_t nextSend = 0, nextReceive = 0;
  uint32_t pauseAt = UINT32_MAX;
  int32_t maxWaiting = 0;
  std::string failure, report;
  bool gone = false;
  EvmEventId pump = 0;

  void attach(Session *session) {
    _zp_ipqSetDataAvailCB(q, onData, this);
    _zp_ipqSetNoPeerCB(q, onNoPeer, this);
    _zp_ipqSetEnqueueLimit(q, 0);
    zpevm_AddRepeatingTimer(session, &pump, 1, onPump, this);
  }
  bool sentAll() const { return nextSend == kMessages && q != nullptr && _zp_ipqNumWaiting(q) == 0; }
  bool receivedAll() const { return nextReceive == kMessages; }

  static void onPump(Session *, void *closure, int32_t, EvmEventId) {
    Endpoint *e = static_cast<Endpoint *>(closure);
    if (e->q == nullptr || e->gone) return;
    for (int burst = 0; burst < 2000 && e->nextSend < kMessages; ++burst) {
      if (_zp_ipqNumWaiting(e->q) >= kMaxWaiting) break;
      Bytes m = pattern(sizeOf(e->nextSend), e->nextSend);
      if (!_zp_ipqEnqueue(e->q, m.data(), (uint32_t)m.size(), 0)) {
        e->failure = "enqueue failed: " + std::to_string(_zp_ipqError(e->q));
        return;
      }
      ++e->nextSend;
    }
    if (_zp_ipqNumWaiting(e->q) > e->maxWaiting) e->maxWaiting = _zp_ipqNumWaiting(e->q);
  }
  static void onData(Ipq *, void *data, uint32_t length, void *closure) {
    Endpoint *e = static_cast<Endpoint *>(closure);
    if (e->receivedAll()) {
      e->report.assign((char *)data, length);
      return;
    }
    Bytes expected = pattern(sizeOf(e->nextReceive), e->nextReceive);
    if (e->failure.empty() &&
        (length != expected.size() || (length > 0 && memcmp(data, expected.data(), length) != 0)))
      e->failure = "message " + std::to_string(e->nextReceive) + " differs";
    if (e->nextReceive++ == e->pauseAt) usleep(500 * 1000);
  }
  static void onNoPeer(Ipq *, void *closure) { static_cast<Endpoint *>(closure)->gone = true; }
};

// The daemon side, in the child: serves one client, reports, then waits to
// be killed (or gives up after a bound).
[[noreturn]] void runDaemonSide(int port, int readyFd) {
  EvmSession evm;
  Endpoint e;
  e.pauseAt = kPauseAt;
  auto onConnect = [](Session *session, Ipq *q, void *closure) {
    Endpoint *e = static_cast<Endpoint *>(closure);
    e->q = q;
    e->attach(session);
  };
  if (_zp_link_create(evm.get(), onConnect, &e, specFor(port).c_str()) != LINK_OK) _exit(2);
  char ready = 1;
  if (write(readyFd, &ready, 1) != 1) _exit(2);
  evm.runUntil([&] { return e.receivedAll() && e.sentAll(); }, 60000);
  std::string report = e.failure.empty() && e.receivedAll() ? kReportOk : "REPORT " + e.failure;
  if (e.q != nullptr) _zp_ipqEnqueue(e.q, report.data(), (uint32_t)report.size(), 0);
  evm.runUntil([] { return false; }, 60000);
  _exit(3);
}

TEST(LinkExchange, HundredThousandMessagesEachWayThenPeerLoss) {
  int port = freePort();
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    runDaemonSide(port, ready[1]);
  }
  close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char byte = 0;
  ASSERT_EQ(1, poll(&p, 1, 10000));
  ASSERT_EQ(1, read(ready[0], &byte, 1));
  close(ready[0]);

  uint32_t addr = 0;
  ASSERT_EQ(0, getMyAddress(&addr));
  std::string spec = "tcp:" + std::string(inet_hostntoa(addr)) + ":" + std::to_string(port);
  EvmSession evm;
  Endpoint e;
  ASSERT_EQ(LINK_OK, _zp_link_open(&e.q, evm.get(), spec.c_str()));
  e.attach(evm.get());
  EXPECT_TRUE(evm.runUntil([&] { return !e.report.empty() || !e.failure.empty() || e.gone; }, 60000));
  EXPECT_EQ("", e.failure);
  EXPECT_EQ(kReportOk, e.report);
  EXPECT_EQ(kMessages, e.nextReceive);
  EXPECT_TRUE(e.sentAll());
  EXPECT_GE(e.maxWaiting, kMaxWaiting);  // the paused reader made us wait

  kill(child, SIGKILL);
  EXPECT_TRUE(evm.runUntil([&] { return e.gone; }, 5000));
  int status = 0;
  waitpid(child, &status, 0);
  zpevm_RemoveTimer(evm.get(), e.pump);
  _zp_link_close(e.q);
}

}  // namespace
