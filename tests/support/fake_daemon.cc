// The fake daemon (see fake_daemon.h).
#include "support/fake_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "foundation/subject.h"
#include "foundation/zppkt.h"
#include "link/link.h"
#include "link/pq_sock.h"
#include "zephyl/zpmsg.h"

namespace zptest {

namespace {

// Plays the daemon's end of a client's TCP link: it accepts connections, runs the handshake,
// rebuilds messages from records, stores them for the test and answers init messages. One thread
// owns the connections, the listening socket once started and the behaviour settings; test threads
// change these by posting closures, and a byte in a pipe wakes the thread to run them. Received
// messages, counters and the posted queue are shared under one mutex, and a condition variable
// announces changes to waiting tests. Blocking reads and writes give up after the limit below, so
// a stuck client cannot hang a test for good.
constexpr int kWaitMs = 5000;
constexpr uint32_t kMaxPart = PQ_MAX_BUFFER;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The time left is worked out again on each pass, so interrupting signals cannot stretch the wait.
// A hang-up or socket error also counts as ready; the recv or send that follows then reports it.
bool waitFd(int fd, short events, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - nowMs();
    if (left <= 0) return false;
    pollfd p = {fd, events, 0};
    int n = poll(&p, 1, (int)left);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// The deadline covers the whole buffer, not each piece, so a peer that trickles bytes cannot
// prolong it. A close by the peer before n bytes is a failure.
bool readFull(int fd, unsigned char *buf, size_t n) {
  int64_t deadline = nowMs() + kWaitMs;
  size_t got = 0;
  while (got < n) {
    if (!waitFd(fd, POLLIN, deadline)) return false;
    ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return false;
    if (r > 0) got += (size_t)r;
  }
  return true;
}

bool writeFull(int fd, const unsigned char *buf, size_t n) {
  int64_t deadline = nowMs() + kWaitMs;
  size_t put = 0;
  while (put < n) {
    if (!waitFd(fd, POLLOUT, deadline)) return false;
    // Writing to a connection the client has closed would raise SIGPIPE and end the test process;
    // with this flag it is an ordinary error. A full socket buffer gives EAGAIN and goes back to
    // polling.
    ssize_t w = send(fd, buf + put, n - put, MSG_NOSIGNAL);
    if (w < 0 && errno != EINTR && errno != EAGAIN) return false;
    if (w > 0) put += (size_t)w;
  }
  return true;
}

// The offsets must agree with those readFrom uses: body length at 0, total at 4, type at 10, count
// at 12 and index at 14.
void putHeader(unsigned char *h, uint32_t body, uint32_t total, uint16_t type, uint16_t count,
               uint16_t index) {
  zp_set_u32(h, body);
  zp_set_u32(h + 4, total);
  zp_set_u16(h + 8, 0);
  zp_set_u16(h + 10, type);
  zp_set_u16(h + 12, count);
  zp_set_u16(h + 14, index);
}

bool getField(Session *s, const Bytes &msg, const char *name, uint32_t *type, uint32_t *size,
              void **data) {
  // A buffer shorter than eight bytes, such as an empty one, is treated as having no fields and is
  // not handed to the message library.
  return msg.size() >= 8 && zpmsg_Get(s, msg.data(), name, type, size, data) == ZP_OK;
}

}  // namespace

// ---- MsgBuilder --------------------------------------------------------------

MsgBuilder::MsgBuilder() : session_{}, buf_(65536) { zpmsg_Init(&session_, buf_.data(), buf_.size()); }

MsgBuilder &MsgBuilder::raw(const char *name, uint32_t type, const void *data, uint32_t size) {
  zpmsg_Append(&session_, buf_.data(), buf_.size(), name, type, size, data);
  return *this;
}
MsgBuilder &MsgBuilder::str(const char *name, const std::string &value) {
  // Strings and subjects are passed with size 0, while nested messages, addresses and integers
  // give their byte count.
  return raw(name, ZPMSG_STRING, value.c_str(), 0);
}
MsgBuilder &MsgBuilder::subject(const char *name, const std::string &dotted) {
  unsigned char subj[1100];
  subjFromString(subj, sizeof subj, dotted.c_str(), '.');
  return raw(name, ZPMSG_SUBJECT, subj, 0);
}
MsgBuilder &MsgBuilder::msg(const char *name, const Bytes &nested) {
  return raw(name, ZPMSG_MSG, nested.data(), (uint32_t)nested.size());
}
MsgBuilder &MsgBuilder::ipaddr(const char *name, uint32_t netOrder) {
  return raw(name, ZPMSG_IPDATA, &netOrder, 4);
}
MsgBuilder &MsgBuilder::ipport(const char *name, uint16_t netOrder) {
  // Same field type as an address; the size of two bytes instead of four tells them apart. Both
  // values are stored as given, so the caller must supply network order.
  return raw(name, ZPMSG_IPDATA, &netOrder, 2);
}
MsgBuilder &MsgBuilder::i32(const char *name, int32_t value) {
  return raw(name, ZPMSG_INT, &value, 4);
}
Bytes MsgBuilder::bytes() const {
  uint32_t length = 0;
  zpmsg_Length(nullptr, buf_.data(), &length);
  // Copies only the used part of the 64 KB buffer. The builder is unchanged and can take more
  // fields afterwards.
  return Bytes(buf_.begin(), buf_.begin() + length);
}

// ---- FakeMsg -----------------------------------------------------------------

bool FakeMsg::has(const char *field) const {
  Session s{};
  uint32_t type, size;
  void *data;
  return getField(&s, bytes, field, &type, &size, &data);
}

std::string FakeMsg::text(const char *field) const {
  Session s{};
  uint32_t type, size;
  void *data;
  // A missing field, a field of another type and an empty one all give "". Use has() where absence
  // must be told from emptiness. The length is bounded by the field's size, so a value without a
  // terminator is not read past its end.
  if (!getField(&s, bytes, field, &type, &size, &data) || type != ZPMSG_STRING || size == 0)
    return "";
  return std::string(static_cast<const char *>(data), strnlen(static_cast<char *>(data), size));
}

std::string FakeMsg::subject(const char *field) const {
  Session s{};
  uint32_t type, size;
  void *data;
  if (!getField(&s, bytes, field, &type, &size, &data) || type != ZPMSG_SUBJECT) return "";
  std::vector<char> text(size + 1);
  return subjToString(text.data(), (int32_t)text.size(), data, '.') ? text.data() : "";
}

std::string FakeMsg::summary() const {
  std::string s = mtype();
  if (has("sub")) s += " " + subject();
  if (has("return")) s += " return=" + text("return");
  if (has("session")) s += " session";
  if (has("control")) s += " control";
  return s;
}

// ---- envelopes ----------------------------------------------------------------

Bytes initAccepted(uint32_t addr, uint16_t port) {
  // Both arguments are in network byte order already. The answer's fields sit in a message of
  // their own, nested as "data" in the envelope.
  Bytes data = MsgBuilder().ipaddr("ipaddr", addr).ipport("ipport", port).bytes();
  return MsgBuilder().str("mtype", "R").subject("sub", "ZPD.INITRESP").msg("data", data).bytes();
}

Bytes initRefused(int32_t code) {
  Bytes data = MsgBuilder().i32("error", code).bytes();
  return MsgBuilder().str("mtype", "R").subject("sub", "ZPD.INITREFUSED").msg("data", data).bytes();
}

Bytes dataEnvelope(const char *mtype, const std::string &subject, const Bytes &value,
                   const char *reply) {
  MsgBuilder b;
  b.str("mtype", mtype).subject("sub", subject);
  // Without a reply name the field is left out altogether, so the receiver sees no "return" rather
  // than an empty one.
  if (reply != nullptr) b.str("return", reply);
  return b.msg("data", value).bytes();
}

Bytes advisoryEnvelope(const std::string &advClass, const std::string &name) {
  Bytes adv = MsgBuilder()
                  .str("ADV_CLASS", advClass)
                  .str("ADV_SOURCE", "SYSTEM")
                  .str("ADV_NAME", name)
                  .bytes();
  // Class INFO and name ZPD.CONNECTED give the subject _ZP.INFO.SYSTEM.ZPD.CONNECTED, matching the
  // class, source and name fields inside.
  return dataEnvelope("A", "_ZP." + advClass + ".SYSTEM." + name, adv);
}

// ---- FakeDaemon ---------------------------------------------------------------

struct FakeDaemon::Conn {
  int number = 0;
  // Becomes -1 when closed. The record itself stays in the list until the main loop sweeps it, so
  // closing during a walk over the connections does not disturb the walk.
  int fd = -1;
  Bytes in;          // bytes read, not yet a whole record
  Bytes assembling;  // parts of the message being rebuilt
  bool terminated = false;  // a terminate record came and was not echoed
};

FakeDaemon::FakeDaemon() : session_{} {
  addr_ = htonl(INADDR_LOOPBACK);
  int pipeFds[2];
  // Non-blocking at both ends: the drain loop stops when the pipe is empty, and posting does not
  // block when it is full.
  if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
  }
  // The default answer and the port are set before the thread starts, because the thread reads
  // both without the mutex.
  answer_ = [this](const FakeMsg &) { return initAccepted(addr_, htons(7599)); };
  openPort();
  thread_ = std::thread([this] { run(); });
}

FakeDaemon::~FakeDaemon() {
  // Stopping goes through the queue so that the flag is written on the thread that reads it and a
  // waiting poll wakes at once. The descriptors are closed only after the join, when nothing else
  // can be using them.
  post([this] { stopping_ = true; });
  thread_.join();
  for (auto &c : conns_) closeConn(*c);
  if (listenFd_ >= 0) close(listenFd_);
  close(wakeRead_);
  close(wakeWrite_);
}

std::string FakeDaemon::spec() const {
  in_addr a;
  a.s_addr = addr_;
  return std::string("tcp:") + inet_ntoa(a) + ":" + std::to_string(port_);
}

bool FakeDaemon::openPort() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets setListening(true) bind the same port again while old connections on it are still winding
  // down.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A fixed, small receive buffer (no autotuning): a client fills it soon
  // once the fake stops reading, and then it stays full.
  int receiveBuffer = 64 * 1024;
  setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr_;
  sa.sin_port = htons((uint16_t)port_);  // 0 the first time: the kernel picks
  socklen_t len = sizeof sa;
  if (bind(listenFd_, (sockaddr *)&sa, sizeof sa) != 0 || listen(listenFd_, 8) != 0 ||
      getsockname(listenFd_, (sockaddr *)&sa, &len) != 0) {
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  // The port the kernel chose is kept, so reopening after setListening(false) uses the same one
  // and the text from spec() stays valid.
  port_ = ntohs(sa.sin_port);
  return true;
}

void FakeDaemon::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The closure is queued before the byte is written, so a woken thread finds it. If the pipe is
    // full the byte is lost, but the unread ones wake the thread anyway.
    posted_.push_back(std::move(fn));
  }
  char one = 1;
  (void)!write(wakeWrite_, &one, 1);
}

// Closures run in the order posted, so when this returns within the time limit, everything this
// thread posted earlier has taken effect. It must not be called from the daemon's own thread,
// which would be waiting for itself.
void FakeDaemon::sync(const std::function<void()> &fn) {
  // The flag is shared, not a local variable, because the wait can time out and return while the
  // closure is still queued; the closure then sets a flag that still exists.
  auto done = std::make_shared<bool>(false);
  post([this, fn, done] {
    if (fn) fn();
    std::lock_guard<std::mutex> lock(mutex_);
    *done = true;
    changed_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return *done; });
}

void FakeDaemon::setAnswer(AnswerProc answer) {
  post([this, answer] { answer_ = answer; });
}
void FakeDaemon::setConnectedAdvisory(bool on) {
  post([this, on] { connectedAdvisory_ = on; });
}
void FakeDaemon::setClientEnqueueLimit(int16_t n) {
  post([this, n] { enqueueLimit_ = n; });
}
void FakeDaemon::setReading(bool on) {
  post([this, on] { reading_ = on; });
}
void FakeDaemon::setSlowReading(size_t bytesPerRound) {
  post([this, bytesPerRound] { slowBytes_ = bytesPerRound; });
}
void FakeDaemon::setEchoTerminate(bool on) {
  post([this, on] { echoTerminate_ = on; });
}
void FakeDaemon::send(const Bytes &envelope) {
  post([this, envelope] {
    // Goes to the newest connection and is dropped when there is none.
    if (!conns_.empty()) sendTo(*conns_.back(), envelope);
  });
}
void FakeDaemon::sendOn(int number, const Bytes &envelope) {
  post([this, number, envelope] {
    if (Conn *c = connection(number)) sendTo(*c, envelope);
  });
}
FakeDaemon::Conn *FakeDaemon::connection(int number) {
  for (auto &c : conns_)
    if (c->number == number) return c.get();
  return nullptr;
}
void FakeDaemon::sendRaw(const Bytes &bytes) {
  post([this, bytes] {
    // The bytes go out without a record header, so the caller must supply any framing.
    if (!conns_.empty()) writeFull(conns_.back()->fd, bytes.data(), bytes.size());
  });
}
void FakeDaemon::hangUp() {
  post([this] {
    for (auto &c : conns_) closeConn(*c);
    conns_.clear();
  });
}
void FakeDaemon::setListening(bool on) {
  post([this, on] {
    if (!on && listenFd_ >= 0) {
      // Only new connections are refused from here on; those already accepted go on.
      close(listenFd_);
      listenFd_ = -1;
    } else if (on && listenFd_ < 0) {
      openPort();
    }
  });
}

std::vector<FakeMsg> FakeDaemon::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<std::string> FakeDaemon::summaries() const {
  std::vector<std::string> out;
  for (const FakeMsg &m : received()) out.push_back(m.summary());
  return out;
}

// The condition is called with the mutex held, on the waiting thread. It must look only at the
// list it is given: calling received(), summaries() or connections() from it would lock the same
// mutex again and deadlock.
bool FakeDaemon::waitFor(const std::function<bool(const std::vector<FakeMsg> &)> &done,
                         int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return done(received_); });
}

bool FakeDaemon::waitForCount(size_t n, int timeoutMs) const {
  return waitFor([n](const std::vector<FakeMsg> &m) { return m.size() >= n; }, timeoutMs);
}

// Counts the handshakes completed so far, not the connections open now, so it does not fall after
// hangUp().
int FakeDaemon::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

bool FakeDaemon::waitForTerminations(int n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return terminations_ >= n; });
}

int FakeDaemon::terminations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return terminations_;
}

void FakeDaemon::run() {
  while (!stopping_) {
    std::vector<pollfd> fds;
    fds.push_back({wakeRead_, POLLIN, 0});
    if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
    // Either 1 or 2: the wake pipe is at index 0 and the listening socket, if open, at 1.
    // Connections start at this index.
    size_t first = fds.size();
    // A paused or slow reader leaves connections out of the poll. Their unread data would
    // otherwise make poll return at once each time, and the timeout that paces slowRound would not
    // come.
    if (reading_ && slowBytes_ == 0)
      for (auto &c : conns_) fds.push_back({c->fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 100) == 0) slowRound();
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (read(wakeRead_, drain, sizeof drain) > 0) {
      }
      std::vector<std::function<void()>> work;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        work.swap(posted_);
      }
      // The queue was swapped out first so that closures run without the mutex. The one posted by
      // sync() locks it itself, and a slow write in another does not hold up test threads.
      for (auto &fn : work) fn();
      continue;  // the set of descriptors may have changed
    }
    if (first == 2 && (fds[1].revents & POLLIN)) acceptOne();
    for (size_t i = first; i < fds.size(); i++) {
      if (fds[i].revents == 0) continue;
      for (auto &c : conns_)
        if (c->fd == fds[i].fd) readFrom(*c, SIZE_MAX);
    }
    // Connections closed by readFrom are removed here, outside the walk.
    for (size_t i = 0; i < conns_.size();) {
      if (conns_[i]->fd < 0) conns_.erase(conns_.begin() + (long)i);
      else i++;
    }
  }
}

// Accepts one client and runs the daemon's side of the handshake.
void FakeDaemon::acceptOne() {
  int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  unsigned char version[LINK_VERSION_SIZE];
  zp_set_i32(version, 0);
  zp_set_i32(version + 4, LINK_PROTOCOL_VERSION);
  zp_set_u32(version + 8, 0);
  unsigned char peer[LINK_VERSION_SIZE];
  unsigned char rec[PQ_TRANSPORT_SIZE];
  // Both sides send a version, then the client sends its transport record and gets it back
  // adjusted. Each step is bounded in time, and a failure closes the socket before it has been
  // counted or listed.
  if (!writeFull(fd, version, sizeof version) || !readFull(fd, peer, sizeof peer) ||
      !readFull(fd, rec, sizeof rec)) {
    close(fd);
    return;
  }
  for (int offset : {(int)PQ_TR_RECEIVE_SIZE, (int)PQ_TR_SEND_SIZE}) {
    int32_t size = zp_get_i32(rec + offset);
    // Sizes from 1 up to the maximum are kept as the client asked. Zero, negative and larger ones
    // are replaced by the maximum.
    if (size <= 0 || size > PQ_MAX_BUFFER) zp_set_i32(rec + offset, PQ_MAX_BUFFER);
  }
  zp_set_i16(rec + PQ_TR_ENQUEUE_LIMIT, enqueueLimit_);
  if (!writeFull(fd, rec, sizeof rec)) {
    close(fd);
    return;
  }
  // From here on a read must not block the thread that serves all connections; writeFull copes by
  // polling when a send would block.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto conn = std::make_unique<Conn>();
  conn->fd = fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    conn->number = ++accepted_;
    changed_.notify_all();
  }
  // Listed after the count was announced, yet a test woken by the count can send at once: its
  // closure runs on this same thread, after this method has returned.
  conns_.push_back(std::move(conn));
}

// Every 100 ms without other work: a slow reader's bytes, a ping to each
// connection whose terminate record went unanswered.
void FakeDaemon::slowRound() {
  for (auto &c : conns_) {
    // This read may find the connection closed, which is why the descriptor is tested again before
    // the ping.
    if (reading_ && slowBytes_ > 0 && c->fd >= 0) readFrom(*c, slowBytes_);
    if (c->terminated && c->fd >= 0) {
      unsigned char ping[PQ_HEADER_SIZE] = {};
      zp_set_u16(ping + 10, PQ_PING);
      writeFull(c->fd, ping, sizeof ping);
    }
  }
}

// Makes one recv, then takes out as many whole records as have gathered. With a record of 10 body
// bytes followed by 5 bytes of the next, the first is handled and the 5 stay in the connection's
// buffer for the next call. The buffer must not change inside the loop, since the header and body
// pointers refer into it; it is trimmed once at the end.
void FakeDaemon::readFrom(Conn &conn, size_t limit) {
  unsigned char buf[65536];
  ssize_t n = recv(conn.fd, buf, limit < sizeof buf ? limit : sizeof buf, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    closeConn(conn);
    return;
  }
  if (n < 0) return;
  conn.in.insert(conn.in.end(), buf, buf + n);
  size_t at = 0;
  while (conn.fd >= 0 && conn.in.size() - at >= PQ_HEADER_SIZE) {
    const unsigned char *h = conn.in.data() + at;
    uint32_t body = zp_get_u32(h);
    uint16_t type = zp_get_u16(h + 10);
    uint16_t count = zp_get_u16(h + 12);
    uint16_t index = zp_get_u16(h + 14);
    if (conn.in.size() - at - PQ_HEADER_SIZE < body) break;
    const unsigned char *data = h + PQ_HEADER_SIZE;
    at += PQ_HEADER_SIZE + body;
    if (type == PQ_TERMINATE) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++terminations_;
        changed_.notify_all();
      }
      if (!echoTerminate_) {
        // The terminate was counted but gets no echo, and the connection stays open; slowRound
        // sends it pings from now on.
        conn.terminated = true;
        continue;
      }
      // The echo is the client's own header sent back and must go out before the close. The buffer
      // is left untrimmed, as the connection is about to be removed.
      writeFull(conn.fd, h, PQ_HEADER_SIZE);  // the echo
      closeConn(conn);
      return;
    }
    if (type != PQ_DATA) continue;  // pings
    conn.assembling.insert(conn.assembling.end(), data, data + body);
    // Indexes count from 1, so part 3 of 3 completes a message. Swapping leaves the assembly
    // buffer empty for the next one.
    if (index >= count) {
      Bytes message;
      message.swap(conn.assembling);
      handle(conn, std::move(message));
    }
  }
  if (conn.fd >= 0) conn.in.erase(conn.in.begin(), conn.in.begin() + (long)at);
}

void FakeDaemon::handle(Conn &conn, Bytes message) {
  FakeMsg m;
  m.connection = conn.number;
  m.bytes = std::move(message);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The message is stored before it is answered, so a test waiting for it can wake before the
    // answer has been sent.
    received_.push_back(m);
    changed_.notify_all();
  }
  if (m.mtype() != "I") return;
  if (!m.has("session")) {
    Bytes answer = answer_(m);
    // An answer procedure that returns no bytes makes the daemon stay silent. Init messages that
    // already carry a session do not reach it; they get the connected advisory if that is switched
    // on.
    if (!answer.empty()) sendTo(conn, answer);
  } else if (connectedAdvisory_) {
    sendTo(conn, advisoryEnvelope("INFO", "ZPD.CONNECTED"));
  }
}

void FakeDaemon::sendTo(Conn &conn, const Bytes &envelope) {
  if (conn.fd < 0) return;
  uint32_t total = (uint32_t)envelope.size();
  // Rounds up: one byte more than two full parts gives three, the last with a body of 1. An empty
  // envelope would give zero parts and is sent as a single record without a body.
  uint16_t count = (uint16_t)((total + kMaxPart - 1) / kMaxPart);
  if (count == 0) count = 1;
  for (uint16_t part = 1; part <= count; part++) {
    uint32_t from = (uint32_t)(part - 1) * kMaxPart;
    uint32_t body = total - from < kMaxPart ? total - from : kMaxPart;
    // Header and body in one write, so that no record waits on Nagle.
    Bytes record(PQ_HEADER_SIZE + body);
    putHeader(record.data(), body, total, PQ_DATA, count, part);
    memcpy(record.data() + PQ_HEADER_SIZE, envelope.data() + from, body);
    if (!writeFull(conn.fd, record.data(), record.size())) return;
  }
}

void FakeDaemon::closeConn(Conn &conn) {
  // Closing twice is harmless, because the descriptor is -1 after the first time.
  if (conn.fd >= 0) close(conn.fd);
  conn.fd = -1;
}

}  // namespace zptest
