// Messages per second through one queue pair over a real link on loopback,
// sent by the daemon's end (which gathers what one pass of its loop writes)
// to a client, beside plain TCP carrying the same records (a 16-byte header and the
// body) two ways: gathered into sends of up to 32768 bytes, and one send per
// record. All three use the socket buffer sizes the link's handshake
// decides (32768 bytes each way) and TCP_NODELAY. Each run: a forked
// receiver counts N messages and answers with one byte; the time is from the
// first send to the answer.
//
// The three kinds of run take turns within each repetition (the order
// rotates), so each ratio compares runs made moments apart; the table gives
// the median rate of each and the median, minimum and maximum of the
// per-repetition ratios.
//
// Usage: ipq_bench [messages per run (200000)] [repetitions (7)] [only: queue,
// gathered or single, and one size; for profiling one kind of run]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "foundation/zppkt.h"
#include "link/inetaddr.h"
#include "link/link.h"
#include "link/pq_sock.h"
#include "tests/link/link_testing.h"
#include "zephyl/zpevm.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSocketBuffer = 4 * PQ_MAX_BUFFER;  // what the link sets on its sockets

uint32_t myAddress() {
  uint32_t addr = 0;
  if (getMyAddress(&addr) != 0) {
    fprintf(stderr, "ipq_bench: this host has no address\n");
    exit(1);
  }
  return addr;
}

// Forks receiver(readyFd) and returns once it has said it is ready.
pid_t forkReceiver(const std::function<void(int)> &receiver) {
  int ready[2];
  if (pipe(ready) != 0) exit(1);
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    receiver(ready[1]);
    _exit(0);
  }
  close(ready[1]);
  char byte;
  if (read(ready[0], &byte, 1) != 1) exit(1);
  close(ready[0]);
  return child;
}

void signalReady(int fd) {
  char byte = 1;
  if (write(fd, &byte, 1) != 1) _exit(1);
  close(fd);
}

bool readFull(int fd, void *buf, size_t n) {
  for (size_t got = 0; got < n;) {
    ssize_t r = recv(fd, (char *)buf + got, n - got, 0);
    if (r <= 0) return false;
    got += (size_t)r;
  }
  return true;
}

// ---- the queue pair --------------------------------------------------------------

struct Counter {
  long wanted = 0;
  long received = 0;
  Ipq *q = nullptr;
  Session *session = nullptr;
};

void onMessage(Ipq *q, void *, uint32_t, void *closure) {
  Counter *c = static_cast<Counter *>(closure);
  if (++c->received == c->wanted) {
    _zp_ipqEnqueue(q, (void *)"!", 1, 0);
    c->session->terminatePending = 1;
  }
}

// The receiving end is a client: it connects, counts, and answers.
[[noreturn]] void queueReceiver(const std::string &spec, long n, int readyFd) {
  Session session{};
  zpevm_Make(&session.evmContext);
  Counter c;
  c.wanted = n;
  c.session = &session;
  signalReady(readyFd);  // the handshake needs the sender's loop
  if (_zp_link_open(&c.q, &session, spec.c_str()) != 0) _exit(1);
  _zp_ipqSetDataAvailCB(c.q, onMessage, &c);
  zpevm_MainLoop(&session);
  _zp_link_terminate(c.q);  // flushes the answer
  _exit(0);
}

struct Sender {
  Ipq *q = nullptr;
  std::vector<unsigned char> body;
  long left = 0;
  bool answered = false;
  Session *session = nullptr;
  EvmEventId watch = 0;
  Clock::time_point start;
};

// Keeps the queue fed whenever the socket can take more, as a publisher
// that minds the queue does: it stops at the first message that has to wait
// (a copy), and goes on when the socket is writable again.
void pump(Session *, void *closure, int32_t, EvmEventId) {
  Sender *s = static_cast<Sender *>(closure);
  while (s->left > 0 && _zp_ipqNumWaiting(s->q) == 0) {
    if (!_zp_ipqEnqueue(s->q, s->body.data(), (uint32_t)s->body.size(), 0)) {
      fprintf(stderr, "ipq_bench: enqueue failed: %s\n", _zp_ipqErrorText(_zp_ipqError(s->q)));
      exit(1);
    }
    --s->left;
  }
}

void onAnswer(Ipq *, void *, uint32_t, void *closure) {
  Sender *s = static_cast<Sender *>(closure);
  s->answered = true;
  s->session->terminatePending = 1;
}

// The sending end is the daemon's, fed from its loop, where a daemon's end
// gathers what one pass writes: the client's connection starts the run.
void onAccept(Session *session, Ipq *q, void *closure) {
  Sender *s = static_cast<Sender *>(closure);
  s->q = q;
  _zp_ipqSetDataAvailCB(q, onAnswer, s);
  s->start = Clock::now();
  zpevm_AddIo(session, &s->watch, _zp_link_get_fd(q), ZPEVM_WRITE, pump, s);
  EvmEventId firstFeed;
  zpevm_AddTimer(session, &firstFeed, 0, pump, s);
}

double queueRun(size_t size, long n) {
  int port = zptest::freePort();
  Session session{};
  zpevm_Make(&session.evmContext);
  Sender s;
  s.body.assign(size, 0x5A);
  s.left = n;
  s.session = &session;
  std::string portText = std::to_string(port);
  if (_zp_link_create(&session, onAccept, &s, ("tcp:" + portText).c_str()) != 0) exit(1);
  std::string spec = "tcp:" + std::string(inet_hostntoa(myAddress())) + ":" + portText;
  pid_t child = forkReceiver([&](int readyFd) { queueReceiver(spec, n, readyFd); });
  zpevm_AddContextReference(session.evmContext);
  zpevm_MainLoop(&session);
  double seconds = std::chrono::duration<double>(Clock::now() - s.start).count();
  if (s.q != nullptr) {
    zpevm_RemoveIo(&session, s.watch);
    _zp_link_close(s.q);
  }
  session.terminatePending = 1;
  zpevm_MainLoop(&session);
  waitpid(child, nullptr, 0);
  return s.answered ? n / seconds : 0;
}

// ---- plain TCP -------------------------------------------------------------------

void tuneSocket(int fd) {
  int one = 1, size = kSocketBuffer;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Reads large chunks and walks the records in them, as a gathering reader
// does; the one-record reader takes the header, then the body.
[[noreturn]] void tcpReceiver(int listener, long n, bool gathered, int readyFd) {
  signalReady(readyFd);
  int fd = accept(listener, nullptr, nullptr);
  tuneSocket(fd);
  std::vector<unsigned char> buf(2 * PQ_MAX_BUFFER + PQ_HEADER_SIZE);
  if (gathered) {
    size_t have = 0, at = 0;
    for (long i = 0; i < n;) {
      if (have - at >= PQ_HEADER_SIZE && have - at - PQ_HEADER_SIZE >= zp_get_u32(&buf[at])) {
        at += PQ_HEADER_SIZE + zp_get_u32(&buf[at]);
        ++i;
        continue;
      }
      memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
      at = 0;
      ssize_t r = recv(fd, buf.data() + have, buf.size() - have, 0);
      if (r <= 0) _exit(1);
      have += (size_t)r;
    }
  } else {
    for (long i = 0; i < n; ++i)
      if (!readFull(fd, buf.data(), PQ_HEADER_SIZE) || !readFull(fd, buf.data(), zp_get_u32(buf.data())))
        _exit(1);
  }
  if (send(fd, "!", 1, 0) != 1) _exit(1);
  close(fd);
  _exit(0);
}

bool sendFull(int fd, const unsigned char *data, size_t n) {
  for (size_t sent = 0; sent < n;) {
    ssize_t r = send(fd, data + sent, n - sent, 0);
    if (r <= 0) return false;
    sent += (size_t)r;
  }
  return true;
}

double tcpRun(size_t size, long n, bool gathered) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = myAddress();
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  tuneSocket(listener);
  if (bind(listener, (sockaddr *)&sa, sizeof sa) != 0 || listen(listener, 1) != 0) exit(1);
  socklen_t len = sizeof sa;
  getsockname(listener, (sockaddr *)&sa, &len);
  pid_t child = forkReceiver([&](int readyFd) { tcpReceiver(listener, n, gathered, readyFd); });
  close(listener);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  tuneSocket(fd);
  if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) exit(1);
  std::vector<unsigned char> record(PQ_HEADER_SIZE + size, 0x5A);
  PqHeader h = {(uint32_t)size, (uint32_t)size, 0, PQ_DATA, 1, 1};
  _zp_pqEncodeHeader(record.data(), &h);
  std::vector<unsigned char> batch;
  batch.reserve(PQ_MAX_BUFFER);
  auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    if (!gathered) {
      if (!sendFull(fd, record.data(), record.size())) exit(1);
      continue;
    }
    if (batch.size() + record.size() > PQ_MAX_BUFFER) {
      if (!sendFull(fd, batch.data(), batch.size())) exit(1);
      batch.clear();
    }
    batch.insert(batch.end(), record.begin(), record.end());
  }
  if (!batch.empty() && !sendFull(fd, batch.data(), batch.size())) exit(1);
  char answer;
  bool answered = readFull(fd, &answer, 1);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  waitpid(child, nullptr, 0);
  return answered ? n / seconds : 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::string ratioCell(const std::vector<double> &r) {
  char cell[64];
  snprintf(cell, sizeof cell, "%.2f (%.2f-%.2f)", median(r), *std::min_element(r.begin(), r.end()),
           *std::max_element(r.begin(), r.end()));
  return cell;
}

}  // namespace

int main(int argc, char **argv) {
  long n = argc > 1 ? atol(argv[1]) : 200000;
  int repetitions = argc > 2 ? atoi(argv[2]) : 7;
  signal(SIGPIPE, SIG_IGN);
  if (argc > 4) {  // one kind of run, for a profiler
    size_t size = (size_t)atol(argv[4]);
    std::string kind = argv[3];
    double rate = kind == "queue" ? queueRun(size, n) : tcpRun(size, n, kind == "gathered");
    printf("%s %zu: %.0f msg/s\n", kind.c_str(), size, rate);
    return 0;
  }
  printf("| bytes | queue msg/s | TCP gathered msg/s | TCP one send per record msg/s | "
         "queue / gathered | queue / one send |\n|---:|---:|---:|---:|---:|---:|\n");
  for (size_t size : {16, 256, 4096}) {
    std::vector<double> queue, gathered, single, toGathered, toSingle;
    for (int rep = 0; rep < repetitions; ++rep) {
      double q = 0, g = 0, s = 0;
      for (int turn = 0; turn < 3; ++turn) {
        switch ((turn + rep) % 3) {
          case 0: q = queueRun(size, n); break;
          case 1: g = tcpRun(size, n, true); break;
          default: s = tcpRun(size, n, false); break;
        }
      }
      queue.push_back(q);
      gathered.push_back(g);
      single.push_back(s);
      toGathered.push_back(g > 0 ? q / g : 0);
      toSingle.push_back(s > 0 ? q / s : 0);
    }
    printf("| %zu | %.0f | %.0f | %.0f | %s | %s |\n", size, median(queue), median(gathered),
           median(single), ratioCell(toGathered).c_str(), ratioCell(toSingle).c_str());
    fflush(stdout);
  }
  return 0;
}
