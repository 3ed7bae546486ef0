// Network sessions without the network: the port and interface choice,
// engine events and their diagnostics, destruction with work pending.
#include <arpa/inet.h>

#include "daemon/distribute.h"
#include "daemon/envelope.h"
#include "daemon/iftable.h"
#include "daemon_fixture.h"
#include "lumo/lumo.h"
#include "zephyl/zperr.h"

using namespace daemontest;

namespace {

class NetworkChoice : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    IftabEntry lo{};
    snprintf(lo.name, sizeof lo.name, "lo");
    lo.address = inet_addr("127.0.0.1");
    lo.netmask = inet_addr("255.0.0.0");
    lo.broadcast = inet_addr("127.255.255.255");
    iftab_UseEntriesForTest(&lo, 1);
    snprintf(zpd.zpdHostName, sizeof zpd.zpdHostName, "localhost");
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

TEST_F(NetworkChoice, EngineEventsPrintTheirLines) {
  struct Case {
    int32_t code;
    uint32_t b;
    std::string line;
  } cases[] = {
      {LUMO_BCAST_LOST, 3,
       "P declaring in-bound broadcast message lost due to too many rejects (3) by host 10.0.0.2\n"},
      {LUMO_BCAST_OUT_OF_WINDOW, 4,
       "P: lost broadcast sequence falls outside of window (4) for host 10.0.0.2\n"},
      {LUMO_RETRANS_REJECTED, 5, "P rejected 5 retransmission requests for host 10.0.0.2\n"},
      {LUMO_HOST_UNREACHABLE, 0,
       "P: Host 10.0.0.2 is unreachable, discarding point-to-point message.\n"},
      {LUMO_BAD_VERSION, 0x1234, "P found packet with bad version (0x1234) from host 10.0.0.2\n"},
      {LUMO_TIMER_FAILED, 1, "lumo error -94,33554442,1\n"},
      {LUMO_HOST_LIMIT, 1024, "P: 1024 hosts known on the network, ignoring host 10.0.0.2\n"},
  };
  const char *saved = zpd.progname;
  zpd.progname = "P";
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    LumoErrorCallback(nullptr, c.code, inet_addr("10.0.0.2"), c.b);
    EXPECT_EQ(c.line, testing::internal::GetCapturedStderr());
  }
  testing::internal::CaptureStderr();
  for (int i = 0; i < 100; ++i) LumoErrorCallback(nullptr, LUMO_NO_MEMORY, 0, 0);
  std::string lines = testing::internal::GetCapturedStderr();
  zpd.progname = saved;
  EXPECT_NE(std::string::npos, lines.find(" allocation failures in lumo.\n"));
  EXPECT_EQ(2, std::count(lines.begin(), lines.end(), '\n'));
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

}  // namespace
