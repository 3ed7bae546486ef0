// Sessions of libzpXt.so against the real zpd: opened with zp_InitXt on an X
// Toolkit application context, listening, sending and receiving, ending
// from inside a callback, and reconnecting on X Toolkit timeouts after the
// daemon was killed and started again.
// GoogleTest first: see xvfb.h.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/client/xt/xvfb.h"
#include "tests/support/zpd_process.h"
#include "zephyl/zpXt.h"

namespace {

using Clock = std::chrono::steady_clock;
using Texts = std::vector<std::string>;

constexpr char kDisconnected[] = "_ZP.WARN.SYSTEM.ZPD.DISCONNECTED";
constexpr char kConnected[] = "_ZP.INFO.SYSTEM.ZPD.CONNECTED";

// What one listener received: subjects, and the values of strings.
struct Inbox {
  Texts subjects;
  Texts values;
  std::function<void()> then;  // run after each message

  static void Received(Session *, const char *subject, const char *, uint32_t type, uint32_t size,
                       void *data, void *closure) {
    auto *inbox = static_cast<Inbox *>(closure);
    inbox->subjects.push_back(subject);
    bool text = type == ZPMSG_STRING && size > 0;
    inbox->values.push_back(text ? std::string(static_cast<char *>(data)) : "type " + std::to_string(type));
    if (inbox->then) inbox->then();
  }
};

class XtSessionTest : public ::testing::Test {
 public:
  // Starts zpd on the test's port (again, after KillDaemon); true once it
  // answers.
  bool StartDaemon() {
    zpd_ = std::make_unique<zptest::ZpdProcess>(ZPD_PATH, port_);
    return zpd_->ok();
  }

 protected:
  static void SetUpTestSuite() {
    // The library starts "zpd" from the PATH when nothing answers; none of
    // these tests wants a daemon it did not start itself.
    setenv("PATH", "/usr/bin:/bin", 1);
    XtToolkitInitialize();
  }

  void SetUp() override {
    port_ = zptest::reservePort();
    ASSERT_TRUE(StartDaemon()) << ZPD_PATH;
    app_ = XtCreateApplicationContext();
  }
  void TearDown() override {
    for (Session *session : open_) zp_Term(session);
    if (app_ != nullptr) XtDestroyApplicationContext(app_);
    zpd_.reset();
  }

  // Ends zpd at once, as a crash would.
  void KillDaemon() { zpd_->stop(SIGKILL); }

  Session *Open() {
    Session *session = nullptr;
    EXPECT_EQ(ZP_OK, zp_InitXt(&session, app_, zpd_->service().c_str(), nullptr,
                               zpd_->spec().c_str()));
    if (session != nullptr) open_.push_back(session);
    return session;
  }
  // The session is ended elsewhere (inside a callback).
  void Forget(Session *session) {
    open_.erase(std::remove(open_.begin(), open_.end(), session), open_.end());
  }

  void Listen(Session *session, const char *subject, Inbox *inbox) {
    Listener *listener = nullptr;
    ASSERT_EQ(ZP_OK, zp_ListenSubject(session, &listener, subject, Inbox::Received, inbox));
  }

  static void StopLoop(Session *session) { session->terminatePending = 1; }

  static void GuardFired(XtPointer session, XtIntervalId *) {
    ADD_FAILURE() << "the loop did not end by itself";
    StopLoop(static_cast<Session *>(session));
  }

  // Runs the X Toolkit loop for session until a callback calls StopLoop, at
  // most limitMs. Returns the seconds it ran.
  double RunUntilStopped(Session *session, unsigned long limitMs = 10000) {
    session->terminatePending = 0;
    XtIntervalId guard = XtAppAddTimeOut(app_, limitMs, GuardFired, session);
    auto start = Clock::now();
    EXPECT_EQ(ZPEVM_OK, zpevm_MainLoop(session));
    XtRemoveTimeOut(guard);
    session->terminatePending = 0;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  Xvfb xvfb_;  // started by the tests that open a display; outlives the context
  int port_ = 0;
  std::unique_ptr<zptest::ZpdProcess> zpd_;
  XtAppContext app_ = nullptr;
  std::vector<Session *> open_;
};

TEST_F(XtSessionTest, RefusesAMissingApplicationContext) {
  Session *session = reinterpret_cast<Session *>(1);
  EXPECT_EQ(ZP_INVALID_ARG, zp_InitXt(&session, nullptr, nullptr, nullptr, zpd_->spec().c_str()));
  EXPECT_EQ(nullptr, session);
  EXPECT_EQ(ZP_INVALID_ARG, zp_InitXt(nullptr, app_, nullptr, nullptr, zpd_->spec().c_str()));
}

TEST_F(XtSessionTest, SessionUsesTheApplicationContextAndReceivesWhatItSends) {
  Session *session = Open();
  ASSERT_NE(nullptr, session);
  EXPECT_EQ(static_cast<void *>(app_), session->evmContext);
  Inbox inbox;
  inbox.then = [&] { StopLoop(session); };
  Listen(session, "xt.hello", &inbox);
  ASSERT_EQ(ZP_OK, zp_Send(session, "xt.hello", ZPMSG_STRING, 0, "hello"));
  RunUntilStopped(session);
  EXPECT_EQ(Texts{"xt.hello"}, inbox.subjects);
  EXPECT_EQ(Texts{"hello"}, inbox.values);
}

// Two sessions on one application context: the loop of one runs the timers
// and input of both.
TEST_F(XtSessionTest, SessionsShareOneApplicationContext) {
  Session *listener = Open();
  Session *sender = Open();
  ASSERT_TRUE(listener != nullptr && sender != nullptr);
  Inbox inbox;
  inbox.then = [&] { StopLoop(listener); };
  Listen(listener, "xt.shared", &inbox);
  // The two links reach the daemon in either order: send until the listen
  // has arrived.
  EvmEventId resend;
  auto send = [](Session *session, void *, int32_t, EvmEventId) {
    EXPECT_EQ(ZP_OK, zp_Send(session, "xt.shared", ZPMSG_STRING, 0, "from the other"));
  };
  ASSERT_EQ(ZPEVM_OK, zpevm_AddRepeatingTimer(sender, &resend, 50, send, nullptr));
  RunUntilStopped(listener);
  EXPECT_EQ(ZPEVM_OK, zpevm_RemoveTimer(sender, resend));
  ASSERT_FALSE(inbox.values.empty());
  EXPECT_EQ("from the other", inbox.values.front());
}

TEST_F(XtSessionTest, TermInsideACallbackEndsMainLoop) {
  Session *session = Open();
  ASSERT_NE(nullptr, session);
  Inbox inbox;
  inbox.then = [&] { EXPECT_EQ(ZP_OK, zp_Term(session)); };
  Listen(session, "xt.last", &inbox);
  ASSERT_EQ(ZP_OK, zp_Send(session, "xt.last", ZPMSG_STRING, 0, "bye"));
  // Should the message never come, the guard ends the session instead.
  auto endSession = [](XtPointer session, XtIntervalId *) {
    ADD_FAILURE() << "no message";
    zp_Term(static_cast<Session *>(session));
  };
  Forget(session);  // ended one way or the other inside the loop
  XtIntervalId guard = XtAppAddTimeOut(app_, 10000, endSession, session);
  zp_MainLoop(session);  // returns once the session has ended; the record is gone
  XtRemoveTimeOut(guard);
  EXPECT_EQ(Texts{"bye"}, inbox.values);
}

class XtReconnectTest : public XtSessionTest {
 protected:
  void SetUp() override {
    XtSessionTest::SetUp();
    if (HasFatalFailure()) return;
    session_ = Open();
    ASSERT_NE(nullptr, session_);
    connected_.then = [this] { StopLoop(session_); };
    disconnected_.then = [this] {
      disconnectedAt_ = Clock::now();
      if (onDisconnected_) onDisconnected_();
    };
    Listen(session_, kConnected, &connected_);
    Listen(session_, kDisconnected, &disconnected_);
    Listen(session_, "xt.again", &data_);
    RunUntilStopped(session_);  // the first connection's advisory
    ASSERT_EQ(1u, connected_.subjects.size());
  }

  // Sends on the listened subject and waits for it to come back.
  void ExpectRoundTrip(const char *value) {
    data_.then = [this] { StopLoop(session_); };
    ASSERT_EQ(ZP_OK, zp_Send(session_, "xt.again", ZPMSG_STRING, 0, value));
    RunUntilStopped(session_);
    ASSERT_FALSE(data_.values.empty());
    EXPECT_EQ(value, data_.values.back());
  }

  Session *session_ = nullptr;
  Inbox connected_, disconnected_, data_;
  Clock::time_point disconnectedAt_;
  std::function<void()> onDisconnected_;
};

// The daemon is back before the loop notices that it went: the attempt of
// the 0 ms timeout after the loss succeeds and announces the listeners again.
TEST_F(XtReconnectTest, ReconnectsAtOnceToARestartedDaemon) {
  ExpectRoundTrip("before");
  KillDaemon();
  ASSERT_TRUE(StartDaemon());
  RunUntilStopped(session_);  // until connected again
  EXPECT_EQ(1u, disconnected_.subjects.size());
  EXPECT_EQ(2u, connected_.subjects.size());
  ExpectRoundTrip("after");
}

// The daemon is still gone at the first attempt: the next one follows on a
// 15 s timeout.
TEST_F(XtReconnectTest, RetriesOnATimeoutUntilTheDaemonIsBack) {
  KillDaemon();
  // Started again once the first attempt has failed (the 0 ms timeout runs
  // before this one).
  onDisconnected_ = [&] {
    auto restart = [](XtPointer test, XtIntervalId *) {
      EXPECT_TRUE(static_cast<XtReconnectTest *>(test)->StartDaemon());
    };
    XtAppAddTimeOut(app_, 500, restart, this);
  };
  double seconds = RunUntilStopped(session_, 40000);
  EXPECT_EQ(1u, disconnected_.subjects.size());
  EXPECT_EQ(2u, connected_.subjects.size());
  EXPECT_GE(seconds, 15.0);
  ExpectRoundTrip("back");
}

// An application shell on a virtual X server receives its own X events
// while a session delivers messages in the same loop.
TEST_F(XtSessionTest, ShellGetsItsEventsWhileASessionDeliversMessages) {
  if (!xvfb_.Start()) GTEST_SKIP() << "no Xvfb: install it with scripts/setup.sh";
  XShell shell;
  ASSERT_TRUE(shell.Open(app_, xvfb_.display()));
  Session *session = Open();
  ASSERT_NE(nullptr, session);
  constexpr int kRounds = 20;
  Inbox inbox;
  auto stopWhenDone = [&] {
    if (shell.received() == kRounds && inbox.values.size() == kRounds) StopLoop(session);
  };
  // Each X event sends a message; each message sends the next X event.
  shell.onMessage = [&](long number) {
    EXPECT_EQ(ZP_OK, zp_Send(session, "xt.shell", ZPMSG_STRING, 0, std::to_string(number).c_str()));
    stopWhenDone();
  };
  inbox.then = [&] {
    long number = std::stol(inbox.values.back());
    if (number < kRounds) {
      EXPECT_TRUE(shell.SendToSelf(number + 1));
    }
    stopWhenDone();
  };
  Listen(session, "xt.shell", &inbox);
  ASSERT_TRUE(shell.SendToSelf(1));
  RunUntilStopped(session);
  EXPECT_EQ(kRounds, shell.received());
  ASSERT_EQ(static_cast<size_t>(kRounds), inbox.values.size());
  for (int i = 0; i < kRounds; i++) EXPECT_EQ(std::to_string(i + 1), inbox.values[i]);
}

// A listener callback runs a modal loop of its own (XtAppProcessEvent, as a
// dialog does) for 1.5 s. What is sent inside it, from the application's
// own X Toolkit timeout and from an X event handler, reaches the daemon at
// once, not when the callback returns.
TEST_F(XtSessionTest, SendsInsideAModalLoopLeaveAtOnce) {
  if (!xvfb_.Start()) GTEST_SKIP() << "no Xvfb: install it with scripts/setup.sh";
  XShell shell;
  ASSERT_TRUE(shell.Open(app_, xvfb_.display()));
  Session *listener = Open();
  Session *sender = Open();
  ASSERT_TRUE(listener != nullptr && sender != nullptr);
  const double kModalS = 1.5, kLateS = 0.5;
  std::map<std::string, Clock::time_point> sentAt;
  std::map<std::string, double> took;  // seconds from send to arrival
  auto sendNamed = [&](const std::string &name) {
    sentAt[name] = Clock::now();
    EXPECT_EQ(ZP_OK, zp_Send(sender, "xt.modal", ZPMSG_STRING, 0, name.c_str()));
  };
  Inbox arrivals;
  arrivals.then = [&] {
    const std::string &name = arrivals.values.back();
    if (sentAt.count(name) != 0 && took.count(name) == 0)
      took[name] = std::chrono::duration<double>(Clock::now() - sentAt[name]).count();
  };
  Listen(listener, "xt.modal", &arrivals);
  // The listen is in place once a probe comes back.
  EvmEventId probe;
  auto sendProbe = [](Session *session, void *, int32_t, EvmEventId) {
    zp_Send(session, "xt.modal", ZPMSG_STRING, 0, "probe");
  };
  ASSERT_EQ(ZPEVM_OK, zpevm_AddRepeatingTimer(sender, &probe, 50, sendProbe, nullptr));
  Inbox probed = arrivals;
  arrivals.then = [&] { StopLoop(listener); };
  RunUntilStopped(listener);
  ASSERT_EQ(ZPEVM_OK, zpevm_RemoveTimer(sender, probe));
  ASSERT_FALSE(arrivals.values.empty());
  arrivals.then = probed.then;

  shell.onMessage = [&](long) { sendNamed("from an X event"); };
  auto fromTimeout = [](XtPointer closure, XtIntervalId *) {
    (*static_cast<std::function<void()> *>(closure))();
  };
  std::function<void()> timeoutSend = [&] { sendNamed("from an Xt timeout"); };
  std::function<void()> eventSend = [&] { shell.SendToSelf(1); };
  Inbox opener;
  opener.then = [&] {
    XtAppAddTimeOut(app_, 200, fromTimeout, &timeoutSend);
    XtAppAddTimeOut(app_, 600, fromTimeout, &eventSend);
    bool closed = false;
    std::function<void()> close = [&] { closed = true; };
    XtAppAddTimeOut(app_, (unsigned long)(kModalS * 1000), fromTimeout, &close);
    while (!closed) XtAppProcessEvent(app_, XtIMAll);
    StopLoop(listener);
  };
  Listen(listener, "xt.modal.open", &opener);
  ASSERT_EQ(ZP_OK, zp_Send(sender, "xt.modal.open", ZPMSG_STRING, 0, "open"));
  RunUntilStopped(listener);
  ASSERT_EQ(1u, opener.values.size());
  for (const char *name : {"from an Xt timeout", "from an X event"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(1u, took.count(name));
    EXPECT_LT(took[name], kLateS);
  }
}

}  // namespace
