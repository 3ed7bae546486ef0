// Helpers for the client library tests: a loop driver that runs an event
// manager context until a condition holds (always bounded), and a recorder
// of listener callbacks.
#ifndef ZEPHYL_TESTS_CLIENT_CLIENT_TESTING_H
#define ZEPHYL_TESTS_CLIENT_CLIENT_TESTING_H

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/evm_loop.h"
#include "zephyl/zp.h"
#include "zephyl/zpevm.h"
#include "zephyl/zpmsg.h"

namespace zptest {

// Runs the loop of a context through a session record of its own, so that
// the sessions under test keep their flags to themselves.
class LoopDriver {
 public:
  explicit LoopDriver(void *context) : driver_{} { driver_.evmContext = context; }

  // Runs until done() holds or timeoutMs passes; returns done().
  bool runUntil(const std::function<bool()> &done, int timeoutMs = 5000) {
    return runLoopUntil(&driver_, done, timeoutMs);
  }
  // Runs for about ms milliseconds.
  void runFor(int ms) {
    runUntil([] { return false; }, ms);
  }
  // Calls work once from a callback of the loop, as a program whose loop
  // runs calls the library (its sends never wait for the socket), and
  // returns once it has.
  void inLoop(const std::function<void()> &work) {
    struct Once {
      const std::function<void()> *work;
      bool done;
    } once{&work, false};
    EvmEventId timer = 0;
    zpevm_AddTimer(&driver_, &timer, 0, [](Session *, void *c, int32_t, EvmEventId) {
      Once *o = static_cast<Once *>(c);
      (*o->work)();
      o->done = true;
    }, &once);
    runUntil([&] { return once.done; }, 60000);
  }

 private:
  Session driver_;
};

// One callback as a listener saw it; values are copied during the call.
struct Delivery {
  Session *session;
  std::string subject;
  std::string reply;  // "(none)" for no reply subject
  uint32_t type;
  std::vector<unsigned char> data;
  void *closure;
  bool terminated;  // a string value ends with a NUL (at most one byte past its size)
  std::string text() const { return std::string(data.begin(), data.end()); }
};

// Records every callback it is the closure of; an optional action runs
// inside the callback, after recording.
struct Recorder {
  std::vector<Delivery> got;
  std::function<void(const Delivery &)> action;

  static void proc(Session *session, const char *subject, const char *reply, uint32_t type,
                   uint32_t size, void *data, void *closure) {
    Recorder *r = static_cast<Recorder *>(closure);
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    bool terminated = type == ZPMSG_STRING && size > 0 &&
                      (bytes[size - 1] == '\0' || bytes[size] == '\0');
    r->got.push_back({session, subject, reply ? reply : "(none)", type,
                      std::vector<unsigned char>(bytes, bytes + size), closure, terminated});
    if (r->action) r->action(r->got.back());
  }
};

// The string field of a message, "" when absent.
inline std::string field(const void *msg, const char *name) {
  Session s{};
  uint32_t type = 0, size = 0;
  void *data = nullptr;
  if (zpmsg_Get(&s, msg, name, &type, &size, &data) != ZP_OK || type != ZPMSG_STRING) return "";
  return std::string(static_cast<const char *>(data), strnlen(static_cast<char *>(data), size));
}

}  // namespace zptest

#endif
