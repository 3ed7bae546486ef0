// Process set-up of the daemon (see process.h).
#include "platform/process.h"

#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

void _zp_procDetach(void) {
  pid_t child = fork();
  if (child > 0) _exit(0);
  setsid();
}

void _zp_procRaisePriority(void) {
  sched_param param;
  memset(&param, 0, sizeof param);
  param.sched_priority = sched_get_priority_min(SCHED_RR);
  if (param.sched_priority >= 0 && sched_setscheduler(0, SCHED_RR, &param) == 0) return;
  setpriority(PRIO_PROCESS, 0, -20);
}

int _zp_procDropSetIdRights(void) {
  gid_t gid = getgid();
  uid_t uid = getuid();
  // Real, effective and saved ids all become the real ones; the group goes
  // first, since once the user id is given up setting it may be refused.
  if (setresgid(gid, gid, gid) != 0) return -1;
  if (setresuid(uid, uid, uid) != 0) return -1;
  gid_t rg, eg, sg;
  uid_t ru, eu, su;
  if (getresgid(&rg, &eg, &sg) != 0 || rg != gid || eg != gid || sg != gid) return -1;
  if (getresuid(&ru, &eu, &su) != 0 || ru != uid || eu != uid || su != uid) return -1;
  return 0;
}

void _zp_procIgnoreHangup(void) { signal(SIGHUP, SIG_IGN); }
