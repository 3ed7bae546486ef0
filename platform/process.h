/* The daemon's process set-up: detaching, scheduling class, set-id rights,
 * signal dispositions.
 *
 * Callers: daemon start-up.
 * Nothing here touches the event manager; nothing blocks.
 */
#ifndef ZEPHYL_PLATFORM_PROCESS_H
#define ZEPHYL_PLATFORM_PROCESS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* fork; the parent ends at once with _exit(0), without flushing buffered
 * output; the child (or the process itself when fork fails) calls setsid. */
void _zp_procDetach(void);

/* Asks for the real-time class (SCHED_RR, lowest real-time priority); when
 * that is refused, the highest time-sharing priority (nice -20). Failures
 * are ignored: an unprivileged process keeps what it has. */
void _zp_procRaisePriority(void);

/* Gives up set-group-id, then set-user-id rights, each checked, and checks
 * that neither can be regained: 0, or -1 when a right is still held. */
int _zp_procDropSetIdRights(void);

/* SIGHUP ignored. */
void _zp_procIgnoreHangup(void);

#ifdef __cplusplus
}
#endif

#endif
