// Gathering in a daemon's record streams: outside the loop every record
// leaves at once; the records put by the callbacks of a loop pass leave
// together before the loop waits again (or as soon as they fill the send
// buffer), and nothing is lost, reordered or held back by a full socket, a
// blocking flush or the loss of the peer. A client's streams never gather.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "evm/evmhook.h"
#include "link/ipq.h"
#include "link/link_testing.h"
#include "link/pq_sock.h"

using namespace zptest;

namespace {

// The records a byte stream holds, joined into messages by part index; a
// torn tail is left out.
std::vector<Bytes> messagesIn(const Bytes &in, std::vector<PqHeader> *headers = nullptr) {
  std::vector<WireRecord> data;
  for (WireRecord &r : parseRecords(in)) {
    if (headers != nullptr) headers->push_back(r.header);
    if (r.header.recordType == PQ_DATA) data.push_back(std::move(r));
  }
  return messagesOf(data);
}

// What the peer held each time the loop was about to wait (not only look),
// once the work of the pass has run.
std::vector<int> *heldBeforeWait = nullptr;
int watchedPeer = -1;
bool workDone = false;
void noteBeforeWait(long waitMs) {
  if (workDone && waitMs != 0) heldBeforeWait->push_back(peerHolds(watchedPeer));
}

class Gather : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = openQueueWithPeer(evm.get(), IPQ_ROLE_DAEMON, &q);
    ASSERT_GE(peer, 0);
    watchedPeer = peer;
    heldBeforeWait = &held;
  }
  void TearDown() override {
    evmHook_SetBeforeWait(nullptr);
    if (q != nullptr) _zp_ipqShutdown(q);
    if (peer >= 0) close(peer);
  }

  // Runs work once from a loop callback, then the loop until it would wait.
  void inOnePass(std::function<void()> work) {
    workDone = false;
    EvmEventId timer;
    zpevm_AddTimer(evm.get(), &timer, 0, [](Session *, void *c, int32_t, EvmEventId) {
      (*static_cast<std::function<void()> *>(c))();
      workDone = true;
    }, &work);
    evmHook_SetBeforeWait(noteBeforeWait);
    evm.runUntil([&] { return !held.empty(); }, 5000);
    evmHook_SetBeforeWait(nullptr);
  }

  Bytes readPeer() { return drainPeer(peer); }

  EvmSession evm;
  Ipq *q = nullptr;
  int peer = -1;
  std::vector<int> held;
};

constexpr int kRecord16 = PQ_HEADER_SIZE + 16;

// No loop runs: each message is on the socket as the call returns.
TEST_F(Gather, OutsideTheLoopEveryMessageLeavesAtOnce) {
  for (uint32_t i = 0; i < 3; ++i) {
    Bytes m = pattern(16, i);
    ASSERT_EQ(1, _zp_ipqEnqueue(q, m.data(), 16, 0));
    EXPECT_EQ(std::vector<Bytes>({m}), messagesIn(readPeer())) << i;
  }
}

// Several messages put in one pass gather, and leave in one send before
// the loop waits again.
TEST_F(Gather, MessagesOfOnePassLeaveTogetherBeforeTheLoopWaits) {
  std::vector<Bytes> sent;
  int inCallback = -1;
  inOnePass([&] {
    for (uint32_t i = 0; i < 200; ++i) {
      sent.push_back(pattern(16, i));
      ASSERT_EQ(1, _zp_ipqEnqueue(q, sent.back().data(), 16, 0));
    }
    inCallback = peerHolds(peer);
  });
  EXPECT_EQ(0, inCallback);
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(200 * kRecord16, held.front());
  EXPECT_EQ(sent, messagesIn(readPeer()));
}

// More than the send buffer holds: full buffers leave as they fill.
TEST_F(Gather, FullBufferLeavesWithoutWaitingForTheEndOfThePass) {
  const int kMessages = 3000;  // 96,000 bytes of records
  size_t inCallback = 0;
  std::vector<Bytes> sent;
  Bytes wire;
  std::atomic<size_t> arrived{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {  // keeps the socket from filling
    while (!stop) {
      Bytes more = rawRead(peer, 1, 50);
      Bytes rest = readPeer();
      wire.insert(wire.end(), more.begin(), more.end());
      wire.insert(wire.end(), rest.begin(), rest.end());
      arrived = wire.size();
    }
  });
  inOnePass([&] {
    for (uint32_t i = 0; i < kMessages; ++i) {
      sent.push_back(pattern(16, i));
      ASSERT_EQ(1, _zp_ipqEnqueue(q, sent.back().data(), 16, 0));
    }
    usleep(100 * 1000);
    inCallback = arrived;
  });
  evm.runUntil([&] { return arrived == kMessages * (size_t)kRecord16; }, 5000);
  stop = true;
  reader.join();
  EXPECT_GE(inCallback, 32768u);
  EXPECT_LT(inCallback, kMessages * (size_t)kRecord16);
  EXPECT_EQ(sent, messagesIn(wire));
}

// A peer that reads in random bites keeps the socket full and cuts records:
// messages of every size, in parts or whole, arrive intact and in order.
TEST_F(Gather, OrderAndNothingLostAgainstARandomReader) {
  std::mt19937 random(7);
  std::vector<Bytes> sent;
  Bytes wire;
  size_t wireBytes = 0;  // what the records of everything sent take on the wire
  auto size = [&] {
    switch (random() % 8) {
      case 0: return (size_t)(random() % 100000);
      case 1: return (size_t)(32700 + random() % 100);
      case 2: return (size_t)(random() % 4096);
      default: return (size_t)(random() % 64);
    }
  };
  struct Ticks {
    std::function<void()> tick;
  } ticks{[&] {
    if (sent.size() < 2000) {
      for (int n = (int)(random() % 40); n > 0; --n) {
        sent.push_back(pattern(size(), (uint32_t)sent.size()));
        size_t parts = std::max<size_t>(1, (sent.back().size() + 32751) / 32752);
        wireBytes += sent.back().size() + PQ_HEADER_SIZE * parts;
        ASSERT_EQ(1, _zp_ipqEnqueue(q, sent.back().data(), (uint32_t)sent.back().size(), 0))
            << _zp_ipqError(q);
      }
    }
    Bytes bite(random() % 40000);
    ssize_t n = recv(peer, bite.data(), bite.size(), MSG_DONTWAIT);
    if (n > 0) wire.insert(wire.end(), bite.begin(), bite.begin() + n);
  }};
  EvmEventId timer;
  zpevm_AddRepeatingTimer(evm.get(), &timer, 1, [](Session *, void *c, int32_t, EvmEventId) {
    static_cast<Ticks *>(c)->tick();
  }, &ticks);
  evm.runUntil([&] {
    return sent.size() >= 2000 && wire.size() >= wireBytes;
  }, 60000);
  zpevm_RemoveTimer(evm.get(), timer);
  std::vector<PqHeader> headers;
  std::vector<Bytes> got = messagesIn(wire, &headers);
  ASSERT_EQ(sent.size(), got.size());
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], got[i]) << i;
  for (const PqHeader &h : headers) EXPECT_EQ(PQ_DATA, h.recordType);
}

// Switching to blocking mode, as a flush and the terminate exchange do,
// sends what has gathered at once.
TEST_F(Gather, BlockingModeSendsWhatHasGathered) {
  std::vector<Bytes> sent;
  int afterSwitch = -1;
  inOnePass([&] {
    for (uint32_t i = 0; i < 20; ++i) {
      sent.push_back(pattern(40, i));
      _zp_ipqEnqueue(q, sent.back().data(), 40, 0);
    }
    _zp_ipqSetBlockingMode(q, 1);
    afterSwitch = peerHolds(peer);
    _zp_ipqSetBlockingMode(q, 0);
  });
  EXPECT_EQ(20 * (PQ_HEADER_SIZE + 40), afterSwitch);
  EXPECT_EQ(sent, messagesIn(readPeer()));
}

TEST_F(Gather, TerminateSendsWhatHasGatheredThenTheTerminateRecord) {
  std::vector<Bytes> sent;
  Bytes wire;
  std::thread echo([&] {
    std::vector<PqHeader> headers;
    while (headers.empty() || headers.back().recordType != PQ_TERMINATE) {
      Bytes more = rawRead(peer, 1, 3000);
      if (more.empty()) return;
      wire.insert(wire.end(), more.begin(), more.end());
      Bytes rest = readPeer();
      wire.insert(wire.end(), rest.begin(), rest.end());
      headers.clear();
      messagesIn(wire, &headers);
    }
    rawWrite(peer, record(PQ_TERMINATE, 0, 1, 1, {}));
  });
  inOnePass([&] {
    for (uint32_t i = 0; i < 100; ++i) {
      sent.push_back(pattern(40, i));
      _zp_ipqEnqueue(q, sent.back().data(), 40, 0);
    }
    _zp_ipqTerminate(q);
    q = nullptr;
  });
  echo.join();
  std::vector<PqHeader> headers;
  EXPECT_EQ(sent, messagesIn(wire, &headers));
  ASSERT_EQ(101u, headers.size());
  EXPECT_EQ(PQ_TERMINATE, headers.back().recordType);
}

// The peer goes while records wait in the send buffer: they are dropped,
// the owner hears of the loss once, and the queue refuses further messages.
TEST_F(Gather, PeerLossWithGatheredData) {
  int lost = 0;
  _zp_ipqSetNoPeerCB(q, [](Ipq *, void *c) { ++*static_cast<int *>(c); }, &lost);
  inOnePass([&] {
    for (uint32_t i = 0; i < 100; ++i) _zp_ipqEnqueue(q, (void *)"0123456789", 10, 0);
    close(peer);
    peer = -1;
  });
  evm.runUntil([&] { return lost > 0; }, 2000);
  evm.runUntil([] { return false; }, 50);
  EXPECT_EQ(1, lost);
  EXPECT_EQ(0, _zp_ipqEnqueue(q, (void *)"x", 1, 0));
  EXPECT_EQ(26, _zp_ipqError(q));
}

}  // namespace

// A client's end sends each message as it is put, also inside a pass of its
// loop: nothing waits for the pass to end (a callback may run long, or run
// a loop of its own).
TEST_F(Gather, AClientsEndSendsAtOnceInsideAPass) {
  Ipq *c = nullptr;
  int peerC = openQueueWithPeer(evm.get(), IPQ_ROLE_CLIENT, &c);
  ASSERT_GE(peerC, 0);
  std::vector<Bytes> sent;
  std::vector<int> heldAfterEach;
  inOnePass([&] {
    for (uint32_t i = 0; i < 3; ++i) {
      sent.push_back(pattern(16, i));
      ASSERT_EQ(1, _zp_ipqEnqueue(c, sent.back().data(), 16, 0));
      heldAfterEach.push_back(peerHolds(peerC));
    }
  });
  EXPECT_EQ(std::vector<int>({kRecord16, 2 * kRecord16, 3 * kRecord16}), heldAfterEach);
  EXPECT_EQ(sent, messagesIn(drainPeer(peerC)));
  _zp_ipqShutdown(c);
  close(peerC);
}
