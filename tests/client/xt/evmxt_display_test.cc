// The X Toolkit event manager beside real X events: an application shell on
// a virtual X server receives its own client messages while descriptor
// input and timers of the event manager run in the same loop.
// GoogleTest first: see xvfb.h.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "tests/client/xt/xvfb.h"
#include "zephyl/zpXt.h"

namespace {

class XtDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.Start()) GTEST_SKIP() << "no Xvfb: install it with scripts/setup.sh";
    XtToolkitInitialize();
    app_ = XtCreateApplicationContext();
    ASSERT_TRUE(shell_.Open(app_, xvfb_.display())) << xvfb_.display();
    ASSERT_EQ(ZPEVM_OK, zpevm_MakeXt(&session_.evmContext, app_));
    ASSERT_EQ(0, pipe2(pipe_, O_NONBLOCK | O_CLOEXEC));
  }
  void TearDown() override {
    if (app_ != nullptr) XtDestroyApplicationContext(app_);  // closes the display
    if (pipe_[0] >= 0) {
      close(pipe_[0]);
      close(pipe_[1]);
    }
  }

  static void GuardFired(XtPointer session, XtIntervalId *) {
    ADD_FAILURE() << "the loop did not end by itself";
    static_cast<Session *>(session)->terminatePending = 1;
  }

  void Run() {
    session_.terminatePending = 0;
    XtIntervalId guard = XtAppAddTimeOut(app_, 10000, GuardFired, &session_);
    EXPECT_EQ(ZPEVM_OK, zpevm_MainLoop(&session_));
    XtRemoveTimeOut(guard);
  }

  Xvfb xvfb_;
  XtAppContext app_ = nullptr;
  XShell shell_;
  Session session_ = {};
  int pipe_[2] = {-1, -1};
};

struct Counts {
  Session *session;
  int fd;
  int messages = 0, inputs = 0, ticks = 0;
  void StopWhenDone() {
    if (messages == 20 && inputs == 20 && ticks >= 3) session->terminatePending = 1;
  }
};

void OnReadable(Session *, void *closure, int32_t kind, EvmEventId) {
  auto *counts = static_cast<Counts *>(closure);
  EXPECT_EQ(ZPEVM_IO, kind);
  char byte;
  while (read(counts->fd, &byte, 1) == 1) counts->inputs++;
  counts->StopWhenDone();
}

void OnTick(Session *, void *closure, int32_t kind, EvmEventId) {
  auto *counts = static_cast<Counts *>(closure);
  EXPECT_EQ(ZPEVM_TIMER, kind);
  counts->ticks++;
  counts->StopWhenDone();
}

TEST_F(XtDisplayTest, ShellReceivesItsEventsBesideInputAndTimers) {
  Counts counts{&session_, pipe_[0]};
  EvmEventId watch, tick;
  ASSERT_EQ(ZPEVM_OK, zpevm_AddIo(&session_, &watch, pipe_[0], ZPEVM_READ, OnReadable, &counts));
  ASSERT_EQ(ZPEVM_OK, zpevm_AddRepeatingTimer(&session_, &tick, 5, OnTick, &counts));
  // Each message received sends the next one and a byte down the pipe.
  shell_.onMessage = [&](long number) {
    counts.messages++;
    EXPECT_EQ(1, write(pipe_[1], "x", 1));
    if (number < 20) {
      EXPECT_TRUE(shell_.SendToSelf(number + 1));
    }
    counts.StopWhenDone();
  };
  ASSERT_TRUE(shell_.SendToSelf(1));
  Run();
  EXPECT_EQ(20, counts.messages);
  EXPECT_EQ(20, counts.inputs);
  EXPECT_GE(counts.ticks, 3);
  EXPECT_EQ(ZPEVM_OK, zpevm_RemoveIo(&session_, watch));
  EXPECT_EQ(ZPEVM_OK, zpevm_RemoveTimer(&session_, tick));
}

TEST_F(XtDisplayTest, FlagSetByAnXEventHandlerEndsTheLoopAfterThatEvent) {
  shell_.onMessage = [&](long) { session_.terminatePending = 1; };
  ASSERT_TRUE(shell_.SendToSelf(1));
  ASSERT_TRUE(shell_.SendToSelf(2));
  shell_.Sync();  // both are on their way before the loop starts
  Run();
  EXPECT_EQ(1, shell_.received());
  Run();
  EXPECT_EQ(2, shell_.received());
}

}  // namespace
