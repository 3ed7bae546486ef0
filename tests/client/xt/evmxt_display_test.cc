// The X Toolkit event manager beside real X events: an application shell on
// a virtual X server receives its own client messages while descriptor
// input and timers of the event manager run in the same loop.
// GoogleTest first: the X headers define macros (None, Bool) that its
// templates use as names.
#include <gtest/gtest.h>

#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "tests/client/xt/xvfb.h"
#include "zephyl/zpXt.h"

namespace {

class XtDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.Start()) GTEST_SKIP() << "no Xvfb: install it with scripts/setup.sh";
    XtToolkitInitialize();
    app_ = XtCreateApplicationContext();
    int argc = 0;
    display_ = XtOpenDisplay(app_, xvfb_.display(), "zpxttest", "ZpXtTest", nullptr, 0, &argc,
                             nullptr);
    ASSERT_NE(nullptr, display_) << xvfb_.display();
    shell_ = XtVaAppCreateShell("zpxttest", "ZpXtTest", applicationShellWidgetClass, display_,
                                XtNwidth, 64, XtNheight, 64, nullptr);
    XtAddEventHandler(shell_, NoEventMask, True, OnClientMessage, this);
    XtRealizeWidget(shell_);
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

  // Sends the shell a client message carrying number.
  void SendToSelf(long number) {
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = XtWindow(shell_);
    event.xclient.format = 32;
    event.xclient.data.l[0] = number;
    ASSERT_NE(0, XSendEvent(display_, XtWindow(shell_), False, NoEventMask, &event));
    XFlush(display_);
  }

  static void OnClientMessage(Widget, XtPointer closure, XEvent *event, Boolean *) {
    if (event->type != ClientMessage) return;
    auto *test = static_cast<XtDisplayTest *>(closure);
    test->received_++;
    if (test->onMessage_) test->onMessage_(event->xclient.data.l[0]);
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
  Display *display_ = nullptr;
  Widget shell_ = nullptr;
  Session session_ = {};
  int pipe_[2] = {-1, -1};
  int received_ = 0;
  std::function<void(long)> onMessage_;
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
  onMessage_ = [&](long number) {
    counts.messages++;
    EXPECT_EQ(1, write(pipe_[1], "x", 1));
    if (number < 20) SendToSelf(number + 1);
    counts.StopWhenDone();
  };
  SendToSelf(1);
  Run();
  EXPECT_EQ(20, counts.messages);
  EXPECT_EQ(20, counts.inputs);
  EXPECT_GE(counts.ticks, 3);
  EXPECT_EQ(ZPEVM_OK, zpevm_RemoveIo(&session_, watch));
  EXPECT_EQ(ZPEVM_OK, zpevm_RemoveTimer(&session_, tick));
}

TEST_F(XtDisplayTest, FlagSetByAnXEventHandlerEndsTheLoopAfterThatEvent) {
  onMessage_ = [&](long) { session_.terminatePending = 1; };
  SendToSelf(1);
  SendToSelf(2);
  XSync(display_, False);  // both are on their way before the loop starts
  Run();
  EXPECT_EQ(1, received_);
  Run();
  EXPECT_EQ(2, received_);
}

}  // namespace
