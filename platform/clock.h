/* Platform layer: clocks and sleeping.
 *
 * Callers: the event manager's timer list (monotonic microseconds), the
 * link's deadlines and pauses (milliseconds), the Lumo engine's clock
 * (wall-clock seconds). Nothing here touches the event manager.
 *
 * Blocking: _zp_sysPause waits exactly as long as asked (interrupted sleeps
 * are resumed) and _zp_sysWaitPastSecond at most about two seconds; every
 * other call returns at once. */
#ifndef ZEPHYL_PLATFORM_CLOCK_H
#define ZEPHYL_PLATFORM_CLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* CLOCK_MONOTONIC in microseconds and in milliseconds: deadlines, timers. */
int64_t _zp_sysMonotonicMicros(void);
int64_t _zp_sysNowMs(void);
/* Milliseconds from now until deadlineMs (of _zp_sysNowMs), 0 once past. */
int _zp_sysMsLeft(int64_t deadlineMs);
/* Wall-clock seconds (time()), for what a peer or a text must see. */
uint32_t _zp_sysWallSeconds(void);
/* Sleeps ms milliseconds (the pause between connect attempts). */
void _zp_sysPause(int ms);
/* Sleeps until the wall clock (time()) reads a second after `second`; returns the
 * second it then reads: under a second when `second` is the current one.
 * A clock set back stops the wait after two seconds all the same, and the
 * result may then be `second` or below. */
uint32_t _zp_sysWaitPastSecond(uint32_t second);

#ifdef __cplusplus
}
#endif

#endif
