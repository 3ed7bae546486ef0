// The interface table and its lookups, on given entries and on this host's
// own interfaces.
#include <arpa/inet.h>
#include <netdb.h>

#include "daemon/iftable.h"
#include "daemon_fixture.h"
#include "platform/ifaces.h"

using namespace daemontest;

namespace {

IftabEntry entry(const char *name, const char *addr, const char *mask) {
  // Zero-filled first, so any member not set below is zero.
  IftabEntry e{};
  snprintf(e.name, sizeof e.name, "%s", name);
  e.address = inet_addr(addr);
  e.netmask = inet_addr(mask);
  e.broadcast = e.address | ~e.netmask;
  return e;
}

// The entries are locals of each test body, so the table is emptied after every test, even one
// stopped by a failed ASSERT, and the next never looks them up.
class Iftable : public ::testing::Test {
 protected:
  void TearDown() override { iftab_UseEntriesForTest(nullptr, 0); }
};

TEST_F(Iftable, LookupsOnOneEthernet) {
  IftabEntry le0 = entry("le0", "192.9.200.5", "255.255.255.0");
  iftab_UseEntriesForTest(&le0, 1);
  uint32_t address = 0, broadcast = 0, netmask = 0;
  ASSERT_EQ(IFTAB_OK, inetif_info_bynet(0xC009C8, &address, &broadcast, &netmask));
  EXPECT_EQ(inet_addr("192.9.200.5"), address);
  EXPECT_EQ(inet_addr("192.9.200.255"), broadcast);
  EXPECT_EQ(inet_addr("255.255.255.0"), netmask);
  EXPECT_EQ(IFTAB_NOT_FOUND, inetif_info_bynet(0, &address, nullptr, nullptr));
  // Cleared so that the answer of the first lookup cannot pass for this one's.
  address = 0;
  EXPECT_EQ(IFTAB_OK, inetif_info_byaddr(inet_addr("192.9.200.77"), &address, nullptr, nullptr));
  EXPECT_EQ(inet_addr("192.9.200.5"), address);  // the interface's own, not the one given
  EXPECT_EQ(IFTAB_NOT_FOUND, inetif_info_byaddr(inet_addr("0.0.0.0"), &address, nullptr, nullptr));
  EXPECT_EQ(IFTAB_OK, inetif_info_byifname("le0", nullptr, nullptr, nullptr));
  EXPECT_EQ(IFTAB_NOT_FOUND, inetif_info_byifname("lo0", nullptr, nullptr, nullptr));
}

TEST_F(Iftable, NetworkNumbersAreLeftJustifiedAndFirstMatchWins) {
  IftabEntry both[] = {entry("a0", "10.1.2.3", "255.0.0.0"), entry("b0", "10.9.9.9", "255.0.0.0")};
  iftab_UseEntriesForTest(both, 2);
  uint32_t address = 0;
  ASSERT_EQ(IFTAB_OK, inetif_info_bynet(10, &address, nullptr, nullptr));  // 10.0.0.0
  EXPECT_EQ(inet_addr("10.1.2.3"), address);
  ASSERT_EQ(IFTAB_OK, inetif_info_byaddr(inet_addr("10.9.9.9"), &address, nullptr, nullptr));
  EXPECT_EQ(inet_addr("10.1.2.3"), address);
}

TEST_F(Iftable, EmptyTableFindsNothing) {
  iftab_UseEntriesForTest(nullptr, 0);
  EXPECT_EQ(IFTAB_NOT_FOUND, inetif_info_byifname("eth0", nullptr, nullptr, nullptr));
  EXPECT_EQ(IFTAB_NOT_FOUND, inetif_info_byaddr(inet_addr("127.0.0.1"), nullptr, nullptr, nullptr));
}

TEST_F(Iftable, HostNamesAndNetworkNames) {
  IftabEntry lo = entry("lo", "127.0.0.1", "255.0.0.0");
  iftab_UseEntriesForTest(&lo, 1);
  uint32_t address = 0;
  EXPECT_EQ(IFTAB_OK, inetif_info_byhostname("localhost", &address, nullptr, nullptr));
  EXPECT_EQ(inet_addr("127.0.0.1"), address);
  // The .invalid domain is reserved and never resolves. A name that fails to resolve has its own
  // result, distinct from IFTAB_NOT_FOUND.
  EXPECT_EQ(IFTAB_UNKNOWN_HOST, inetif_info_byhostname("no-such-host.invalid", nullptr, nullptr,
                                                       nullptr));
  EXPECT_EQ(IFTAB_UNKNOWN_NETWORK, inetif_info_bynetname("no-such-network", nullptr, nullptr,
                                                         nullptr));
  // The host's networks database may lack this name, so the successful lookup is checked only
  // where it is present.
  if (getnetbyname("loopback") != nullptr) {
    EXPECT_EQ(IFTAB_OK, inetif_info_bynetname("loopback", nullptr, nullptr, nullptr));
  }
}

// This host: the loopback interface is in the table with the broadcast
// address address OR NOT netmask, so one host is a usable network.
TEST(Interfaces, LoopbackIsKeptWithItsBroadcastAddress) {
  ZpInterface *list = nullptr;
  int count = 0;
  ASSERT_EQ(ZP_IF_OK, _zp_ifList(&list, &count));
  bool loopback = false;
  for (int i = 0; i < count; ++i) {
    if (list[i].address != inet_addr("127.0.0.1")) continue;
    loopback = true;
    EXPECT_EQ(list[i].address | ~list[i].netmask, list[i].broadcast);
  }
  // The list belongs to the caller.
  free(list);
  EXPECT_TRUE(loopback);
}

}  // namespace
