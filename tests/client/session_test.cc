// Sessions against the fake daemon: the init exchange as it crosses the
// link, the answers that refuse or are malformed, the user name, the end of a
// session.
#include <pwd.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "client/client_fixture.h"
#include "link/ipq.h"
#include "link/link.h"

using namespace zptest;

namespace {

// Uppercase hex without a "0x" prefix or padding, the form in which the session's own address ends
// its name: 0x55d0 gives "55D0".
std::string hex(uintptr_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%lX", (unsigned long)v);
  return buf;
}

// The answer to the first "I" supplies the address and port, and the address is needed for the
// session name. So the name can travel in the second "I" at the earliest, and got[2] is where the
// test looks for it.
TEST_F(ClientTest, FirstExchangeSendsIListenIListenAndNamesTheSession) {
  fake->setAnswer([](const FakeMsg &) { return initAccepted(inet_addr("10.1.2.3"), htons(7777)); });
  Session *s = nullptr;
  ASSERT_EQ(ZP_OK, open(&s));
  ASSERT_NE(nullptr, s);
  std::string name = "0A010203." + std::to_string(getpid()) + "." + std::to_string(s->startTime) +
                     "." + hex((uintptr_t)s);
  EXPECT_EQ(name, s->sessionName);
  EXPECT_EQ(inet_addr("10.1.2.3"), s->daemonAddr);
  EXPECT_EQ(htons(7777), s->daemonPort);
  std::string control = "L " + inbox(s, 1);
  // The order matters: the inbox is listened to before the second "I" announces it as the control
  // subject, and once more after it. Both "L" messages name the same inbox.
  EXPECT_EQ(std::vector<std::string>({"I", control, "I session control", control}), settle(4));

  std::vector<FakeMsg> got = fake->received();
  EXPECT_EQ("", got[0].text("service"));
  EXPECT_EQ("", got[0].text("network"));
  // The empty texts above are not enough: the fields must be present in the first "I" even when
  // the caller gave neither service nor network.
  EXPECT_TRUE(got[0].has("service") && got[0].has("network") && got[0].has("userid"));
  EXPECT_EQ(name, got[2].text("session"));
  EXPECT_EQ(inbox(s, 1), got[2].text("control"));
  EXPECT_EQ(got[0].text("userid"), got[2].text("userid"));
  // Inbox 1 went to the control subject, so the counter stands at 2 once the session is open.
  EXPECT_EQ(2, s->inboxSerial);
}

TEST_F(ClientTest, ServiceAndNetworkTravelInBothInits) {
  Session *s = nullptr;
  ASSERT_EQ(ZP_OK, open(&s, "7601", "eth9"));
  settle(4);
  std::vector<FakeMsg> got = fake->received();
  // Indexes 0 and 2 are the two "I" messages; 1 and 3 are the "L" messages that follow them.
  for (int i : {0, 2}) {
    EXPECT_EQ("7601", got[i].text("service"));
    EXPECT_EQ("eth9", got[i].text("network"));
  }
  // Texts too long for the first "I" to carry whole are refused early.
  std::string longText(256, 'n');
  Session *t = nullptr;
  EXPECT_EQ(ZP_INVALID_ARG, open(&t, nullptr, longText.c_str()));
  EXPECT_EQ(nullptr, t);
}

// The answer is a function rather than ready bytes, so a message is built when the fake daemon
// needs it and not while the tests are being registered. The name becomes part of the test's name,
// so it must be unique and hold no spaces.
struct AnswerCase {
  const char *name;
  std::function<Bytes()> answer;
  int32_t result;
};

class InitAnswer : public ClientTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(InitAnswer, GivesItsResultAndLeavesNothingBehind) {
  fake->setAnswer([](const FakeMsg &) { return GetParam().answer(); });
  // A non-null start value shows that zp_InitEvm itself stores null on failure; with nullptr here
  // the check below would pass even if it left s alone.
  Session *s = reinterpret_cast<Session *>(1);
  EXPECT_EQ(GetParam().result, zp_InitEvm(&s, context, nullptr, nullptr, fake->spec().c_str()));
  EXPECT_EQ(nullptr, s);
  // The refused link is closed by the client: the fake's next session works.
  fake->setAnswer([this](const FakeMsg &) { return initAccepted(fake->addr(), htons(7599)); });
  Session *t = nullptr;
  EXPECT_EQ(ZP_OK, open(&t));
}

// Wraps data as the nested message of an init reply. With the outer part fixed, a case varies just
// the data, or just the kind through mtype.
Bytes answerWithData(const Bytes &data, const char *mtype = "R") {
  return MsgBuilder().str("mtype", mtype).subject("sub", "ZPD.INITRESP").msg("data", data).bytes();
}

// Refusal codes 16 and 17 have results of their own, while 0 and -3 fall back to ZP_INIT_FAILURE.
// An accepted reply is judged by its fields: a missing address, or one stored with the two-byte
// port type, counts as no network, and a missing port as no service. Replies with the wrong kind,
// without a nested message or with unreadable bytes are plain init failures.
INSTANTIATE_TEST_SUITE_P(
    Answers, InitAnswer,
    ::testing::Values(
        AnswerCase{"RefusedService", [] { return initRefused(16); }, ZP_SERVICE_NOT_FOUND},
        AnswerCase{"RefusedNetwork", [] { return initRefused(17); }, ZP_NETWORK_NOT_FOUND},
        AnswerCase{"RefusedWithZero", [] { return initRefused(0); }, ZP_INIT_FAILURE},
        AnswerCase{"RefusedNegative", [] { return initRefused(-3); }, ZP_INIT_FAILURE},
        AnswerCase{"KindD",
                   [] { return answerWithData(MsgBuilder().ipaddr("ipaddr", 1).bytes(), "D"); },
                   ZP_INIT_FAILURE},
        AnswerCase{"NoData",
                   [] { return MsgBuilder().str("mtype", "R").subject("sub", "X").bytes(); },
                   ZP_INIT_FAILURE},
        AnswerCase{"DataNotAMessage",
                   [] { return MsgBuilder().str("mtype", "R").str("data", "x").bytes(); },
                   ZP_INIT_FAILURE},
        AnswerCase{"NoAddress",
                   [] { return answerWithData(MsgBuilder().ipport("ipport", 5).bytes()); },
                   ZP_NETWORK_NOT_FOUND},
        AnswerCase{"AddressOfTwoBytes",
                   [] { return answerWithData(MsgBuilder().ipport("ipaddr", 5).bytes()); },
                   ZP_NETWORK_NOT_FOUND},
        AnswerCase{"NoPort",
                   [] { return answerWithData(MsgBuilder().ipaddr("ipaddr", 5).bytes()); },
                   ZP_SERVICE_NOT_FOUND},
        AnswerCase{"NotAMessageAtAll", [] { return Bytes(40, 0xEE); }, ZP_INIT_FAILURE},
        AnswerCase{"LengthBeyondTheBytes",
                   [] {
                     Bytes b = initAccepted(1, 2);
                     // Byte 3 is the low byte of the length, so this adds one to it as long as
                     // that byte is not 0xFF, which would wrap to 0.
                     b[3] += 1;  // one byte more than arrives
                     return b;
                   },
                   ZP_INIT_FAILURE}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClientTest, DaemonThatHangsUpAfterTheFirstInitGivesNotConnected) {
  // The link is cut while the first "I" is being answered, and the empty Bytes sends no reply. The
  // client must report a lost connection here, not the ZP_INIT_FAILURE of a malformed answer.
  fake->setAnswer([this](const FakeMsg &) {
    fake->hangUp();
    return Bytes();
  });
  Session *s = nullptr;
  EXPECT_EQ(ZP_NOT_CONNECTED, zp_InitEvm(&s, context, nullptr, nullptr, fake->spec().c_str()));
  EXPECT_EQ(nullptr, s);
}

TEST_F(ClientTest, SilentDaemonIsWaitedForAtMostFiveSeconds) {
  fake->setAnswer([](const FakeMsg &) { return Bytes(); });
  Session *s = nullptr;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZP_NOT_CONNECTED, zp_InitEvm(&s, context, nullptr, nullptr, fake->spec().c_str()));
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The lower bound shows that the client really waits for an answer instead of giving up early;
  // the upper one leaves three seconds of slack for a busy machine.
  EXPECT_GE(seconds, 4.5);
  EXPECT_LT(seconds, 8.0);
  EXPECT_EQ(nullptr, s);
}

TEST_F(ClientTest, NoDaemonGivesNotConnected) {
  fake->setListening(false);
  // Syncs with the fake before connecting, so that the attempt below does not race the change.
  fake->sync();
  Session *s = nullptr;
  EXPECT_EQ(ZP_NOT_CONNECTED, zp_InitEvm(&s, context, nullptr, nullptr, fake->spec().c_str()));
  EXPECT_EQ(nullptr, s);
}

TEST_F(ClientTest, ArgumentsThatAreRefused) {
  EXPECT_EQ(ZP_INVALID_ARG, zp_InitEvm(nullptr, context, nullptr, nullptr, nullptr));
  // Without a context no loop could ever serve the session.
  Session *s = nullptr;
  EXPECT_EQ(ZP_INVALID_ARG, zp_InitEvm(&s, nullptr, nullptr, nullptr, fake->spec().c_str()));
  EXPECT_EQ(nullptr, s);
  EXPECT_EQ(ZP_INVALID_SESSION, zp_Term(nullptr));
  zp_MainLoop(nullptr);  // returns at once
  // The refusals come before any link is opened, even where the daemon's address was given.
  EXPECT_EQ(0, fake->connections());
}

TEST_F(ClientTest, UserNameIsSetClearedAndBounded) {
  std::string name63(63, 'u'), name64(64, 'v');
  ASSERT_EQ(ZP_OK, zp_SetIdent(name63.c_str()));
  // 63 characters are accepted and 64 refused. The refused call must leave the earlier name in
  // place, which the session opened next shows.
  EXPECT_EQ(ZP_INVALID_ARG, zp_SetIdent(name64.c_str()));
  Session *s = nullptr;
  ASSERT_EQ(ZP_OK, open(&s));
  EXPECT_EQ(name63, s->userName);
  // Null clears the name, so the next session takes the login name of the effective user.
  ASSERT_EQ(ZP_OK, zp_SetIdent(nullptr));
  Session *t = nullptr;
  ASSERT_EQ(ZP_OK, open(&t));
  struct passwd *pw = getpwuid(geteuid());
  ASSERT_NE(nullptr, pw);
  EXPECT_EQ(std::string(pw->pw_name), t->userName);
  // Two sessions with four opening messages each.
  settle(8);
  // The first message of each connection is its first "I".
  std::map<int, std::string> userids;
  // emplace keeps the first value stored for a key, so later messages of the same connection
  // change nothing. Connections are numbered from 1 in the order they were opened.
  for (const FakeMsg &m : fake->received()) userids.emplace(m.connection, m.text("userid"));
  EXPECT_EQ(name63, userids[1]);
  EXPECT_EQ(pw->pw_name, userids[2]);
}

TEST_F(ClientTest, NoUserNameGivesNoUserIdAndOpensNoLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a name";
  // Giving up root cannot be undone, so a child process does it. A failed expectation there would
  // not reach the parent, so the child reports by exit status: 0 for the expected result, 1 for
  // another, 2 if setuid failed. It leaves with _exit to skip the exit handlers copied from the
  // parent.
  pid_t child = fork();
  if (child == 0) {
    // A user id with no entry in the password database.
    if (setuid(54321) != 0) _exit(2);
    zp_SetIdent(nullptr);
    Session *s = nullptr;
    _exit(zp_InitEvm(&s, context, nullptr, nullptr, fake->spec().c_str()) == ZP_NO_USER_ID &&
                  s == nullptr
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(0, fake->connections());
}

TEST_F(ClientTest, TermFlushesWhatWaitsThenEndsTheLinkInOrderWithoutCloses) {
  Session *s = nullptr;
  ASSERT_EQ(ZP_OK, open(&s));
  Listener *l = nullptr;
  ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &l, "A.B", Recorder::proc, nullptr));
  for (int i = 0; i < 3; i++) ASSERT_EQ(ZP_OK, zp_Send(s, "X", ZPMSG_STRING, 0, "hello"));
  ASSERT_EQ(ZP_OK, zp_Term(s));
  ended(s);
  ASSERT_TRUE(fake->waitForTerminations(1));
  std::vector<std::string> got = fake->summaries();
  // Six messages come from opening and listening, then the three sends. The exact count, with "D
  // X" in the last three places, leaves no room for a message that closes the listener.
  ASSERT_EQ(9u, got.size());
  EXPECT_EQ((std::vector<std::string>{"D X", "D X", "D X"}),
            std::vector<std::string>(got.begin() + 6, got.end()));
}

TEST_F(ClientTest, TermIsBoundedWhenTheDaemonStopsReading) {
  Session *s = nullptr;
  ASSERT_EQ(ZP_OK, open(&s));
  // The opening messages must be read before the daemon stops reading, or they would be part of
  // the backlog.
  settle(4);
  fake->setReading(false);
  fake->sync();
  std::vector<unsigned char> value(30000, 'f');
  loop->inLoop([&] {
    // The system's buffers may swallow the first messages, so sending goes on until ten really
    // wait in the queue. The cap of 2000 messages, 60 MB, ends the loop if none ever wait. A
    // failed ASSERT leaves just the lambda, so the count is checked again after it.
    for (int i = 0; i < 2000 && _zp_ipqNumWaiting(s->link) < 10; i++)
      ASSERT_EQ(ZP_OK, zp_Send(s, "FLOOD", ZPMSG_OPAQUE, (uint32_t)value.size(), value.data()));
  });
  ASSERT_GE(_zp_ipqNumWaiting(s->link), 10);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZP_OK, zp_Term(s));
  ended(s);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 8.0);
}

// A program that exits with messages still waiting (sent from a callback of
// its loop; the daemon reads slowly) and without zp_Term: they leave at
// exit, all of them.
TEST_F(ClientTest, ExitSendsWhatWaitsWithoutTerm) {
  const int kMessages = 60;
  // 60 messages of 30000 bytes are 1.8 MB. At 4000 bytes every 100 ms they would take 45 s, so a
  // backlog is certain when the child ends, and the parent lifts the limit once it has heard from
  // the child.
  fake->setSlowReading(4000);
  fake->sync();
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    Session *s = nullptr;
    if (zp_InitEvm(&s, context, nullptr, nullptr, fake->spec().c_str()) != ZP_OK) _exit(2);
    std::vector<unsigned char> value(30000, 'e');
    loop->inLoop([&] {
      for (int i = 0; i < kMessages; i++)
        if (zp_Send(s, "EXIT", ZPMSG_OPAQUE, (uint32_t)value.size(), value.data()) != ZP_OK) _exit(3);
    });
    // Tells the parent whether anything was still queued just before the exit handler ran. Exit
    // codes 2, 3 and 4 stand for a failed init, send and report.
    char waiting = _zp_ipqNumWaiting(s->link) > 0 ? 'w' : 'n';
    if (write(ready[1], &waiting, 1) != 1) _exit(4);
    // The handler the link registers for exit, then the end: a real exit
    // would also run the leak checker over the fake daemon's thread, which
    // this copy of the process lacks (test_noloop.py exits for real).
    _zp_link_master_exit();
    _exit(0);
  }
  // With the parent's copy of the write end closed, a child that dies early gives end of file and
  // the read below fails instead of blocking.
  close(ready[1]);
  char waiting = 0;
  ASSERT_EQ(1, read(ready[0], &waiting, 1));
  close(ready[0]);
  EXPECT_EQ('w', waiting);  // else the test shows nothing
  fake->setSlowReading(0);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fake->waitFor([&](const std::vector<FakeMsg> &got) {
    return std::count_if(got.begin(), got.end(), [](const FakeMsg &m) {
             return m.summary() == "D EXIT";
           }) == kMessages;
  })) << fake->summaries().size();
}

// zp_Term keeps one 5 s deadline for the flush and the terminate exchange
// together, whatever the daemon does meanwhile.
TEST_F(ClientTest, TermEndsWithinFiveSecondsAgainstAnyDaemon) {
  struct Case {
    const char *name;
    std::function<void(FakeDaemon &)> behave;
    int backlog;  // messages of 30000 bytes left waiting in the queue
  };
  // The first case has a backlog of 0, so the sending loop ends before its first message and the
  // terminate exchange alone is timed. In the second, 40 messages are 1.2 MB, which at 20000 bytes
  // a second would need 60 s: the flush has to be cut short.
  const Case cases[] = {
      {"pings but never echoes the terminate record",
       [](FakeDaemon &f) { f.setEchoTerminate(false); }, 0},
      {"reads 2000 bytes every 100 ms", [](FakeDaemon &f) { f.setSlowReading(2000); }, 40},
  };
  const double kDeadline = 5.0, kSlack = 0.5;
  std::vector<unsigned char> value(30000, 'f');
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Session *s = nullptr;
    ASSERT_EQ(ZP_OK, open(&s));
    settle(4);
    // Applied after the opening exchange has settled, so that just the ending meets the odd
    // behaviour.
    c.behave(*fake);
    fake->sync();
    loop->inLoop([&] {
      for (int i = 0; i < 2000 && _zp_ipqNumWaiting(s->link) < c.backlog; i++)
        ASSERT_EQ(ZP_OK, zp_Send(s, "FLOOD", ZPMSG_OPAQUE, (uint32_t)value.size(), value.data()));
    });
    ASSERT_GE(_zp_ipqNumWaiting(s->link), c.backlog);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZP_OK, zp_Term(s));
    ended(s);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, kDeadline + kSlack);
    // Both cases share one fake, so its link is dropped and its normal behaviour restored before
    // the next one opens a session.
    fake->hangUp();
    fake->setEchoTerminate(true);
    fake->setSlowReading(0);
    fake->sync();
  }
}

}  // namespace
