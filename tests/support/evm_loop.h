// Running a default event manager context from a test: the loop runs until a
// condition holds or a deadline passes (never longer), and a context the test
// made is released at its end.
//
// Header only, on the public event manager interface, so that tests of the
// link, the client library and the system tests share it without a library.
// The condition is called from a 1 ms timer inside the loop, and once before
// it starts; it must not end the context.
#ifndef ZEPHYL_TESTS_SUPPORT_EVM_LOOP_H
#define ZEPHYL_TESTS_SUPPORT_EVM_LOOP_H

#include <chrono>
#include <functional>

#include "zephyl/zpevm.h"
#include "zephyl/zptypes.h"

namespace zptest {

namespace evmloop {

struct Check {
  const std::function<bool()> *done;
  std::chrono::steady_clock::time_point deadline;
};

inline void tick(Session *session, void *closure, int32_t, EvmEventId) {
  Check *c = static_cast<Check *>(closure);
  if ((*c->done)() || std::chrono::steady_clock::now() > c->deadline) session->terminatePending = 1;
}

}  // namespace evmloop

// Runs the loop of loop->evmContext through the record `loop` until done()
// holds or timeoutMs passes; returns done(). The record's terminatePending is
// clear before and after, and the context keeps its references.
inline bool runLoopUntil(Session *loop, const std::function<bool()> &done, int timeoutMs) {
  if (done()) return true;
  evmloop::Check check{&done,
                       std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)};
  EvmEventId timer = 0;
  zpevm_AddRepeatingTimer(loop, &timer, 1, evmloop::tick, &check);
  zpevm_AddContextReference(loop->evmContext);  // the loop's return releases one
  loop->terminatePending = 0;
  zpevm_MainLoop(loop);
  loop->terminatePending = 0;
  zpevm_RemoveTimer(loop, timer);
  return done();
}

// Releases the reference zpevm_Make gave: a loop on a record of its own,
// terminated on entry, returns at once and frees the context when that was
// the last reference.
inline void releaseContext(void *context) {
  Session last{};
  last.evmContext = context;
  last.terminatePending = 1;
  zpevm_MainLoop(&last);
}

}  // namespace zptest

#endif
