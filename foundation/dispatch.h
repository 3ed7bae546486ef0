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

// The thread's state, read inline on every put (no dynamic initialisation,
// so plain thread-local storage serves).
extern __thread int dispatchDepthNow;
extern __thread Deferred *dispatchTail;

// Callbacks of this thread on the stack.
inline int dispatchDepth() { return dispatchDepthNow; }
inline void dispatchEnter() { ++dispatchDepthNow; }
void dispatchFlushAll();
// The outermost leave flushes every enlisted entry.
inline void dispatchLeave() {
  if (--dispatchDepthNow == 0) dispatchFlushAll();
}

void dispatchAppend(Deferred *entry);
// Appends the entry to the flush list unless it is on it already.
inline void dispatchEnlist(Deferred *entry) {
  if (!entry->enlisted) dispatchAppend(entry);
}
void dispatchDelist(Deferred *entry);
// The most recently enlisted entry, or null.
inline Deferred *dispatchLastEnlisted() { return dispatchTail; }
// dispatchFlushAll (above) flushes and delists every entry now, in
// enlisting order; an event loop calls it before it waits, also when loops
// are nested.

class DispatchScope {
 public:
  DispatchScope() { dispatchEnter(); }
  ~DispatchScope() { dispatchLeave(); }
  DispatchScope(const DispatchScope &) = delete;
  DispatchScope &operator=(const DispatchScope &) = delete;
};

#endif
