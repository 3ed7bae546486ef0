/* Platform layer: clocks and sleeping.
 *
 * Callers: the event manager's timer list (monotonic microseconds), the
 * link's deadlines and pauses (milliseconds), the Lumo engine's clock
 * (wall-clock seconds). Nothing here touches the event manager.
 *
 * Blocking: only _zp_sysPause waits, exactly as long as asked (interrupted
 * sleeps are resumed); every other call returns at once. */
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

#ifdef __cplusplus
}
#endif

#endif
