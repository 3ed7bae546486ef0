// A fake daemon for client library tests: it speaks the link handshake and
// the record framing by hand on its own thread, records every message a
// client sends, and answers or misbehaves as the test scripts it.
//
// Use: construct it (it listens on 127.0.0.1, on a port the kernel picks), open sessions with spec(), then check received() or wait with
// waitFor(). The thread touches no state of the library under test (no
// event manager, no queue): only sockets, and the message functions with a
// session record of its own. Every wait is bounded.
//
// Ownership: the FakeDaemon owns its thread, its sockets and every recorded
// message; received() hands out copies. Scripting calls (setAnswer, send,
// hangUp, ...) may be made from the test's thread at any time; they run on
// the fake's thread in order. Answer procedures run on the fake's thread.
#ifndef ZEPHYL_TESTS_SUPPORT_FAKE_DAEMON_H
#define ZEPHYL_TESTS_SUPPORT_FAKE_DAEMON_H

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zephyl/zptypes.h"

namespace zptest {

using Bytes = std::vector<unsigned char>;

// Builds a message field by field (wraps zpmsg_Append).
class MsgBuilder {
 public:
  MsgBuilder();
  MsgBuilder &str(const char *name, const std::string &value);
  MsgBuilder &subject(const char *name, const std::string &dotted);
  MsgBuilder &msg(const char *name, const Bytes &nested);
  MsgBuilder &ipaddr(const char *name, uint32_t netOrder);
  MsgBuilder &ipport(const char *name, uint16_t netOrder);
  MsgBuilder &i32(const char *name, int32_t value);
  MsgBuilder &raw(const char *name, uint32_t type, const void *data, uint32_t size);
  Bytes bytes() const;

 private:
  Session session_;
  Bytes buf_;
};

// One message as it arrived, with readers for its fields.
struct FakeMsg {
  int connection = 0;  // numbered from 1 in the order of acceptance
  Bytes bytes;
  std::string mtype() const { return text("mtype"); }
  bool has(const char *field) const;
  // A string field ("" when absent), or a subject field as dotted text.
  std::string text(const char *field) const;
  std::string subject(const char *field = "sub") const;
  // A one-line summary: the kind, then "sub" and "return" when present.
  std::string summary() const;
};

// The daemon's usual envelopes.
Bytes initAccepted(uint32_t addrNetOrder, uint16_t portNetOrder);
Bytes initRefused(int32_t code);
Bytes dataEnvelope(const char *mtype, const std::string &subject, const Bytes &value,
                   const char *reply = nullptr);
// An advisory envelope ("A") as the daemon builds it.
Bytes advisoryEnvelope(const std::string &advClass, const std::string &name);

class FakeDaemon {
 public:
  // Given the first "I" of a connection, returns the answer to send (an
  // empty answer sends nothing).
  using AnswerProc = std::function<Bytes(const FakeMsg &firstInit)>;

  FakeDaemon();
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon &) = delete;
  FakeDaemon &operator=(const FakeDaemon &) = delete;

  // "tcp:127.0.0.1:<port>": names a host, so the library never starts a
  // daemon for it.
  std::string spec() const;
  uint32_t addr() const { return addr_; }  // network order
  int port() const { return port_; }

  // Scripting; each takes effect on the fake's thread, in order.
  void setAnswer(AnswerProc answer);       // default: accept, as the daemon does
  void setConnectedAdvisory(bool on);      // ZPD.CONNECTED after a second "I" (default on)
  void setClientEnqueueLimit(int16_t n);   // handed to the client in the handshake (default 0)
  void setReading(bool on);                // stop or resume reading the clients
  // Reads at most this many bytes of each client per 100 ms (0: as they come).
  void setSlowReading(size_t bytesPerRound);
  // Off: a terminate record is counted but never echoed; the connection
  // stays open and gets a ping every 100 ms instead (default on).
  void setEchoTerminate(bool on);
  void send(const Bytes &envelope);        // to the newest connection
  void sendOn(int connection, const Bytes &envelope);  // to the one numbered so
  void sendRaw(const Bytes &bytes);        // raw bytes to the newest connection
  void hangUp();                           // closes every connection
  void setListening(bool on);              // closes or reopens the port (same number)

  // What arrived so far, and ways to wait for it (bounded).
  std::vector<FakeMsg> received() const;
  std::vector<std::string> summaries() const;
  bool waitFor(const std::function<bool(const std::vector<FakeMsg> &)> &done,
               int timeoutMs = 5000) const;
  bool waitForCount(size_t n, int timeoutMs = 5000) const;
  int connections() const;     // accepted so far
  int terminations() const;    // terminate records echoed
  bool waitForTerminations(int n, int timeoutMs = 5000) const;

  // Runs fn on the fake's thread and waits for it.
  void sync(const std::function<void()> &fn = {});

 private:
  struct Conn;
  Conn *connection(int number);
  void run();
  void post(std::function<void()> fn);
  bool openPort();
  void acceptOne();
  void readFrom(Conn &conn, size_t limit);
  void slowRound();
  void handle(Conn &conn, Bytes message);
  void sendTo(Conn &conn, const Bytes &envelope);
  void closeConn(Conn &conn);

  uint32_t addr_ = 0;
  int port_ = 0;
  int listenFd_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;
  bool stopping_ = false;
  bool reading_ = true;
  size_t slowBytes_ = 0;
  bool echoTerminate_ = true;
  bool connectedAdvisory_ = true;
  int16_t enqueueLimit_ = 0;
  AnswerProc answer_;
  std::vector<std::unique_ptr<Conn>> conns_;
  Session session_;  // the fake thread's scratch for message reads

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::function<void()>> posted_;
  std::vector<FakeMsg> received_;
  int accepted_ = 0;
  int terminations_ = 0;
  std::thread thread_;
};

}  // namespace zptest

#endif
