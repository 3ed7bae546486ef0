/* Test hook of the default event manager; not part of the public interface.
 *
 * The hook runs inside a pass after the loop has looked at its signal flags
 * and right before it blocks in poll: the one moment at which a signal must
 * not be held back until the wait ends. Tests raise a signal there. */
#ifndef ZEPHYL_EVM_EVMHOOK_H
#define ZEPHYL_EVM_EVMHOOK_H

/* nullptr removes the hook. */
void evmHook_SetBeforeWait(void (*hook)());

#endif
