#include "zephyl/zpevm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "evm/evmhook.h"

namespace {

using Clock = std::chrono::steady_clock;
using Names = std::vector<std::string>;

// A pipe whose ends close with the test.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(0, pipe2(fds, O_NONBLOCK | O_CLOEXEC)); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  int reader() const { return fds[0]; }
  int writer() const { return fds[1]; }
  void Fill() const { EXPECT_EQ(1, write(fds[1], "x", 1)); }
};

bool HasDefaultDisposition(int signal) {
  struct sigaction current;
  sigaction(signal, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

// One session on a context of its own. Every registration gets a name that
// its callback appends to log_, and an optional action run inside it. A
// guard timer bounds every loop run.
class EventLoopTest : public ::testing::Test {
 protected:
  struct Event {
    EventLoopTest *test;
    std::string name;
    std::function<void()> action;
    EvmEventId id = 0;
    int32_t kind = 0;
  };

  void SetUp() override { ASSERT_EQ(ZPEVM_OK, zpevm_Make(&session_.evmContext)); }
  void TearDown() override {
    // The last reference goes with a loop that returns at once.
    session_.terminatePending = 1;
    zpevm_MainLoop(&session_);
  }

  static void Called(Session *session, void *closure, int32_t kind, EvmEventId id) {
    auto *event = static_cast<Event *>(closure);
    EXPECT_EQ(event->id, id) << event->name;
    EXPECT_EQ(event->kind, kind) << event->name;
    EXPECT_TRUE(session == &event->test->session_ || session == &event->test->other_) << event->name;
    event->test->log_.push_back(event->name);
    if (event->action) event->action();
  }

  Event &NewEvent(const std::string &name, int32_t kind) {
    events_.push_back(std::make_unique<Event>(Event{this, name, nullptr, 0, kind}));
    return *events_.back();
  }

  Event &Io(const std::string &name, int fd, uint32_t condition, Session *session = nullptr) {
    Event &event = NewEvent(name, ZPEVM_IO);
    EXPECT_EQ(ZPEVM_OK, zpevm_AddIo(session ? session : &session_, &event.id, fd, condition, Called, &event));
    return event;
  }
  Event &Timer(const std::string &name, uint32_t ms, bool repeating = false) {
    Event &event = NewEvent(name, ZPEVM_TIMER);
    auto add = repeating ? zpevm_AddRepeatingTimer : zpevm_AddTimer;
    EXPECT_EQ(ZPEVM_OK, add(&session_, &event.id, ms, Called, &event));
    return event;
  }
  Event &Signal(const std::string &name, int signal, Session *session = nullptr) {
    Event &event = NewEvent(name, ZPEVM_SIGNAL);
    EXPECT_EQ(ZPEVM_OK, zpevm_AddSignal(session ? session : &session_, &event.id, signal, Called, &event));
    return event;
  }
  void Stop(Session *session = nullptr) { (session ? session : &session_)->terminatePending = 1; }

  // Runs the loop of session until something stops it, at most 5 s; keeps
  // the context alive across the return. Returns the seconds it ran.
  double Run(Session *session = nullptr) {
    session = session ? session : &session_;
    session->terminatePending = 0;
    zpevm_AddContextReference(session->evmContext);
    Event &guard = NewEvent("guard", ZPEVM_TIMER);
    guard.action = [session] { session->terminatePending = 1; };
    EXPECT_EQ(ZPEVM_OK, zpevm_AddTimer(session, &guard.id, 5000, Called, &guard));
    auto start = Clock::now();
    EXPECT_EQ(ZPEVM_OK, zpevm_MainLoop(session));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    zpevm_RemoveTimer(session, guard.id);  // refused if it fired
    return seconds;
  }

  Names LogWithoutGuard() const {
    Names names;
    for (const std::string &name : log_) {
      if (name != "guard") names.push_back(name);
    }
    return names;
  }

  Session session_ = {};
  Session other_ = {};  // a second context, made by tests that need it
  std::vector<std::unique_ptr<Event>> events_;
  Names log_;
};

TEST_F(EventLoopTest, ReportsReadableAndWritableDescriptors) {
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  Event &readable = Io("readable", pair[1], ZPEVM_READ);
  readable.action = [&] {
    char byte;
    EXPECT_EQ(1, read(pair[1], &byte, 1));
    zpevm_RemoveIo(&session_, readable.id);
    Stop();
  };
  Event &writable = Io("writable", pair[0], ZPEVM_WRITE);
  writable.action = [&] {
    EXPECT_EQ(1, write(pair[0], "x", 1));
    zpevm_RemoveIo(&session_, writable.id);
  };
  EXPECT_LT(Run(), 2.0);
  EXPECT_EQ(Names({"writable", "readable"}), LogWithoutGuard());
  close(pair[0]);
  close(pair[1]);
}

TEST_F(EventLoopTest, EndOfFileCountsAsReadable) {
  Pipe p;
  close(p.fds[1]);
  p.fds[1] = -1;
  Io("eof", p.reader(), ZPEVM_READ).action = [&] { Stop(); };
  EXPECT_LT(Run(), 2.0);
  EXPECT_EQ(Names{"eof"}, LogWithoutGuard());
}

TEST_F(EventLoopTest, WatchesDescriptorsAboveTheSelectLimit) {
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 3000) GTEST_SKIP() << "open-files limit too low";
  Pipe p;
  int high = fcntl(p.reader(), F_DUPFD_CLOEXEC, 2500);
  ASSERT_GE(high, 2500);
  p.Fill();
  Io("high", high, ZPEVM_READ).action = [&] { Stop(); };
  EXPECT_LT(Run(), 2.0);
  EXPECT_EQ(Names{"high"}, LogWithoutGuard());
  close(high);
}

// The system bounds one wait by the open-files limit: a descriptor watched
// for several conditions must count once, as it would with select.
TEST_F(EventLoopTest, DescriptorWatchedForEveryConditionCountsOnceAgainstTheLimit) {
  std::vector<std::unique_ptr<Pipe>> pipes;
  for (int i = 0; i < 5; i++) {
    pipes.push_back(std::make_unique<Pipe>());
    pipes.back()->Fill();
    Io("read", pipes.back()->reader(), ZPEVM_READ);
    Io("except", pipes.back()->reader(), ZPEVM_EXCEPT);
    Event &write = Io("write", pipes.back()->writer(), ZPEVM_WRITE);
    if (i == 4) write.action = [&] { Stop(); };  // the last one called
    Io("read again", pipes.back()->reader(), ZPEVM_READ);  // a ring: still one descriptor
  }
  // 10 descriptors and the wake pipe, under 15 watches: a limit of 12 fits
  // the descriptors only.
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  struct rlimit low = saved;
  low.rlim_cur = 12;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  Run();
  setrlimit(RLIMIT_NOFILE, &saved);
  Names expected;
  for (int i = 0; i < 5; i++) expected.insert(expected.end(), {"read", "read again"});
  for (int i = 0; i < 5; i++) expected.push_back("write");
  EXPECT_EQ(expected, LogWithoutGuard());
}

TEST_F(EventLoopTest, SharedDescriptorCallsHeadThenNewestToOldest) {
  Pipe p;
  p.Fill();
  Event &first = Io("first", p.reader(), ZPEVM_READ);
  Io("second", p.reader(), ZPEVM_READ).action = [&] { Stop(); };
  Io("third", p.reader(), ZPEVM_READ);
  Run();
  EXPECT_EQ(Names({"first", "third", "second"}), LogWithoutGuard());

  // Without the first, the third heads the ring; the watch stays until the
  // last registration goes.
  log_.clear();
  EXPECT_EQ(ZPEVM_OK, zpevm_RemoveIo(&session_, first.id));
  Run();
  EXPECT_EQ(Names({"third", "second"}), LogWithoutGuard());
}

TEST_F(EventLoopTest, RecordRemovedDuringAPassIsNotCalled) {
  Pipe a, b;
  a.Fill();
  b.Fill();
  Event &early = Io("early", a.reader(), ZPEVM_READ);
  Event &late = Io("late", b.reader(), ZPEVM_READ);
  early.action = [&] {
    EXPECT_EQ(ZPEVM_OK, zpevm_RemoveIo(&session_, late.id));
    EXPECT_EQ(ZPEVM_OK, zpevm_RemoveIo(&session_, early.id));  // itself, already called
    Timer("after", 0).action = [&] { Stop(); };
  };
  EXPECT_LT(Run(), 2.0);
  EXPECT_EQ(Names({"early", "after"}), LogWithoutGuard());
  EXPECT_EQ(ZPEVM_INVALID_ID, zpevm_RemoveIo(&session_, late.id));
}

// A loop run from inside an I/O callback (a modal wait) has passes of its
// own: it calls each ready record once, never again the ones the outer pass
// collected, and the outer pass goes on afterwards without the records
// removed meanwhile.
TEST_F(EventLoopTest, LoopRunFromACallbackCallsEachReadyRecordOnce) {
  Pipe a, b;
  a.Fill();
  b.Fill();
  Event &modal = Io("modal", a.reader(), ZPEVM_READ);
  Event &other = Io("other", b.reader(), ZPEVM_READ);
  other.action = [&] { EXPECT_EQ(ZPEVM_OK, zpevm_RemoveIo(&session_, other.id)); };
  modal.action = [&] {
    zpevm_RemoveIo(&session_, modal.id);
    Timer("inner stops", 20).action = [&] { Stop(); };
    zpevm_AddContextReference(session_.evmContext);
    EXPECT_EQ(ZPEVM_OK, zpevm_MainLoop(&session_));
    session_.terminatePending = 0;
    log_.push_back("inner returned");
    Timer("outer stops", 0).action = [&] { Stop(); };
  };
  EXPECT_LT(Run(), 2.0);
  EXPECT_EQ(Names({"modal", "other", "inner stops", "inner returned", "outer stops"}), LogWithoutGuard());
}

TEST_F(EventLoopTest, TerminateInACallbackStopsTheRestOfThePass) {
  Pipe a, b;
  a.Fill();
  b.Fill();
  Io("stops", a.reader(), ZPEVM_READ).action = [&] { Stop(); };
  Io("never", b.reader(), ZPEVM_READ);
  Run();
  EXPECT_EQ(Names{"stops"}, LogWithoutGuard());
}

TEST_F(EventLoopTest, SignalBetweenPassesRunsBeforeReadyIo) {
  Pipe p;
  Io("io", p.reader(), ZPEVM_READ).action = [&] { Stop(); };
  Signal("signal", SIGUSR1);
  // Raised between passes with a descriptor ready: the next pass runs the
  // signal and leaves the descriptor to the pass after.
  Timer("timer", 0).action = [&] {
    p.Fill();
    raise(SIGUSR1);
  };
  EXPECT_LT(Run(), 2.0);
  EXPECT_EQ(Names({"timer", "signal", "io"}), LogWithoutGuard());
}

TEST_F(EventLoopTest, ZeroTimerDefersWorkOutOfTheCallback) {
  Pipe p;
  p.Fill();
  Event &io = Io("io", p.reader(), ZPEVM_READ);
  io.action = [&] {
    zpevm_RemoveIo(&session_, io.id);
    Timer("deferred", 0).action = [&] { Stop(); };
    log_.push_back("io returns");
  };
  EXPECT_LT(Run(), 2.0);
  EXPECT_EQ(Names({"io", "io returns", "deferred"}), LogWithoutGuard());
}

TEST_F(EventLoopTest, RepeatingTimerKeepsFiringUntilRemoved) {
  int count = 0;
  Event &tick = Timer("tick", 10, true);
  tick.action = [&] {
    if (++count == 3) {
      EXPECT_EQ(ZPEVM_OK, zpevm_RemoveTimer(&session_, tick.id));
      Timer("done", 50).action = [&] { Stop(); };
    }
  };
  EXPECT_LT(Run(), 2.0);
  EXPECT_EQ(Names({"tick", "tick", "tick", "done"}), LogWithoutGuard());
}

TEST_F(EventLoopTest, ResetTimerPostponesIt) {
  Event &late = Timer("late", 100);
  EXPECT_EQ(ZPEVM_OK, zpevm_ResetTimer(&session_, late.id, 300));
  Timer("mid", 200);
  late.action = [&] { Stop(); };
  EXPECT_LT(Run(), 2.0);
  EXPECT_EQ(Names({"mid", "late"}), LogWithoutGuard());
}

// A child process sends the signal while the loop is blocked with nothing
// else to wake it.
TEST_F(EventLoopTest, SignalSentWhileIdleIsSeenAtOnce) {
  Signal("term", SIGTERM).action = [&] { Stop(); };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    usleep(200 * 1000);
    kill(getppid(), SIGTERM);
    _exit(0);
  }
  double seconds = Run();
  waitpid(child, nullptr, 0);
  EXPECT_LT(seconds, 2.0);
  EXPECT_EQ(Names{"term"}, LogWithoutGuard());
}

// The signal lands after the loop has looked at its flags and before it
// blocks: without a wake-up it would wait for the 5 s guard.
TEST_F(EventLoopTest, SignalJustBeforeTheLoopBlocksIsSeenAtOnce) {
  Signal("usr2", SIGUSR2).action = [&] { Stop(); };
  evmHook_SetBeforeWait([](long) {
    evmHook_SetBeforeWait(nullptr);
    raise(SIGUSR2);
    raise(SIGUSR2);  // twice before the loop sees it: one call
  });
  double seconds = Run();
  evmHook_SetBeforeWait(nullptr);
  EXPECT_LT(seconds, 2.0);
  EXPECT_EQ(Names{"usr2"}, LogWithoutGuard());
}

TEST_F(EventLoopTest, SignalReachesEveryContextAndKeepsItsHandlerUntilTheLast) {
  ASSERT_EQ(ZPEVM_OK, zpevm_Make(&other_.evmContext));
  Event &mine = Signal("mine", SIGUSR1);
  mine.action = [&] { Stop(); };
  Signal("other", SIGUSR1, &other_).action = [&] { Stop(&other_); };
  raise(SIGUSR1);
  Run(&other_);
  Run();
  EXPECT_EQ(Names({"other", "mine"}), LogWithoutGuard());

  EXPECT_EQ(ZPEVM_OK, zpevm_RemoveSignal(&session_, mine.id));
  EXPECT_FALSE(HasDefaultDisposition(SIGUSR1));  // the other context still has it
  log_.clear();
  raise(SIGUSR1);  // would end the process under the default action
  Run(&other_);
  EXPECT_EQ(Names{"other"}, LogWithoutGuard());

  // Freeing the other context ends its registration too.
  Stop(&other_);
  EXPECT_EQ(ZPEVM_OK, zpevm_MainLoop(&other_));
  EXPECT_TRUE(HasDefaultDisposition(SIGUSR1));
}

TEST_F(EventLoopTest, RemovingTheLastRegistrationRestoresTheDefault) {
  Event &term = Signal("term", SIGTERM);
  EXPECT_FALSE(HasDefaultDisposition(SIGTERM));
  EXPECT_EQ(ZPEVM_OK, zpevm_RemoveSignal(&session_, term.id));
  EXPECT_TRUE(HasDefaultDisposition(SIGTERM));
  EXPECT_EQ(ZPEVM_INVALID_ID, zpevm_RemoveSignal(&session_, term.id));
}

TEST_F(EventLoopTest, IoOfOneContextIsNotDispatchedByAnother) {
  ASSERT_EQ(ZPEVM_OK, zpevm_Make(&other_.evmContext));
  Pipe p;
  p.Fill();
  Io("other io", p.reader(), ZPEVM_READ, &other_).action = [&] { Stop(&other_); };
  Timer("mine", 100).action = [&] { Stop(); };
  Run();
  EXPECT_EQ(Names{"mine"}, LogWithoutGuard());
  Run(&other_);
  EXPECT_EQ(Names({"mine", "other io"}), LogWithoutGuard());
  Stop(&other_);
  zpevm_MainLoop(&other_);
}

TEST_F(EventLoopTest, RefusesBadArguments) {
  Pipe p;
  EvmEventId id = 0;
  struct Case {
    const char *what;
    std::function<int32_t()> call;
    int32_t expected;
  } cases[] = {
      {"io without id",
       [&] { return zpevm_AddIo(&session_, nullptr, p.reader(), ZPEVM_READ, Called, nullptr); },
       ZPEVM_INVALID_ID},
      {"negative descriptor", [&] { return zpevm_AddIo(&session_, &id, -1, ZPEVM_READ, Called, nullptr); },
       ZPEVM_INVALID_SOURCE},
      {"io without proc",
       [&] { return zpevm_AddIo(&session_, &id, p.reader(), ZPEVM_READ, nullptr, nullptr); },
       ZPEVM_INVALID_CALLBACK},
      {"condition 3", [&] { return zpevm_AddIo(&session_, &id, p.reader(), 3, Called, nullptr); },
       ZPEVM_INVALID_CONDITION},
      {"signal 44", [&] { return zpevm_AddSignal(&session_, &id, 44, Called, nullptr); },
       ZPEVM_INVALID_SIGNAL},
      {"signal -1", [&] { return zpevm_AddSignal(&session_, &id, -1, Called, nullptr); },
       ZPEVM_INVALID_SIGNAL},
      {"signal 0", [&] { return zpevm_AddSignal(&session_, &id, 0, Called, nullptr); }, ZPEVM_NOT_SUPPORTED},
      {"SIGKILL", [&] { return zpevm_AddSignal(&session_, &id, SIGKILL, Called, nullptr); },
       ZPEVM_NOT_SUPPORTED},
      {"signal without proc", [&] { return zpevm_AddSignal(&session_, &id, SIGUSR1, nullptr, nullptr); },
       ZPEVM_INVALID_CALLBACK},
      {"timer without id", [&] { return zpevm_AddTimer(&session_, nullptr, 1, Called, nullptr); },
       ZPEVM_INVALID_ID},
      {"timer without proc", [&] { return zpevm_AddTimer(&session_, &id, 1, nullptr, nullptr); },
       ZPEVM_INVALID_CALLBACK},
      {"remove timer 0", [&] { return zpevm_RemoveTimer(&session_, 0); }, ZPEVM_INVALID_ID},
      {"reset timer 0", [&] { return zpevm_ResetTimer(&session_, 0, 1); }, ZPEVM_INVALID_ID},
      {"remove io 0", [&] { return zpevm_RemoveIo(&session_, 0); }, ZPEVM_INVALID_ID},
      {"remove signal 0", [&] { return zpevm_RemoveSignal(&session_, 0); }, ZPEVM_INVALID_ID},
      {"no session", [&] { return zpevm_AddTimer(nullptr, &id, 1, Called, nullptr); }, ZPEVM_NOT_INITIALIZED},
      {"loop without context", [&] { return zpevm_MainLoop(&other_); }, ZPEVM_NOT_INITIALIZED},
  };
  for (const Case &c : cases) {
    id = 0;
    EXPECT_EQ(c.expected, c.call()) << c.what;
    EXPECT_EQ(0u, id) << c.what << " handed out an id";
  }
  EXPECT_TRUE(HasDefaultDisposition(SIGUSR1));
}

TEST_F(EventLoopTest, IdsAreCheckedByKindAndRefusedOnceRemoved) {
  Pipe p;
  Event &io = Io("io", p.reader(), ZPEVM_READ);
  Event &timer = Timer("timer", 1000);
  EXPECT_EQ(ZPEVM_INVALID_ID, zpevm_RemoveTimer(&session_, io.id));
  EXPECT_EQ(ZPEVM_INVALID_ID, zpevm_RemoveSignal(&session_, io.id));
  EXPECT_EQ(ZPEVM_INVALID_ID, zpevm_RemoveIo(&session_, timer.id));
  EXPECT_EQ(ZPEVM_OK, zpevm_RemoveIo(&session_, io.id));
  EXPECT_EQ(ZPEVM_INVALID_ID, zpevm_RemoveIo(&session_, io.id));
  EXPECT_EQ(ZPEVM_OK, zpevm_RemoveTimer(&session_, timer.id));
  EXPECT_EQ(ZPEVM_INVALID_ID, zpevm_ResetTimer(&session_, timer.id, 5));
}

TEST_F(EventLoopTest, LoopReleasesOneReferenceAndAFreedContextIsRefused) {
  void *context = session_.evmContext;
  zpevm_AddContextReference(context);
  session_.terminatePending = 1;
  EXPECT_EQ(ZPEVM_OK, zpevm_MainLoop(&session_));  // returns at once, one reference left
  EvmEventId id = 0;
  Pipe p;
  EXPECT_EQ(ZPEVM_OK, zpevm_AddIo(&session_, &id, p.reader(), ZPEVM_READ, Called, nullptr));
  EXPECT_EQ(ZPEVM_OK, zpevm_MainLoop(&session_));  // the last reference: freed with its records
  EXPECT_EQ(ZPEVM_NOT_INITIALIZED, zpevm_RemoveIo(&session_, id));
  EXPECT_EQ(ZPEVM_NOT_INITIALIZED, zpevm_AddTimer(&session_, &id, 1, Called, nullptr));
  EXPECT_EQ(ZPEVM_NOT_INITIALIZED, zpevm_MainLoop(&session_));
  zpevm_AddContextReference(context);                     // ignored
  ASSERT_EQ(ZPEVM_OK, zpevm_Make(&session_.evmContext));  // for TearDown
}

TEST_F(EventLoopTest, FreedContextStaysRefusedWhenANewOneTakesItsPlace) {
  Session stale = session_;
  session_.terminatePending = 1;
  EXPECT_EQ(ZPEVM_OK, zpevm_MainLoop(&session_));  // frees the context
  session_.terminatePending = 0;
  // New contexts made and freed one after another soon reuse the freed
  // memory; the stale session must never end up driving one of them.
  for (int round = 0; round < 100; round++) {
    Session fresh{};
    ASSERT_EQ(ZPEVM_OK, zpevm_Make(&fresh.evmContext));
    EXPECT_NE(stale.evmContext, fresh.evmContext);
    EvmEventId id = 0;
    ASSERT_EQ(ZPEVM_NOT_INITIALIZED, zpevm_AddTimer(&stale, &id, 1, Called, nullptr)) << round;
    fresh.terminatePending = 1;
    EXPECT_EQ(ZPEVM_OK, zpevm_MainLoop(&fresh));
  }
  ASSERT_EQ(ZPEVM_OK, zpevm_Make(&session_.evmContext));  // for TearDown
}

TEST_F(EventLoopTest, ContextFreedInsideItsOwnLoopStopsItAfterTheCallback) {
  Pipe p;
  p.Fill();
  Io("ends the context", p.reader(), ZPEVM_READ).action = [&] {
    // Nested loops that return at once release the outer loop's reference
    // and the last one; the context must outlive this pass all the same.
    session_.terminatePending = 1;
    zpevm_MainLoop(&session_);
    zpevm_MainLoop(&session_);
    session_.terminatePending = 0;
  };
  Io("never", p.reader(), ZPEVM_READ);
  EXPECT_LT(Run(), 2.0);
  EXPECT_EQ(Names{"ends the context"}, LogWithoutGuard());
  EvmEventId id = 0;
  EXPECT_EQ(ZPEVM_NOT_INITIALIZED, zpevm_AddTimer(&session_, &id, 1, Called, nullptr));
  ASSERT_EQ(ZPEVM_OK, zpevm_Make(&session_.evmContext));
}

TEST_F(EventLoopTest, SharedContextIsClearedWhenFreed) {
  _zp_sharedEvmContext = session_.evmContext;
  Stop();
  zpevm_MainLoop(&session_);
  EXPECT_EQ(nullptr, _zp_sharedEvmContext);
  ASSERT_EQ(ZPEVM_OK, zpevm_Make(&session_.evmContext));
}

}  // namespace
