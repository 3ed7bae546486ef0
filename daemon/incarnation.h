/* Incarnations of the network sessions' engines.
 *
 * Receivers tell a restarted engine by its incarnation alone: one reused
 * for the same address and port would make them take the new series for
 * late duplicates of the old, and drop it in silence. An incarnation is
 * the wall-clock second the engine starts in, and never one that this
 * address and port used before:
 *   - later than the second the process started in, which is no earlier
 *     than any second a process before it used (it had ended by then);
 *   - later than the last one this process gave the same address and port.
 * When the current second is taken, NewIncarnation sleeps until it turns:
 * under a second, once for a daemon whose first session starts in the
 * second it was started, again only for a session made anew within the
 * second its predecessor started in. No state outlives the process.
 *
 * A wall clock set back may still repeat a second an earlier process used;
 * within one process the answer is then the last one given plus one. */
#ifndef ZEPHYL_DAEMON_INCARNATION_H
#define ZEPHYL_DAEMON_INCARNATION_H

#include <stdint.h>

/* The incarnation for a new engine of address and port (network order);
 * may sleep up to a second. */
uint32_t NewIncarnation(uint32_t address, uint16_t port);

#endif
