/* Platform layer: signals. The process-wide side of the default event
 * manager's signals (the wake pipe, the signal dispositions and blocking
 * signals around changes), and the link's SIGPIPE disposition.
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
 * Everything here runs in the loop's thread; only _zp_sysSignalWake may be
 * called from a signal handler. Blocking: nothing here waits. */
#ifndef ZEPHYL_PLATFORM_SIGNAL_H
#define ZEPHYL_PLATFORM_SIGNAL_H

#include <signal.h>

/* Makes the wake pipe on first use: false when the system refuses. */
bool _zp_sysSignalOpenWakePipe();
/* The read end to watch, or -1 while there is no pipe. */
int _zp_sysSignalWakeDescriptor();
/* Async-signal-safe: makes the read end readable; keeps errno. */
void _zp_sysSignalWake();
/* Empties the pipe after the loop woke. */
void _zp_sysSignalDrain();

/* Installs handler for signal (no flags, empty mask) and counts one more
 * registration: false, with nothing counted, when sigaction refuses. */
bool _zp_sysSignalCatch(int signal, void (*handler)(int));
/* Counts one registration less; the last one restores the default action. */
void _zp_sysSignalRelease(int signal);

/* Ignore SIGPIPE unless the application has chosen a disposition of its
 * own, so a vanished peer shows up as a failed send. */
void _zp_sysIgnoreSigpipe(void);

/* Blocks every signal for its lifetime, so a handler never sees the
 * context list or a signal list half changed. */
class SysSignalBlock {
 public:
  SysSignalBlock();
  ~SysSignalBlock();
  SysSignalBlock(const SysSignalBlock &) = delete;
  SysSignalBlock &operator=(const SysSignalBlock &) = delete;

 private:
  sigset_t saved_;
};

#endif
