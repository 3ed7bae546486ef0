// Signals on Linux (see signal.h).
#include "platform/signal.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>


namespace {

int wakePipe[2] = {-1, -1};
int registrations[NSIG];  // per signal, over every context

bool setAction(int signal, void (*handler)(int)) {
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = handler;
  // No SA_RESTART: a signal interrupts a blocking wait at once.
  return sigaction(signal, &action, nullptr) == 0;
}

// A forked child gets a pipe of its own, so that neither process drains
// the wake-ups of the other. Without one the child's loop still runs, only
// without the early wake-up.
void reopenInChild() {
  close(wakePipe[0]);
  close(wakePipe[1]);
  if (pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) wakePipe[0] = wakePipe[1] = -1;
}

}  // namespace

bool _zp_sysSignalOpenWakePipe() {
  if (wakePipe[0] >= 0) return true;
  if (pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  static bool watchingForks = pthread_atfork(nullptr, nullptr, reopenInChild) == 0;
  (void)watchingForks;
  return true;
}

int _zp_sysSignalWakeDescriptor() { return wakePipe[0]; }

void _zp_sysSignalWake() {
  int saved = errno;
  if (wakePipe[1] >= 0) {
    char byte = 1;
    // A full pipe already wakes the loop; nothing is lost by a failed write.
    ssize_t ignored = write(wakePipe[1], &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

void _zp_sysSignalDrain() {
  char bytes[64];
  while (read(wakePipe[0], bytes, sizeof bytes) > 0) {
  }
}

bool _zp_sysSignalCatch(int signal, void (*handler)(int)) {
  if (!setAction(signal, handler)) return false;
  registrations[signal]++;
  return true;
}

void _zp_sysSignalRelease(int signal) {
  if (registrations[signal] > 0 && --registrations[signal] == 0) setAction(signal, SIG_DFL);
}

SysSignalBlock::SysSignalBlock() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved_);
}

SysSignalBlock::~SysSignalBlock() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

void _zp_sysIgnoreSigpipe(void) {
  struct sigaction ignore, old;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, &old) == 0 && old.sa_handler != SIG_DFL)
    sigaction(SIGPIPE, &old, nullptr);
}
