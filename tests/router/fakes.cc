/*
 * Test doubles that run only when called: messages built field by field, a clock moved by hand,
 * and a session host that records what is sent and delivers what a test publishes. Listens go into
 * a map under a made-up key; publishing matches the subject against a temporary subject tree
 * holding those keys, then calls each matched listen before returning. Timer callbacks likewise
 * run inside the advance call. Callbacks may add or remove timers and listens, so both loops copy
 * an entry before calling it.
 */
#include "router/fakes.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "foundation/subject.h"
#include "foundation/sublist.h"

// Text that does not convert gives an empty vector, not an error.
std::vector<unsigned char> S(const char *text) {
  std::vector<unsigned char> out(SUBJ_TEXT_MAX_LENGTH + 8);
  int32_t length = subjFromString(out.data(), static_cast<int32_t>(out.size()), text, '.');
  out.resize(length > 0 ? length : 0);
  return out;
}

static Session scratch{};

TestMsg::TestMsg() : buf_(65536) { zpmsg_Init(nullptr, buf_.data(), buf_.size()); }

uint32_t TestMsg::size() const {
  uint32_t length = 0;
  zpmsg_Length(nullptr, buf_.data(), &length);
  return length;
}

TestMsg &TestMsg::str(const char *name, const char *value) {
  zpmsg_Append(&scratch, buf_.data(), buf_.size(), name, ZPMSG_STRING, 0, value);
  return *this;
}

TestMsg &TestMsg::subj(const char *name, const char *text) {
  auto s = S(text);
  zpmsg_Append(&scratch, buf_.data(), buf_.size(), name, ZPMSG_SUBJECT, s.size(), s.data());
  return *this;
}

TestMsg &TestMsg::addr(const char *name, uint32_t address) {
  zpmsg_Append(&scratch, buf_.data(), buf_.size(), name, ZPMSG_IPDATA, 4, &address);
  return *this;
}

TestMsg &TestMsg::i32(const char *name, int32_t value) {
  zpmsg_Append(&scratch, buf_.data(), buf_.size(), name, ZPMSG_INT, 4, &value);
  return *this;
}

TestMsg &TestMsg::msg(const char *name, const TestMsg &inner) {
  zpmsg_Append(&scratch, buf_.data(), buf_.size(), name, ZPMSG_MSG, inner.size(),
               inner.buf_.data());
  return *this;
}

EvmEventId FakeTimers::add(uint32_t ms, EvmProc proc, void *closure) {
  timers_[next_] = Timer{now_ + ms, ms, false, proc, closure};
  return next_++;
}

// A zero interval becomes a one-shot timer: repeating, it would stay due at the current time and
// advance would never end.
EvmEventId FakeTimers::addRepeating(uint32_t ms, EvmProc proc, void *closure) {
  timers_[next_] = Timer{now_ + ms, ms, ms != 0, proc, closure};
  return next_++;
}

void FakeTimers::remove(EvmEventId id) { timers_.erase(id); }

// An unknown id is ignored. The new time counts from now, and a repeating timer also keeps it as
// its period.
void FakeTimers::reset(EvmEventId id, uint32_t ms) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  it->second.due = now_ + ms;
  if (it->second.repeating) it->second.interval = ms;
}

int64_t FakeTimers::dueIn(EvmEventId id) const {
  auto it = timers_.find(id);
  return it == timers_.end() ? -1 : static_cast<int64_t>(it->second.due - now_);
}

// With one timer repeating every 30 ms, advance(100) from time 0 runs it at 30, 60 and 90 and
// returns 3. The clock stops at 100, so dueIn then gives 20.
int FakeTimers::advance(uint64_t ms) {
  uint64_t end = now_ + ms;
  int ran = 0;
  for (;;) {
    // Searched afresh each pass, since a callback can change the set. Equal due times run in order
    // of id, the order in which they were added.
    auto next = std::min_element(timers_.begin(), timers_.end(), [](const auto &a, const auto &b) {
      return a.second.due < b.second.due || (a.second.due == b.second.due && a.first < b.first);
    });
    if (next == timers_.end() || next->second.due > end) break;
    now_ = std::max(now_, next->second.due);
    EvmEventId id = next->first;
    Timer timer = next->second;
    // Rescheduled or erased before the call, so that the callback can remove or reset its own
    // timer and have that stand.
    if (timer.repeating) {
      next->second.due = now_ + timer.interval;
    } else {
      timers_.erase(next);
    }
    timer.proc(nullptr, timer.closure, ZPEVM_TIMER, id);
    ran++;
  }
  now_ = end;
  return ran;
}

std::string SentQuery::field(const char *name) const {
  uint32_t type, size;
  void *data;
  Session session{};
  if (zpmsg_Get(&session, message.data(), name, &type, &size, &data) != 0) return "<none>";
  if (type != ZPMSG_STRING) return "<type>";
  return std::string(static_cast<const char *>(data), strnlen(static_cast<char *>(data), size));
}

FakeSmHost::FakeSmHost(uint32_t address, FakeTimers *clock) : clock_(clock), address_(address) {
  snprintf(hostId_, sizeof hostId_, "%08X", ntohl(address));
}

// The key is a counter starting at 1, so it is never null, and it is never dereferenced. The
// subject bytes are copied because listenInbox passes a temporary.
void *FakeSmHost::listenSubject(const void *subject, SmListenProc proc, void *closure) {
  void *key = reinterpret_cast<void *>(static_cast<uintptr_t>(nextListen_++));
  const unsigned char *bytes = static_cast<const unsigned char *>(subject);
  listens_[key] = Listen{{bytes, bytes + subjLength(subject)}, proc, closure};
  return key;
}

void *FakeSmHost::listenInbox(char *name, int32_t size, SmListenProc proc, void *closure) {
  char text[64];
  snprintf(text, sizeof text, "_INBOX.%s.DAEMON.%d", hostId_, ++inboxSerial_);
  // The name needs room for its terminator too, so a length equal to size is refused.
  if (static_cast<int32_t>(strlen(text)) >= size) return nullptr;
  strcpy(name, text);
  return listenSubject(S(text).data(), proc, closure);
}

void FakeSmHost::closeListen(void *listen) { listens_.erase(listen); }

void FakeSmHost::sendMessage(const char *mtype, const ZpMsg *message, const void *subject,
                             const char *replyText) {
  char text[SUBJ_TEXT_MAX_LENGTH];
  subjToString(text, sizeof text, subject, '.');
  uint32_t length = 0;
  zpmsg_Length(nullptr, message, &length);
  const unsigned char *bytes = static_cast<const unsigned char *>(message);
  queries.push_back(SentQuery{mtype, text, replyText ? replyText : "", {bytes, bytes + length}});
}

// Stops at the first append that fails, leaving the earlier addresses in the message.
int32_t FakeSmHost::getHosts(ZpMsg *message, uint32_t size) {
  if (failHosts) return ZP_INVALID_ARG;
  for (uint32_t address : hosts) {
    int32_t rc = zpmsg_Append(&scratch, message, size, nullptr, ZPMSG_IPDATA, 4, &address);
    if (rc != 0) return rc;
  }
  return 0;
}

int FakeSmHost::publish(const char *subjectText, TestMsg &data, uint32_t type) {
  auto subject = S(subjectText);
  SubList *tree = subListCreate();
  std::vector<SubListHandle> handles(listens_.size());
  size_t i = 0;
  for (auto &entry : listens_) subListInsert(tree, &handles[i++], entry.second.subject.data(), entry.first);
  std::vector<void *> matched;
  subListMatch(
      tree, subject.data(),
      [](void *arg, void *item) {
        static_cast<std::vector<void *> *>(arg)->push_back(item);
        return int32_t{0};
      },
      &matched);
  i = 0;
  // Walks the map in the same order as the inserts, so each handle meets its own key. This must
  // come before the callbacks, which can change the map.
  for (auto &entry : listens_) subListDeleteItem(&handles[i++], entry.first);
  subListDestroy(tree);
  int delivered = 0;
  for (void *key : matched) {
    auto it = listens_.find(key);
    // An earlier callback may have closed this listen; it is then skipped and not counted.
    if (it == listens_.end()) continue;
    Listen listen = it->second;
    listen.proc(listen.closure, subject.data(), nullptr, type, data.size(), data.data());
    delivered++;
  }
  return delivered;
}

int FakeSmHost::reply(TestMsg &data) {
  if (queries.empty()) return 0;
  return publish(queries.back().reply.c_str(), data);
}

uint32_t Addr(int n) { return htonl(0x0A000000u + n); }

std::string SessionName(int host, const char *tag) {
  char text[64];
  snprintf(text, sizeof text, "%08X.%s", 0x0A000000u + host, tag);
  return text;
}
