// zpnetraw: a network peer that hands arbitrary bytes to the daemons of a
// network as whole Lumo messages, for hostile-input tests. It runs one Lumo
// engine on a UDP socket of this host (which must run no daemon on that
// port) and sends each message by broadcast or to one address, then keeps
// serving retransmission requests until its time is up.
//
//   zpnetraw [--max-time S] PORT BROADCAST COMMAND ...
//
// PORT is the network session's UDP port, BROADCAST the network's
// broadcast address. Commands, one argument each:
//   hex HEX [ADDRESS]   one message of these bytes (hex digits), broadcast
//                       or point-to-point to ADDRESS (dotted)
//   run MS              serve the engine for MS milliseconds
// Lines printed: "sent N" after each message, "error ..." on failures.
// Exit status 0, 1 for a usage or socket error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "link/link.h"
#include "lumo/lumo.h"
#include "zephyl/zpevm.h"

namespace {

struct Peer {
  Session session;
  int fd = -1;
  uint16_t port = 0;
  uint32_t broadcast = 0;
  LumoState *engine = nullptr;
  int sent = 0;
};

Peer p;

int32_t sendPacket(LumoState *, uint32_t destination, const void *packet, int32_t length) {
  sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = p.port;
  to.sin_addr.s_addr = destination != 0 ? destination : p.broadcast;
  return sendto(p.fd, packet, (size_t)length, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
                 length
             ? 0
             : 1;
}

void readable(Session *, void *, int32_t, EvmEventId) {
  unsigned char packet[LUMO_RECEIVE_BUFFER];
  for (;;) {
    ssize_t n = recv(p.fd, packet, sizeof packet, MSG_DONTWAIT);
    if (n <= 0) return;
    lumo_packet_sink(p.engine, packet, (int32_t)n);
  }
}

void stop(Session *session, void *, int32_t, EvmEventId) { session->terminatePending = 1; }

void runFor(uint32_t ms) {
  EvmEventId timer = 0;
  zpevm_AddTimer(&p.session, &timer, ms, stop, nullptr);
  zpevm_AddContextReference(p.session.evmContext);
  p.session.terminatePending = 0;
  zpevm_MainLoop(&p.session);
  p.session.terminatePending = 0;
}

bool hexBytes(const char *text, std::vector<unsigned char> *out) {
  size_t n = strlen(text);
  if (n == 0 || n % 2 != 0) return false;
  for (size_t i = 0; i < n; i += 2) {
    char two[3] = {text[i], text[i + 1], '\0'};
    char *end = nullptr;
    long v = strtol(two, &end, 16);
    if (*end != '\0') return false;
    out->push_back((unsigned char)v);
  }
  return true;
}

void execute(const std::string &line) {
  char command[16] = "", first[65536] = "", second[64] = "";
  int words = sscanf(line.c_str(), "%15s %65535s %63s", command, first, second);
  if (words >= 2 && strcmp(command, "hex") == 0) {
    std::vector<unsigned char> bytes;
    uint32_t destination = words == 3 ? inet_addr(second) : 0;
    if (!hexBytes(first, &bytes)) {
      printf("error hex\n");
      return;
    }
    int32_t rc = lumo_message_sink(p.engine, destination, bytes.data(), (int32_t)bytes.size());
    if (rc != 0) printf("error send %d\n", (int)rc);
    else printf("sent %d\n", ++p.sent);
    runFor(20);  // the packets leave
  } else if (words == 2 && strcmp(command, "run") == 0) {
    runFor((uint32_t)atoi(first));
  } else {
    printf("error command %s\n", line.c_str());
  }
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int i = 1;
  double maxTime = 60;
  if (i + 1 < argc && strcmp(argv[i], "--max-time") == 0) {
    maxTime = atof(argv[i + 1]);
    i += 2;
  }
  if (argc - i < 2) {
    fprintf(stderr, "usage: zpnetraw [--max-time S] PORT BROADCAST COMMAND ...\n");
    return 1;
  }
  alarm((unsigned)maxTime + 1);  // the bound of the whole run
  p.port = htons((uint16_t)atoi(argv[i]));
  p.broadcast = inet_addr(argv[i + 1]);
  i += 2;
  uint32_t own = 0;
  if (getMyAddress(&own) != 0) {
    printf("error address\n");
    return 1;
  }
  p.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(p.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  setsockopt(p.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = p.port;
  if (bind(p.fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
    perror("zpnetraw: bind");
    return 1;
  }
  memset(&p.session, 0, sizeof p.session);
  zpevm_Make(&p.session.evmContext);
  p.engine = lumo_init(own, (uint32_t)time(nullptr), &p.session, sendPacket, nullptr, nullptr,
                       nullptr);
  EvmEventId watch = 0;
  if (p.engine == nullptr ||
      zpevm_AddIo(&p.session, &watch, p.fd, ZPEVM_READ, readable, nullptr) != 0) {
    printf("error engine\n");
    return 1;
  }
  for (; i < argc; ++i) execute(argv[i]);
  return 0;
}
