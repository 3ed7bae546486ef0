// The message queue and its record stream over a socket pair, with the test
// as the raw peer: framing byte for byte, parts, the drop rule, hostile
// records, pings, terminate, queues ended from their own callbacks, and sends
// without a loop.
#include "link/ipq.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "link/link_testing.h"
#include "link/pq_sock.h"

using namespace zptest;

namespace {

class QueuePair : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = openQueueWithPeer(evm.get(), IPQ_ROLE_CLIENT, &q);
    ASSERT_GE(peer, 0);
  }
  void TearDown() override {
    if (q != nullptr) _zp_ipqShutdown(q);
    if (peer >= 0) close(peer);
  }

  Bytes drainPeer() { return zptest::drainPeer(peer); }

  // Reads what the peer sent: dequeue until a message, an error, or nothing.
  Bytes dequeueOne(int *error, int maxSteps = 16) {
    for (int i = 0; i < maxSteps; ++i) {
      uint32_t length = 0;
      void *m = _zp_ipqDequeue(q, &length);
      *error = _zp_ipqError(q);
      if (m != nullptr) {
        Bytes out((unsigned char *)m, (unsigned char *)m + length);
        free(m);
        return out;
      }
      if (*error != 0) return {};
    }
    return {};
  }

  // Enqueues small numbered messages until one has to wait (the peer does
  // not read); returns every message enqueued, the waiting one last.
  std::vector<Bytes> fillUntilOneWaits(uint32_t seed = 0) {
    std::vector<Bytes> sent;
    while (_zp_ipqNumWaiting(q) == 0 && sent.size() < 100000) {
      sent.push_back(pattern(1000, seed + (uint32_t)sent.size()));
      EXPECT_EQ(1, _zp_ipqEnqueue(q, sent.back().data(), 1000, 0));
    }
    return sent;
  }

  // Enqueues a message of three parts and lets the loop send until the
  // socket is full: some of its parts, never all of them, have left.
  Bytes startThreePartMessage() {
    Bytes big = pattern(2 * 32752 + 1000, 77);
    EXPECT_EQ(1, _zp_ipqEnqueue(q, big.data(), (uint32_t)big.size(), 0));
    int held = 0, before = -1;
    evm.runUntil([&] {  // until the socket stops taking more
      int now = peerHolds(peer);
      bool settled = now > 0 && now == before;
      before = now;
      held = now;
      return settled;
    }, 2000);
    EXPECT_GE(held, 32768) << "no part left";
    EXPECT_EQ(1, _zp_ipqNumWaiting(q)) << "every part left: the socket took the whole message";
    return big;
  }

  // Runs the loop and reads the peer until `records` records arrived and
  // nothing waits.
  std::vector<WireRecord> readRecords(size_t records, Bytes already = {}) {
    Bytes got = std::move(already);
    evm.runUntil([&] {
      Bytes more = drainPeer();
      got.insert(got.end(), more.begin(), more.end());
      return _zp_ipqNumWaiting(q) == 0 && parseRecords(got).size() >= records;
    });
    return parseRecords(got);
  }

  // Terminates the queue while a peer reads every record up to the
  // terminate record and echoes it; returns what the peer read.
  std::vector<WireRecord> terminateAndRead() {
    std::vector<WireRecord> records;
    std::thread reader([&] {
      Bytes got;
      while (records.empty() || records.back().header.recordType != PQ_TERMINATE) {
        Bytes more = rawRead(peer, 1, 3000);
        if (more.empty()) return;
        got.insert(got.end(), more.begin(), more.end());
        Bytes rest = drainPeer();
        got.insert(got.end(), rest.begin(), rest.end());
        records = parseRecords(got);
      }
      rawWrite(peer, record(1, 0, 1, 1, {}));
    });
    _zp_ipqTerminate(q);
    q = nullptr;
    reader.join();
    return records;
  }

  EvmSession evm;
  Ipq *q = nullptr;
  int peer = -1;
};

TEST(QueueTexts, EveryCodeReadsAsTheTableSays) {
  const char *const expected[] = {
      "No error",
      "Insufficient memory for operation",
      "Unable to access semaphore or shared memory",
      "No semaphore exists any longer. Was it deleted?",
      "Incorrect permission on shared memory or semaphore",
      "There are too many semphores in use in the system right now.",
      "Values for semaphore operation were out of range.",
      "A key for either shared memory or a semaphore conflict with another in the system with "
      "different permissions.",
      "The semaphore or shared memory segment was removed from the system.",
      "The shared memory segment size doesn't agree with the peer process\nor is either too large "
      "or too small for the system to handle.",
      "There is not sufficient room to map the shared memory segment.",
      "There are too many shared memory segments right now.",
      "There is no room in the queue. Is the consumer running?",
      "There are no entries in the queue. Is the publisher running?",
      "There are too many processes attached to the queue right now.",
      "The block passed to ipqEnqueue is too large for the queue.",
      "Only one producer process permitted.",
      "Only one consumer process permitted.",
      "The operation is permitted only to consumer processes.",
      "The operation is permitted only to producer processes.",
      "The shared memory/semaphore key is not valid.",
      "The request operation is not valid.",
      "An ZPEVM operation failed for some reason.",
      "ipqEnqueue is still in the process of enqueuing a large block.",
      "Arguments to a semaphore operation are invalid.",
      "Unable to acquire exclusive use of shared segment.",
      "The peer process (other end of the queue) is no longer alive.",
      "The shared memory segment used for client/server communications was not properly "
      "initialized.",
      "The queue transport layer does not support the requested queue type.",
  };
  for (int code = 0; code <= 28; ++code) EXPECT_STREQ(expected[code], _zp_ipqErrorText(code)) << code;
  EXPECT_STREQ("An unknown error has occurred.", _zp_ipqErrorText(29));
  EXPECT_STREQ("An unknown error has occurred.", _zp_ipqErrorText(-1));
}

TEST(QueueCreate, TransportRecordSizesAreChecked) {
  struct Case {
    int32_t type, receive, send, result;
    uint32_t maxItem;
  } cases[] = {
      {2, 0, 0, 0, 32752},       {2, 32768, 32768, 0, 32752}, {2, 20, 20, 0, 4},
      {2, 32768, 19, 9, 0},      {2, 10, 32768, 9, 0},        {2, 32769, 32768, 9, 0},
      {2, -1, 32768, 9, 0},      {1, 32768, 32768, 28, 0},
  };
  EvmSession evm;
  for (const Case &c : cases) {
    Bytes rec = transportRecord(c.type, c.receive, c.send);
    Ipq *q = nullptr;
    EXPECT_EQ(c.result, _zp_ipqInit(&q, evm.get(), rec.data(), IPQ_ROLE_DAEMON, nullptr))
        << c.type << " " << c.receive << " " << c.send;
    if (q != nullptr) {
      EXPECT_EQ(c.maxItem, _zp_ipqAvailSpace(q));
      _zp_ipqShutdown(q);
    }
  }
}

TEST_F(QueuePair, MessageOfMaxItemSizeIsOneRecordOneMoreIsTwoParts) {
  Bytes whole = pattern(32752, 1);
  ASSERT_EQ(1, _zp_ipqEnqueue(q, whole.data(), (uint32_t)whole.size(), 0));
  Bytes wire = drainPeer();
  EXPECT_EQ(cat({be32(32752), be32(32752), be16(0), be16(0), be16(1), be16(1), whole}), wire);

  Bytes split = pattern(32753, 2);
  ASSERT_EQ(1, _zp_ipqEnqueue(q, split.data(), (uint32_t)split.size(), 0));
  EXPECT_EQ(1, _zp_ipqNumWaiting(q));  // a big message always waits for readiness
  Bytes got;
  ASSERT_TRUE(evm.runUntil([&] {
    Bytes more = drainPeer();
    got.insert(got.end(), more.begin(), more.end());
    return _zp_ipqNumWaiting(q) == 0 && got.size() == 32753 + 2 * PQ_HEADER_SIZE;
  }));
  Bytes first(split.begin(), split.begin() + 32752), last(split.begin() + 32752, split.end());
  EXPECT_EQ(cat({record(0, 32753, 2, 1, first), record(0, 32753, 2, 2, last)}), got);

  // The same two records read back: one message after two steps.
  ASSERT_TRUE(rawWrite(peer, got));
  uint32_t length = 0;
  EXPECT_EQ(nullptr, _zp_ipqDequeue(q, &length));
  EXPECT_EQ(0, _zp_ipqError(q));
  void *m = _zp_ipqDequeue(q, &length);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(split, Bytes((unsigned char *)m, (unsigned char *)m + length));
  free(m);
}

TEST_F(QueuePair, ZeroByteMessageTravels) {
  ASSERT_EQ(1, _zp_ipqEnqueue(q, nullptr, 0, 0));
  Bytes wire = drainPeer();
  EXPECT_EQ(record(0, 0, 1, 1, {}), wire);
  ASSERT_TRUE(rawWrite(peer, wire));
  int error = -1;
  uint32_t length = 99;
  void *m = _zp_ipqDequeue(q, &length);
  error = _zp_ipqError(q);
  EXPECT_NE(nullptr, m);
  EXPECT_EQ(0u, length);
  EXPECT_EQ(0, error);
  free(m);
}

// The peer is untrusted: every malformed sequence ends the link (26), and
// nothing overruns or delivers bytes that never arrived.
TEST_F(QueuePair, HostileRecordsEndTheLink) {
  struct Case {
    const char *what;
    Bytes wire;
  };
  const Bytes ten = pattern(10, 3), eight = pattern(8, 4), five = pattern(5, 5);
  const Case cases[] = {
      {"body larger than the receive buffer", record(0, 40000, 1, 1, {}, 40000)},
      {"first part is not part 1", record(0, 10, 2, 2, ten)},
      {"part count 0", record(0, 10, 0, 1, ten)},
      {"single part shorter than its total", record(0, 100, 1, 1, ten)},
      {"single part longer than its total", record(0, 4, 1, 1, ten)},
      {"total beyond what the parts can carry", record(0, 100000, 2, 1, ten)},
      {"parts overrun the total", cat({record(0, 10, 2, 1, eight), record(0, 10, 2, 2, eight)})},
      {"complete before all bytes arrived",
       cat({record(0, 20, 2, 1, five), record(0, 20, 2, 2, five)})},
      {"part out of sequence",
       cat({record(0, 20, 3, 1, five), record(0, 20, 3, 3, five)})},
      {"total changes between parts",
       cat({record(0, 20, 2, 1, ten), record(0, 21, 2, 2, ten)})},
      // Bytes that add up to the total must not hide a broken sequence.
      {"part skipped, bytes adding up", cat({record(0, 15, 3, 1, five), record(0, 15, 3, 3, ten)})},
      {"parts 1, 1, 3 adding up",
       cat({record(0, 15, 3, 1, five), record(0, 15, 3, 1, five), record(0, 15, 3, 3, five)})},
      {"part count changes between parts",
       cat({record(0, 10, 2, 1, five), record(0, 10, 1, 2, five)})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    ASSERT_TRUE(rawWrite(peer, c.wire));
    int error = 0;
    Bytes got = dequeueOne(&error);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(26, error);
    EXPECT_EQ(0, _zp_ipqEnqueue(q, (void *)"x", 1, 0));  // dead for sending too
    EXPECT_EQ(26, _zp_ipqError(q));
  }
}

TEST_F(QueuePair, SplitRecordsAreReassembledAcrossReads) {
  Bytes msg = pattern(20, 6);
  Bytes wire = cat({record(0, 20, 2, 1, Bytes(msg.begin(), msg.begin() + 12)),
                    record(0, 20, 2, 2, Bytes(msg.begin() + 12, msg.end()))});
  // Byte by byte: every partial read keeps its progress.
  int error = 0;
  Bytes got;
  for (size_t i = 0; i < wire.size() && got.empty(); ++i) {
    ASSERT_TRUE(rawWrite(peer, Bytes{wire[i]}));
    got = dequeueOne(&error, 2);
    if (got.empty()) {
      ASSERT_TRUE(error == 13 || error == 0) << error;
    }
  }
  EXPECT_EQ(msg, got);
}

TEST_F(QueuePair, PingIsSkippedAndTerminateIsEchoed) {
  ASSERT_TRUE(rawWrite(peer, record(2, 0, 0, 0, {})));
  uint32_t length = 0;
  EXPECT_EQ(nullptr, _zp_ipqDequeue(q, &length));
  EXPECT_EQ(0, _zp_ipqError(q));
  EXPECT_EQ(nullptr, _zp_ipqDequeue(q, &length));
  EXPECT_EQ(13, _zp_ipqError(q));

  Bytes terminate = record(1, 0, 1, 1, {});
  ASSERT_TRUE(rawWrite(peer, terminate));
  EXPECT_EQ(nullptr, _zp_ipqDequeue(q, &length));
  EXPECT_EQ(26, _zp_ipqError(q));
  EXPECT_EQ(terminate, rawRead(peer, PQ_HEADER_SIZE, 1000));
  EXPECT_EQ(nullptr, _zp_ipqDequeue(q, &length));
  EXPECT_EQ(26, _zp_ipqError(q));
  EXPECT_EQ(0, _zp_ipqConsumerAlive(q));
}

int allocations = 0;
void *failFirstAllocation(size_t size) { return allocations++ == 0 ? nullptr : malloc(size); }

TEST_F(QueuePair, UnallocatableMessageIsDroppedWholeAndTheNextArrives) {
  allocations = 0;
  _zp_ipqSetAllocator(q, failFirstAllocation);
  Bytes part = pattern(10, 7), next = pattern(3, 8);
  ASSERT_TRUE(rawWrite(peer, cat({record(0, 40, 4, 1, part), record(0, 40, 4, 2, part),
                                  record(0, 40, 4, 3, part), record(0, 40, 4, 4, part),
                                  record(0, 3, 1, 1, next)})));
  uint32_t length = 0;
  EXPECT_EQ(nullptr, _zp_ipqDequeue(q, &length));
  EXPECT_EQ(1, _zp_ipqError(q));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(nullptr, _zp_ipqDequeue(q, &length));
    EXPECT_EQ(0, _zp_ipqError(q));
  }
  int error = 0;
  EXPECT_EQ(next, dequeueOne(&error, 1));
}

// A reader that does not read: messages wait, the limit drops the first one
// that has not started, a head message goes in front, and when the reader
// reads again everything else arrives in order.
TEST_F(QueuePair, PausedReaderDropRuleAndOrder) {
  std::vector<Bytes> sent;
  uint32_t seq = 0;
  while (_zp_ipqNumWaiting(q) == 0) {
    sent.push_back(pattern(1000, seq++));
    ASSERT_EQ(1, _zp_ipqEnqueue(q, sent.back().data(), 1000, 0));
    ASSERT_LT(seq, 100000u);
  }
  size_t firstWaiting = sent.size() - 1;
  _zp_ipqSetEnqueueLimit(q, 3);
  for (int i = 0; i < 2; ++i) {
    sent.push_back(pattern(1000, seq++));
    ASSERT_EQ(1, _zp_ipqEnqueue(q, sent.back().data(), 1000, 0));
  }
  sent.push_back(pattern(1000, seq++));
  EXPECT_EQ(0, _zp_ipqEnqueue(q, sent.back().data(), 1000, 0));
  EXPECT_EQ(12, _zp_ipqError(q));
  EXPECT_EQ(3, _zp_ipqNumWaiting(q));
  Bytes head = pattern(7, 999);
  EXPECT_EQ(1, _zp_ipqEnqueueHead(q, head.data(), 7, 0));
  EXPECT_EQ(4, _zp_ipqNumWaiting(q));

  std::vector<Bytes> expected(sent.begin(), sent.begin() + firstWaiting);
  expected.push_back(head);
  expected.insert(expected.end(), sent.begin() + firstWaiting + 1, sent.end());
  Bytes got;
  ASSERT_TRUE(evm.runUntil([&] {
    Bytes more = drainPeer();
    got.insert(got.end(), more.begin(), more.end());
    return _zp_ipqNumWaiting(q) == 0 && parseRecords(got).size() == expected.size();
  }));
  std::vector<WireRecord> records = parseRecords(got);
  ASSERT_EQ(expected.size(), records.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], records[i].body) << i;
}

// A head message never cuts into a message whose parts have started: it
// goes out right after the last part.
TEST_F(QueuePair, HeadMessageWaitsForTheLastPartOfAStartedMessage) {
  Bytes big = startThreePartMessage();
  Bytes head = pattern(7, 999);
  ASSERT_EQ(1, _zp_ipqEnqueueHead(q, head.data(), 7, 0));
  std::vector<WireRecord> records = readRecords(4);
  ASSERT_EQ(4u, records.size());
  for (uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(i + 1, records[i].header.partIndex);
    EXPECT_EQ(3, records[i].header.partCount);
  }
  EXPECT_EQ(std::vector<Bytes>({big, head}), messagesOf(records));
}

// At the limit the drop rule spares head messages and started messages:
// an ordinary waiting message goes first; only when none is left, the one
// behind a started message.
TEST_F(QueuePair, LimitKeepsHeadMessagesAndDropsOrdinaryOnes) {
  std::vector<Bytes> sent = fillUntilOneWaits();
  Bytes ordinary = sent.back();
  sent.pop_back();
  Bytes head = pattern(7, 999), x = pattern(9, 1001), y = pattern(11, 1002);
  ASSERT_EQ(1, _zp_ipqEnqueueHead(q, head.data(), 7, 0));  // in front of the ordinary one
  _zp_ipqSetEnqueueLimit(q, 2);
  EXPECT_EQ(0, _zp_ipqEnqueue(q, x.data(), 9, 0));  // drops the ordinary one
  EXPECT_EQ(12, _zp_ipqError(q));
  EXPECT_EQ(0, _zp_ipqEnqueue(q, y.data(), 11, 0));  // drops x
  EXPECT_EQ(2, _zp_ipqNumWaiting(q));
  sent.push_back(head);
  sent.push_back(y);
  EXPECT_EQ(sent, messagesOf(readRecords(sent.size())));
}

TEST_F(QueuePair, LimitWithOnlyHeadsBehindAStartedMessageDropsTheSecond) {
  Bytes big = startThreePartMessage();
  Bytes h1 = pattern(7, 1), h2 = pattern(8, 2), x = pattern(9, 3);
  ASSERT_EQ(1, _zp_ipqEnqueueHead(q, h1.data(), 7, 0));
  ASSERT_EQ(1, _zp_ipqEnqueueHead(q, h2.data(), 8, 0));  // directly behind the started one
  _zp_ipqSetEnqueueLimit(q, 3);
  EXPECT_EQ(0, _zp_ipqEnqueue(q, x.data(), 9, 0));  // drops h2, the second
  EXPECT_EQ(12, _zp_ipqError(q));
  EXPECT_EQ(3, _zp_ipqNumWaiting(q));
  EXPECT_EQ(std::vector<Bytes>({big, h1, x}), messagesOf(readRecords(5)));
}

// Records that arrived together are read ahead in one receive; the ones
// left over are still delivered although the socket stays quiet, in
// blocking mode (pings skipped) and in event-driven mode alike.
TEST_F(QueuePair, RecordsReadAheadAreNotStranded) {
  std::vector<Bytes> got;
  _zp_ipqSetDataAvailCB(q, [](Ipq *, void *d, uint32_t n, void *c) {
    static_cast<std::vector<Bytes> *>(c)->emplace_back((unsigned char *)d, (unsigned char *)d + n);
  }, &got);
  _zp_ipqSetMaxDrain(q, 1);
  ASSERT_TRUE(rawWrite(peer, cat({record(2, 0, 0, 0, {}), record(0, 1, 1, 1, {'a'}),
                                  record(0, 1, 1, 1, {'b'}), record(0, 1, 1, 1, {'c'})})));
  EXPECT_EQ(0, _zp_ipqSetBlockingMode(q, 1));
  uint32_t length = 0;
  void *first = _zp_ipqDequeue(q, &length);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ('a', *(char *)first);
  free(first);
  EXPECT_EQ(1, _zp_ipqSetBlockingMode(q, 0));
  EXPECT_TRUE(evm.runUntil([&] { return got.size() == 2; }, 2000));
  EXPECT_EQ(std::vector<Bytes>({{'b'}, {'c'}}), got);

  ASSERT_TRUE(rawWrite(peer, cat({record(0, 1, 1, 1, {'d'}), record(0, 1, 1, 1, {'e'})})));
  void *direct = nullptr;
  for (int i = 0; i < 100 && direct == nullptr; ++i, usleep(1000)) direct = _zp_ipqDequeue(q, &length);
  ASSERT_NE(nullptr, direct);
  EXPECT_EQ('d', *(char *)direct);
  free(direct);
  EXPECT_TRUE(evm.runUntil([&] { return got.size() == 3; }, 2000));
  EXPECT_EQ(Bytes({'e'}), got.back());
}

// Terminating sends everything that waits, then the terminate record, and
// returns as soon as the peer echoes it.
TEST_F(QueuePair, TerminateFlushesThenEndsAtTheEcho) {
  std::vector<Bytes> sent;
  while (_zp_ipqNumWaiting(q) < 5) {
    sent.push_back(pattern(1000, (uint32_t)sent.size()));
    ASSERT_EQ(1, _zp_ipqEnqueue(q, sent.back().data(), 1000, 0));
    ASSERT_LT(sent.size(), 100000u);
  }
  auto start = std::chrono::steady_clock::now();
  std::vector<WireRecord> records = terminateAndRead();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_EQ(sent.size() + 1, records.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], records[i].body) << i;
  EXPECT_EQ(PQ_TERMINATE, records.back().header.recordType);
  EXPECT_EQ(1, records.back().header.partCount);
  EXPECT_EQ(1, records.back().header.partIndex);
  EXPECT_TRUE(rawSeesClose(peer, 1000));
}

// Nothing waits in the queue itself, but the stream still holds records
// that the full socket did not take: terminating sends every one of them
// before the exchange (they were dropped, and the peer told nothing).
TEST_F(QueuePair, TerminateSendsWhatTheStreamHoldsBehindAFullSocket) {
  // How many messages a pair takes before one has to wait in the queue...
  Ipq *probe = nullptr;
  int probePeer = openQueueWithPeer(evm.get(), IPQ_ROLE_CLIENT, &probe);
  ASSERT_GE(probePeer, 0);
  size_t fit = 0;
  while (_zp_ipqNumWaiting(probe) == 0 && fit < 100000) {
    Bytes m = pattern(1000, (uint32_t)fit++);
    ASSERT_EQ(1, _zp_ipqEnqueue(probe, m.data(), 1000, 0));
  }
  _zp_ipqShutdown(probe);
  close(probePeer);
  // ...so one fewer leaves the socket full and the stream holding the rest.
  std::vector<Bytes> sent;
  while (sent.size() + 1 < fit) {
    sent.push_back(pattern(1000, (uint32_t)sent.size()));
    ASSERT_EQ(1, _zp_ipqEnqueue(q, sent.back().data(), 1000, 0));
  }
  ASSERT_EQ(0, _zp_ipqNumWaiting(q));
  std::vector<WireRecord> records = terminateAndRead();
  ASSERT_EQ(sent.size() + 1, records.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], records[i].body) << i;
  EXPECT_EQ(PQ_TERMINATE, records.back().header.recordType);
}

// A callback may end its own queue; the queue is freed when the drain
// returns and calls nothing more (checked under AddressSanitizer).
struct Ender {
  int calls = 0;
  static void onData(Ipq *q, void *, uint32_t, void *closure) {
    ++static_cast<Ender *>(closure)->calls;
    _zp_ipqShutdown(q);
  }
  static void onNoPeer(Ipq *q, void *closure) {
    ++static_cast<Ender *>(closure)->calls;
    _zp_ipqShutdown(q);
  }
};

TEST_F(QueuePair, DataCallbackMayEndItsOwnQueue) {
  Ender ender;
  _zp_ipqSetDataAvailCB(q, Ender::onData, &ender);
  ASSERT_TRUE(rawWrite(peer, cat({record(0, 1, 1, 1, {1}), record(0, 1, 1, 1, {2})})));
  EXPECT_TRUE(evm.runUntil([&] { return ender.calls > 0; }, 2000));
  q = nullptr;
  evm.runUntil([] { return false; }, 50);
  EXPECT_EQ(1, ender.calls);
  EXPECT_TRUE(rawSeesClose(peer, 1000));
}

TEST_F(QueuePair, LossOfPeerIsReportedOnce) {
  struct Counter {
    int calls = 0;
    static void onNoPeer(Ipq *, void *closure) { ++static_cast<Counter *>(closure)->calls; }
  } counter;
  _zp_ipqSetNoPeerCB(q, Counter::onNoPeer, &counter);
  close(peer);
  peer = -1;
  evm.runUntil([] { return false; }, 100);
  EXPECT_EQ(1, counter.calls);
}

TEST_F(QueuePair, NoPeerCallbackMayEndItsOwnQueue) {
  Ender ender;
  _zp_ipqSetNoPeerCB(q, Ender::onNoPeer, &ender);
  ASSERT_TRUE(rawWrite(peer, record(1, 0, 1, 1, {})));
  EXPECT_TRUE(evm.runUntil([&] { return ender.calls > 0; }, 2000));
  q = nullptr;
  evm.runUntil([] { return false; }, 50);
  EXPECT_EQ(1, ender.calls);
}

// Sending without a loop: one send of n bytes, its result and how long it
// took.
constexpr int32_t kWaitMs = 1500;

int32_t timedSend(Ipq *q, uint32_t n, long long *ms) {
  static uint32_t sends = 0;
  Bytes m = pattern(n, sends++);
  auto start = std::chrono::steady_clock::now();
  int32_t rc = _zp_ipqEnqueueWait(q, m.data(), n, kWaitMs);
  *ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
  return rc;
}

// A message in parts waits in the queue while its parts go: it is counted
// as waiting then, and no longer once it left.
TEST_F(QueuePair, AMessageInPartsIsCountedWhileItWaits) {
  const Bytes big = pattern(200000, 9);
  const uint64_t before = _zp_ipqAllWaitingBytes();
  Bytes got;
  std::thread reader([&] {
    while (parseRecords(got).size() < 7) {
      Bytes more = rawRead(peer, 1, 5000);
      if (more.empty()) return;
      got.insert(got.end(), more.begin(), more.end());
      Bytes rest = drainPeer();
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
TEST_F(QueuePair, AStalledPeerCostsOneWait) {
  long long ms = 0, longest = 0;
  int32_t rc = 1;
  for (int i = 0; i < 100000 && rc == 1; ++i) {
    rc = timedSend(q, 1000, &ms);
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
  auto start = std::chrono::steady_clock::now();
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    if (timedSend(q, 1000, &ms) == 0) {
      EXPECT_EQ(IPQ_NO_ROOM, _zp_ipqError(q));
      ++refused;
    }
  }
  long long all = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GT(refused, 0);
  EXPECT_LT(all, kWaitMs / 2) << "a send waited again for a peer that still reads nothing";

  // The peer reads everything: sends go, and wait again when they must.
  drainPeer();
  ASSERT_EQ(0, peerHolds(peer));
  EXPECT_EQ(1, timedSend(q, 1000, &ms));
}

TEST(RecordStream, RecordTooLargeForTheSendBufferIsRefused) {
  EvmSession evm;
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
  unsigned char rec[PQ_TRANSPORT_SIZE];
  _zp_pqDescribeTransport(rec);
  Pq *pq = nullptr;
  ASSERT_EQ(0, _zp_pqCreate(&pq, evm.get(), rec));
  _zp_pqSetDAFile(pq, sv[0]);
  Bytes big(32753);
  EXPECT_EQ(0, _zp_pqPut(pq, big.data(), 32753, 1, 1, 32753));
  EXPECT_EQ(15, _zp_pqError(pq));
  EXPECT_EQ(1, _zp_pqPut(pq, big.data(), 32752, 1, 1, 32752));
  _zp_pqShutdown(pq);
  close(sv[1]);
}

// A socket's buffers hold several loopback segments of 64 KiB: at the
// stream's 32 KiB a loopback TCP link stalls on every window update.
TEST(RecordStream, SocketBuffersHoldSeveralLoopbackSegments) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(0, bind(listener, (sockaddr *)&sa, sizeof sa));
  ASSERT_EQ(0, listen(listener, 1));
  ASSERT_EQ(0, getsockname(listener, (sockaddr *)&sa, &len));
  int client = rawConnect(ntohs(sa.sin_port));
  ASSERT_GE(client, 0);
  int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  auto sizes = [](int fd) {
    int send = 0, receive = 0;
    socklen_t n = sizeof send;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, &n);
    n = sizeof receive;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, &n);
    return std::make_pair(send, receive);
  };
  EvmSession evm;
  unsigned char rec[PQ_TRANSPORT_SIZE];
  _zp_pqDescribeTransport(rec);
  Pq *pq = nullptr;
  ASSERT_EQ(0, _zp_pqCreate(&pq, evm.get(), rec));
  _zp_pqSetDAFile(pq, server);
  auto [send, receive] = sizes(server);
  EXPECT_GE(send, 4 * 65536);  // the kernel reports twice what was set
  EXPECT_GE(receive, 4 * 65536);
  _zp_pqShutdown(pq);
  close(client);
  close(listener);
}

}  // namespace

// Small messages are rebuilt in a reused buffer: each one handed over holds
// its own bytes, whatever its neighbours' sizes, whatever the procedure
// wrote into the one before, and a message dequeued from inside the data
// procedure does not disturb the one being handled.
struct Collector {
  Ipq *q = nullptr;
  std::vector<Bytes> seen;
  bool nested = false;
  static void onData(Ipq *q, void *data, uint32_t length, void *closure) {
    Collector *c = static_cast<Collector *>(closure);
    unsigned char *bytes = (unsigned char *)data;
    Bytes mine(bytes, bytes + length);
    if (c->seen.size() == 3 && !c->nested) {  // take the next one here
      c->nested = true;
      uint32_t innerLength = 0;
      void *inner = _zp_ipqDequeue(q, &innerLength);
      EXPECT_NE(nullptr, inner);
      EXPECT_EQ(mine, Bytes(bytes, bytes + length)) << "the nested dequeue overwrote the message";
      c->seen.push_back(mine);
      if (inner != nullptr) c->seen.emplace_back((unsigned char *)inner, (unsigned char *)inner + innerLength);
      free(inner);
    } else {
      c->seen.push_back(mine);
    }
    memset(data, 0xEE, length);  // the procedure may write into what it is handed
  }
};

TEST_F(QueuePair, ReusedBuffersCarryEachMessageWhole) {
  const size_t sizes[] = {16, 0, 255, 256, 257, 1, 1000, 256, 3, 200, 5000, 16};
  std::vector<Bytes> sent;
  Bytes wire;
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    sent.push_back(pattern(sizes[i], (uint32_t)i + 1));
    wire = cat({wire, record(0, (uint32_t)sizes[i], 1, 1, sent.back())});
  }
  Collector c;
  _zp_ipqSetDataAvailCB(q, Collector::onData, &c);
  ASSERT_TRUE(rawWrite(peer, wire));
  EXPECT_TRUE(evm.runUntil([&] { return c.seen.size() >= sent.size(); }, 2000));
  EXPECT_EQ(sent, c.seen);
}

// A message longer than the owner's limit is refused at its first part,
// before any buffer is made for it: the rest of its parts are read and
// dropped, the owner hears 15, and the next message arrives whole. The
// daemon's limit is the largest network message, 65,535 fragments of 1,432
// bytes.
TEST_F(QueuePair, MessageAboveTheLimitIsRefusedAtItsFirstPart) {
  const uint32_t largest = 93846120;
  const Bytes part = pattern(32752, 9), next = pattern(3, 8);
  struct Case {
    uint32_t total;
    int error;
  } cases[] = {{largest, 0}, {largest + 1, 15}, {65535u * 32752, 15}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.total);
    TearDown();
    SetUp();
    _zp_ipqSetMessageLimit(q, largest);
    ASSERT_TRUE(rawWrite(peer, record(0, c.total, 0xFFFF, 1, part)));
    uint32_t length = 0;
    EXPECT_EQ(nullptr, _zp_ipqDequeue(q, &length));
    EXPECT_EQ(c.error, _zp_ipqError(q));
    EXPECT_LE(_zp_ipqAllAssemblyBytes(), c.error == 0 ? 64u * 1024 : 0u);
  }
  // The rest of a refused message is dropped; the next one arrives.
  TearDown();
  SetUp();
  _zp_ipqSetMessageLimit(q, 20);
  ASSERT_TRUE(rawWrite(peer, cat({record(0, 30, 3, 1, pattern(10, 1)),
                                  record(0, 30, 3, 2, pattern(10, 2)),
                                  record(0, 30, 3, 3, pattern(10, 3)), record(0, 3, 1, 1, next)})));
  int error = 0;
  EXPECT_TRUE(dequeueOne(&error, 1).empty());
  EXPECT_EQ(15, error);
  EXPECT_EQ(next, dequeueOne(&error, 4));
}

// Memory follows the parts that came, not the total a first part
// announces; and the process's budget for messages under reassembly (the
// daemon's: 256 MiB) bounds them all: a message that would pass it is
// dropped whole (1), and the others go on.
TEST(QueueAssembly, BuffersFollowThePartsWithinTheBudget) {
  const uint64_t budget = 256ull << 20;
  _zp_ipqSetAssemblyBudget(budget);
  EvmSession evm;
  const int kQueues = 4;
  const uint32_t total = 90000000;
  const uint16_t parts = (uint16_t)((total + 32751) / 32752);
  Ipq *queues[kQueues];
  int peers[kQueues];
  for (int i = 0; i < kQueues; i++) {
    peers[i] = openQueueWithPeer(evm.get(), IPQ_ROLE_DAEMON, &queues[i]);
    ASSERT_GE(peers[i], 0);
  }
  const Bytes body = pattern(32752, 5);
  int refused = 0;
  uint64_t most = 0;
  for (uint16_t index = 1; index <= 2600; index++) {
    for (int i = 0; i < kQueues; i++) {
      ASSERT_TRUE(rawWrite(peers[i], record(0, total, parts, index, body)));
      uint32_t length = 0;
      EXPECT_EQ(nullptr, _zp_ipqDequeue(queues[i], &length));
      if (_zp_ipqError(queues[i]) == 1) refused++;
      most = std::max(most, _zp_ipqAllAssemblyBytes());
    }
    if (index == 1) {
      EXPECT_LE(_zp_ipqAllAssemblyBytes(), kQueues * 64u * 1024);
    }
  }
  EXPECT_EQ(refused, 2);  // two messages of 85 MB fit, the other two not
  EXPECT_LE(most, budget);
  EXPECT_GE(most, 2ull * 2600 * 32752);
  for (int i = 0; i < kQueues; i++) {
    _zp_ipqShutdown(queues[i]);
    close(peers[i]);
  }
  EXPECT_EQ(_zp_ipqAllAssemblyBytes(), 0u);
  _zp_ipqSetAssemblyBudget(0);
}
