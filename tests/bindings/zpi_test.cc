// The default binding: every zp_Init of a process shares one default event
// manager context, counted by reference, and a fresh one follows once the
// last loop has released it.
#include <gtest/gtest.h>

#include "client/client_testing.h"
#include "support/fake_daemon.h"
#include "zephyl/zp.h"
#include "zephyl/zpevm.h"

using namespace zptest;

namespace {

std::string spec(const FakeDaemon &fake) { return fake.spec(); }

// Ends the session from inside a callback under zp_MainLoop, which releases
// one reference of the shared context.
void endUnderMainLoop(FakeDaemon &fake, int connection, Session *s, const std::string &subject) {
  Recorder r;
  r.action = [](const Delivery &d) { zp_Term(d.session); };
  Listener *l = nullptr;
  ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &l, subject.c_str(), Recorder::proc, &r));
  fake.sendOn(connection, dataEnvelope("D", subject, MsgBuilder().i32("n", 1).bytes()));
  zp_MainLoop(s);
  EXPECT_EQ(1u, r.got.size());
}

TEST(DefaultBinding, SessionsShareOneContextUntilTheLastLoopReleasesIt) {
  FakeDaemon fake;
  ASSERT_EQ(nullptr, _zp_sharedEvmContext);
  Session *a = nullptr, *b = nullptr;
  ASSERT_EQ(ZP_OK, zp_Init(&a, nullptr, nullptr, spec(fake).c_str()));
  void *shared = _zp_sharedEvmContext;
  ASSERT_NE(nullptr, shared);
  ASSERT_EQ(ZP_OK, zp_Init(&b, nullptr, nullptr, spec(fake).c_str()));
  EXPECT_EQ(shared, a->evmContext);
  EXPECT_EQ(shared, b->evmContext);

  // Two references: the first loop's return leaves the context alive.
  endUnderMainLoop(fake, 1, a, "END.A");
  EXPECT_EQ(shared, _zp_sharedEvmContext);
  endUnderMainLoop(fake, 2, b, "END.B");
  EXPECT_EQ(nullptr, _zp_sharedEvmContext);

  // The next zp_Init makes a fresh context.
  Session *c = nullptr;
  ASSERT_EQ(ZP_OK, zp_Init(&c, nullptr, nullptr, spec(fake).c_str()));
  EXPECT_NE(nullptr, _zp_sharedEvmContext);
  endUnderMainLoop(fake, 3, c, "END.C");
  EXPECT_EQ(nullptr, _zp_sharedEvmContext);
}

TEST(DefaultBinding, FailedFirstInitLeavesTheContextForTheNext) {
  FakeDaemon fake;
  fake.setAnswer([](const FakeMsg &) { return initRefused(ZP_SERVICE_NOT_FOUND); });
  Session *s = nullptr;
  EXPECT_EQ(ZP_SERVICE_NOT_FOUND, zp_Init(&s, nullptr, nullptr, spec(fake).c_str()));
  EXPECT_EQ(nullptr, s);
  void *shared = _zp_sharedEvmContext;
  ASSERT_NE(nullptr, shared);
  fake.setAnswer([&](const FakeMsg &) { return initAccepted(fake.addr(), 0x1234); });
  ASSERT_EQ(ZP_OK, zp_Init(&s, nullptr, nullptr, spec(fake).c_str()));
  EXPECT_EQ(shared, s->evmContext);
  // The context now holds two references for one session: its loop's
  // return releases one and the context stays.
  endUnderMainLoop(fake, 2, s, "END");
  EXPECT_EQ(shared, _zp_sharedEvmContext);
}

}  // namespace
