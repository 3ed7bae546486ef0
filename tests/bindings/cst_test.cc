// libzpcst.so on an event manager of the application's own: this file
// supplies the zpevm_ operations (a small poll loop) and drives the library
// against the fake daemon: open, listen, receive, request, lose the daemon
// and reconnect on this loop's timers, end the session inside a callback.
#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "client/client_testing.h"
#include "support/fake_daemon.h"
#include "zephyl/zp.h"
#include "zephyl/zpevm.h"

using namespace zptest;
using Clock = std::chrono::steady_clock;

namespace {

// The application's event manager: one record per watch or timer, ids never
// reused, a loop that polls until the session's terminatePending is set.
struct Event {
  EvmEventId id;
  Session *session;
  bool isTimer;
  int fd;
  short events;
  Clock::time_point due;
  uint32_t repeat;  // ms; 0 for a one-shot timer
  EvmProc proc;
  void *closure;
};

struct AppLoop {
  std::vector<Event> events;
  EvmEventId nextId = 1;
  int calls = 0;             // operations the library called
  bool refuseWrites = false;  // write watches are refused, as by a loop out of memory
};

AppLoop *loopOf(Session *session) { return static_cast<AppLoop *>(zp_GetEvmContext(session)); }

Event *find(AppLoop *loop, EvmEventId id) {
  for (Event &e : loop->events)
    if (e.id == id) return &e;
  return nullptr;
}

int32_t add(Session *session, EvmEventId *id, Event e) {
  AppLoop *loop = loopOf(session);
  if (loop == nullptr) return ZPEVM_NOT_INITIALIZED;
  loop->calls++;
  e.id = loop->nextId++;
  e.session = session;
  loop->events.push_back(e);
  *id = e.id;
  return ZPEVM_OK;
}

int32_t remove(Session *session, EvmEventId id) {
  AppLoop *loop = loopOf(session);
  loop->calls++;
  auto at = std::find_if(loop->events.begin(), loop->events.end(),
                         [id](const Event &e) { return e.id == id; });
  if (at == loop->events.end()) return ZPEVM_INVALID_ID;
  loop->events.erase(at);
  return ZPEVM_OK;
}

Clock::time_point after(uint32_t ms) { return Clock::now() + std::chrono::milliseconds(ms); }

}  // namespace

extern "C" {

int32_t zpevm_AddIo(Session *session, EvmEventId *id, int32_t fd, uint32_t condition, EvmProc proc,
                    void *closure) {
  short events = condition == ZPEVM_READ ? POLLIN : condition == ZPEVM_WRITE ? POLLOUT : POLLPRI;
  AppLoop *loop = loopOf(session);
  if (loop != nullptr && loop->refuseWrites && events == POLLOUT) return ZPEVM_NO_MEMORY;
  return add(session, id, Event{0, nullptr, false, fd, events, {}, 0, proc, closure});
}
int32_t zpevm_RemoveIo(Session *session, EvmEventId id) { return remove(session, id); }
int32_t zpevm_AddTimer(Session *session, EvmEventId *id, uint32_t ms, EvmProc proc, void *closure) {
  return add(session, id, Event{0, nullptr, true, -1, 0, after(ms), 0, proc, closure});
}
int32_t zpevm_AddRepeatingTimer(Session *session, EvmEventId *id, uint32_t ms, EvmProc proc,
                                void *closure) {
  return add(session, id, Event{0, nullptr, true, -1, 0, after(ms), ms, proc, closure});
}
int32_t zpevm_RemoveTimer(Session *session, EvmEventId id) { return remove(session, id); }
int32_t zpevm_ResetTimer(Session *session, EvmEventId id, uint32_t ms) {
  Event *e = find(loopOf(session), id);
  if (e == nullptr) return ZPEVM_INVALID_ID;
  e->due = after(ms);
  if (e->repeat != 0) e->repeat = ms;
  return ZPEVM_OK;
}

int32_t zpevm_MainLoop(Session *session) {
  AppLoop *loop = loopOf(session);
  if (loop == nullptr) return ZPEVM_NOT_INITIALIZED;
  while (!session->terminatePending) {
    // Due timers first, each looked up again since a callback may remove it.
    std::vector<EvmEventId> due;
    for (const Event &e : loop->events)
      if (e.isTimer && e.due <= Clock::now()) due.push_back(e.id);
    for (EvmEventId id : due) {
      Event *e = find(loop, id);
      if (e == nullptr || session->terminatePending) continue;
      Event copy = *e;
      if (copy.repeat != 0) e->due = after(copy.repeat);
      else remove(session, id);
      copy.proc(copy.session, copy.closure, ZPEVM_TIMER, id);
    }
    if (session->terminatePending) break;
    std::vector<pollfd> fds;
    std::vector<EvmEventId> ids;
    int wait = 50;
    for (const Event &e : loop->events) {
      if (e.isTimer) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(e.due - Clock::now());
        wait = std::max(0, std::min(wait, (int)left.count()));
      } else {
        fds.push_back({e.fd, e.events, 0});
        ids.push_back(e.id);
      }
    }
    poll(fds.data(), fds.size(), wait);
    for (size_t i = 0; i < fds.size() && !session->terminatePending; i++) {
      if (fds[i].revents == 0) continue;
      Event *e = find(loop, ids[i]);
      if (e != nullptr) e->proc(e->session, e->closure, ZPEVM_IO, e->id);
    }
  }
  return ZPEVM_OK;
}

}  // extern "C"

namespace {

// Runs the application's loop through a record of its own until done() or
// the deadline.
bool runUntil(AppLoop *loop, const std::function<bool()> &done, int ms = 5000) {
  Session driver{};
  zp_SetEvmContext(&driver, loop);
  struct Check {
    const std::function<bool()> *done;
    Clock::time_point deadline;
  } check{&done, after((uint32_t)ms)};
  EvmEventId tick = 0;
  zpevm_AddRepeatingTimer(&driver, &tick, 1,
                          [](Session *s, void *c, int32_t, EvmEventId) {
                            Check *k = static_cast<Check *>(c);
                            if ((*k->done)() || Clock::now() > k->deadline) s->terminatePending = 1;
                          },
                          &check);
  zpevm_MainLoop(&driver);
  zpevm_RemoveTimer(&driver, tick);
  return done();
}

TEST(ApplicationEventManager, CarriesASessionThroughItsWholeLife) {
  FakeDaemon fake;
  AppLoop loop;
  Session *s = nullptr;
  ASSERT_EQ(ZP_OK, zp_InitEvm(&s, &loop, nullptr, nullptr, fake.spec().c_str()));
  EXPECT_EQ(&loop, zp_GetEvmContext(s));
  EXPECT_GT(loop.calls, 0);

  // Listen and receive.
  Recorder r;
  Listener *l = nullptr;
  ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &l, "CST.X", Recorder::proc, &r));
  fake.send(dataEnvelope("D", "CST.X", MsgBuilder().i32("n", 1).bytes()));
  ASSERT_TRUE(runUntil(&loop, [&] { return r.got.size() == 1; }));
  EXPECT_EQ("CST.X", r.got[0].subject);

  // A request and its answer.
  Recorder answers;
  Listener *inbox = nullptr;
  ASSERT_EQ(ZP_OK, zp_Rpc(s, &inbox, "CST.SVC", ZPMSG_STRING, 0, "q", Recorder::proc, &answers));
  std::string name = std::string("_INBOX.") + s->sessionName + ".4";
  ASSERT_TRUE(runUntil(&loop, [&] {
    for (const FakeMsg &m : fake.received())
      if (m.summary() == "D CST.SVC return=" + name) return true;
    return false;
  }));
  fake.send(dataEnvelope("D", name, MsgBuilder().i32("n", 2).bytes()));
  ASSERT_TRUE(runUntil(&loop, [&] { return answers.got.size() == 1; }));

  // The daemon goes; the reconnection runs on this loop's timers.
  fake.hangUp();
  ASSERT_TRUE(runUntil(&loop, [&] { return fake.connections() == 2 && s->link != nullptr; }));
  fake.send(dataEnvelope("D", "CST.X", MsgBuilder().i32("n", 3).bytes()));
  ASSERT_TRUE(runUntil(&loop, [&] { return r.got.size() == 2; }));

  // The end, from inside a callback, under zp_MainLoop.
  r.action = [](const Delivery &d) { zp_Term(d.session); };
  fake.send(dataEnvelope("D", "CST.X", MsgBuilder().i32("n", 4).bytes()));
  zp_MainLoop(s);
  EXPECT_EQ(3u, r.got.size());
  EXPECT_TRUE(fake.waitForTerminations(1));
  // Everything the library registered is gone again.
  EXPECT_TRUE(loop.events.empty());
}

// Between the application loop's callbacks nothing runs the library: each
// send is on its way as it returns. Inside a callback what it sends leaves
// as the library's dispatch returns, without another turn of the loop.
TEST(ApplicationEventManager, SendsLeaveWithoutATurnOfTheLoop) {
  FakeDaemon fake;
  AppLoop loop;
  Session *s = nullptr;
  ASSERT_EQ(ZP_OK, zp_InitEvm(&s, &loop, nullptr, nullptr, fake.spec().c_str()));
  ASSERT_TRUE(fake.waitForCount(3));  // the exchange: "I", "L", "I"
  for (int i = 0; i < 3; i++) ASSERT_EQ(ZP_OK, zp_Send(s, "CST.OUT", ZPMSG_STRING, 0, "x"));
  EXPECT_TRUE(fake.waitForCount(6));

  Recorder r;
  r.action = [](const Delivery &d) {
    for (int i = 0; i < 3; i++) zp_Send(d.session, "CST.ECHO", ZPMSG_STRING, 0, "y");
  };
  Listener *l = nullptr;
  ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &l, "CST.IN", Recorder::proc, &r));
  ASSERT_TRUE(fake.waitForCount(7));
  fake.send(dataEnvelope("D", "CST.IN", MsgBuilder().i32("n", 1).bytes()));
  ASSERT_TRUE(runUntil(&loop, [&] { return r.got.size() == 1; }));
  EXPECT_TRUE(fake.waitForCount(10));
  EXPECT_EQ(ZP_OK, zp_Term(s));
}

// A message that has to wait while the loop cannot watch the socket for
// room is refused, and not sent later either: the application sees every
// failure, and every success arrives.
TEST(ApplicationEventManager, ASendThatCannotBeScheduledIsRefused) {
  FakeDaemon fake;
  AppLoop loop;
  Session *s = nullptr;
  ASSERT_EQ(ZP_OK, zp_InitEvm(&s, &loop, nullptr, nullptr, fake.spec().c_str()));
  ASSERT_TRUE(fake.waitForCount(3));
  fake.setReading(false);
  loop.refuseWrites = true;
  const std::string value(10000, 'v');
  int taken = 0;
  int32_t rc = ZP_OK;
  for (int i = 0; i < 3000 && rc == ZP_OK; i++) {
    rc = zp_Send(s, "CST.FULL", ZPMSG_STRING, 0, value.c_str());
    if (rc == ZP_OK) taken++;
  }
  EXPECT_EQ(ZP_ALLOC_FAILED, rc) << "a send that cannot be scheduled reported success";
  loop.refuseWrites = false;
  fake.setReading(true);
  ASSERT_EQ(ZP_OK, zp_Send(s, "CST.LAST", ZPMSG_STRING, 0, "last"));
  ASSERT_TRUE(runUntil(&loop, [&] {
    for (const FakeMsg &m : fake.received())
      if (m.summary() == "D CST.LAST") return true;
    return false;
  }, 10000));
  int arrived = 0;
  for (const FakeMsg &m : fake.received()) arrived += m.summary() == "D CST.FULL";
  EXPECT_EQ(taken, arrived);
  EXPECT_EQ(ZP_OK, zp_Term(s));
}

TEST(ApplicationEventManager, ContextEntries) {
  EXPECT_EQ(ZP_INVALID_SESSION, zp_SetEvmContext(nullptr, nullptr));
  EXPECT_EQ(nullptr, zp_GetEvmContext(nullptr));
  Session s{};
  int context;
  EXPECT_EQ(ZP_OK, zp_SetEvmContext(&s, &context));
  EXPECT_EQ(&context, zp_GetEvmContext(&s));
}

}  // namespace
