/* Ending a record from inside one of its own callbacks.
 *
 * A record that a callback may end (a queue, an event-loop context, a client,
 * a network session, a listener) embeds one Reclaim. Every call that may call
 * out wraps the call-out in ReclaimScope; ending the record calls
 * reclaimEnd(). The record is freed by whoever leaves last: at once when no
 * call is on the stack, else by the outermost scope as it closes. After a
 * call-out, the caller checks scope.alive() before touching the record again.
 *
 *   void dispatch(Client *c) {
 *     ReclaimScope scope(c->reclaim, [c] { freeClient(c); });
 *     c->proc(c);                      // may end c
 *     if (!scope.alive()) return;      // c is freed when scope closes
 *     ...
 *   }
 *   void endClient(Client *c) {
 *     if (reclaimEnd(c->reclaim)) freeClient(c);
 *   }
 *
 * Single-threaded; the record owns its Reclaim and nothing else does.
 */
#ifndef ZEPHYL_FOUNDATION_RECLAIM_H
#define ZEPHYL_FOUNDATION_RECLAIM_H

#include <utility>

struct Reclaim {
  int depth = 0;       // calls on the stack that call out of the record
  bool ended = false;  // ended meanwhile: the last of them frees it
};

// Marks the record ended; true when nothing is on the stack and the caller
// must free it now. A second end is a no-op (false).
inline bool reclaimEnd(Reclaim &r) {
  if (r.ended) return false;
  r.ended = true;
  return r.depth == 0;
}

template <typename FreeProc>
class ReclaimScope {
 public:
  ReclaimScope(Reclaim &r, FreeProc freeProc) : r_(r), free_(std::move(freeProc)) { ++r_.depth; }
  ~ReclaimScope() {
    if (--r_.depth == 0 && r_.ended) free_();
  }
  ReclaimScope(const ReclaimScope &) = delete;
  ReclaimScope &operator=(const ReclaimScope &) = delete;
  bool alive() const { return !r_.ended; }

 private:
  Reclaim &r_;
  FreeProc free_;
};

#endif
