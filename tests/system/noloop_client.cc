// A client that sends before, or without, running any event loop; driven by
// test_noloop.py against a real zpd. Times are CLOCK_MONOTONIC milliseconds,
// comparable between processes of one host.
//
//   noloop_client listen  DAEMON SERVICE SUBJECT COUNT SECONDS
//       prints "ready" once its listen is in place, then
//       "got <text> <ms>" per message, until COUNT came or SECONDS passed
//   noloop_client paced   DAEMON SERVICE SUBJECT COUNT INTERVAL_MS
//       sends "m<i>" COUNT times, printing "sent <text> <ms>" after each;
//       returns from main without zp_Term and without a loop
//   noloop_client cross   DAEMON SERVICE SUBJECT COUNT
//       listens on a second session, then sends COUNT messages on the
//       first, all before any loop runs; then runs the loop for at most
//       3 s and prints "got <text>" per message received
//   noloop_client flood   DAEMON SERVICE SUBJECT SECONDS
//       sends as fast as it can for SECONDS, then prints
//       "sent <count> maxrss <KiB>"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "zephyl/zp.h"
#include "zephyl/zpevm.h"

namespace {

long long nowMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

struct Receiver {
  Session *session;
  int wanted;
  int got = 0;
};

void printMessage(Session *session, const char *, const char *, uint32_t, uint32_t,
                  void *data, void *closure) {
  Receiver *r = static_cast<Receiver *>(closure);
  printf("got %s %lld\n", static_cast<const char *>(data), nowMs());
  fflush(stdout);
  if (++r->got == r->wanted) zp_Term(session);
}

void ignore(Session *, const char *, const char *, uint32_t, uint32_t, void *, void *) {}

void stop(Session *session, void *, int32_t, EvmEventId) { zp_Term(session); }

Session *open(const char *daemon, const char *service) {
  Session *s = nullptr;
  int32_t rc = zp_Init(&s, service, nullptr, daemon);
  if (rc != ZP_OK) {
    fprintf(stderr, "zp_Init: %s\n", zp_ErrorText(nullptr, rc));
    exit(2);
  }
  return s;
}

void send(Session *s, const char *subject, const std::string &text) {
  int32_t rc = zp_Send(s, subject, ZPMSG_STRING, 0, text.c_str());
  if (rc != ZP_OK) {
    fprintf(stderr, "zp_Send: %s\n", zp_ErrorText(s, rc));
    exit(3);
  }
}

// Receives on s until count messages came or seconds passed.
void receive(Session *s, const char *subject, int count, int seconds, bool announce) {
  Receiver r{s, count};
  Listener *l = nullptr;
  if (zp_ListenSubject(s, &l, subject, printMessage, &r) != ZP_OK) exit(4);
  EvmEventId timer;
  zpevm_AddTimer(s, &timer, (uint32_t)seconds * 1000, stop, nullptr);
  if (announce) {
    printf("ready\n");
    fflush(stdout);
  }
  zp_MainLoop(s);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: %s listen|paced|cross|flood DAEMON SERVICE SUBJECT ...\n", argv[0]);
    return 1;
  }
  std::string mode = argv[1];
  const char *daemon = argv[2], *service = argv[3], *subject = argv[4];
  int n = atoi(argv[5]);
  if (mode == "listen" && argc == 7) {
    receive(open(daemon, service), subject, n, atoi(argv[6]), true);
  } else if (mode == "paced" && argc == 7) {
    Session *s = open(daemon, service);
    for (int i = 0; i < n; i++) {
      if (i > 0) usleep(atoi(argv[6]) * 1000);
      std::string text = "m" + std::to_string(i);
      send(s, subject, text);
      printf("sent %s %lld\n", text.c_str(), nowMs());
      fflush(stdout);
    }
  } else if (mode == "cross") {
    Session *a = open(daemon, service), *b = open(daemon, service);
    Receiver r{b, n};
    Listener *l = nullptr;
    if (zp_ListenSubject(b, &l, subject, printMessage, &r) != ZP_OK) return 4;
    for (int i = 0; i < n; i++) send(a, subject, "m" + std::to_string(i));
    EvmEventId timer;
    zpevm_AddTimer(b, &timer, 3000, stop, nullptr);
    zp_MainLoop(b);
  } else if (mode == "flood") {
    Session *s = open(daemon, service);
    // Its fast-producer warnings are expected: heard, not reported.
    Listener *quiet = nullptr;
    zp_ListenSubject(s, &quiet, "_ZP.WARN.SYSTEM.CLIENT.FASTPRODUCER", ignore, nullptr);
    long long end = nowMs() + n * 1000LL, sent = 0;
    std::string text(100, 'x');
    while (nowMs() < end) {
      for (int i = 0; i < 1000; i++) send(s, subject, text);
      sent += 1000;
    }
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    printf("sent %lld maxrss %ld\n", sent, usage.ru_maxrss);
    fflush(stdout);
  } else {
    fprintf(stderr, "%s: bad arguments\n", argv[0]);
    return 1;
  }
  return 0;
}
