// Starting a program on Linux (see spawn.h).
#include "platform/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/clock.h"

int _zp_sysSpawn(const char *program, char *const argv[], int waitMs) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return 0;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid;
  extern char **environ;
  int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 0;
  // The daemon detaches at once; reap it when it does, but never wait long.
  int64_t deadline = _zp_sysNowMs() + waitMs;
  while (waitpid(pid, nullptr, WNOHANG) == 0 && _zp_sysNowMs() < deadline) _zp_sysPause(5);
  return 1;
}
