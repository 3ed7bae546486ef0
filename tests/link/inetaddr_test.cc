// Host ids and dotted addresses: the big-endian reading of an address in
// network order, and the strict parser every subsystem relies on.
#include "link/inetaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

// The result is in network order, so the first part of the address lies in the first byte in
// memory.
uint32_t dotted(const char *text) { return inet_addr(text); }

TEST(HostId, IsTheBigEndianReadingInUpperCase) {
  struct Case {
    const char *address;
    const char *id;
  } cases[] = {{"192.168.1.1", "C0A80101"}, {"10.0.0.255", "0A0000FF"},
               {"0.0.0.1", "00000001"},     {"255.255.255.255", "FFFFFFFF"}};
  for (const Case &c : cases) {
    char text[ZP_HOST_ID_SIZE];
    EXPECT_STREQ(c.id, _zp_inetHostId(dotted(c.address), text));
    uint32_t back = 0;
    EXPECT_EQ(0, _zp_inetParseHostId(c.id, &back));
    EXPECT_EQ(dotted(c.address), back);
  }
}

TEST(HostId, ParserIsStrict) {
  uint32_t addr = 0;
  EXPECT_EQ(0, _zp_inetParseHostId("c0a80101", &addr));
  EXPECT_EQ(dotted("192.168.1.1"), addr);
  // Short ids read as if padded with zeros on the left, so '1' is 00000001.
  EXPECT_EQ(0, _zp_inetParseHostId("1", &addr));
  EXPECT_EQ(dotted("0.0.0.1"), addr);
  // Besides stray characters, signs and prefixes, this list holds an id of nine digits and ids
  // whose value is zero, which are refused as well.
  for (const char *bad : {"", "0", "00000000", "+C0A80101", "-1", "0xC0A80101", " C0A80101",
                          "C0A80101 ", "C0A8010G", "1C0A80101", "C0A8.101"}) {
    // The marker 7 shows that a refused id leaves the output untouched.
    addr = 7;
    EXPECT_EQ(-1, _zp_inetParseHostId(bad, &addr)) << '"' << bad << '"';
    EXPECT_EQ(7u, addr) << bad;
  }
}

TEST(DottedAddress, FirstByteFirst) {
  EXPECT_STREQ("192.168.1.1", inet_hostntoa(dotted("192.168.1.1")));
  EXPECT_STREQ("0.0.0.0", inet_hostntoa(0));
}

}  // namespace
