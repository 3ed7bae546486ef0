// Hand-driven stand-ins for what routing needs from the daemon: a manual
// clock (FakeTimers) and a network session's internal client (FakeSmHost)
// that records every listen and query and lets a test publish advisories
// and replies to the listens. Nothing runs by itself: a test advances the
// clock or publishes, and callbacks run inside that call.
#ifndef ZEPHYL_TESTS_ROUTER_FAKES_H
#define ZEPHYL_TESTS_ROUTER_FAKES_H

#include <map>
#include <string>
#include <vector>

#include "router/zpsm.h"

// Subjects and messages built from text, for tables of cases.
std::vector<unsigned char> S(const char *text);
// A message with the given string fields; more fields with the helpers.
class TestMsg {
 public:
  TestMsg();
  TestMsg &str(const char *name, const char *value);
  TestMsg &subj(const char *name, const char *text);
  TestMsg &addr(const char *name, uint32_t address);
  TestMsg &i32(const char *name, int32_t value);
  TestMsg &msg(const char *name, const TestMsg &inner);
  void *data() { return buf_.data(); }
  uint32_t size() const;

 private:
  std::vector<unsigned char> buf_;
};

class FakeTimers : public RtTimers {
 public:
  EvmEventId add(uint32_t ms, EvmProc proc, void *closure) override;
  EvmEventId addRepeating(uint32_t ms, EvmProc proc, void *closure) override;
  void remove(EvmEventId id) override;
  void reset(EvmEventId id, uint32_t ms) override;
  // Runs every timer due within ms, in time order; returns how many ran.
  int advance(uint64_t ms);
  uint64_t now() const { return now_; }
  size_t pending() const { return timers_.size(); }
  bool isPending(EvmEventId id) const { return timers_.count(id) != 0; }
  // Milliseconds until the timer fires, or -1.
  int64_t dueIn(EvmEventId id) const;

 private:
  struct Timer {
    uint64_t due;
    uint32_t interval;
    bool repeating;
    EvmProc proc;
    void *closure;
  };
  uint64_t now_ = 0;
  EvmEventId next_ = 1;
  std::map<EvmEventId, Timer> timers_;
};

struct SentQuery {
  std::string mtype, subject, reply;
  std::vector<unsigned char> message;
  std::string field(const char *name) const;
};

class FakeSmHost : public SmHost {
 public:
  // Runs on clock when given, else on its own timers_.
  explicit FakeSmHost(uint32_t address, FakeTimers *clock = nullptr);
  Session *session() override { return &session_; }
  uint32_t hostAddress() override { return address_; }
  const char *hostIdText() override { return hostId_; }
  void *listenSubject(const void *subject, SmListenProc proc, void *closure) override;
  void *listenInbox(char *name, int32_t size, SmListenProc proc, void *closure) override;
  void closeListen(void *listen) override;
  void sendMessage(const char *mtype, const ZpMsg *message, const void *subject,
                   const char *replyText) override;
  int32_t getHosts(ZpMsg *message, uint32_t size) override;
  RtTimers *timers() override { return clock_ ? clock_ : &timers_; }
  uint32_t advisorySource() override { return source; }

  // Publishes an advisory or reply as the daemon would to internal listens.
  int publish(const char *subject, TestMsg &data, uint32_t type = ZPMSG_MSG);
  // Sends data to the inbox that the last query named.
  int reply(TestMsg &data);
  size_t openListens() const { return listens_.size(); }

  FakeTimers timers_;
  uint32_t source = 0;  // the sender of what publish gives the listens
  std::vector<uint32_t> hosts;  // what getHosts reports
  bool failHosts = false;
  std::vector<SentQuery> queries;

 private:
  struct Listen {
    std::vector<unsigned char> subject;
    SmListenProc proc;
    void *closure;
  };
  Session session_{};
  FakeTimers *clock_;
  uint32_t address_;
  char hostId_[9];
  int inboxSerial_ = 0;
  std::map<void *, Listen> listens_;
  int nextListen_ = 1;
};

// Host ids and session names: address 10.0.0.n, session "0A00000n.<tag>".
uint32_t Addr(int n);
std::string SessionName(int host, const char *tag);

#endif
