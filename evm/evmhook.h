/* Test hook of the default event manager; not part of the public interface.
 *
 * The hook runs inside a pass after the loop has looked at its signal flags
 * and right before it waits in poll: the one moment at which a signal must
 * not be held back until the wait ends (tests raise a signal there), and the
 * moment by which work the pass gathered must have left (tests look at a
 * peer's socket there). waitMs is the wait about to start, -1 for no limit;
 * 0 means the loop only looks and goes on at once. */
#ifndef ZEPHYL_EVM_EVMHOOK_H
#define ZEPHYL_EVM_EVMHOOK_H

/* nullptr removes the hook. */
void evmHook_SetBeforeWait(void (*hook)(long waitMs));

#endif
