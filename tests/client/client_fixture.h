// The fixture of the client library tests against the fake daemon: one event
// manager context, a loop driver on it, and sessions opened on the fake.
#ifndef ZEPHYL_TESTS_CLIENT_CLIENT_FIXTURE_H
#define ZEPHYL_TESTS_CLIENT_CLIENT_FIXTURE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/client_testing.h"
#include "support/fake_daemon.h"

namespace zptest {

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ZPEVM_OK, zpevm_Make(&context));
    loop = std::make_unique<LoopDriver>(context);
    fake = std::make_unique<FakeDaemon>();
  }
  void TearDown() override {
    fake->setReading(true);
    for (Session *s : sessions) zp_Term(s);
    releaseContext(context);
  }

  // Opens a session on the fake daemon; it is ended by TearDown.
  int32_t open(Session **s, const char *service = nullptr, const char *network = nullptr) {
    int32_t rc = zp_InitEvm(s, context, service, network, fake->spec().c_str());
    if (rc == ZP_OK) sessions.push_back(*s);
    return rc;
  }
  // Forgets a session that the test ended itself.
  void ended(Session *s) { std::erase(sessions, s); }

  // Waits until the fake has received n messages, then a little longer so
  // that nothing further hides behind them.
  std::vector<std::string> settle(size_t n) {
    // The loop runs meanwhile: what waits in the client's queue goes out.
    loop->runUntil([&] { return fake->received().size() >= n; });
    loop->runFor(50);
    fake->sync();
    return fake->summaries();
  }

  // The dotted inbox subject number serial of session s.
  static std::string inbox(Session *s, int serial) {
    return std::string("_INBOX.") + s->sessionName + "." + std::to_string(serial);
  }

  void *context = nullptr;
  std::unique_ptr<LoopDriver> loop;
  std::unique_ptr<FakeDaemon> fake;
  std::vector<Session *> sessions;
};

}  // namespace zptest

#endif
