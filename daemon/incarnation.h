/* Incarnations of the network sessions' engines.
 *
 * Receivers tell a restarted engine by its incarnation alone: one reused
 * for the same address and port would make them take the new series for
 * late duplicates of the old, and drop it in silence. An incarnation is
 * the wall-clock second the engine starts in, and never one that this
 * address and port used before:
 *   - later than the second the process started in, which is no earlier
 *     than any second a process before it used (it had ended by then):
 *     a daemon whose first session starts in that second sleeps until it
 *     turns, under a second, once;
 *   - later than the last one this process gave the same address and port:
 *     a session made anew within the second its predecessor started in
 *     takes the last one plus one, ahead of the clock, without waiting.
 * No state outlives the process. A wall clock set back, or a process
 * ended within a second of running ahead, may still repeat a second an
 * earlier process used. */
#ifndef ZEPHYL_DAEMON_INCARNATION_H
#define ZEPHYL_DAEMON_INCARNATION_H

#include <stdint.h>

/* The incarnation for a new engine of address and port (network order);
 * may sleep up to a second, at start-up only. */
uint32_t NewIncarnation(uint32_t address, uint16_t port);

#endif
