// What waits for a client in the daemon is bounded: by count (2,500, and
// above it for at most 5 s while a burst drains), by bytes per client
// (64 MiB beside the newest message) and over all clients (256 MiB, taken
// from the largest queues). A client past a bound is a slow consumer: it
// loses its oldest waiting messages and is told once, until it has read
// what it was sent; a client that drains in time loses nothing. What a
// client sends is bounded too: no message longer than a network message.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "link/ipq.h"
#include "link/link_testing.h"
#include "link/pq_sock.h"

using namespace daemontest;

namespace {

constexpr int32_t kCountLimit = 2500;
constexpr int64_t kOverLimitMs = 5000;
constexpr uint64_t kClientBytes = 64ull << 20;
constexpr uint64_t kAllBytes = 256ull << 20;

// A client record on a socket pair whose far end reads only when told.
struct TestClient {
  TestClient() {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    unsigned char transport[PQ_TRANSPORT_SIZE];
    _zp_ipqDescribeTransport(transport);
    EXPECT_EQ(0, _zp_ipqInit(&link, zpd.session, transport, IPQ_ROLE_DAEMON, &sv[0]));
    peer = sv[1];
    _zp_ipqSetEnqueueLimit(link, 0);  // as MasterPortConnectCallback sets it
    client = NewClient(zpd.session, link);
  }
  ~TestClient() {
    ClientEofCallback(link, client);  // the client ends as the daemon ends it
    _zp_ipqShutdown(link);
    close(peer);
  }
  // One message as the daemon sends it.
  void send(const Msg &envelope) {
    SendToClient(client, envelope.data());
  }
  int32_t waiting() const { return _zp_ipqNumWaiting(link); }
  uint64_t bytes() const { return _zp_ipqWaitingBytes(link); }
  // Bytes the far end can read now; they are kept in received.
  uint64_t read() {
    Bytes more = zptest::drainPeer(peer);
    received.insert(received.end(), more.begin(), more.end());
    return more.size();
  }
  // The messages received that are `length` bytes long.
  size_t messages(uint32_t length) const {
    size_t count = 0;
    for (const Bytes &m : zptest::messagesOf(zptest::parseRecords(received)))
      count += m.size() == length;
    return count;
  }
  // The CLIENT.SLOWCONSUMER advisories among the messages received.
  int advisories() const {
    const std::string name = "CLIENT.SLOWCONSUMER";
    int count = 0;
    for (const Bytes &m : zptest::messagesOf(zptest::parseRecords(received)))
      count += std::search(m.begin(), m.end(), name.begin(), name.end()) != m.end();
    return count;
  }
  Ipq *link = nullptr;
  Client *client = nullptr;
  int peer = -1;
  Bytes received;
};

Msg envelopeOf(uint32_t dataBytes) {
  Msg m(dataBytes + 256);
  std::vector<unsigned char> data(dataBytes, 'x');
  m.str("mtype", "D").sub("sub", "B.Q").add("data", ZPMSG_OPAQUE, dataBytes, data.data());
  return m;
}

class ClientQueue : public DaemonFixture {
 protected:
  // Sends until the client's queue holds `count` messages.
  void fillTo(TestClient &c, int32_t count) {
    while (c.waiting() < count) c.send(small_);
  }
  // The far end reads until nothing waits; the bytes it read.
  uint64_t drain(TestClient &c) {
    uint64_t got = 0;
    for (int i = 0; i < 2000 && (c.waiting() > 0 || i == 0); i++) {
      got += c.read();
      runLoop(1);
    }
    EXPECT_EQ(c.waiting(), 0);
    return got + c.read();
  }
  Msg small_ = envelopeOf(40);
};

// Above the count limit a client keeps everything for a bounded time; past
// it, its queue is cut to the limit, oldest first, and it is told once.
TEST_F(ClientQueue, AboveTheCountLimitForABoundedTimeThenASlowConsumer) {
  struct Case {
    int64_t above;  // ms since the queue rose above the limit
    bool slow;
  } cases[] = {{0, false}, {kOverLimitMs - 200, false}, {kOverLimitMs, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.above);
    TestClient t;
    fillTo(t, kCountLimit + 100);
    EXPECT_EQ(t.client->slowConsumer, 0);
    t.client->overLimitSince -= c.above;
    t.send(small_);
    EXPECT_EQ(t.client->slowConsumer, c.slow ? 1 : 0);
    // Cut to the limit, beside the advisory at the front.
    EXPECT_EQ(t.waiting(), c.slow ? kCountLimit + 1 : kCountLimit + 101);
    if (!c.slow) continue;
    // It stays at the limit, its one advisory included.
    for (int i = 0; i < 100; i++) t.send(small_);
    EXPECT_EQ(t.waiting(), kCountLimit);
  }
}

// A burst far above the count limit that the client drains in time reaches
// it whole, and makes it no slow consumer.
TEST_F(ClientQueue, BurstDrainedInTimeArrivesWhole) {
  TestClient t;
  const int burst = 20000;
  const uint64_t before = t.read();
  for (int i = 0; i < burst; i++) t.send(small_);
  EXPECT_GT(t.waiting(), kCountLimit);
  const uint64_t got = before + drain(t);
  EXPECT_EQ(got, (uint64_t)burst * (PQ_HEADER_SIZE + small_.length()));
  EXPECT_EQ(t.client->slowConsumer, 0);
}

// Large messages to a client that reads nothing: it holds at most 64 MiB
// beside the newest message (and one that has started to leave), and is a
// slow consumer.
TEST_F(ClientQueue, BytesOfOneClientAreBounded) {
  struct Case {
    uint32_t size;
    int count;
  } cases[] = {{1u << 20, 100}, {40u << 20, 20}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    TestClient t;
    Msg big = envelopeOf(c.size);
    uint64_t most = 0;
    for (int i = 0; i < c.count; i++) {
      t.send(big);
      most = std::max(most, t.bytes());
    }
    EXPECT_LE(most, kClientBytes + 2ull * (c.size + 4096));
    EXPECT_EQ(t.client->slowConsumer, 1);
  }
}

// Clients each below their own bound, together past the total: the
// largest queues give way, and the daemon holds at most 256 MiB for them all.
TEST_F(ClientQueue, BytesOfAllClientsAreBounded) {
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 5; i++) clients.push_back(std::make_unique<TestClient>());
  Msg big = envelopeOf(1u << 20);
  uint64_t most = 0;
  for (int round = 0; round < 60; round++) {
    for (auto &c : clients) {
      c->send(big);
      most = std::max(most, _zp_ipqAllWaitingBytes());
    }
  }
  EXPECT_LE(most, kAllBytes + 2 * (big.length() + 4096));
  EXPECT_GE(most, kAllBytes - 2 * (big.length() + 4096));
  int slow = 0;
  for (auto &c : clients) slow += c->client->slowConsumer;
  EXPECT_GT(slow, 0);
}

// Clients past the total: the largest queues give way, down to a common
// level, never a client that keeps up. Five clients that read nothing hold
// 255 MiB; a burst to a sixth that reads everything reaches it whole, and
// makes it no slow consumer.
TEST_F(ClientQueue, PastTheTotalTheLargestQueuesGiveWay) {
  struct Case {
    std::vector<uint64_t> silentMiB;  // what each silent client holds first
    std::vector<int> givesWay;        // whether it is cut (a slow consumer)
  } cases[] = {{{51, 51, 51, 51, 51}, {1, 1, 1, 1, 1}},
               {{60, 60, 60, 60, 15}, {1, 1, 1, 1, 0}}};
  const Msg big = envelopeOf(1u << 20);
  const Msg part = envelopeOf(64u << 10);
  const int burst = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.silentMiB.back());
    std::vector<std::unique_ptr<TestClient>> silent;
    for (uint64_t mib : c.silentMiB) {
      silent.push_back(std::make_unique<TestClient>());
      while (silent.back()->bytes() + big.length() + 4096 <= (mib << 20)) silent.back()->send(big);
    }
    ASSERT_LE(_zp_ipqAllWaitingBytes(), kAllBytes);
    std::vector<uint64_t> held;
    for (auto &s : silent) held.push_back(s->bytes());
    TestClient reader;
    uint64_t most = 0;
    for (int i = 0; i < burst; i++) {
      reader.send(part);
      most = std::max(most, _zp_ipqAllWaitingBytes());
    }
    EXPECT_GT(reader.bytes(), 4 * part.length());  // it was behind for a moment
    drain(reader);
    EXPECT_EQ(reader.messages(part.length()), (size_t)burst);
    EXPECT_EQ(reader.client->slowConsumer, 0);
    EXPECT_EQ(reader.advisories(), 0);
    EXPECT_LE(most, kAllBytes + 2 * (big.length() + 4096));
    for (size_t i = 0; i < silent.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(silent[i]->client->slowConsumer, c.givesWay[i]);
      if (!c.givesWay[i]) {
        EXPECT_EQ(silent[i]->bytes(), held[i]);
      }
    }
  }
}

// A client is told once per episode of falling behind: the episode ends
// when it has read what it was sent, not when its queue shrank below the
// count limit by reading part of it. Until then it has no grace above the
// count limit; once caught up, it has the grace again.
TEST_F(ClientQueue, ToldOncePerEpisodeAndNoFreshGraceUntilCaughtUp) {
  struct Case {
    const char *reads;    // between falling behind and the next burst
    uint32_t size;        // of each message's data
    bool grace;           // the next burst stands above the limit
    int advisories;
  } cases[] = {{"nothing", 40, false, 1},   {"some", 40, false, 1},
               {"some", 16384, false, 1},   {"everything", 40, true, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.reads) + " " + std::to_string(c.size));
    TestClient t;
    const Msg m = envelopeOf(c.size);
    auto behind = [&] {  // above the limit for longer than the grace
      for (int i = 0; i < 2 * kCountLimit && t.waiting() <= kCountLimit; i++) t.send(m);
      t.client->overLimitSince -= kOverLimitMs;
      t.send(m);
    };
    behind();
    ASSERT_EQ(t.client->slowConsumer, 1);
    if (c.reads == std::string("some")) {
      for (int i = 0; i < 2000 && t.waiting() > kCountLimit - 500; i++) {
        t.read();
        runLoop(1);
      }
      ASSERT_LT(t.waiting(), kCountLimit - 400);
    } else if (c.reads == std::string("everything")) {
      drain(t);
    }
    for (int i = 0; i < 2 * kCountLimit && t.waiting() < kCountLimit + 200; i++) t.send(m);
    if (c.grace) {
      EXPECT_EQ(t.waiting(), kCountLimit + 200);
    } else {
      EXPECT_LE(t.waiting(), kCountLimit + 1);
    }
    behind();
    drain(t);
    EXPECT_EQ(t.advisories(), c.advisories);
  }
}

// A client that stays stopped while the total squeezes its queue far below
// its own bounds is still behind: it holds one advisory, not one for each
// cut.
TEST_F(ClientQueue, AStoppedClientSqueezedByTheTotalHoldsOneAdvisory) {
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 10; i++) clients.push_back(std::make_unique<TestClient>());
  const Msg big = envelopeOf(1u << 20);
  for (int round = 0; round < 60; round++)
    for (auto &c : clients) c->send(big);
  for (auto &c : clients) {
    EXPECT_LT(c->bytes(), kClientBytes / 2);
    EXPECT_EQ(c->client->slowConsumer, 1);
    drain(*c);
    EXPECT_EQ(c->advisories(), 1);
  }
}

// A message longer than the longest network message (93,846,120 bytes) is
// refused at its first part, with its line; the client stays.
TEST_F(ClientQueue, MessageLongerThanANetworkMessageIsRefusedAtItsFirstPart) {
  const uint32_t longest = 93846120;
  const Bytes part = zptest::pattern(32752, 1);
  for (uint32_t total : {longest, longest + 1}) {
    SCOPED_TRACE(total);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    unsigned char transport[PQ_TRANSPORT_SIZE];
    _zp_ipqDescribeTransport(transport);
    Ipq *link = nullptr;
    ASSERT_EQ(0, _zp_ipqInit(&link, zpd.session, transport, IPQ_ROLE_DAEMON, &sv[0]));
    MasterPortConnectCallback(zpd.session, link, nullptr);
    testing::internal::CaptureStderr();
    uint16_t parts = (uint16_t)((total + 32751) / 32752);
    ASSERT_TRUE(zptest::rawWrite(sv[1], zptest::record(0, total, parts, 1, part)));
    runLoop(20);
    std::string line = testing::internal::GetCapturedStderr();
    if (total == longest) {
      EXPECT_EQ("", line);
    } else {
      EXPECT_TRUE(line.find(": client ") != std::string::npos &&
                  line.find(" sent a message longer than 93846120 bytes, the most the daemon can "
                            "carry; message refused\n") != std::string::npos)
          << line;
    }
    close(sv[1]);  // the client goes
    runLoop(20);
    _zp_ipqShutdown(link);
  }
}

}  // namespace
