// Messages per second through one queue pair over a real link on loopback,
// beside a plain TCP baseline with the same framing (a 16-byte header and
// the body in one send; the reader takes the header, then the body), both
// measured in the same run. Each run: a forked receiver counts N messages
// and answers with one byte; the time is from the first send to the answer.
// The machine is shared, so each figure is the best of several rounds, the
// two kinds of run taking turns.
//
// Usage: ipq_bench [messages per size]   (default 200000)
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

uint32_t myAddress() {
  uint32_t addr = 0;
  if (getMyAddress(&addr) != 0) {
    fprintf(stderr, "ipq_bench: this host has no address\n");
    exit(1);
  }
  return addr;
}

// Forks receiver(readyFd) and returns once it has said it is ready.
template <class Receiver>
pid_t forkReceiver(Receiver receiver) {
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

[[noreturn]] void queueReceiver(int port, long n, int readyFd) {
  Session session{};
  zpevm_Make(&session.evmContext);
  Counter c;
  c.wanted = n;
  c.session = &session;
  auto onConnect = [](Session *, Ipq *q, void *closure) {
    Counter *c = static_cast<Counter *>(closure);
    c->q = q;
    _zp_ipqSetDataAvailCB(q, onMessage, c);
  };
  if (_zp_link_create(&session, onConnect, &c, ("tcp:" + std::to_string(port)).c_str()) != 0) _exit(1);
  signalReady(readyFd);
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
};

void pump(Session *, void *closure, int32_t, EvmEventId) {
  Sender *s = static_cast<Sender *>(closure);
  while (s->left > 0 && _zp_ipqNumWaiting(s->q) < 4096) {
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

double queueRun(size_t size, long n) {
  int port = zptest::freePort();
  pid_t child = forkReceiver([&](int readyFd) { queueReceiver(port, n, readyFd); });
  Session session{};
  zpevm_Make(&session.evmContext);
  Sender s;
  s.body.assign(size, 0x5A);
  s.left = n;
  s.session = &session;
  std::string spec = "tcp:" + std::string(inet_hostntoa(myAddress())) + ":" + std::to_string(port);
  if (_zp_link_open(&s.q, &session, spec.c_str()) != 0) exit(1);
  _zp_ipqSetDataAvailCB(s.q, onAnswer, &s);
  EvmEventId timer;
  auto start = Clock::now();
  zpevm_AddRepeatingTimer(&session, &timer, 1, pump, &s);
  pump(&session, &s, ZPEVM_TIMER, 0);
  zpevm_AddContextReference(session.evmContext);
  zpevm_MainLoop(&session);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  zpevm_RemoveTimer(&session, timer);
  _zp_link_close(s.q);
  session.terminatePending = 1;
  zpevm_MainLoop(&session);
  waitpid(child, nullptr, 0);
  return s.answered ? n / seconds : 0;
}

// ---- the plain TCP baseline -----------------------------------------------------

[[noreturn]] void tcpReceiver(int listener, long n, int readyFd) {
  signalReady(readyFd);
  int fd = accept(listener, nullptr, nullptr);
  std::vector<unsigned char> body(PQ_MAX_BUFFER);
  unsigned char header[PQ_HEADER_SIZE];
  for (long i = 0; i < n; ++i)
    if (!readFull(fd, header, sizeof header) || !readFull(fd, body.data(), zp_get_u32(header)))
      _exit(1);
  if (send(fd, "!", 1, 0) != 1) _exit(1);
  close(fd);
  _exit(0);
}

double tcpRun(size_t size, long n) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = myAddress();
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listener, (sockaddr *)&sa, sizeof sa) != 0 || listen(listener, 1) != 0) exit(1);
  socklen_t len = sizeof sa;
  getsockname(listener, (sockaddr *)&sa, &len);
  pid_t child = forkReceiver([&](int readyFd) { tcpReceiver(listener, n, readyFd); });
  close(listener);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) exit(1);
  std::vector<unsigned char> record(PQ_HEADER_SIZE + size, 0x5A);
  PqHeader h = {(uint32_t)size, (uint32_t)size, 0, PQ_DATA, 1, 1};
  _zp_pqEncodeHeader(record.data(), &h);
  auto start = Clock::now();
  for (long i = 0; i < n; ++i)
    if (send(fd, record.data(), record.size(), 0) != (ssize_t)record.size()) exit(1);
  char answer;
  bool answered = readFull(fd, &answer, 1);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  waitpid(child, nullptr, 0);
  return answered ? n / seconds : 0;
}

}  // namespace

int main(int argc, char **argv) {
  long n = argc > 1 ? atol(argv[1]) : 200000;
  signal(SIGPIPE, SIG_IGN);
  printf("%-8s %14s %14s %7s\n", "bytes", "queue msg/s", "tcp msg/s", "ratio");
  for (size_t size : {16, 256, 4096}) {
    double queue = 0, tcp = 0;
    for (int round = 0; round < 5; ++round) {
      queue = std::max(queue, queueRun(size, n));
      tcp = std::max(tcp, tcpRun(size, n));
    }
    printf("%-8zu %14.0f %14.0f %7.2f\n", size, queue, tcp, tcp > 0 ? queue / tcp : 0);
  }
  return 0;
}
