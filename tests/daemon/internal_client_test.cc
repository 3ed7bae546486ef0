// Internal clients: their listens, daemon inboxes, delivery to them (a
// listen closed during the walk is not called, values survive other reads),
// deferred delivery on copies, destruction.
#include <arpa/inet.h>
#include <malloc.h>
#include <string.h>

#include <string>
#include <vector>

#include "daemon/distribute.h"
#include "daemon/envelope.h"
#include "daemon_fixture.h"

using namespace daemontest;

namespace {

struct Call {
  std::string subject, returnText;
  uint32_t type;
  int32_t value;
  void *closure;
};

std::vector<Call> theCalls;
InternalListen *theFirst = nullptr, *theSecond = nullptr;

void record(Client *, const void *subject, const char *returnText, uint32_t type, uint32_t size,
            void *data, void *closure) {
  char text[200];
  subjToString(text, sizeof text, subject, '.');
  int32_t value = 0;
  if (type == ZPMSG_INT && size == 4) memcpy(&value, data, 4);
  // Another read on the daemon's session must not change what later
  // listens are given.
  uint32_t t = 0, z = 0;
  void *d = nullptr;
  Msg other;
  other.i32("x", 99);
  zpmsg_Get(zpd.session, other.data(), "x", &t, &z, &d);
  theCalls.push_back({text, returnText ? returnText : "", type, value, closure});
}

// Each of the first two listens closes the other.
void closeOther(Client *client, const void *subject, const char *r, uint32_t type, uint32_t size,
                void *data, void *closure) {
  record(client, subject, r, type, size, data, closure);
  InternalCloseSubject(client, closure == (void *)1 ? theSecond : theFirst);
}

class Internal : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    theCalls.clear();
  }
  Bytes envelope(const char *kind, const char *subj, int32_t value, const char *ret = nullptr) {
    Msg data;
    data.i32("v", value);
    Msg e(8192);
    e.str("mtype", kind).sub("sub", subj).add("data", ZPMSG_INT, 4, &value);
    if (ret) e.str("return", ret);
    return e.bytes();
  }
};

TEST_F(Internal, EveryMatchingListenOnceAndClosedOnesNever) {
  BareSession s;
  Client *c = s.internal();
  Bytes all = subject("Q.>"), exact = subject("Q.R"), star = subject("Q.*");
  theFirst = InternalListenSubject(c, all.data(), closeOther, (void *)1);
  theSecond = InternalListenSubject(c, exact.data(), closeOther, (void *)2);
  ASSERT_NE(nullptr, theFirst);
  ASSERT_NE(nullptr, theSecond);
  ASSERT_NE(nullptr, InternalListenSubject(c, star.data(), record, (void *)3));
  Bytes e = envelope("A", "Q.R", 42, "_INBOX.back");
  DistributeToInternalClients(s.get(), exact.data(), e.data());
  // Whichever of the first two runs first closes the other, which is then
  // skipped; the third always runs.
  ASSERT_EQ(2u, theCalls.size());
  for (const Call &call : theCalls) {
    EXPECT_EQ("Q.R", call.subject);
    EXPECT_EQ("_INBOX.back", call.returnText);
    EXPECT_EQ(ZPMSG_INT, call.type);
    EXPECT_EQ(42, call.value);
  }
  EXPECT_EQ((void *)3, theCalls[0].closure == (void *)3 ? theCalls[0].closure
                                                        : theCalls[1].closure);
  theCalls.clear();
  DistributeToInternalClients(s.get(), exact.data(), e.data());
  EXPECT_EQ(2u, theCalls.size());
}

TEST_F(Internal, EnvelopeWithoutDataReachesNoListen) {
  BareSession s;
  Bytes q = subject("Q");
  InternalListenSubject(s.internal(), q.data(), record, nullptr);
  Msg e;
  e.str("mtype", "A").sub("sub", "Q");
  DistributeToInternalClients(s.get(), q.data(), e.data());
  EXPECT_TRUE(theCalls.empty());
}

TEST_F(Internal, DaemonInboxesAreNumberedNeverTwice) {
  BareSession s(inet_addr("10.0.0.1"));
  char a[64], b[64];
  InternalListen *la = InternalListenInbox(s.internal(), a, sizeof a, record, nullptr);
  InternalListen *lb = InternalListenInbox(s.internal(), b, sizeof b, record, nullptr);
  ASSERT_NE(nullptr, la);
  ASSERT_NE(nullptr, lb);
  EXPECT_EQ(0, strncmp(a, "_INBOX.0A000001.DAEMON.", 23)) << a;
  EXPECT_STRNE(a, b);
  InternalCloseSubject(s.internal(), la);
  char c[64];
  ASSERT_NE(nullptr, InternalListenInbox(s.internal(), c, sizeof c, record, nullptr));
  EXPECT_STRNE(a, c);
  char tiny[10] = "unchanged";
  EXPECT_EQ(nullptr, InternalListenInbox(s.internal(), tiny, sizeof tiny, record, nullptr));
  EXPECT_STREQ("unchanged", tiny);
  // What did not fit was not listened to: only b and c answer.
  Bytes inbox = subject(b);
  Bytes e = envelope("A", b, 1);
  DistributeToInternalClients(s.get(), inbox.data(), e.data());
  EXPECT_EQ(1u, theCalls.size());
}

TEST_F(Internal, DeferredDeliveryUsesCopies) {
  BareSession s;
  Bytes q = subject("Q.R");
  InternalListenSubject(s.internal(), q.data(), record, nullptr);
  Msg data;
  data.i32("v", 5);
  ASSERT_EQ(1, BuildAMessage("A", q.data(), data.data(), "ret"));
  DeferredInternalDistribution(s.get(), q.data(), zpd.globalMsgBuf.data);
  Bytes other = subject("Z");
  Msg junk;
  junk.str("junk", "overwrites the envelope");
  ASSERT_EQ(1, BuildAMessage("A", other.data(), junk.data(), nullptr));
  EXPECT_TRUE(theCalls.empty());
  runLoop();
  ASSERT_EQ(1u, theCalls.size());
  EXPECT_EQ("Q.R", theCalls[0].subject);
  EXPECT_EQ("ret", theCalls[0].returnText);
  EXPECT_EQ(ZPMSG_MSG, theCalls[0].type);
}

TEST_F(Internal, DeferredDeliveryIsCancelledWithItsSession) {
  {
    BareSession s;
    Bytes q = subject("Q");
    InternalListenSubject(s.internal(), q.data(), record, nullptr);
    Bytes e = envelope("A", "Q", 3);
    DeferredInternalDistribution(s.get(), q.data(), e.data());
    CancelDeferredDistributions(s.get());
  }
  runLoop();
  EXPECT_TRUE(theCalls.empty());
}

TEST_F(Internal, DestroyFreesEveryListen) {
  std::vector<Bytes> subjects;
  for (const char *text : {"A", "B.>", "C.*", "C.D.E"}) subjects.push_back(subject(text));
  auto listenAndDestroy = [&subjects] {
    Client *c = MakeInternalClient(zpd.session);
    ASSERT_NE(nullptr, c);
    for (const Bytes &s : subjects)
      ASSERT_NE(nullptr, InternalListenSubject(c, s.data(), record, nullptr));
    DestroyInternalClient(c);
  };
  // Until the daemon's tables of listens reach their size and the
  // allocator's per-thread caches are full, freed blocks still count as held.
  for (int i = 0; i < 20; ++i) listenAndDestroy();
  size_t held = mallinfo2().uordblks;
  for (int i = 0; i < 20; ++i) listenAndDestroy();
  // The sanitizer build has no figure here and finds a leak by itself.
  EXPECT_EQ(held, mallinfo2().uordblks);
  DestroyInternalClient(nullptr);
}

}  // namespace
