// A virtual X server for one test: Xvfb started on a display it picks
// itself (-displayfd, so tests running at once never race for a number),
// stopped and reaped with the test; and an application shell on it.
// Header-only; tests only. Include GoogleTest before it: the X headers
// define macros (None, Bool) that GoogleTest's templates use as names.
#ifndef ZEPHYL_TESTS_CLIENT_XT_XVFB_H
#define ZEPHYL_TESTS_CLIENT_XT_XVFB_H

#include <X11/Intrinsic.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

class Xvfb {
 public:
  Xvfb() = default;
  Xvfb(const Xvfb &) = delete;
  Xvfb &operator=(const Xvfb &) = delete;
  ~Xvfb() { Stop(); }

  // Starts the server and waits, at most 10 s, for it to name its display.
  // False when Xvfb is not installed or does not come up.
  bool Start() {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // dies with the test, whatever ends it
      int out = open("/dev/null", O_RDWR);
      dup2(out, 0);
      dup2(out, 1);
      dup2(out, 2);
      int fd = dup(report[1]);  // a copy without close-on-exec
      std::string fdText = std::to_string(fd);
      execlp("Xvfb", "Xvfb", "-displayfd", fdText.c_str(), "-nolisten", "tcp", "-noreset",
             "-screen", "0", "320x240x24", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(report[1]);
    if (pid_ < 0) {
      close(report[0]);
      return false;
    }
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (number.empty() || number.back() != '\n') {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      struct pollfd p = {report[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c;
      if (read(report[0], &c, 1) != 1) break;
      number += c;
    }
    close(report[0]);
    if (number.empty() || number.back() != '\n') {
      Stop();
      return false;
    }
    number.pop_back();
    display_ = ":" + number;
    return true;
  }

  const char *display() const { return display_.c_str(); }

  // Ends the server: SIGTERM, then SIGKILL after 5 s.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// An application shell of app on a display, which receives the client
// messages it sends itself. XtDestroyApplicationContext closes the display.
class XShell {
 public:
  // False when the display cannot be opened.
  bool Open(XtAppContext app, const char *name) {
    int argc = 0;
    display_ = XtOpenDisplay(app, name, "zpxttest", "ZpXtTest", nullptr, 0, &argc, nullptr);
    if (display_ == nullptr) return false;
    shell_ = XtVaAppCreateShell("zpxttest", "ZpXtTest", applicationShellWidgetClass, display_,
                                XtNwidth, 64, XtNheight, 64, nullptr);
    XtAddEventHandler(shell_, NoEventMask, True, OnClientMessage, this);
    XtRealizeWidget(shell_);
    return true;
  }

  // Sends the shell a client message carrying number; false when the
  // server refused it.
  bool SendToSelf(long number) {
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = XtWindow(shell_);
    event.xclient.format = 32;
    event.xclient.data.l[0] = number;
    bool sent = XSendEvent(display_, XtWindow(shell_), False, NoEventMask, &event) != 0;
    XFlush(display_);
    return sent;
  }

  // Waits until the server has taken every request sent so far.
  void Sync() { XSync(display_, False); }

  int received() const { return received_; }

  // Called with the number of each client message received.
  std::function<void(long)> onMessage;

 private:
  static void OnClientMessage(Widget, XtPointer closure, XEvent *event, Boolean *) {
    if (event->type != ClientMessage) return;
    auto *shell = static_cast<XShell *>(closure);
    shell->received_++;
    if (shell->onMessage) shell->onMessage(event->xclient.data.l[0]);
  }

  Display *display_ = nullptr;
  Widget shell_ = nullptr;
  int received_ = 0;
};

#endif
