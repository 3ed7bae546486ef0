// The fixture of the client library tests against the real zpd: a daemon on
// a port of its own, one event manager context and a loop driver on it.
// Sessions are the test's own; it ends them before TearDown releases the
// context. The including test defines ZPD_PATH, the daemon to run.
#ifndef ZEPHYL_TESTS_CLIENT_ZPD_FIXTURE_H
#define ZEPHYL_TESTS_CLIENT_ZPD_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "client/client_testing.h"
#include "support/zpd_process.h"

namespace zptest {

class ZpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = reservePort();
    ASSERT_GT(port, 0);
    zpd = std::make_unique<ZpdProcess>(ZPD_PATH, port);
    ASSERT_TRUE(zpd->ok());
    ASSERT_EQ(ZPEVM_OK, zpevm_Make(&context));
    loop = std::make_unique<LoopDriver>(context);
  }
  void TearDown() override { releaseContext(context); }

  // Opens a session on the daemon: ZP_OK, or the library's error. Under a
  // sped-up clock (FAKETIME set, inherited by the daemon) the daemon's
  // handshake deadline shrinks with it, below what a busy machine may take
  // to schedule this process: a refused open is tried a few times.
  int32_t connect(Session **s) {
    int32_t rc = zp_InitEvm(s, context, zpd->service().c_str(), nullptr, zpd->spec().c_str());
    for (int tried = 1; rc != ZP_OK && getenv("FAKETIME") != nullptr && tried < 5; ++tried) {
      usleep(100000);
      rc = zp_InitEvm(s, context, zpd->service().c_str(), nullptr, zpd->spec().c_str());
    }
    return rc;
  }

  int port = 0;
  std::unique_ptr<ZpdProcess> zpd;
  void *context = nullptr;
  std::unique_ptr<LoopDriver> loop;
};

}  // namespace zptest

#endif
