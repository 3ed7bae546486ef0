#include "evm/evmsig.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "zephyl/zpevm.h"

namespace {

int wakePipe[2] = {-1, -1};
int registrations[ZPEVM_MAX_SIGNAL + 1];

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

bool evmSig_OpenWakePipe() {
  if (wakePipe[0] >= 0) return true;
  if (pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  static bool watchingForks = pthread_atfork(nullptr, nullptr, reopenInChild) == 0;
  (void)watchingForks;
  return true;
}

int evmSig_WakeDescriptor() { return wakePipe[0]; }

void evmSig_Wake() {
  int saved = errno;
  if (wakePipe[1] >= 0) {
    char byte = 1;
    // A full pipe already wakes the loop; nothing is lost by a failed write.
    ssize_t ignored = write(wakePipe[1], &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

void evmSig_Drain() {
  char bytes[64];
  while (read(wakePipe[0], bytes, sizeof bytes) > 0) {
  }
}

bool evmSig_Catch(int signal, void (*handler)(int)) {
  if (!setAction(signal, handler)) return false;
  registrations[signal]++;
  return true;
}

void evmSig_Release(int signal) {
  if (registrations[signal] > 0 && --registrations[signal] == 0) setAction(signal, SIG_DFL);
}

EvmSignalBlock::EvmSignalBlock() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved_);
}

EvmSignalBlock::~EvmSignalBlock() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
