// The raw datagram rate beside which the comparison reads: every message
// that Zephyl publishes also leaves its daemon as one UDP broadcast
// datagram, so this is the rate a daemon's sends could reach at most.
//
//   udp_rate recv port=P count=N          counts datagrams, prints the rate
//   udp_rate send port=P count=N size=S [addr=127.255.255.255]
//
// The receiver ends after count datagrams or 1 s without one and prints
// "udp received=.. seconds=.. rate=..", the sender "udp sent=.. rate=..".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench_common.h"

using namespace bench;

namespace {

int udpSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    perror("udp_rate: socket");
    exit(1);
  }
  int on = 1, big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  // As root the buffer may exceed the system's default ceiling.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return fd;
}

int runRecv(const Args &a) {
  uint64_t count = a.num("count", 100000);
  int fd = udpSocket();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(a.num("port", 0)));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    perror("udp_rate: bind");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  static unsigned char buf[65536];
  uint64_t got = 0;
  double first = 0, last = 0;
  pollfd p{fd, POLLIN, 0};
  while (got < count) {
    if (poll(&p, 1, got == 0 ? 30000 : 1000) <= 0) break;
    if (recv(fd, buf, sizeof buf, 0) < 0) continue;
    last = now();
    if (got++ == 0) first = last;
  }
  double secs = last - first;
  printf("udp received=%lu seconds=%.6f rate=%.0f\n", got, secs,
         secs > 0 ? static_cast<double>(got - 1) / secs : 0.0);
  return 0;
}

int runSend(const Args &a) {
  uint64_t count = a.num("count", 100000), size = std::max<uint64_t>(a.num("size", 16), 8);
  int fd = udpSocket();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(a.num("port", 0)));
  inet_pton(AF_INET, a.str("addr", "127.255.255.255").c_str(), &to.sin_addr);
  std::vector<unsigned char> buf(size, 'u');
  double t0 = now();
  uint64_t sent = 0;
  for (uint64_t i = 0; i < count; ++i) {
    putNumber(buf.data(), i);
    if (sendto(fd, buf.data(), size, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) >= 0) ++sent;
  }
  double secs = now() - t0;
  printf("udp sent=%lu seconds=%.6f rate=%.0f\n", sent, secs, static_cast<double>(sent) / secs);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Args a(argc, argv);
  if (a.role == "recv") return runRecv(a);
  if (a.role == "send") return runSend(a);
  fprintf(stderr, "udp_rate: unknown role %s\n", a.role.c_str());
  return 2;
}
