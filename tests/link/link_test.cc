// The link: specification decoding, and both handshakes checked byte for
// byte against a raw socket peer (refusals, split reads, silent peers,
// hostile records after the handshake).
#include "link/link.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "link/inetaddr.h"
#include "link/link_testing.h"
#include "link/pq_sock.h"

using namespace zptest;

namespace {

// The address comes back in network order, as rawConnect, rawListen and inet_hostntoa take it. The
// check is an EXPECT because ASSERT returns without a value and cannot stand in a function that
// returns one.
uint32_t myAddress() {
  uint32_t addr = 0;
  EXPECT_EQ(0, getMyAddress(&addr));
  return addr;
}

TEST(LinkSpec, DecodesAsTheFormatSays) {
  struct Case {
    const char *spec;
    bool valid;
    const char *host;  // dotted, or nullptr for address 0
    uint16_t port;
  } cases[] = {
      {"tcp:7500", true, nullptr, 7500},
      {"tcp:127.0.0.1:7501", true, "127.0.0.1", 7501},
      {"tcp:localhost:80", true, "127.0.0.1", 80},
      {"tcp:", true, nullptr, 0},
      {"tcp:abc", true, nullptr, 0},
      {"tcp: +42x", true, nullptr, 42},
      {"tcp:70000", true, nullptr, 70000 & 0xFFFF},
      {"udp:7500", false, nullptr, 0},
      {"tcpx:7500", false, nullptr, 0},
      {"tc:7500", false, nullptr, 0},
      {"TCP:7500", false, nullptr, 0},
      {"7500", false, nullptr, 0},
      {"", false, nullptr, 0},
      {"tcp:no-such-host.invalid:7500", false, nullptr, 0},
  };
  for (const Case &c : cases) {
    // Both fields start at 1, so a row that expects address 0 or port 0 passes only if the decoder
    // really stores the zero. The port is kept in network order: "tcp:70000" must read back
    // through ntohs as 4464, its low 16 bits.
    LinkAddress a{1, 1};
    LinkAddress *r = _zp_link_map_port(c.spec, &a);
    EXPECT_EQ(c.valid, r != nullptr) << c.spec;
    if (r == nullptr) continue;
    EXPECT_EQ(c.port, ntohs(a.port)) << c.spec;
    EXPECT_STREQ(c.host ? c.host : "0.0.0.0", inet_hostntoa(a.addr)) << c.spec;
  }
  EXPECT_EQ(nullptr, _zp_link_map_port(nullptr, nullptr));
  // A host is cut to its first 127 characters before it is looked up.
  std::string longHost = "127.0.0.1" + std::string(200 - 9, 'x');
  LinkAddress a{};
  EXPECT_EQ(nullptr, _zp_link_map_port(("tcp:" + longHost + ":1").c_str(), &a));
}

TEST(LinkSpec, PortZeroIsRefusedByCreateAndOpen) {
  EvmSession evm;
  Ipq *q = nullptr;
  // 65536 has no bits left in its low 16, so it counts as port 0 like "tcp:" and "tcp:0". The last
  // two entries fail earlier, in the decoding itself.
  for (const char *spec : std::initializer_list<const char *>{"tcp:", "tcp:0", "tcp:65536", "tcp:127.0.0.1:0", "http:80", nullptr}) {
    EXPECT_EQ(LINK_BAD_SPEC, _zp_link_create(evm.get(), nullptr, nullptr, spec));
    EXPECT_EQ(LINK_BAD_SPEC, _zp_link_open(&q, evm.get(), spec));
    EXPECT_EQ(nullptr, q);
  }
}

TEST(LinkCreate, SecondMasterPortOnTheSameAddressIsInUse) {
  EvmSession evm;
  std::string spec = specFor(freePort());
  EXPECT_EQ(LINK_OK, _zp_link_create(evm.get(), nullptr, nullptr, spec.c_str()));
  // The listener of the first call is still open, and freePort keeps parallel tests off this port,
  // so the clash can only come from the first call.
  EXPECT_EQ(LINK_BIND_FAILED, _zp_link_create(evm.get(), nullptr, nullptr, spec.c_str()));
}

// ---- the daemon's side against a raw client --------------------------------------

class DaemonHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    port = freePort();
    ASSERT_EQ(LINK_OK, _zp_link_create(evm.get(), onConnect, this, specFor(port).c_str()));
  }
  // Queues are closed here because the fixture's members, evm among them, are destroyed only after
  // TearDown; the session must outlive its queues.
  void TearDown() override {
    for (Ipq *q : accepted) _zp_link_close(q);
  }
  // Runs on the thread that runs the loop, which is the test's own, so accepted needs no lock as
  // long as the raw client threads keep away from it.
  static void onConnect(Session *, Ipq *q, void *closure) {
    static_cast<DaemonHandshake *>(closure)->accepted.push_back(q);
  }
  // Runs the raw client in a thread while the daemon's loop runs here.
  void runClient(const std::function<void(int fd)> &client, int timeoutMs = 10000) {
    // Set as the client's last act, so the loop serves the daemon's side until the client has
    // finished. If the time runs out first, join still waits, so each wait inside a client must be
    // bounded or the test hangs.
    std::atomic<bool> done{false};
    std::thread t([&] {
      int fd = rawConnect(port, myAddress());
      client(fd);
      if (fd >= 0) close(fd);
      done = true;
    });
    evm.runUntil([&] { return done.load(); }, timeoutMs);
    t.join();
  }

  EvmSession evm;
  int port = 0;
  std::vector<Ipq *> accepted;
};

Bytes clientTransport() {
  // Asks for sizes 0 and 40000, which the daemon has to correct, and fills bytes that carry no
  // known field with values that show whether they were echoed in place.
  Bytes r = transportRecord(2, 0, 40000);
  for (int i : {4, 5, 6, 7, 12, 13, 14, 15}) r[i] = 0xAB;
  for (int i = 24; i < 64; ++i) r[i] = (unsigned char)i;
  return r;
}

TEST_F(DaemonHandshake, AnswersWithCorrectedSizesAndEchoesEveryOtherByte) {
  Bytes answer;
  runClient([&](int fd) {
    // The daemon speaks first: its version record arrives before the client has sent anything.
    EXPECT_EQ(versionRecord(0, 3, 0), rawRead(fd, 12));
    rawWrite(fd, versionRecord(0, 3, 1));
    rawWrite(fd, clientTransport());
    answer = rawRead(fd, 64);
  });
  Bytes expected = clientTransport();
  // Only three fields may differ from the request: the limit at byte 8 goes from 2000 to 0, the
  // receive size from 0 to 32768 and the send size from 40000 to 32768.
  zp_set_i16(&expected[8], 0);
  zp_set_i32(&expected[16], 32768);
  zp_set_i32(&expected[20], 32768);
  EXPECT_EQ(expected, answer);
  ASSERT_EQ(1u, accepted.size());
}

TEST_F(DaemonHandshake, RecordsSplitAcrossReadsStillComplete) {
  Bytes answer;
  runClient([&](int fd) {
    rawRead(fd, 12);
    Bytes v = versionRecord(0, 3, 1), t = transportRecord(2, 32768, 32768);
    rawWrite(fd, Bytes(v.begin(), v.begin() + 5));
    usleep(100 * 1000);
    // The middle write holds the last 7 bytes of the version record and the first 30 of the
    // transport record, so one read can end one record and begin the next. The pauses keep TCP
    // from delivering the pieces together.
    rawWrite(fd, cat({Bytes(v.begin() + 5, v.end()), Bytes(t.begin(), t.begin() + 30)}));
    usleep(100 * 1000);
    rawWrite(fd, Bytes(t.begin() + 30, t.end()));
    answer = rawRead(fd, 64);
  });
  ASSERT_EQ(64u, answer.size());
  EXPECT_EQ(2, zp_get_i32(&answer[0]));
  EXPECT_EQ(1u, accepted.size());
}

// Clients stuck halfway through a record must not hold the loop: a working
// client beside them completes its handshake and keeps receiving without a
// pause, a timer on the same loop keeps its time, and the deadline still
// closes the stragglers.
TEST_F(DaemonHandshake, HalfHandshakeClientsStallNobody) {
  using Clock = std::chrono::steady_clock;
  auto msSince = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  };
  // The daemon sends the working client a message every 10 ms; the same
  // timer measures its own lateness.
  struct Ticker {
    std::vector<Ipq *> *queues;
    Clock::time_point last = Clock::now();
    long worstGapMs = 0;
  } ticker{&accepted};
  EvmEventId tick = 0;
  ASSERT_EQ(0, zpevm_AddRepeatingTimer(evm.get(), &tick, 10, [](Session *, void *c, int32_t, EvmEventId) {
    Ticker *t = static_cast<Ticker *>(c);
    t->worstGapMs = std::max<long>(t->worstGapMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      Clock::now() - t->last).count());
    t->last = Clock::now();
    // The list is empty until the working client's handshake completes, so early ticks only
    // measure time. Each message is a 16-byte header and 16 bytes of body, the 32 bytes the client
    // reads at a time.
    for (Ipq *q : *t->queues) _zp_ipqEnqueue(q, (void *)"0123456789abcdef", 16, 0);
  }, &ticker));

  Bytes version = versionRecord(0, 3, 1), transport = transportRecord(2, 32768, 32768);
  const int kMessages = 100;
  int received = 0;
  long worstArrivalGapMs = 0, handshakeMs = 0;
  bool stragglersClosed = false;
  runClient([&](int fd) {
    int halfVersion = rawConnect(port, myAddress());
    int halfTransport = rawConnect(port, myAddress());
    rawWrite(halfVersion, Bytes(version.begin(), version.begin() + 5));
    // This client gets past the version and sticks in the transport record, while the other sticks
    // in the version, so both waiting states are covered.
    rawWrite(halfTransport, cat({version, Bytes(transport.begin(), transport.begin() + 30)}));
    usleep(50 * 1000);  // both partial records are waiting at the daemon

    auto start = Clock::now();
    rawRead(fd, 12);
    rawWrite(fd, cat({version, transport}));
    if (rawRead(fd, 64).size() == 64) {
      handshakeMs = msSince(start);
      auto last = Clock::now();
      // A short read ends the loop early and leaves received below kMessages, which fails the
      // count check afterwards. The same happens when the handshake gave no full answer.
      for (; received < kMessages && rawRead(fd, 32, 3000).size() == 32; ++received) {
        worstArrivalGapMs = std::max<long>(worstArrivalGapMs, msSince(last));
        last = Clock::now();
      }
    }
    stragglersClosed = rawSeesClose(halfVersion, 8000) && rawSeesClose(halfTransport, 8000);
    close(halfVersion);
    close(halfTransport);
  }, 20000);
  // The timer holds a pointer to ticker, a local, so it must go before this function returns.
  zpevm_RemoveTimer(evm.get(), tick);

  EXPECT_EQ(1u, accepted.size());
  // A loop blocked on a straggler would stay so for up to the 5 s handshake deadline, and a
  // healthy one ticks every 10 ms; one second separates the two with room for a slow machine.
  EXPECT_LT(handshakeMs, 1000);
  EXPECT_EQ(kMessages, received);
  EXPECT_LT(worstArrivalGapMs, 1000) << "the working client waited for a silent one";
  EXPECT_LT(ticker.worstGapMs, 1000) << "a timer on the loop was held up";
  EXPECT_TRUE(stragglersClosed);
}

// Out of descriptors, a pending connection keeps the master port readable:
// the daemon must stop watching it for a while, not spin, and accept the
// connection once descriptors are free again.
TEST_F(DaemonHandshake, OutOfDescriptorsPausesAcceptingInsteadOfSpinning) {
  // Connected before the limit drops, since the client needs a descriptor too. The kernel
  // completes the connection from the listen queue, so this works although the loop is not running
  // yet.
  int client = rawConnect(port, myAddress());
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  int next = dup(0);
  ASSERT_GE(next, 0);
  close(next);
  rlimit low = saved;
  // dup returns the lowest free number, so the limit leaves at most four numbers free: with next
  // at 9, the highest usable is 12. The filler loop then takes what is left and ends at the first
  // failure.
  low.rlim_cur = (rlim_t)next + 4;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  std::vector<int> filler;
  for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);

  auto cpuMs = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
  };
  double before = cpuMs();
  // The condition never holds, so the loop runs the full 600 ms. A spinning loop would burn nearly
  // all of that as CPU time, a sleeping one almost none, hence the bound of 300.
  evm.runUntil([] { return false; }, 600);
  double spent = cpuMs() - before;

  for (int fd : filler) close(fd);
  // The limit belongs to the whole process, so it is restored before the results are judged;
  // otherwise a failure here would spread to later tests.
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  EXPECT_LT(spent, 300.0) << "the loop spun on the unacceptable connection";
  bool readable = evm.runUntil([&] {
    // Polls without waiting, because the loop that must accept the connection runs on this same
    // thread.
    pollfd p = {client, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }, 5000);
  EXPECT_TRUE(readable);
  EXPECT_EQ(versionRecord(0, 3, 0), rawRead(client, 12));
  close(client);
}

TEST_F(DaemonHandshake, RefusalsAndSilentClientsAreClosed) {
  struct Case {
    const char *what;
    Bytes send;
    int32_t answerType;  // 0: no answer expected, only the close
  } cases[] = {
      {"version 2", versionRecord(0, 2, 1), 0},
      {"status 1", versionRecord(1, 3, 1), 0},
      {"transport type 1", cat({versionRecord(0, 3, 1), transportRecord(1, 32768, 32768)}), -1},
      {"receive size 10", cat({versionRecord(0, 3, 1), transportRecord(2, 10, 32768)}), -2},
      {"silent after the version", versionRecord(0, 3, 1), 0},
      {"silent", {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    runClient([&](int fd) {
      rawRead(fd, 12);
      rawWrite(fd, c.send);
      if (c.answerType != 0) {
        Bytes answer = rawRead(fd, 64);
        ASSERT_EQ(64u, answer.size());
        EXPECT_EQ(c.answerType, zp_get_i32(&answer[0]));
        // The version record takes 12 bytes, so bytes 16 to 23 sent are bytes 4 to 11 of the
        // transport record. A refusal echoes them, the limit of 2000 included, where an acceptance
        // would set that limit to 0.
        EXPECT_EQ(Bytes(c.send.begin() + 16, c.send.begin() + 24), Bytes(answer.begin() + 4, answer.begin() + 12));
      }
      EXPECT_TRUE(rawSeesClose(fd, 8000));  // the handshake deadline is 5 s
    }, 15000);
  }
  EXPECT_TRUE(accepted.empty());
}

// ---- the client's side against a raw daemon -------------------------------------------

class ClientHandshake : public ::testing::Test {
 protected:
  // Opens a link to a raw daemon that runs `daemon` on the accepted socket.
  int32_t open(const std::string &spec, const std::function<void(int fd)> &daemon) {
    // _zp_link_open carries out the whole handshake before it returns, so the raw daemon needs its
    // own thread. The bounded poll lets join return even when no connection comes.
    std::thread t([&] {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 8000) <= 0) return;
      int fd = accept(listener, nullptr, nullptr);
      daemon(fd);
      // A daemon function that wants the socket after the handshake stores it in keep, which
      // TearDown closes. The join below makes that and its other results readable here without a
      // lock.
      if (fd != keep) close(fd);
    });
    int32_t rc = _zp_link_open(&q, evm.get(), spec.c_str());
    t.join();
    return rc;
  }
  void SetUp() override {
    port = freePort();
    listener = rawListen(port, myAddress());
    ASSERT_GE(listener, 0);
  }
  void TearDown() override {
    if (q != nullptr) _zp_link_close(q);
    close(listener);
    if (keep >= 0) close(keep);
  }
  // Names the host, unlike specFor; the client's version record carries flag 0 for this form and 1
  // for the other.
  std::string hostSpec() { return "tcp:" + std::string(inet_hostntoa(myAddress())) + ":" + std::to_string(port); }

  EvmSession evm;
  Ipq *q = nullptr;
  int port = 0, listener = -1, keep = -1;
};

Bytes acceptAnswer(const Bytes &request) {
  Bytes a = request;
  zp_set_i16(&a[8], 0);
  return a;
}

TEST_F(ClientHandshake, SendsItsRecordsByteForByteAndThenFramesMessages) {
  Bytes version, transport;
  ASSERT_EQ(LINK_OK, open(specFor(port), [&](int fd) {
    rawWrite(fd, versionRecord(0, 3, 0));
    version = rawRead(fd, 12);
    transport = rawRead(fd, 64);
    rawWrite(fd, acceptAnswer(transport));
    keep = fd;
  }));
  EXPECT_EQ(versionRecord(0, 3, 1), version);  // no host in the specification
  EXPECT_EQ(transportRecord(2, 32768, 32768, 2000), transport);
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(keep >= 0, _zp_link_get_fd(q) >= 0);

  // Framing both ways, then a hostile header ends the link.
  ASSERT_EQ(1, _zp_ipqEnqueue(q, (void *)"abc", 3, 0));
  // The loop has not run since the enqueue, so the record must have left in that call: 16 bytes of
  // header and 3 of body.
  EXPECT_EQ(record(0, 3, 1, 1, {'a', 'b', 'c'}), rawRead(keep, 19));
  rawWrite(keep, record(0, 2, 1, 1, {'h', 'i'}));
  Bytes got;
  bool gone = false;
  _zp_ipqSetDataAvailCB(q, [](Ipq *, void *d, uint32_t n, void *c) {
    static_cast<Bytes *>(c)->assign((unsigned char *)d, (unsigned char *)d + n);
  }, &got);
  _zp_ipqSetNoPeerCB(q, [](Ipq *, void *c) { *static_cast<bool *>(c) = true; }, &gone);
  EXPECT_TRUE(evm.runUntil([&] { return !got.empty(); }, 2000));
  EXPECT_EQ(Bytes({'h', 'i'}), got);
  // Announces 40000 bytes, above the 32768 agreed, and sends no body, so the queue has to give up
  // the peer on the header alone.
  rawWrite(keep, record(0, 40000, 1, 1, {}, 40000));
  EXPECT_TRUE(evm.runUntil([&] { return gone; }, 2000));
}

TEST_F(ClientHandshake, NamedHostClearsTheOwnHostFlag) {
  Bytes version;
  ASSERT_EQ(LINK_OK, open(hostSpec(), [&](int fd) {
    rawWrite(fd, versionRecord(0, 3, 0));
    version = rawRead(fd, 12);
    rawWrite(fd, acceptAnswer(rawRead(fd, 64)));
  }));
  // The host named is this machine's own address, yet the flag is 0: it follows the form of the
  // specification, not where the address leads.
  EXPECT_EQ(versionRecord(0, 3, 0), version);
}

TEST_F(ClientHandshake, SplitRecordsFromTheDaemonStillComplete) {
  ASSERT_EQ(LINK_OK, open(hostSpec(), [&](int fd) {
    Bytes v = versionRecord(0, 3, 0);
    rawWrite(fd, Bytes(v.begin(), v.begin() + 7));
    usleep(100 * 1000);
    rawWrite(fd, Bytes(v.begin() + 7, v.end()));
    rawRead(fd, 12);
    Bytes a = acceptAnswer(rawRead(fd, 64));
    rawWrite(fd, Bytes(a.begin(), a.begin() + 40));
    usleep(100 * 1000);
    rawWrite(fd, Bytes(a.begin() + 40, a.end()));
  }));
}

TEST_F(ClientHandshake, RefusalsGiveTheirCodes) {
  struct Case {
    const char *what;
    Bytes version;
    int32_t answerType;  // INT32_MIN: close instead of answering
    int32_t result;
  } cases[] = {
      {"version 4", versionRecord(0, 4, 0), 2, LINK_VERSION_MISMATCH},
      {"status 1", versionRecord(1, 3, 0), 2, LINK_HANDSHAKE_FAILED},
      {"type refused", versionRecord(0, 3, 0), -1, LINK_TRANSPORT_REFUSED},
      {"queue failed", versionRecord(0, 3, 0), -2, LINK_TRANSPORT_REFUSED},
      {"closed instead of answering", versionRecord(0, 3, 0), INT32_MIN, LINK_HANDSHAKE_FAILED},
      {"short version then close", Bytes(5, 0), 2, LINK_HANDSHAKE_FAILED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, open(hostSpec(), [&](int fd) {
      rawWrite(fd, c.version);
      if (c.version.size() < 12) return;
      // A client that rejects the version may send less than 76 bytes, so this read is cut at one
      // second and its result ignored. The version and status rows still get an accepting answer,
      // so their codes must come from the version record.
      rawRead(fd, 12 + 64, 1000);
      if (c.answerType == INT32_MIN) return;
      Bytes a = transportRecord(c.answerType, 32768, 32768, 0);
      rawWrite(fd, a);
    }));
    // A failed open must leave q null, since the next row reuses it and TearDown closes whatever
    // it holds.
    EXPECT_EQ(nullptr, q);
  }
}

TEST_F(ClientHandshake, SilentDaemonIsGivenUpAfterTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LINK_HANDSHAKE_FAILED, open(hostSpec(), [&](int fd) { rawSeesClose(fd, 8000); }));
  auto waited = std::chrono::steady_clock::now() - start;
  // If the client never gave up, the daemon would close after 8 s and the open would fail with the
  // same code; only the time tells the two apart.
  EXPECT_LT(waited, std::chrono::seconds(8));
}

TEST(LinkClose, UnknownOrClosedQueueIsLeftAlone) {
  _zp_link_close(nullptr);
  _zp_link_close(reinterpret_cast<Ipq *>(0x1000));  // never dereferenced
  // A queue that belongs to no link gives -1 here, the same value for any caller that asks about a
  // link already closed.
  EXPECT_EQ(-1, _zp_link_get_fd(reinterpret_cast<Ipq *>(0x1000)));
}

}  // namespace
