// zpfakerouter: a stand-in neighbour for testing zprd. One Lumo engine on a
// UDP socket (the project's own engine and message code) sends the messages
// its script asks for, point-to-point, and prints every message it receives.
//
//   zpfakerouter --addr A --port P [--bcast B] [--commands PATH]
//
// A is this host's address (the engine's own), P the UDP port of the
// network sessions, B the broadcast address (default 255.255.255.255, only
// for the engine's broadcast, which nothing here sends). Commands come one
// per line on standard input:
//
//   send DEST FIELD...     build a message from fields and send it to DEST
//   wait MS                pause, still receiving
//   quit                   end (also at the end of standard input)
//
// A FIELD is NAME=T:VALUE, with T one of s (string), i (32-bit integer), a
// (IPv4 address, dotted), j (subject, dotted text), or NAME=-:HEX for raw
// opaque bytes; a NAME of "_" makes the field unnamed. So an alive message
// is "send 198.18.1.2 mtype=s:WA ri=i:7 di=i:0".
//
// Output, one line each:
//   ready addr=A port=P
//   sent dest=A len=N
//   recv src=A dst=A len=N hex=HEX msg={printed message}
//   error TEXT
// The program ends at "quit", at the end of its input, or on SIGTERM.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/subject.h"
#include "lumo/lumo.h"
#include "zephyl/zpevm.h"
#include "zephyl/zpmsg.h"

namespace {

struct Tool {
  Session session{};
  LumoState *engine = nullptr;
  int fd = -1;
  uint16_t port = 0;
  uint32_t addr = 0, bcast = 0xFFFFFFFFu;
  std::string input;        // what standard input gave, not yet a whole line
  bool inputDone = false;
  int commands = 0;           // descriptor of the command lines
  EvmEventId waitTimer = 0;  // a running "wait"
};

Tool tool;

void finish() {
  fflush(stdout);
  tool.session.terminatePending = 1;
}

std::string hex(const void *data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < length; i++) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

int32_t sendProc(LumoState *, uint32_t destination, const void *packet, int32_t length) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = tool.port;
  to.sin_addr.s_addr = destination == 0 ? tool.bcast : destination;
  return sendto(tool.fd, packet, length, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) >= 0
             ? 0
             : 1;
}

int32_t deliverProc(LumoState *, uint32_t source, uint32_t destination, const void *message,
                    int32_t length) {
  in_addr s{source}, d{destination};
  std::string src = inet_ntoa(s);
  printf("recv src=%s dst=%s len=%d hex=%s msg=", src.c_str(), inet_ntoa(d), length,
         hex(message, length).c_str());
  if (zpmsg_Validate(message, static_cast<size_t>(length)) == 0) {
    zpmsg_Print(&tool.session, message, stdout);
  } else {
    fputs("<invalid>", stdout);
  }
  putchar('\n');
  fflush(stdout);
  return 0;
}

int32_t eventProc(LumoState *, int32_t, uint32_t, uint32_t) { return 0; }

bool appendField(std::vector<unsigned char> &msg, const std::string &spec) {
  size_t eq = spec.find('='), colon = spec.find(':', eq == std::string::npos ? 0 : eq);
  if (eq == std::string::npos || colon != eq + 2) return false;
  std::string nameText = spec.substr(0, eq);
  const char *name = nameText == "_" ? nullptr : nameText.c_str();
  char type = spec[eq + 1];
  std::string value = spec.substr(colon + 1);
  uint32_t size = static_cast<uint32_t>(msg.size());
  Session *s = &tool.session;
  switch (type) {
    case 's':
      return zpmsg_Append(s, msg.data(), size, name, ZPMSG_STRING, 0, value.c_str()) == 0;
    case 'i': {
      int32_t v = static_cast<int32_t>(strtoll(value.c_str(), nullptr, 0));
      return zpmsg_Append(s, msg.data(), size, name, ZPMSG_INT, 4, &v) == 0;
    }
    case 'a': {
      in_addr a{};
      if (inet_aton(value.c_str(), &a) == 0) return false;
      return zpmsg_Append(s, msg.data(), size, name, ZPMSG_IPDATA, 4, &a.s_addr) == 0;
    }
    case 'j': {
      unsigned char subject[SUBJ_TEXT_MAX_LENGTH];
      if (subjFromString(subject, sizeof subject, value.c_str(), '.') < 1) return false;
      return zpmsg_Append(s, msg.data(), size, name, ZPMSG_SUBJECT, 0, subject) == 0;
    }
    case '-': {
      std::vector<unsigned char> bytes;
      for (size_t i = 0; i + 1 < value.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(strtoul(value.substr(i, 2).c_str(), nullptr, 16)));
      }
      return zpmsg_Append(s, msg.data(), size, name, ZPMSG_OPAQUE, bytes.size(),
                          bytes.empty() ? value.c_str() : reinterpret_cast<char *>(bytes.data())) == 0;
    }
    default:
      return false;
  }
}

void runLines();

void waitDone(Session *, void *, int32_t, EvmEventId) {
  tool.waitTimer = 0;
  runLines();
}

// Runs whole input lines until a "wait" pauses or the input runs out.
void runLines() {
  size_t end;
  while (tool.waitTimer == 0 && (end = tool.input.find('\n')) != std::string::npos) {
    std::string line = tool.input.substr(0, end);
    tool.input.erase(0, end + 1);
    std::istringstream words(line);
    std::string command;
    if (!(words >> command)) continue;
    if (command == "quit") {
      finish();
      return;
    }
    if (command == "wait") {
      unsigned ms = 0;
      words >> ms;
      zpevm_AddTimer(&tool.session, &tool.waitTimer, ms, waitDone, nullptr);
      continue;
    }
    std::string dest;
    in_addr to{};
    if (command != "send" || !(words >> dest) || inet_aton(dest.c_str(), &to) == 0) {
      printf("error bad command: %s\n", line.c_str());
      continue;
    }
    std::vector<unsigned char> msg(65536);
    zpmsg_Init(&tool.session, msg.data(), static_cast<uint32_t>(msg.size()));
    std::string spec;
    bool ok = true;
    while (ok && words >> spec) ok = appendField(msg, spec);
    if (!ok) {
      printf("error bad field: %s\n", spec.c_str());
      continue;
    }
    uint32_t length = 0;
    zpmsg_Length(&tool.session, msg.data(), &length);
    int32_t rc = lumo_message_sink(tool.engine, to.s_addr, msg.data(), static_cast<int32_t>(length));
    if (rc != 0) {
      printf("error send rc=%d\n", rc);
    } else {
      printf("sent dest=%s len=%u\n", dest.c_str(), length);
    }
  }
  fflush(stdout);
  if (tool.waitTimer == 0 && tool.inputDone) finish();
}

void onInput(Session *, void *, int32_t, EvmEventId id) {
  char buf[4096];
  ssize_t n = read(tool.commands, buf, sizeof buf);
  if (n > 0) {
    tool.input.append(buf, n);
  } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    tool.inputDone = true;
    tool.input += '\n';
    zpevm_RemoveIo(&tool.session, id);
  }
  runLines();
}

void onReadable(Session *, void *, int32_t, EvmEventId) {
  unsigned char packet[LUMO_RECEIVE_BUFFER];
  for (int i = 0; i < 64; i++) {
    ssize_t n = recv(tool.fd, packet, sizeof packet, 0);
    if (n <= 0) return;
    lumo_packet_sink(tool.engine, packet, static_cast<int32_t>(n));
  }
}

void onSignal(Session *, void *, int32_t, EvmEventId) { finish(); }

bool parse(int argc, char **argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    in_addr a{};
    if (option == "--addr" && inet_aton(argv[i + 1], &a)) {
      tool.addr = a.s_addr;
    } else if (option == "--bcast" && inet_aton(argv[i + 1], &a)) {
      tool.bcast = a.s_addr;
    } else if (option == "--commands") {
      tool.commands = open(argv[i + 1], O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (tool.commands < 0) return false;
    } else if (option == "--port") {
      tool.port = htons(static_cast<uint16_t>(atoi(argv[i + 1])));
    } else {
      return false;
    }
  }
  return tool.addr != 0 && tool.port != 0 && argc % 2 == 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (!parse(argc, argv)) {
    fprintf(stderr, "usage: zpfakerouter --addr A --port P [--bcast B] [--commands PATH]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (zpevm_Make(&tool.session.evmContext) != 0) return 1;
  tool.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(tool.fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  setsockopt(tool.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = tool.port;
  if (tool.fd < 0 || bind(tool.fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
    perror("zpfakerouter: socket");
    return 1;
  }
  tool.engine = lumo_init(tool.addr, static_cast<uint32_t>(time(nullptr)), &tool.session, sendProc,
                          deliverProc, nullptr, eventProc);
  if (tool.engine == nullptr) return 1;
  fcntl(tool.commands, F_SETFL, fcntl(tool.commands, F_GETFL) | O_NONBLOCK);
  EvmEventId id = 0;
  zpevm_AddIo(&tool.session, &id, tool.fd, ZPEVM_READ, onReadable, nullptr);
  zpevm_AddIo(&tool.session, &id, tool.commands, ZPEVM_READ, onInput, nullptr);
  zpevm_AddSignal(&tool.session, &id, SIGTERM, onSignal, nullptr);
  in_addr own{tool.addr};
  printf("ready addr=%s port=%d\n", inet_ntoa(own), ntohs(tool.port));
  fflush(stdout);
  zpevm_MainLoop(&tool.session);
  lumo_destroy(tool.engine);
  return 0;
}
