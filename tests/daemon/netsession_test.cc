// Network sessions without the network: the port and interface choice,
// engine events, their diagnostics and the data-loss advisories,
// destruction with work pending.
#include <arpa/inet.h>
#include <stdio.h>
#include <sys/socket.h>

#include "daemon/distribute.h"
#include "daemon/envelope.h"
#include "daemon/incarnation.h"
#include "daemon_fixture.h"
#include "link/link_testing.h"
#include "lumo/lumo.h"
#include "lumo/lumo_format.h"
#include "platform/clock.h"
#include "platform/udp.h"
#include "zephyl/zperr.h"

using namespace daemontest;

namespace {

class NetworkChoice : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    useLoopbackOnly();
  }
  void TearDown() override { iftab_UseEntriesForTest(nullptr, 0); }
};

TEST_F(NetworkChoice, ServiceTextsFromATable) {
  struct Case {
    const char *service;
    int32_t result;
    uint16_t port;
  } cases[] = {
      {"7600", 0, 7600},  {"1025", 0, 1025},   {"31999", 0, 31999}, {"66561", 0, 1025},
      {"1024", 16, 0},    {"32000", 16, 0},    {"abc", 16, 0},      {"-1", 16, 0},
      {"99999999999999999999", 16, 0},         {nullptr, 0, 7500},  {"", 0, 7500},
  };
  for (const Case &c : cases) {
    uint16_t port = 0;
    uint32_t address = 0, broadcast = 0;
    testing::internal::CaptureStderr();
    int32_t rc = DetermineNetworkAddresses(c.service, nullptr, &port, &address, &broadcast, nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.result, rc) << (c.service ? c.service : "none");
    if (rc == 0) {
      EXPECT_EQ(c.port, ntohs(port)) << (c.service ? c.service : "none");
    }
  }
}

TEST_F(NetworkChoice, NetworkTextsAndTheirDiagnostic) {
  uint16_t port = 0;
  uint32_t address = 0, broadcast = 0, netmask = 0;
  for (const char *network : {"", "127.0.0.9", "127", "lo", "localhost"}) {
    address = 0;
    ASSERT_EQ(0, DetermineNetworkAddresses("7600", network, &port, &address, &broadcast, &netmask))
        << network;
    EXPECT_EQ(inet_addr("127.0.0.1"), address) << network;
    EXPECT_EQ(inet_addr("127.255.255.255"), broadcast) << network;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(ZP_NETWORK_NOT_FOUND,
            DetermineNetworkAddresses("7600", "eth9", &port, &address, &broadcast, &netmask));
  EXPECT_EQ(std::string(getProgName()) + ": Unable to determine our network address. netname=eth9\n",
            testing::internal::GetCapturedStderr());
  snprintf(zpd.zpdHostName, sizeof zpd.zpdHostName, "no-such-host.invalid");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ZP_NETWORK_NOT_FOUND,
            DetermineNetworkAddresses(nullptr, "", &port, &address, &broadcast, &netmask));
  EXPECT_EQ(std::string(getProgName()) +
                ": Unable to determine our network address. netname=default\n",
            testing::internal::GetCapturedStderr());
}

// An engine clock that never fires: the session's own timers stay out of
// the event loop.
int32_t armNever(void *, uintptr_t *id, uint32_t, LumoTimer *) {
  static uintptr_t next = 1;
  *id = next++;
  return 0;
}
int32_t rearmNever(void *, uintptr_t, uint32_t) { return 0; }
int32_t cancelNever(void *, uintptr_t) { return 0; }
uint32_t secondsNow(void *) { return 1700000000; }
const LumoClock kStillClock = {armNever, rearmNever, cancelNever, secondsNow};

// A network session with an engine on a clock that never runs, and local
// clients whose queues end in socket pairs that the test reads.
class EngineEvents : public NetworkChoice {
 protected:
  void SetUp() override {
    NetworkChoice::SetUp();
    session_ = MakeLumoSessionWithoutSocket(inet_addr("10.0.0.1"), inet_addr("10.0.0.255"),
                                            inet_addr("255.255.255.0"), htons(7651), clock_,
                                            clockContext_);
    ASSERT_NE(nullptr, session_);
    saved_ = zpd.progname;
    zpd.progname = "P";
  }
  void TearDown() override {
    zpd.progname = saved_;
    for (Client *c : clients_) {
      Ipq *link = c->link;
      idictDelete(session_->clients, clientKey(c), c);
      c->networkSession = nullptr;  // ends without the session's advisories
      ClientEofCallback(link, c);
      _zp_ipqShutdown(link);
    }
    for (int fd : peers_) close(fd);
    clients_.clear();
    peers_.clear();
    DestroyLumoSession(session_);
    NetworkChoice::TearDown();
  }
  // A local client of the session, or of none.
  void addClient(LumoSession *of) {
    Ipq *link = nullptr;
    int peer = zptest::openQueueWithPeer(zpd.session, IPQ_ROLE_DAEMON, &link);
    ASSERT_GE(peer, 0);
    Client *c = NewClient(zpd.session, link);
    c->networkSession = of;
    idictSet(session_->clients, clientKey(c), c);
    clients_.push_back(c);
    peers_.push_back(peer);
  }
  // What reached client i, once its queue has written all it holds.
  std::vector<Bytes> envelopes(size_t i) {
    Bytes all;
    for (int pass = 0; pass < 1000; pass++) {
      runLoop(5);
      Bytes more = zptest::drainPeer(peers_[i]);
      all.insert(all.end(), more.begin(), more.end());
      if (more.empty() && _zp_ipqNumWaiting(clients_[i]->link) == 0) break;
    }
    return zptest::messagesOf(zptest::parseRecords(all));
  }
  // The envelopes that reached client i, each as zpmsg_Print shows it.
  std::vector<std::string> received(size_t i) {
    std::vector<std::string> out;
    for (const Bytes &m : envelopes(i)) {
      char *text = nullptr;
      size_t size = 0;
      FILE *f = open_memstream(&text, &size);
      zpmsg_Print(zpd.session, m.data(), f);
      fclose(f);
      out.push_back(text);
      free(text);
    }
    return out;
  }
  // Raises the event; its diagnostic line.
  std::string raise(int32_t code, uint32_t b) {
    testing::internal::CaptureStderr();
    LumoErrorCallback(session_->engine, code, inet_addr("10.0.0.2"), b);
    return testing::internal::GetCapturedStderr();
  }

  const LumoClock *clock_ = &kStillClock;
  void *clockContext_ = nullptr;
  LumoSession *session_ = nullptr;
  std::vector<Client *> clients_;
  std::vector<int> peers_;
  const char *saved_ = nullptr;
};

std::string dataLoss(const char *name, const char *lost) {
  return std::string("{ mtype=\"A\" sub=[_ZP.ERROR.SYSTEM.") + name +
         "] data={ ADV_CLASS=\"ERROR\" ADV_SOURCE=\"SYSTEM\" ADV_NAME=\"" + name +
         "\" host=\"10.0.0.2\"" + lost + "}}";
}

TEST_F(EngineEvents, LinesAndDataLossAdvisories) {
  struct Case {
    int32_t code;
    uint32_t b;
    std::string line, advisory;  // advisory: none when empty
  } cases[] = {
      {LUMO_BCAST_LOST, 3,
       "P declaring in-bound broadcast message lost due to too many rejects (3) by host 10.0.0.2\n",
       dataLoss("DATALOSS.INBOUND.BCAST", " lost=3")},
      {LUMO_BCAST_LOST, 0,
       "P declaring in-bound broadcast message lost due to too many rejects (0) by host 10.0.0.2\n",
       dataLoss("DATALOSS.INBOUND.BCAST", "")},
      {LUMO_BCAST_OUT_OF_WINDOW, 4,
       "P: lost broadcast sequence falls outside of window (4) for host 10.0.0.2\n",
       dataLoss("DATALOSS.INBOUND.BCAST", " lost=4")},
      {LUMO_RETRANS_REJECTED, 5, "P rejected 5 retransmission requests for host 10.0.0.2\n",
       dataLoss("DATALOSS.OUTBOUND.BCAST", " lost=5")},
      {LUMO_RETRANS_REJECTED, 0x80000000u,
       "P rejected 2147483648 retransmission requests for host 10.0.0.2\n",
       dataLoss("DATALOSS.OUTBOUND.BCAST", "")},
      {LUMO_HOST_UNREACHABLE, 7,
       "P: Host 10.0.0.2 is unreachable, discarding point-to-point message.\n",
       dataLoss("DATALOSS.OUTBOUND.PTP", "")},
      {LUMO_BAD_VERSION, 0x1234, "P found packet with bad version (0x1234) from host 10.0.0.2\n",
       ""},
      {LUMO_TIMER_FAILED, 1, "lumo error -94,33554442,1\n", ""},
      {LUMO_BAD_LENGTH, 2, "lumo error -99,33554442,2\n", ""},
      {LUMO_HOST_LIMIT, 1024,
       "P: 1024 hosts known on the network, ignoring host 10.0.0.2\n", ""},
  };
  // Each event alone on a session of its own, as a single loss is: it
  // leaves at once, whatever pace the session keeps for bursts.
  for (const Case &c : cases) {
    TearDown();
    SetUp();
    addClient(session_);
    addClient(session_);
    addClient(nullptr);  // in the table, but of no session: gets nothing
    EXPECT_EQ(c.line, raise(c.code, c.b)) << c.code;
    for (size_t i = 0; i < 2; ++i) {
      std::vector<std::string> got = received(i);
      if (c.advisory.empty()) {
        EXPECT_TRUE(got.empty()) << c.code << ": " << got[0];
      } else {
        ASSERT_EQ(1u, got.size()) << c.code << " client " << i;
        EXPECT_EQ(c.advisory, got[0]) << c.code << " client " << i;
      }
    }
    EXPECT_TRUE(received(2).empty()) << c.code;
  }
}

TEST_F(EngineEvents, LostIsAFourByteInteger) {
  addClient(session_);
  raise(LUMO_BCAST_OUT_OF_WINDOW, 300);
  std::vector<Bytes> got = envelopes(0);
  ASSERT_EQ(1u, got.size());
  uint32_t type = 0, size = 0;
  void *data = nullptr, *lost = nullptr;
  ASSERT_EQ(ZP_OK, zpmsg_Get(zpd.session, got[0].data(), "data", &type, &size, &data));
  ASSERT_EQ(ZP_OK, zpmsg_Get(zpd.session, data, "lost", &type, &size, &lost));
  EXPECT_EQ((uint32_t)ZPMSG_INT, type);
  ASSERT_EQ(4u, size);
  int32_t value = 0;
  memcpy(&value, lost, 4);
  EXPECT_EQ(300, value);
}

TEST_F(NetworkChoice, EventsWithoutAnEngineRaiseNoAdvisory) {
  const char *saved = zpd.progname;
  zpd.progname = "P";
  testing::internal::CaptureStderr();
  LumoErrorCallback(nullptr, LUMO_BCAST_LOST, inet_addr("10.0.0.2"), 3);
  EXPECT_EQ(
      "P declaring in-bound broadcast message lost due to too many rejects (3) by host 10.0.0.2\n",
      testing::internal::GetCapturedStderr());
  testing::internal::CaptureStderr();
  for (int i = 0; i < 100; ++i) LumoErrorCallback(nullptr, LUMO_NO_MEMORY, 0, 0);
  std::string lines = testing::internal::GetCapturedStderr();
  zpd.progname = saved;
  EXPECT_NE(std::string::npos, lines.find(" allocation failures in lumo.\n"));
  EXPECT_EQ(2, std::count(lines.begin(), lines.end(), '\n'));
}

int theDeliveries = 0;

void countDelivery(Client *, const void *, const char *, uint32_t, uint32_t, void *, void *) {
  theDeliveries++;
}

TEST_F(NetworkChoice, ADestroyedSessionRunsNoDeferredDelivery) {
  // The deferred delivery of the destroyed session must not run, neither on
  // freed memory nor on the session made in its place for the next client.
  const uint32_t address = htonl(0x0A000001), broadcast = htonl(0x0A0000FF);
  const uint32_t netmask = htonl(0xFFFFFF00);
  const uint16_t port = htons(7652);
  Bytes q = subject("Q.R");
  Msg data;
  data.i32("v", 1);
  theDeliveries = 0;
  LumoSession *old =
      MakeLumoSessionWithoutSocket(address, broadcast, netmask, port, &kStillClock, nullptr);
  ASSERT_NE(nullptr, old);
  ASSERT_EQ(1, BuildAMessage("A", q.data(), data.data(), nullptr));
  DeferredInternalDistribution(old, q.data(), zpd.globalMsgBuf.data);
  DestroyLumoSession(old);
  LumoSession *fresh =
      MakeLumoSessionWithoutSocket(address, broadcast, netmask, port, &kStillClock, nullptr);
  ASSERT_NE(nullptr, fresh);
  Client *internal = static_cast<Client *>(idictGet(fresh->clients, fresh->internalClientId));
  ASSERT_NE(nullptr, InternalListenSubject(internal, q.data(), countDelivery, nullptr));
  runLoop();
  EXPECT_EQ(0, theDeliveries);
  // The fresh session's own deferred delivery still runs.
  DeferredInternalDistribution(fresh, q.data(), zpd.globalMsgBuf.data);
  runLoop();
  EXPECT_EQ(1, theDeliveries);
  DestroyLumoSession(fresh);
}

TEST(PointToPoint, DestinationsThatMayBeUsed) {
  struct Case {
    const char *session, *broadcast, *destination;
    bool allowed;
  } cases[] = {
      {"10.0.0.1", "10.0.0.255", "10.0.0.2", true},
      {"10.0.0.1", "10.0.0.255", "192.168.1.9", true},
      {"10.0.0.1", "10.0.0.255", "0.0.0.0", false},
      {"10.0.0.1", "10.0.0.255", "10.0.0.1", false},
      {"10.0.0.1", "10.0.0.255", "10.0.0.255", false},
      {"10.0.0.1", "10.0.0.255", "255.255.255.255", false},
      // Loopback is a network of this host alone.
      {"127.0.0.1", "127.255.255.255", "10.0.0.2", false},
      {"127.0.0.1", "127.255.255.255", "127.0.0.2", false},
      {"127.0.0.1", "127.255.255.255", "127.0.0.1", false},
  };
  for (const Case &c : cases) {
    LumoSession session{};
    session.address = inet_addr(c.session);
    session.broadcast = inet_addr(c.broadcast);
    EXPECT_EQ(c.allowed, PointToPointAllowed(&session, inet_addr(c.destination)))
        << c.session << " to " << c.destination;
  }
}

// The door of the receive path, in zpd: a header source is taken from that
// same host, on the session's network or off it, or on loopback from
// loopback; never from another sender.
TEST(Door, HeaderSourcesTakenFromWhichSenders) {
  struct Case {
    const char *session, *broadcast, *netmask, *source, *sender;
    bool admitted;
  } cases[] = {
      {"10.0.0.1", "10.0.0.255", "255.255.255.0", "10.0.0.2", "10.0.0.2", true},
      {"10.0.0.1", "10.0.0.255", "255.255.255.0", "10.0.0.1", "10.0.0.1", true},
      // Another host of the network named by the sender: forged.
      {"10.0.0.1", "10.0.0.255", "255.255.255.0", "10.0.0.2", "10.0.0.3", false},
      {"10.0.0.1", "10.0.0.255", "255.255.255.0", "10.0.0.1", "10.0.0.3", false},
      // Off the network, honest: an answer through a gateway.
      {"10.0.0.1", "10.0.0.255", "255.255.255.0", "10.0.1.2", "10.0.1.2", true},
      {"10.0.0.1", "10.0.0.255", "255.255.255.0", "198.19.0.1", "198.19.0.1", true},
      // Off the network, forged: no peer, whatever the sender (no neighbours
      // in zpd).
      {"10.0.0.1", "10.0.0.255", "255.255.255.0", "198.19.0.1", "10.0.0.3", false},
      {"10.0.0.1", "10.0.0.255", "255.255.255.0", "10.0.1.2", "198.19.0.1", false},
      {"10.0.0.1", "10.0.0.255", "255.255.255.0", "10.0.0.2", "10.0.1.2", false},
      {"10.0.0.1", "10.0.0.255", "255.255.255.0", "127.0.1.1", "127.0.0.1", false},
      {"10.0.0.1", "10.0.0.255", "255.255.255.0", "10.0.0.2", "127.0.0.1", false},
      // A wider network.
      {"10.0.0.1", "10.0.255.255", "255.255.0.0", "10.0.7.9", "10.0.7.9", true},
      // Loopback: this host alone; the kernel may choose another 127 address.
      {"127.0.1.1", "127.255.255.255", "255.0.0.0", "127.0.1.1", "127.0.0.1", true},
      {"127.0.0.1", "127.255.255.255", "255.0.0.0", "127.0.0.2", "127.0.0.1", true},
      {"127.0.0.1", "127.255.255.255", "255.0.0.0", "10.0.0.2", "127.0.0.1", false},
      {"127.0.0.1", "127.255.255.255", "255.0.0.0", "127.0.0.2", "10.0.0.2", false},
  };
  for (const Case &c : cases) {
    LumoSession session{};
    session.address = inet_addr(c.session);
    session.broadcast = inet_addr(c.broadcast);
    session.netmask = inet_addr(c.netmask);
    session.network = session.broadcast & session.netmask;
    EXPECT_EQ(c.admitted,
              DatagramSourceAdmitted(&session, inet_addr(c.source), inet_addr(c.sender)))
        << "on " << c.session << ": " << c.source << " from " << c.sender;
  }
}

// A socket that got less than half the buffer asked is reported once for
// each direction, with the size given and the setting that raises the cap.
TEST(SocketBuffers, AShortBufferIsReportedOnce) {
  int fd = _zp_udpSocket();
  ASSERT_GE(fd, 0);
  int small = 64 * 1024, large = 8 * 1024 * 1024, half = large / 2;
  // Half of what was asked is enough (a privileged process can say so
  // whatever the system's cap).
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &half, sizeof half) == 0) {
    testing::internal::CaptureStderr();
    ReportShortBuffer(fd, ZP_UDP_RECEIVE_BUFFER, large);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
  }
  ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
  ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  testing::internal::CaptureStderr();
  ReportShortBuffer(fd, ZP_UDP_RECEIVE_BUFFER, large);
  ReportShortBuffer(fd, ZP_UDP_RECEIVE_BUFFER, large);
  ReportShortBuffer(fd, ZP_UDP_SEND_BUFFER, 4 * 1024 * 1024);
  ReportShortBuffer(fd, ZP_UDP_SEND_BUFFER, 4 * 1024 * 1024);
  std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(getProgName()) +
                ": UDP receive buffer of 64K where 8192K was asked; the system's cap is raised "
                "by sysctl -w net.core.rmem_max=8388608\n" +
                getProgName() +
                ": UDP send buffer of 64K where 4096K was asked; the system's cap is raised by "
                "sysctl -w net.core.wmem_max=4194304\n",
            lines);
  _zp_udpClose(fd);
}

}  // namespace

namespace {

// A clock whose 0 ms timers (the engine's next delivery slice) the test
// fires, one loop pass at a time; the others never fire.
struct PassClock {
  std::vector<std::pair<uintptr_t, LumoTimer *>> due;
  uintptr_t next = 1;
  static int32_t arm(void *c, uintptr_t *id, uint32_t ms, LumoTimer *slot) {
    auto *clock = static_cast<PassClock *>(c);
    *id = clock->next++;
    if (ms == 0) clock->due.emplace_back(*id, slot);
    return 0;
  }
  static int32_t cancel(void *c, uintptr_t id) {
    auto &due = static_cast<PassClock *>(c)->due;
    for (auto it = due.begin(); it != due.end(); ++it)
      if (it->first == id) {
        due.erase(it);
        break;
      }
    return 0;
  }
  // One pass of the loop: the 0 ms timers armed before it expire.
  bool pass() {
    auto firing = std::move(due);
    due.clear();
    for (auto &timer : firing) lumo_timer_expired(timer.second);
    return !firing.empty();
  }
};
const LumoClock kPassClock = {PassClock::arm, rearmNever, PassClock::cancel, secondsNow};

class SlicedDelivery : public EngineEvents {
 protected:
  void SetUp() override {
    clock_ = &kPassClock;
    clockContext_ = &passes_;
    EngineEvents::SetUp();
  }
  // Broadcast number seq from 10.0.0.2: a "D" envelope on N.Q carrying n.
  void feed(uint32_t seq) {
    Msg envelope;
    envelope.str("mtype", "D").sub("sub", "N.Q").i32("data", (int32_t)seq);
    Bytes packet(LUMO_DATA_HEADER_SIZE);
    zp_set_u32(&packet[LUMO_OFF_MAGIC], LUMO_MAGIC);
    zp_set_ipaddr(&packet[LUMO_OFF_SOURCE], inet_addr("10.0.0.2"));
    zp_set_u32(&packet[LUMO_OFF_INCARNATION], 1);
    zp_set_i16(&packet[LUMO_OFF_TYPE], LUMO_BC_DATA);
    zp_set_u32(&packet[LUMO_OFF_SEQUENCE], seq);
    zp_set_u32(&packet[LUMO_OFF_TOTAL_LENGTH], envelope.length());
    zp_set_i16(&packet[LUMO_OFF_FRAGMENT_LENGTH], (int32_t)envelope.length());
    packet.insert(packet.end(), envelope.data(), envelope.data() + envelope.length());
    ASSERT_EQ(0, lumo_packet_sink(session_->engine, packet.data(), (int32_t)packet.size()));
  }
  PassClock passes_;
};

// A loss reported while a burst the engine released still leaves a slice
// per loop pass reaches the clients behind the messages made whole before
// it, never ahead of them.
TEST_F(SlicedDelivery, DataLossFollowsTheDataBeforeIt) {
  addClient(session_);
  ASSERT_EQ(1, AddClientListen(session_, subject("N.Q").data(), clients_[0]));
  const uint32_t burst = 1200;  // more than two slices of 512
  feed(1001);
  for (uint32_t seq = 1003; seq < 1003 + burst; seq++) feed(seq);
  feed(1002);  // the burst is whole: a slice leaves now, the rest later
  testing::internal::CaptureStderr();
  LumoErrorCallback(session_->engine, LUMO_BCAST_OUT_OF_WINDOW, inet_addr("10.0.0.2"), 4);
  testing::internal::GetCapturedStderr();
  while (passes_.pass()) {
  }
  std::vector<std::string> got = received(0);
  ASSERT_EQ(burst + 3, got.size());
  for (size_t i = 0; i + 1 < got.size(); i++)
    EXPECT_NE(got[i].find("sub=[N.Q]"), std::string::npos) << i << ": " << got[i];
  EXPECT_EQ(dataLoss("DATALOSS.INBOUND.BCAST", " lost=4"), got.back());
}

}  // namespace

// An incarnation is never given twice to one address and port and is later
// than the second the process started in, so a process started after it
// cannot repeat it; a session made anew within one second takes the next
// second rather than wait in the loop.
TEST(Incarnation, NeverReusedForOneAddressAndPort) {
  uint32_t address = inet_addr("10.0.0.1");
  uint32_t first = NewIncarnation(address, htons(7500));
  EXPECT_LE(first, _zp_sysWallSeconds());
  uint32_t again = NewIncarnation(address, htons(7500));
  uint32_t third = NewIncarnation(address, htons(7500));
  EXPECT_GT(again, first);
  EXPECT_GT(third, again);
  EXPECT_LE(third, _zp_sysWallSeconds() + 2);
  // Another port or address is another series, with its own last one.
  uint32_t other = NewIncarnation(address, htons(7501));
  EXPECT_GE(other, first);
  EXPECT_LE(other, _zp_sysWallSeconds());
}

namespace {

// A session whose socket sends to a receiver on this host.
class Outbox : public EngineEvents {
 protected:
  void SetUp() override {
    EngineEvents::SetUp();
    receiver_ = _zp_udpSocket();
    ASSERT_GE(receiver_, 0);
    _zp_udpSetBuffer(receiver_, ZP_UDP_RECEIVE_BUFFER, 16 << 20);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = inet_addr("127.0.0.1");
    ASSERT_EQ(0, bind(receiver_, reinterpret_cast<sockaddr *>(&at), sizeof at));
    socklen_t length = sizeof at;
    ASSERT_EQ(0, getsockname(receiver_, reinterpret_cast<sockaddr *>(&at), &length));
    session_->port = at.sin_port;
    // Every datagram leaves from the session's address: one of this host's.
    session_->address = inet_addr("127.0.0.2");
    session_->socket = _zp_udpSocket();
    ASSERT_GE(session_->socket, 0);
  }
  void TearDown() override {
    close(receiver_);
    EngineEvents::TearDown();
  }
  // The numbers of the datagrams arrived since the last call.
  std::vector<uint32_t> arrived() {
    std::vector<uint32_t> numbers;
    unsigned char bytes[LUMO_RECEIVE_BUFFER];
    ssize_t n;
    while ((n = recv(receiver_, bytes, sizeof bytes, MSG_DONTWAIT)) >= 4)
      numbers.push_back(zp_get_u32(bytes));
    return numbers;
  }
  int receiver_ = -1;
};

// What one loop pass makes the engine send (here the fragments of a long
// message) leaves in slices, one a pass, so that the loop serves its
// clients and sockets between them; every datagram goes, in order.
TEST_F(Outbox, ALongBurstLeavesASliceAPassInOrder) {
  const uint32_t count = 10 * UDP_SEND_SLICE + 17;
  unsigned char packet[LUMO_MAX_PACK] = {};
  for (uint32_t i = 0; i < count; i++) {
    zp_set_u32(packet, i);
    UdpSend(session_, inet_addr("127.0.0.1"), packet, sizeof packet);
  }
  std::vector<uint32_t> all = arrived();
  EXPECT_LE(all.size(), (size_t)UDP_SEND_SLICE) << "before the end of the pass";
  for (int pass = 0; pass < 100 && all.size() < count; pass++) {
    runLoop(0);  // one pass, or two when its stop timer comes due after the slice's
    std::vector<uint32_t> more = arrived();
    EXPECT_LE(more.size(), (size_t)2 * UDP_SEND_SLICE) << "pass " << pass;
    all.insert(all.end(), more.begin(), more.end());
  }
  ASSERT_EQ(count, all.size());
  for (uint32_t i = 0; i < count; i++) ASSERT_EQ(i, all[i]);
}

}  // namespace
