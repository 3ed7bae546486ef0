// A small client for zpcache's process tests, on the client library:
//
//   zpcache_probe SERVICE DAEMON send SUBJECT KIND VALUE [REPEAT]
//       KIND msg: VALUE "a=1,b=2" (unsigned 4-byte fields); string; int;
//       opaque (hexadecimal). REPEAT sends it that many times.
//   zpcache_probe SERVICE DAEMON burst PREFIX SUBJECTS ROUNDS [FIRST]
//       ROUNDS times one string "<round>" on each of PREFIX.0 .. PREFIX.n-1,
//       the rounds counted from FIRST (0).
//   zpcache_probe SERVICE DAEMON listen SUBJECT COUNT SECONDS
//       prints "<subject> <type> <size> <value>" for each message received,
//       the value as zpmsg_PrintItem shows it (opaque data in hexadecimal),
//       and ends after COUNT messages or SECONDS.
//   zpcache_probe SERVICE DAEMON initial SUBJECT SECONDS
//       as listen with COUNT 1, counting only what arrives through the
//       listener's inbox (an initial value), not the subject's own traffic.
//   zpcache_probe SERVICE DAEMON reply SUBJECT SECONDS
//       prints "ready" once listening, then the reply subject of the first
//       message received.
//
// Exit status 0, or 1 with a line on standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zephyl/zp.h"
#include "zephyl/zpevm.h"
#include "zephyl/zpmsg.h"

namespace {

int remaining = 0;
bool inboxOnly = false;  // only deliveries through the listener's inbox count

void Fail(const char *what, int32_t rc) {
  fprintf(stderr, "zpcache_probe: %s: %s\n", what, zp_ErrorText(nullptr, rc));
  exit(1);
}

void Print(Session *session, const char *subject, const char *, uint32_t type, uint32_t size,
           void *data, void *) {
  if (inboxOnly && strncmp(subject, "_INBOX.", 7) != 0) return;
  printf("%s %u %u ", subject, type, size);
  if (type == ZPMSG_OPAQUE) {
    for (uint32_t i = 0; i < size; i++) printf("%02x", static_cast<uint8_t *>(data)[i]);
  } else {
    zpmsg_PrintItem(session, type, size, data, stdout);
  }
  printf("\n");
  fflush(stdout);
  if (--remaining == 0) zp_Term(session);
}

void PrintReply(Session *session, const char *, const char *reply, uint32_t, uint32_t, void *,
                void *) {
  printf("%s\n", reply != nullptr ? reply : "");
  fflush(stdout);
  zp_Term(session);
}

void TimeUp(Session *session, void *, int32_t, EvmEventId) { zp_Term(session); }

// A publisher faster than the link is told so; that is expected here.
void Quiet(Session *, const char *, const char *, uint32_t, uint32_t, void *, void *) {}

std::vector<uint8_t> Message(Session *session, const char *spec) {
  std::vector<uint8_t> buf(4096);
  ZpMsg *msg = reinterpret_cast<ZpMsg *>(buf.data());
  zpmsg_Init(session, msg, uint32_t(buf.size()));
  std::string all = spec;
  size_t at = 0;
  while (at < all.size()) {
    size_t comma = all.find(',', at);
    std::string field = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    size_t eq = field.find('=');
    uint32_t value = uint32_t(strtoul(field.c_str() + eq + 1, nullptr, 10));
    int32_t rc = zpmsg_Append(session, msg, uint32_t(buf.size()), field.substr(0, eq).c_str(),
                              ZPMSG_UINT, 4, &value);
    if (rc != ZP_OK) Fail("append", rc);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return buf;
}

int32_t Send(Session *session, const char *subject, const char *kind, const char *value) {
  if (strcmp(kind, "msg") == 0) {
    std::vector<uint8_t> msg = Message(session, value);
    return zp_Send(session, subject, ZPMSG_MSG, 0, msg.data());
  }
  if (strcmp(kind, "string") == 0) return zp_Send(session, subject, ZPMSG_STRING, 0, value);
  if (strcmp(kind, "int") == 0) {
    int32_t n = int32_t(strtol(value, nullptr, 10));
    return zp_Send(session, subject, ZPMSG_INT, 4, &n);
  }
  std::vector<uint8_t> bytes;
  for (size_t i = 0; value[i] && value[i + 1]; i += 2) {
    char hex[3] = {value[i], value[i + 1], 0};
    bytes.push_back(uint8_t(strtoul(hex, nullptr, 16)));
  }
  return zp_Send(session, subject, ZPMSG_OPAQUE, uint32_t(bytes.size()), bytes.data());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: zpcache_probe SERVICE DAEMON send|burst|listen|initial|reply ...\n");
    return 1;
  }
  Session *session = nullptr;
  int32_t rc = zp_Init(&session, argv[1], nullptr, argv[2]);
  if (rc != ZP_OK) Fail("init", rc);
  Listener *quiet = nullptr;
  zp_ListenSubject(session, &quiet, "_ZP.WARN.SYSTEM.CLIENT.FASTPRODUCER", Quiet, nullptr);
  std::string command = argv[3];
  if (command == "send" && argc >= 7) {
    int repeat = argc > 7 ? atoi(argv[7]) : 1;
    for (int i = 0; i < repeat; i++) {
      rc = Send(session, argv[4], argv[5], argv[6]);
      if (rc != ZP_OK) Fail("send", rc);
    }
  } else if (command == "burst" && argc >= 7) {
    int subjects = atoi(argv[5]), rounds = atoi(argv[6]);
    int first = argc > 7 ? atoi(argv[7]) : 0;
    for (int r = first; r < first + rounds; r++) {
      for (int s = 0; s < subjects; s++) {
        std::string subject = std::string(argv[4]) + "." + std::to_string(s);
        rc = Send(session, subject.c_str(), "string", std::to_string(r).c_str());
        if (rc != ZP_OK) Fail("send", rc);
      }
    }
  } else if ((command == "listen" && argc >= 7) || (command == "initial" && argc >= 6)) {
    inboxOnly = command == "initial";
    remaining = inboxOnly ? 1 : atoi(argv[5]);
    const char *seconds = inboxOnly ? argv[5] : argv[6];
    Listener *listener = nullptr;
    rc = zp_ListenSubject(session, &listener, argv[4], Print, nullptr);
    if (rc != ZP_OK) Fail("listen", rc);
    EvmEventId timer = 0;
    zpevm_AddTimer(session, &timer, uint32_t(atoi(seconds) * 1000), TimeUp, nullptr);
    zp_MainLoop(session);
    return 0;
  } else if (command == "reply" && argc >= 6) {
    Listener *listener = nullptr;
    rc = zp_ListenSubject(session, &listener, argv[4], PrintReply, nullptr);
    if (rc != ZP_OK) Fail("listen", rc);
    printf("ready\n");
    fflush(stdout);
    EvmEventId timer = 0;
    zpevm_AddTimer(session, &timer, uint32_t(atoi(argv[5]) * 1000), TimeUp, nullptr);
    zp_MainLoop(session);
    return 0;
  } else {
    fprintf(stderr, "zpcache_probe: unknown command\n");
    return 1;
  }
  zp_Term(session);
  return 0;
}
