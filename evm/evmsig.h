/* Process-wide side of the default event manager's signals: the wake pipe,
 * the signal dispositions and blocking signals around changes.
 *
 * A signal handler only records the signal and writes one byte into the wake
 * pipe; the loop watches the pipe's read end, so a signal that arrives after
 * the loop last looked at its flags and before it blocks still wakes it at
 * once. The pipe lives until the process ends; a forked child makes its own.
 *
 * Dispositions are counted per signal over every context of the process:
 * the catch action stays while any registration of the signal remains, and
 * the default action returns with the last one.
 *
 * Everything here runs in the loop's thread; only evmSig_Wake may be called
 * from a signal handler. */
#ifndef ZEPHYL_EVM_EVMSIG_H
#define ZEPHYL_EVM_EVMSIG_H

#include <signal.h>

/* Makes the wake pipe on first use: false when the system refuses. */
bool evmSig_OpenWakePipe();
/* The read end to watch, or -1 while there is no pipe. */
int evmSig_WakeDescriptor();
/* Async-signal-safe: makes the read end readable; keeps errno. */
void evmSig_Wake();
/* Empties the pipe after the loop woke. */
void evmSig_Drain();

/* Installs handler for signal (no flags, empty mask) and counts one more
 * registration: false, with nothing counted, when sigaction refuses. */
bool evmSig_Catch(int signal, void (*handler)(int));
/* Counts one registration less; the last one restores the default action. */
void evmSig_Release(int signal);

/* Blocks every signal for its lifetime, so a handler never sees the
 * context list or a signal list half changed. */
class EvmSignalBlock {
 public:
  EvmSignalBlock();
  ~EvmSignalBlock();
  EvmSignalBlock(const EvmSignalBlock &) = delete;
  EvmSignalBlock &operator=(const EvmSignalBlock &) = delete;

 private:
  sigset_t saved_;
};

#endif
