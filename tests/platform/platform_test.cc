// The platform layer's waiting calls keep their bounds, and its spawn
// reports what it could not start.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/poll.h"
#include "platform/socket.h"
#include "platform/spawn.h"

namespace {

TEST(PlatformClock, ClocksAgreeAndPauseWaitsAsAsked) {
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
  EXPECT_GE(waited, 100);
  EXPECT_LT(waited, 1000);
  ASSERT_EQ(8, write(sv[1], "abcdefgh", 8));
  EXPECT_EQ(1, _zp_sysWaitReady(sv[0], POLLIN, _zp_sysNowMs() + 5000));
  EXPECT_EQ(1, _zp_sysReadFull(sv[0], buf, sizeof buf, 5000));
  close(sv[1]);
  EXPECT_EQ(ZP_SYS_GONE, _zp_sysReceive(sv[0], buf, sizeof buf));
  close(sv[0]);
}

TEST(PlatformSpawn, StartsWithoutAShellAndReportsAMissingProgram) {
  char *missing[] = {(char *)"zephyl-no-such-program", nullptr};
  EXPECT_EQ(0, _zp_sysSpawn(missing[0], missing, 100));
  char *quoted[] = {(char *)"true", (char *)"'; exit 1", nullptr};
  EXPECT_EQ(1, _zp_sysSpawn("true", quoted, 2000));
}

}  // namespace
