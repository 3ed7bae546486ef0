// The X Toolkit event manager on a bare application context: no display is
// opened, so only timeouts and alternate input drive the loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zephyl/zpXt.h"

namespace {

using Clock = std::chrono::steady_clock;
using Names = std::vector<std::string>;

// Two connected descriptors whose ends close with the test: a pipe or a
// socket pair. reader() receives what writer() sends.
struct Channel {
  // -1 marks an end that is not open, so the destructor passes over it if creation failed.
  int fds[2] = {-1, -1};
  // Both kinds are non-blocking and used in one direction, from fds[1] to fds[0], although a
  // socket pair could carry data both ways.
  explicit Channel(bool socketPair) {
    if (socketPair) {
      EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds));
    } else {
      EXPECT_EQ(0, pipe2(fds, O_NONBLOCK | O_CLOEXEC));
    }
  }
  ~Channel() {
    CloseWriter();
    if (fds[0] >= 0) close(fds[0]);
  }
  int reader() const { return fds[0]; }
  int writer() const { return fds[1]; }
  // Unless the test reads this byte, the reader stays readable and its watch is due again on each
  // wait.
  void Fill() const { EXPECT_EQ(1, write(fds[1], "x", 1)); }
  void CloseWriter() {
    if (fds[1] >= 0) close(fds[1]);
    // Forgetting the number keeps the destructor from closing it a second time, when it might
    // already belong to another descriptor.
    fds[1] = -1;
  }
};

// One session on an application context of its own, with no display. Every
// registration gets a name that its callback appends to log_, and an
// optional action run inside it. An X Toolkit timeout of its own bounds
// every loop run.
class XtEventLoopTest : public ::testing::Test {
 protected:
  // The closure of one registration. id, kind and session hold what its callback is expected to be
  // given, and they are also what TearDown needs to remove it.
  struct Event {
    XtEventLoopTest *test;
    std::string name;
    std::function<void()> action;
    EvmEventId id = 0;
    int32_t kind = 0;
    Session *session = nullptr;
  };

  // The toolkit must be initialized before SetUp creates an application context.
  static void SetUpTestSuite() { XtToolkitInitialize(); }

  void SetUp() override {
    app_ = XtCreateApplicationContext();
    ASSERT_NE(nullptr, app_);
    ASSERT_EQ(ZPEVM_OK, zpevm_MakeXt(&session_.evmContext, app_));
    // Set directly, without zpevm_MakeXt: the event manager's context is the application context
    // itself, as ContextIsTheApplicationContext checks.
    other_.evmContext = app_;
  }
  void TearDown() override {
    // Whatever a test left registered goes; ended ids are refused harmlessly.
    for (auto &event : events_) {
      // The two kinds have separate remove calls, and an id is refused by the wrong one. Results
      // are ignored because many tests have already removed their events or let them run out. This
      // comes before the application context is destroyed, while the ids can still be looked up.
      if (event->kind == ZPEVM_IO) {
        zpevm_RemoveIo(event->session, event->id);
      } else {
        zpevm_RemoveTimer(event->session, event->id);
      }
    }
    XtDestroyApplicationContext(app_);
  }

  // The one callback behind all named events. It checks that the arguments match the registration,
  // then logs the name before running the action, so the log keeps the order of the calls whatever
  // an action does.
  static void Called(Session *session, void *closure, int32_t kind, EvmEventId id) {
    auto *event = static_cast<Event *>(closure);
    EXPECT_EQ(event->id, id) << event->name;
    EXPECT_EQ(event->kind, kind) << event->name;
    EXPECT_EQ(event->session, session) << event->name;
    event->test->log_.push_back(event->name);
    if (event->action) event->action();
  }

  Event &NewEvent(const std::string &name, int32_t kind, Session *session) {
    // The event's address is handed out as the closure, and tests keep references to it. Holding
    // it by unique_ptr keeps that address fixed when the vector grows.
    events_.push_back(std::make_unique<Event>(Event{this, name, nullptr, 0, kind, session}));
    return *events_.back();
  }
  Event &Io(const std::string &name, int fd, uint32_t condition) {
    Event &event = NewEvent(name, ZPEVM_IO, &session_);
    // The id is written straight into the event, where Called compares it with the one it
    // receives. Callbacks run in the loop, so a test can still set the action after this returns.
    EXPECT_EQ(ZPEVM_OK, zpevm_AddIo(&session_, &event.id, fd, condition, Called, &event));
    return event;
  }
  Event &Timer(const std::string &name, uint32_t ms, bool repeating = false,
               Session *session = nullptr) {
    Event &event = NewEvent(name, ZPEVM_TIMER, session ? session : &session_);
    // Both functions take the same arguments, so one pointer picks between them.
    auto add = repeating ? zpevm_AddRepeatingTimer : zpevm_AddTimer;
    EXPECT_EQ(ZPEVM_OK, add(event.session, &event.id, ms, Called, &event));
    return event;
  }
  // A timer whose callback stops the loop of session.
  Event &StopAfter(uint32_t ms, Session *session = nullptr) {
    session = session ? session : &session_;
    Event &stop = Timer("stop", ms, false, session);
    // Captures the pointer by value, since the parameter is gone by the time the timer fires.
    stop.action = [session] { session->terminatePending = 1; };
    return stop;
  }
  void Stop() { session_.terminatePending = 1; }

  // Registered with the toolkit directly, so it does not depend on the timers under test. It
  // records a failure and sets the flag, which lets a stuck loop end instead of hanging the whole
  // program.
  static void GuardFired(XtPointer session, XtIntervalId *) {
    ADD_FAILURE() << "the loop did not end by itself";
    static_cast<Session *>(session)->terminatePending = 1;
  }

  // Runs the loop of session until something stops it, at most 5 s.
  // Returns the seconds it ran.
  double Run(Session *session = nullptr) {
    session = session ? session : &session_;
    // The loop leaves the flag set when it ends, and returns at once if it finds it set. Without
    // this a second Run in the same test would do nothing.
    session->terminatePending = 0;
    XtIntervalId guard = XtAppAddTimeOut(app_, 5000, GuardFired, session);
    auto start = Clock::now();
    EXPECT_EQ(ZPEVM_OK, zpevm_MainLoop(session));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A guard left behind could fire in a later Run of the same test and fail it.
    XtRemoveTimeOut(guard);
    return seconds;
  }

  XtAppContext app_ = nullptr;
  Session session_ = {};
  Session other_ = {};  // a second session on the same application context
  std::vector<std::unique_ptr<Event>> events_;
  Names log_;
};

TEST_F(XtEventLoopTest, ContextIsTheApplicationContext) {
  void *context = nullptr;
  EXPECT_EQ(ZPEVM_INIT_FAILURE, zpevm_MakeXt(nullptr, app_));
  EXPECT_EQ(ZPEVM_INIT_FAILURE, zpevm_MakeXt(&context, nullptr));
  // The refused call stored nothing in context.
  EXPECT_EQ(nullptr, context);
  EXPECT_EQ(ZPEVM_OK, zpevm_MakeXt(&context, app_));
  EXPECT_EQ(static_cast<void *>(app_), context);
  // The application context stays with the fixture, which destroys it in TearDown after this call.
  EXPECT_EQ(ZPEVM_OK, zpevm_Destroy(context));
}

TEST_F(XtEventLoopTest, RefusesBadArguments) {
  Channel pipe(false);
  EvmEventId id = 0;
  // A session whose evmContext is null, for the "without context" cases.
  Session none = {};
  struct Case {
    const char *what;
    int32_t expected;
    std::function<int32_t()> call;
  };
  // Each case spoils one argument and leaves the others usable, so the result points to that
  // check. The made-up id is not zero but was not handed out by any add, so it must be refused by
  // looking it up.
  const std::vector<Case> cases = {
      {"io without session", ZPEVM_NOT_INITIALIZED,
       [&] { return zpevm_AddIo(nullptr, &id, pipe.reader(), ZPEVM_READ, Called, nullptr); }},
      {"io without context", ZPEVM_NOT_INITIALIZED,
       [&] { return zpevm_AddIo(&none, &id, pipe.reader(), ZPEVM_READ, Called, nullptr); }},
      {"io without id", ZPEVM_INVALID_ID,
       [&] { return zpevm_AddIo(&session_, nullptr, pipe.reader(), ZPEVM_READ, Called, nullptr); }},
      {"negative descriptor", ZPEVM_INVALID_SOURCE,
       [&] { return zpevm_AddIo(&session_, &id, -1, ZPEVM_READ, Called, nullptr); }},
      {"io without proc", ZPEVM_INVALID_CALLBACK,
       [&] { return zpevm_AddIo(&session_, &id, pipe.reader(), ZPEVM_READ, nullptr, nullptr); }},
      {"condition 0", ZPEVM_INVALID_CONDITION,
       [&] { return zpevm_AddIo(&session_, &id, pipe.reader(), 0, Called, nullptr); }},
      {"condition 3", ZPEVM_INVALID_CONDITION,
       [&] { return zpevm_AddIo(&session_, &id, pipe.reader(), 3, Called, nullptr); }},
      {"condition 8", ZPEVM_INVALID_CONDITION,
       [&] { return zpevm_AddIo(&session_, &id, pipe.reader(), 8, Called, nullptr); }},
      {"timer without session", ZPEVM_NOT_INITIALIZED,
       [&] { return zpevm_AddTimer(nullptr, &id, 0, Called, nullptr); }},
      {"timer without id", ZPEVM_INVALID_ID,
       [&] { return zpevm_AddTimer(&session_, nullptr, 0, Called, nullptr); }},
      {"timer without proc", ZPEVM_INVALID_CALLBACK,
       [&] { return zpevm_AddTimer(&session_, &id, 0, nullptr, nullptr); }},
      {"repeating timer without id", ZPEVM_INVALID_ID,
       [&] { return zpevm_AddRepeatingTimer(&session_, nullptr, 10, Called, nullptr); }},
      {"repeating timer without proc", ZPEVM_INVALID_CALLBACK,
       [&] { return zpevm_AddRepeatingTimer(&session_, &id, 10, nullptr, nullptr); }},
      {"remove io 0", ZPEVM_INVALID_ID, [&] { return zpevm_RemoveIo(&session_, 0); }},
      {"remove io without context", ZPEVM_NOT_INITIALIZED, [&] { return zpevm_RemoveIo(&none, 1); }},
      {"remove timer 0", ZPEVM_INVALID_ID, [&] { return zpevm_RemoveTimer(&session_, 0); }},
      {"reset timer 0", ZPEVM_INVALID_ID, [&] { return zpevm_ResetTimer(&session_, 0, 10); }},
      {"reset without session", ZPEVM_NOT_INITIALIZED, [&] { return zpevm_ResetTimer(nullptr, 1, 10); }},
      {"made-up id", ZPEVM_INVALID_ID, [&] { return zpevm_RemoveTimer(&session_, 0x1234567800000001u); }},
      {"loop without session", ZPEVM_NOT_INITIALIZED, [&] { return zpevm_MainLoop(nullptr); }},
      {"loop without context", ZPEVM_NOT_INITIALIZED, [&] { return zpevm_MainLoop(&none); }},
  };
  for (const Case &c : cases) {
    // Reset for each case, so that an id stored by one refused add cannot be blamed on the next.
    // Zero can serve as "no id" because the remove and reset calls refuse it.
    id = 0;
    EXPECT_EQ(c.expected, c.call()) << c.what;
    EXPECT_EQ(0u, id) << c.what << ": a refused add stores no id";
  }
  // Nothing was registered: a filled pipe calls nobody.
  pipe.Fill();
  // Gives a watch registered by mistake 50 ms to show itself in the log.
  StopAfter(50);
  Run();
  EXPECT_EQ(Names{"stop"}, log_);
}

TEST_F(XtEventLoopTest, IdsAreCheckedByKindAndRefusedOnceRemoved) {
  Channel pipe(false);
  Event &watch = Io("watch", pipe.reader(), ZPEVM_READ);
  Event &timer = Timer("timer", 10000);
  // An id is valid for its own kind alone. These refusals must also leave the record untouched:
  // the matching removals below still succeed, once each.
  EXPECT_EQ(ZPEVM_INVALID_ID, zpevm_RemoveTimer(&session_, watch.id));
  EXPECT_EQ(ZPEVM_INVALID_ID, zpevm_ResetTimer(&session_, watch.id, 5));
  EXPECT_EQ(ZPEVM_INVALID_ID, zpevm_RemoveIo(&session_, timer.id));
  EXPECT_EQ(ZPEVM_OK, zpevm_RemoveIo(&session_, watch.id));
  EXPECT_EQ(ZPEVM_INVALID_ID, zpevm_RemoveIo(&session_, watch.id));
  EXPECT_EQ(ZPEVM_OK, zpevm_RemoveTimer(&session_, timer.id));
  EXPECT_EQ(ZPEVM_INVALID_ID, zpevm_RemoveTimer(&session_, timer.id));
  EXPECT_EQ(ZPEVM_INVALID_ID, zpevm_ResetTimer(&session_, timer.id, 5));
  // A new record never takes a removed one's id.
  Event &again = Timer("again", 10000);
  EXPECT_NE(timer.id, again.id);
  EXPECT_NE(watch.id, again.id);
}

TEST_F(XtEventLoopTest, OneShotTimerFiresOnceAndItsIdEndsAsItIsCalled) {
  Event &once = Timer("once", 0);
  once.action = [&] {
    // The id has ended before the callback runs, so a one-shot timer can be neither removed nor
    // revived from inside it.
    EXPECT_EQ(ZPEVM_INVALID_ID, zpevm_RemoveTimer(&session_, once.id));
    EXPECT_EQ(ZPEVM_INVALID_ID, zpevm_ResetTimer(&session_, once.id, 10));
  };
  // Far later than the 0 ms timer, so a second firing would appear in the log before "stop".
  StopAfter(100);
  Run();
  EXPECT_EQ(Names({"once", "stop"}), log_);
  EXPECT_EQ(ZPEVM_INVALID_ID, zpevm_RemoveTimer(&session_, once.id));
}

TEST_F(XtEventLoopTest, RemovedTimerNeverFires) {
  Event &removed = Timer("removed", 20);
  Event &repeating = Timer("repeating", 20, true);
  EXPECT_EQ(ZPEVM_OK, zpevm_RemoveTimer(&session_, removed.id));
  EXPECT_EQ(ZPEVM_OK, zpevm_RemoveTimer(&session_, repeating.id));
  // Both removed timers were due at 20 ms, well inside this run.
  StopAfter(100);
  Run();
  EXPECT_EQ(Names{"stop"}, log_);
}

TEST_F(XtEventLoopTest, RepeatingTimerRemovedInsideItsThirdCallback) {
  int calls = 0;
  Event &tick = Timer("tick", 10, true);
  tick.action = [&] {
    if (++calls == 3) {
      EXPECT_EQ(ZPEVM_OK, zpevm_RemoveTimer(&session_, tick.id));
    }
  };
  // At 10 ms there would be time for many more ticks; exactly three in the log show that the
  // removal took effect inside the callback.
  StopAfter(200);
  Run();
  EXPECT_EQ(Names({"tick", "tick", "tick", "stop"}), log_);
  EXPECT_EQ(ZPEVM_INVALID_ID, zpevm_RemoveTimer(&session_, tick.id));
}

TEST_F(XtEventLoopTest, RepeatingTimerResetInsideItsCallbackTakesTheNewInterval) {
  Event &tick = Timer("tick", 400, true);
  int calls = 0;
  tick.action = [&] {
    calls++;
    if (calls == 1) {
      // The reset comes while the timer's own callback is running, and the new interval must hold
      // for all later calls, not just the next.
      EXPECT_EQ(ZPEVM_OK, zpevm_ResetTimer(&session_, tick.id, 10));
    }
    if (calls == 5) Stop();
  };
  // 400 ms, then four of 10 ms; at the old interval it would take 2 s.
  double seconds = Run();
  EXPECT_EQ(5, calls);
  // The expected time is 400 + 4 * 10 = 440 ms. The lower bound shows that the first interval was
  // kept, and the upper one lies well below the 2 s of five old intervals.
  EXPECT_GE(seconds, 0.35);
  EXPECT_LT(seconds, 1.2);
}

TEST_F(XtEventLoopTest, RepeatingTimerResetToZeroInsideItsCallbackFiresOnceMore) {
  Event &tick = Timer("tick", 10, true);
  bool first = true;
  tick.action = [&] {
    if (first) {
      // An interval of 0 means one more call at once and then the end: the second tick is the
      // last, and the id is refused after the run.
      EXPECT_EQ(ZPEVM_OK, zpevm_ResetTimer(&session_, tick.id, 0));
    }
    first = false;
  };
  StopAfter(200);
  Run();
  EXPECT_EQ(Names({"tick", "tick", "stop"}), log_);
  EXPECT_EQ(ZPEVM_INVALID_ID, zpevm_RemoveTimer(&session_, tick.id));
}

// Repeating without any delay would keep the loop busy for good, so an interval of 0 makes a
// one-shot timer whose id ends in the same way.
TEST_F(XtEventLoopTest, RepeatingTimerOfZeroFiresOnce) {
  Event &once = Timer("once", 0, true);
  StopAfter(100);
  Run();
  EXPECT_EQ(Names({"once", "stop"}), log_);
  EXPECT_EQ(ZPEVM_INVALID_ID, zpevm_RemoveTimer(&session_, once.id));
}

TEST_F(XtEventLoopTest, ResetMovesTheExpiryOfAOneShotTimer) {
  Event &later = Timer("later", 4000);
  Event &sooner = Timer("sooner", 10);
  // The two timers trade places: the one due at 4000 ms moves to 20 ms and the one due at 10 ms
  // moves to 4000 ms. Had either reset been ignored, the run would take too long or log "sooner"
  // as well.
  EXPECT_EQ(ZPEVM_OK, zpevm_ResetTimer(&session_, later.id, 20));
  EXPECT_EQ(ZPEVM_OK, zpevm_ResetTimer(&session_, sooner.id, 4000));
  later.action = [&] { Stop(); };
  EXPECT_LT(Run(), 2.0);
  EXPECT_EQ(Names{"later"}, log_);
}

// Each kind of channel: its writer watched for writability sends one byte
// and removes its watch; its reader watched for readability takes the byte,
// removes its watch and stops the loop.
class XtChannelTest : public XtEventLoopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(XtChannelTest, WatchesRemovedInsideTheirCallbacks) {
  Channel channel(GetParam());
  Event &writable = Io("writable", channel.writer(), ZPEVM_WRITE);
  writable.action = [&] {
    // The channel is empty until this byte is written, so the reader cannot be called first and
    // the order in the log is fixed.
    EXPECT_EQ(1, write(channel.writer(), "x", 1));
    // A channel with room stays writable, so a watch left in place would be called again and
    // again.
    EXPECT_EQ(ZPEVM_OK, zpevm_RemoveIo(&session_, writable.id));
    EXPECT_EQ(ZPEVM_INVALID_ID, zpevm_RemoveIo(&session_, writable.id));
  };
  Event &readable = Io("readable", channel.reader(), ZPEVM_READ);
  readable.action = [&] {
    char byte;
    EXPECT_EQ(1, read(channel.reader(), &byte, 1));
    // Removed from inside its own callback, so the second run below can show that a fresh byte no
    // longer calls it.
    EXPECT_EQ(ZPEVM_OK, zpevm_RemoveIo(&session_, readable.id));
    Stop();
  };
  EXPECT_LT(Run(), 2.0);
  EXPECT_EQ(Names({"writable", "readable"}), log_);
  // Nothing is watched any more: more data calls nobody.
  channel.Fill();
  StopAfter(50);
  Run();
  EXPECT_EQ(Names({"writable", "readable", "stop"}), log_);
}

TEST_P(XtChannelTest, EndOfFileCountsAsReadable) {
  Channel channel(GetParam());
  // No byte was ever written; the closed writer alone makes the reader ready.
  channel.CloseWriter();
  Event &eof = Io("eof", channel.reader(), ZPEVM_READ);
  eof.action = [&] {
    zpevm_RemoveIo(&session_, eof.id);
    Stop();
  };
  EXPECT_LT(Run(), 2.0);
  EXPECT_EQ(Names{"eof"}, log_);
}

// false makes a pipe and true a socket pair; the function below turns the value into the end of
// the test's name.
INSTANTIATE_TEST_SUITE_P(PipeAndSocketPair, XtChannelTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? std::string("SocketPair") : std::string("Pipe");
                         });

TEST_F(XtEventLoopTest, WatchRemovedByAnotherCallbackOfTheSameWaitIsNotCalled) {
  Channel first(false), second(true);
  first.Fill();
  second.Fill();
  Event &a = Io("a", first.reader(), ZPEVM_READ);
  Event &b = Io("b", second.reader(), ZPEVM_READ);
  // Both are ready in the same wait; whichever runs first removes the other.
  auto removeBoth = [&](Event &self, Event &other) {
    EXPECT_EQ(ZPEVM_OK, zpevm_RemoveIo(&session_, other.id));
    EXPECT_EQ(ZPEVM_OK, zpevm_RemoveIo(&session_, self.id));
  };
  a.action = [&] { removeBoth(a, b); };
  b.action = [&] { removeBoth(b, a); };
  StopAfter(100);
  Run();
  // One of the two names and then "stop". Which watch runs first is left open, so the test does
  // not check it.
  ASSERT_EQ(2u, log_.size());
  EXPECT_EQ("stop", log_[1]);
}

TEST_F(XtEventLoopTest, LoopWithTheFlagAlreadySetReturnsAtOnce) {
  Timer("due", 0);
  session_.terminatePending = 1;
  auto start = Clock::now();
  // Called directly because Run clears the flag first. The timer of 0 ms is already due, yet it
  // must not be called.
  EXPECT_EQ(ZPEVM_OK, zpevm_MainLoop(&session_));
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.5);
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(1, session_.terminatePending) << "the loop leaves the flag to its owner";
  // The loop released nothing: the timer still fires in the next run.
  StopAfter(50);
  Run();
  EXPECT_EQ(Names({"due", "stop"}), log_);
}

TEST_F(XtEventLoopTest, TimerEndsALoopThatHasNothingElseToDo) {
  StopAfter(30);
  Timer("later", 1000);
  double seconds = Run();
  // A little under the 30 ms asked for, to allow for rounding in timers. The upper bound shows
  // that the loop did not wait for the other timer at 1000 ms.
  EXPECT_GE(seconds, 0.02);
  EXPECT_LT(seconds, 0.9);
  EXPECT_EQ(Names{"stop"}, log_);
}

TEST_F(XtEventLoopTest, FlagSetByACallbackEndsTheLoopBeforeTheNextCallback) {
  Channel first(false), second(false);
  first.Fill();
  second.Fill();
  // Both descriptors stay ready because nobody reads them, so each run has two callbacks to choose
  // from and must stop after one. The count alone is checked, since the same watch may be called
  // in both runs.
  Io("one", first.reader(), ZPEVM_READ).action = [&] { Stop(); };
  Io("two", second.reader(), ZPEVM_READ).action = [&] { Stop(); };
  Run();
  EXPECT_EQ(1u, log_.size());
  Run();
  EXPECT_EQ(2u, log_.size());
}

TEST_F(XtEventLoopTest, OnlyTheSessionsOwnFlagEndsItsLoop) {
  // Both sessions share one application context, so this timer fires while session_'s loop is
  // running. It sets the flag of other_ at 10 ms, and the loop must go on to its own stop at 60
  // ms, hence two entries in the log.
  StopAfter(10, &other_);
  StopAfter(60);
  Run();
  EXPECT_EQ(Names({"stop", "stop"}), log_);
  EXPECT_EQ(1, other_.terminatePending);
}

}  // namespace
