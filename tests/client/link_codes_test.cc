// The link's failures as zp_InitEvm reports them. This host's address is
// taken through _zp_sysHostAddress, which this test links wrapped
// (-Wl,--wrap) so that a case can make it fail the way a host without a
// name, or without an address for it, does.
#include "client/client_fixture.h"
#include "support/zpd_process.h"

using namespace zptest;

namespace {

int hostFailure = 0;  // what the wrapped lookup answers; 0: the real one

}  // namespace

extern "C" int __real__zp_sysHostAddress(uint32_t *addr);
extern "C" int __wrap__zp_sysHostAddress(uint32_t *addr) {
  return hostFailure != 0 ? hostFailure : __real__zp_sysHostAddress(addr);
}

namespace {

// This host's address is only looked up for a specification that names no
// host; the fake's own names one.
enum Spec { kFakes, kOwnHost, kUdp };

struct LinkFailure {
  const char *name;
  int hostLookup;       // the host address lookup's answer (0: the real one)
  int32_t linkVersion;  // of the daemon's version record (0: the real one)
  Spec spec;
  int32_t result;
};

void PrintTo(const LinkFailure &c, std::ostream *os) { *os << c.name; }

class LinkCodes : public ClientTest, public ::testing::WithParamInterface<LinkFailure> {
 protected:
  void TearDown() override {
    hostFailure = 0;
    ClientTest::TearDown();
  }
};

TEST_P(LinkCodes, MapToTheSessionsCode) {
  const LinkFailure &c = GetParam();
  hostFailure = c.hostLookup;
  fake->setLinkVersion(c.linkVersion);
  fake->sync();
  // A port of the test's own: should the lookup not fail, no daemon that
  // the library might start could meet anyone else's.
  std::string spec = c.spec == kFakes    ? fake->spec()
                     : c.spec == kOwnHost ? "tcp:" + std::to_string(reservePort())
                                          : "udp:1";
  Session *s = nullptr;
  EXPECT_EQ(c.result, zp_InitEvm(&s, context, nullptr, nullptr, spec.c_str()));
  EXPECT_EQ(nullptr, s);
  EXPECT_EQ(0u, fake->received().size());
}

INSTANTIATE_TEST_SUITE_P(
    Session, LinkCodes,
    ::testing::Values(LinkFailure{"VersionMismatch", 0, 2, kFakes, ZP_VERSION_MISMATCH},
                      LinkFailure{"NoHostName", 15, 0, kOwnHost, ZP_NO_HOSTNAME},
                      LinkFailure{"HostNameNotFound", 16, 0, kOwnHost, ZP_NO_HOSTBYNAME},
                      LinkFailure{"HostNameWithoutAddress", 17, 0, kOwnHost, ZP_NO_HOST_ADDRESS},
                      LinkFailure{"BadSpecification", 0, 0, kUdp, ZP_INIT_FAILURE}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
