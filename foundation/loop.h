/* Event loops, as the link sees them.
 *
 * Whether a loop serves a context: a session's queue never blocks while the
 * application's event loop runs (the loop sends what the socket could not
 * take, on write readiness), and waits for the socket, bounded, while none
 * does (nobody else would send it). The X Toolkit's and an application's
 * own event manager are taken to run their loop always. The default event
 * manager, when linked, sets the rule for its contexts: a context's loop
 * runs while a zpevm_MainLoop of it (zp_MainLoop included) is on the stack.
 *
 * Gathering, for the daemons: a stream that gathers (a daemon's end of a
 * link) keeps the records put while its loop runs in its send buffer and
 * enlists a Gathered entry here; the default event manager sends every
 * enlisted entry before it waits, and when its loop returns. One send per
 * stream and pass, however many messages a pass writes to a client.
 *
 * Ownership: entries are embedded in their owners' records; an owner that
 * ends with its entry enlisted removes it first (gatherDelist).
 * The rule is the process's; the list is each thread's own. */
#ifndef ZEPHYL_FOUNDATION_LOOP_H
#define ZEPHYL_FOUNDATION_LOOP_H

// Answers whether the loop of an event manager context runs now.
typedef bool (*LoopRunsProc)(void *context);

// Set once by the default event manager; unset, every loop runs.
void loopSetRule(LoopRunsProc proc);
bool loopRuns(void *context);

struct Gathered {
  Gathered *next = nullptr;
  Gathered *prev = nullptr;
  bool enlisted = false;
  void (*flush)(Gathered *entry) = nullptr;  // sends what the owner gathered
};

void gatherAppend(Gathered *entry);
// Appends the entry to the list unless it is on it already.
inline void gatherEnlist(Gathered *entry) {
  if (!entry->enlisted) gatherAppend(entry);
}
void gatherDelist(Gathered *entry);
// Flushes and delists every entry now, in enlisting order.
void gatherFlushAll();

#endif
