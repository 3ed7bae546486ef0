// Starting a program on Linux (see spawn.h).
#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/clock.h"

namespace {

// The started program owes nothing to the application's signal set-up: an
// empty mask and every disposition back to the default, so that (for a
// daemon) SIGTERM still ends it when the application blocks or ignores it.
bool CleanSignals(posix_spawnattr_t *attr) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  return posix_spawnattr_setsigmask(attr, &none) == 0 &&
         posix_spawnattr_setsigdefault(attr, &all) == 0 &&
         posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
}

}  // namespace

int _zp_sysSpawn(const char *program, char *const argv[], int waitMs) {
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return 0;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attr);
    return 0;
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid;
  extern char **environ;
  int rc = CleanSignals(&attr) ? posix_spawnp(&pid, program, &actions, &attr, argv, environ) : -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return 0;
  // The daemon detaches at once; reap it when it does, but never wait long.
  int64_t deadline = _zp_sysNowMs() + waitMs;
  while (waitpid(pid, nullptr, WNOHANG) == 0 && _zp_sysNowMs() < deadline) _zp_sysPause(5);
  return 1;
}
