// Reconnection against the real zpd, killed and started again. Run under
// faketime with a speed factor (CTest does), so that the 15000 ms between
// attempts passes quickly; every time here is the process's own clock.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "client/client_testing.h"
#include "client/zpd_fixture.h"
#include "support/zpd_process.h"

#include <gtest/gtest.h>

using namespace zptest;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

class Reconnect : public ZpdTest {
 protected:
  void SetUp() override {
    // An empty PATH: the library finds no zpd to start by itself, so only
    // the daemons this test starts answer.
    dir = std::filesystem::temp_directory_path() / ("zp-reconnect." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", dir.c_str(), 1);
    ZpdTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(ZP_OK, connect(&s));
    lost.action = [this](const Delivery &) { lostAt = Clock::now(); };
    ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &advisory, "_ZP.WARN.SYSTEM.ZPD.>", Recorder::proc, &lost));
    ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &data, "R.X", Recorder::proc, &got));
  }
  void TearDown() override {
    if (s != nullptr) zp_Term(s);
    ZpdTest::TearDown();
    setenv("PATH", oldPath.c_str(), 1);
    std::filesystem::remove_all(dir);
  }
  // Publishes on R.X from a second session until the first receives it.
  bool listensWorkAgain() {
    Session *other = nullptr;
    if (connect(&other) != 0) return false;
    size_t before = got.got.size();
    for (int i = 0; i < 50 && got.got.size() == before; i++) {
      zp_Send(other, "R.X", ZPMSG_STRING, 0, "again");
      loop->runUntil([&] { return got.got.size() > before; }, 200);
    }
    zp_Term(other);
    return got.got.size() > before;
  }

  std::filesystem::path dir;
  std::string oldPath;
  Session *s = nullptr;
  Listener *advisory = nullptr, *data = nullptr;
  Recorder lost, got;
  Clock::time_point lostAt;
};

TEST_F(Reconnect, FirstAttemptComesAtOnce) {
  ASSERT_TRUE(zpd->stop(SIGKILL));
  zpd = std::make_unique<ZpdProcess>(ZPD_PATH, port);
  ASSERT_TRUE(zpd->ok());
  ASSERT_TRUE(loop->runUntil([&] { return !lost.got.empty(); }, 10000));
  ASSERT_TRUE(loop->runUntil([&] { return s->link != nullptr; }, 10000));
  EXPECT_LT(secondsSince(lostAt), 1.0);
  EXPECT_EQ(1u, lost.got.size());
  EXPECT_TRUE(listensWorkAgain());
}

TEST_F(Reconnect, FailedAttemptIsFollowedByOneEvery15Seconds) {
  ASSERT_TRUE(zpd->stop(SIGKILL));
  ASSERT_TRUE(loop->runUntil([&] { return !lost.got.empty(); }, 10000));
  // The first attempt fails (four connects, two seconds apart); the daemon
  // comes back before the next one, 15 s after that failure.
  ASSERT_TRUE(loop->runUntil([&] { return secondsSince(lostAt) >= 8.0; }, 30000));
  EXPECT_EQ(nullptr, s->link);
  EXPECT_NE(0u, s->reconnectTimer);
  zpd = std::make_unique<ZpdProcess>(ZPD_PATH, port);
  ASSERT_TRUE(zpd->ok());
  ASSERT_TRUE(loop->runUntil([&] { return s->link != nullptr; }, 40000));
  double waited = secondsSince(lostAt);
  EXPECT_GT(waited, 20.0);
  EXPECT_LT(waited, 23.5);
  EXPECT_TRUE(listensWorkAgain());
}

}  // namespace
