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
    if (done()) return true;
    Check check{&done, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)};
    EvmEventId timer = 0;
    zpevm_AddRepeatingTimer(&driver_, &timer, 1, tick, &check);
    zpevm_AddContextReference(driver_.evmContext);  // the loop's return releases one
    driver_.terminatePending = 0;
    zpevm_MainLoop(&driver_);
    zpevm_RemoveTimer(&driver_, timer);
    return done();
  }
  // Runs for about ms milliseconds.
  void runFor(int ms) {
    runUntil([] { return false; }, ms);
  }

 private:
  struct Check {
    const std::function<bool()> *done;
    std::chrono::steady_clock::time_point deadline;
  };
  static void tick(Session *session, void *closure, int32_t, EvmEventId) {
    Check *c = static_cast<Check *>(closure);
    if ((*c->done)() || std::chrono::steady_clock::now() > c->deadline) session->terminatePending = 1;
  }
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
