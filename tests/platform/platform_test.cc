// The platform layer's waiting calls keep their bounds, its spawn reports
// what it could not start, and a UDP drop rule drops only what it names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/poll.h"
#include "platform/socket.h"
#include "platform/spawn.h"
#include "platform/udp.h"

namespace {

TEST(PlatformClock, ClocksAgreeAndPauseWaitsAsAsked) {
  // Declarators initialise left to right, so micros is read first and its whole milliseconds can
  // at most equal ms.
  int64_t micros = _zp_sysMonotonicMicros(), ms = _zp_sysNowMs();
  EXPECT_LE(micros / 1000, ms);
  _zp_sysPause(20);
  EXPECT_GE(_zp_sysNowMs() - ms, 20);
  EXPECT_GT(_zp_sysWallSeconds(), 1700000000u);
}

// Waits end at their deadline when nothing comes, and at once when it has.
TEST(PlatformWaits, DeadlinesBoundEveryWait) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  int64_t start = _zp_sysNowMs();
  EXPECT_EQ(0, _zp_sysWaitReady(sv[0], POLLIN, start + 50));
  char buf[8];
  EXPECT_EQ(0, _zp_sysReadFull(sv[0], buf, sizeof buf, 50));
  int64_t waited = _zp_sysNowMs() - start;
  // The first wait takes an absolute deadline, start + 50, while the read takes a duration and
  // spends another 50 ms of its own, hence at least 100 together.
  EXPECT_GE(waited, 100);
  EXPECT_LT(waited, 1000);
  ASSERT_EQ(8, write(sv[1], "abcdefgh", 8));
  EXPECT_EQ(1, _zp_sysWaitReady(sv[0], POLLIN, _zp_sysNowMs() + 5000));
  EXPECT_EQ(1, _zp_sysReadFull(sv[0], buf, sizeof buf, 5000));
  // The read above drained all eight bytes, so closing this end leaves nothing but end of stream
  // for the receive to report.
  close(sv[1]);
  EXPECT_EQ(ZP_SYS_GONE, _zp_sysReceive(sv[0], buf, sizeof buf));
  close(sv[0]);
}

TEST(PlatformSpawn, StartsWithoutAShellAndReportsAMissingProgram) {
  char *missing[] = {(char *)"zephyl-no-such-program", nullptr};
  EXPECT_EQ(0, _zp_sysSpawn(missing[0], missing, 100));
  // The quote and semicolon would alter a shell's command line; passed on as a plain argument,
  // they mean nothing to the program.
  char *quoted[] = {(char *)"true", (char *)"'; exit 1", nullptr};
  EXPECT_EQ(1, _zp_sysSpawn("true", quoted, 2000));
}

// Datagrams of at least 24 bytes whose words at 0 and 4 hold both values
// never arrive; every other one does, in order.
TEST(PlatformUdp, DropRuleDropsOnlyWhatItNames) {
  int receiver = _zp_udpSocket();
  ASSERT_GE(receiver, 0);
  ASSERT_EQ(0, _zp_udpBind(receiver, 0));
  sockaddr_in to{};
  socklen_t len = sizeof to;
  ASSERT_EQ(0, getsockname(receiver, (sockaddr *)&to, &len));
  // Binding to port 0 lets the kernel pick a free port, which getsockname has just filled in; only
  // the address is replaced, so the datagrams go over loopback.
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ZpUdpDropRule rule = {24, {0, 4}, {0x88fa6923u, 0x0a000001u}};
  ASSERT_EQ(0, _zp_udpSetDropRule(receiver, &rule));
  auto datagram = [](uint32_t first, uint32_t second, size_t size, char tag) {
    std::string d(size, tag);
    // Most significant byte first: 0x88fa6923 is stored as 88 fa 69 23. The size checks keep a
    // short datagram from being written past its end.
    for (int i = 0; i < 4 && i < (int)size; i++) d[i] = (char)(first >> (24 - 8 * i));
    for (int i = 0; i < 4 && i + 4 < (int)size; i++) d[4 + i] = (char)(second >> (24 - 8 * i));
    return d;
  };
  struct Case {
    std::string bytes;
    bool arrives;
  };
  std::vector<Case> cases = {
      {datagram(0x88fa6923u, 0x0a000001u, 24, 'a'), false},
      {datagram(0x88fa6923u, 0x0a000001u, 23, 'b'), true},   // too short
      {datagram(0x88fa6924u, 0x0a000001u, 100, 'c'), true},  // another first word
      {datagram(0x88fa6923u, 0x0a000002u, 100, 'd'), true},  // another second word
      {datagram(0x88fa6923u, 0x0a000001u, 1400, 'e'), false},
      {std::string("fff"), true},
      {std::string(), true},
  };
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  std::vector<std::string> expected;
  for (const Case &c : cases) {
    ASSERT_EQ((ssize_t)c.bytes.size(),
              sendto(sender, c.bytes.data(), c.bytes.size(), 0, (sockaddr *)&to, sizeof to));
    // Kept in sending order, so the final comparison checks order as well as content.
    if (c.arrives) expected.push_back(c.bytes);
  }
  std::vector<std::string> received;
  int64_t deadline = _zp_sysNowMs() + 5000;
  char buffers[8][2048];
  // The deadline is fixed before the loop, so all rounds together share the five seconds.
  while (received.size() < expected.size() && _zp_sysWaitReady(receiver, POLLIN, deadline) == 1) {
    ZpDatagram d[8];
    for (int i = 0; i < 8; i++) d[i] = {buffers[i], sizeof buffers[i], 0, 0, 0};
    int n = _zp_udpReceiveBatch(receiver, d, 8);
    // The explicit size matters: the second word, 0a 00 00 01, contains zero bytes that would cut
    // a C string short.
    for (int i = 0; i < n; i++) received.emplace_back(buffers[i], d[i].size);
  }
  // The loop stops at the expected count, so a datagram that slipped past the rule could still be
  // queued or on its way.
  _zp_sysWaitReady(receiver, POLLIN, _zp_sysNowMs() + 50);  // nothing more comes
  ZpDatagram more = {buffers[0], sizeof buffers[0], 0, 0, 0};
  EXPECT_EQ(0, _zp_udpReceiveBatch(receiver, &more, 1));
  EXPECT_EQ(expected, received);
  close(sender);
  _zp_udpClose(receiver);
}

}  // namespace
