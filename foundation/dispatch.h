/* Dispatch depth: whether callbacks of this thread are running.
 *
 * The code that calls callbacks (an event manager's loop, the library's
 * walks over the application's listeners) marks the dispatch with a
 * DispatchScope. While one is on the stack, senders may gather their data
 * and enlist a Deferred entry here instead of writing at once; when the
 * outermost scope closes, every enlisted entry is flushed in the order it
 * was enlisted. Outside a dispatch nothing gathers, so a program that runs
 * no loop never has data waiting on one.
 *
 * Ownership: entries are embedded in their owners' records; an owner that
 * ends with its entry enlisted removes it first (dispatchDelist).
 * One list per thread; entries never cross threads. */
#ifndef ZEPHYL_FOUNDATION_DISPATCH_H
#define ZEPHYL_FOUNDATION_DISPATCH_H

struct Deferred {
  Deferred *next = nullptr;
  Deferred *prev = nullptr;
  bool enlisted = false;
  void (*flush)(Deferred *entry) = nullptr;  // sends what the owner gathered
};

// Callbacks of this thread on the stack.
int dispatchDepth();
void dispatchEnter();
// The outermost leave flushes every enlisted entry.
void dispatchLeave();

// Appends the entry to the flush list unless it is on it already.
void dispatchEnlist(Deferred *entry);
void dispatchDelist(Deferred *entry);
// The most recently enlisted entry, or null.
Deferred *dispatchLastEnlisted();
// Flushes and delists every entry now, in enlisting order (an event loop
// calls this before it waits, also when loops are nested).
void dispatchFlushAll();

class DispatchScope {
 public:
  DispatchScope() { dispatchEnter(); }
  ~DispatchScope() { dispatchLeave(); }
  DispatchScope(const DispatchScope &) = delete;
  DispatchScope &operator=(const DispatchScope &) = delete;
};

#endif
