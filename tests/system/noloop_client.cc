// A client that sends before, or without, running any event loop; driven by
// test_noloop.py against a real zpd. Times are CLOCK_MONOTONIC milliseconds,
// comparable between processes of one host.
//
//   noloop_client listen  DAEMON SERVICE SUBJECT COUNT SECONDS
//       prints "ready" once its listen is in place, then
//       "got <text> <ms>" per message, until COUNT came or SECONDS passed
//   noloop_client paced   DAEMON SERVICE SUBJECT COUNT INTERVAL_MS [SIZE]
//       sends "m<i>" (padded with dots to SIZE bytes) COUNT times, printing
//       "sent m<i> <ms>" after each; returns from main without zp_Term and
//       without a loop
//   noloop_client cross   DAEMON SERVICE SUBJECT COUNT PAUSE_MS
//       listens on a second session, pauses, then sends COUNT messages on
//       the first, all before any loop runs; then runs the loop for at
//       most 3 s and prints "got <text>" per message received
//   noloop_client burst   DAEMON SERVICE SUBJECT COUNT SIZE [PAUSE_MS]
//       prints "connected", 1 s later sends COUNT messages of SIZE bytes
//       ("b<i>" then filler), prints "sent <count> waiting <n> <ms>",
//       sleeps PAUSE_MS and returns from main without zp_Term
//   noloop_client loopburst DAEMON SERVICE SUBJECT COUNT SIZE
//       as burst, but sends from a callback of its loop (where messages
//       wait for the socket), then calls exit(0) there
//   noloop_client untilgone DAEMON SERVICE SUBJECT SIZE
//       prints "connected", then sends messages of SIZE bytes until one
//       fails, printing "sending <i> <ms>" before each; then prints
//       "failed <code> <ms>", sends once more and prints "then <code> <ms>"
//   noloop_client fork    DAEMON SERVICE SUBJECT
//       sends "f0", forks a child that calls exit(0), waits for it, then
//       sends "f1" and prints "sent f1"
//   noloop_client forkstalled DAEMON SERVICE SUBJECT SIZE
//       prints "connected", 1 s later sends messages of SIZE bytes ("f<i>")
//       until the socket holds bytes the daemon has not acknowledged, then
//       forks a child that calls exit(0), waits for it, prints "forked <n>"
//       (the messages sent), sends "end" and prints "sent end"
//   noloop_client idle    DAEMON SERVICE SUBJECT MS
//       sends "i0", prints "idle", sleeps MS, prints "exiting <ms>" and
//       returns from main
//   noloop_client twoexit DAEMON SERVICE SUBJECT COUNT SIZE DAEMON2 SERVICE2
//       opens a session on DAEMON2 first, then one on DAEMON, prints
//       "connected"; 1 s later, from a callback of the loop, sends COUNT messages of SIZE bytes ("t<i>")
//       on each, the one on DAEMON2 first, prints "sent" and calls exit(0)
//   noloop_client flood   DAEMON SERVICE SUBJECT SECONDS
//       sends as fast as it can for SECONDS, then prints
//       "sent <count> maxrss <KiB>"
//   noloop_client exitsend DAEMON SERVICE SUBJECT
//       registers an exit handler, opens a session, sends "x0" and returns
//       from main; the handler, which runs after the library's own, prints
//       "exit send <code> again <code> term <code>" for two sends and zp_Term
//   noloop_client quiet   DAEMON SERVICE SUBJECT SECONDS QUIET_MS
//       prints "ready" once its listen is in place, then "got <text> <ms>"
//       per message, until QUIET_MS pass without one after the first, or
//       SECONDS in all
//   noloop_client stalledexit DAEMON SERVICE SUBJECT SIZE
//       listens on SUBJECT.echo and sends "e0" there, which the daemon sends
//       back and nobody reads; prints "connected", 1 s later sends messages
//       of SIZE bytes ("s<i>") until one is refused, prints "accepted <n>"
//       and returns from main
//   noloop_client loopflood DAEMON SERVICE SUBJECT SECONDS SIZE
//       prints "connected", 1 s later sends messages of SIZE bytes from a
//       callback of its loop for SECONDS, then prints "taken <n> refused <n>
//       code <first refusal> waiting <n> errors <fast-producer ERROR
//       advisories> maxrss <KiB>", then listens on SUBJECT.late and prints
//       "listen <code> waiting <n>"; ends with _exit(0)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "link/ipq.h"
#include "link/link.h"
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

void count(Session *, const char *, const char *, uint32_t, uint32_t, void *, void *closure) {
  ++*static_cast<int *>(closure);
}

long maxRssKiB() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void stop(Session *session, void *, int32_t, EvmEventId) { zp_Term(session); }

// Ends the loop once quietMs passed without a message after the first.
struct Quiet {
  long long quietMs;
  long long last = 0;
  static void got(Session *, const char *, const char *, uint32_t, uint32_t, void *data,
                  void *closure) {
    printf("got %s %lld\n", static_cast<const char *>(data), nowMs());
    fflush(stdout);
    static_cast<Quiet *>(closure)->last = nowMs();
  }
  static void check(Session *session, void *closure, int32_t, EvmEventId) {
    Quiet *q = static_cast<Quiet *>(closure);
    if (q->last != 0 && nowMs() - q->last > q->quietMs) zp_Term(session);
  }
};

Session *open(const char *daemon, const char *service) {
  Session *s = nullptr;
  int32_t rc = zp_Init(&s, service, nullptr, daemon);
  if (rc != ZP_OK) {
    fprintf(stderr, "zp_Init: %s\n", zp_ErrorText(nullptr, rc));
    exit(2);
  }
  return s;
}

int32_t trySend(Session *s, const char *subject, const std::string &text) {
  return zp_Send(s, subject, ZPMSG_STRING, 0, text.c_str());
}

void send(Session *s, const char *subject, const std::string &text) {
  int32_t rc = trySend(s, subject, text);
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

std::string padded(const std::string &text, int size) {
  std::string out = text;
  if (size > (int)out.size()) out.resize((size_t)size, '.');
  return out;
}

void say(const std::string &line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

// Work run once from a callback of the loop.
struct InLoop {
  std::function<void()> work;
  static void run(Session *, void *closure, int32_t, EvmEventId) {
    static_cast<InLoop *>(closure)->work();
  }
};

void runInLoop(Session *s, std::function<void()> work) {
  InLoop in{std::move(work)};
  EvmEventId timer;
  zpevm_AddTimer(s, &timer, 0, InLoop::run, &in);
  zp_MainLoop(s);
}

void sendBurst(Session *s, const char *subject, int n, int size) {
  for (int i = 0; i < n; i++) send(s, subject, padded("b" + std::to_string(i), size));
  say("sent " + std::to_string(n) + " waiting " + std::to_string(_zp_ipqNumWaiting(s->link)) + " " +
      std::to_string(nowMs()));
}

Session *exitSession = nullptr;
const char *exitSubject = nullptr;

void sendAtExit() {
  int32_t first = trySend(exitSession, exitSubject, "x1");
  int32_t again = trySend(exitSession, exitSubject, "x2");
  int32_t term = zp_Term(exitSession);
  say("exit send " + std::to_string(first) + " again " + std::to_string(again) + " term " +
      std::to_string(term));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s listen|paced|cross|flood DAEMON SERVICE SUBJECT ...\n", argv[0]);
    return 1;
  }
  std::string mode = argv[1];
  const char *daemon = argv[2], *service = argv[3], *subject = argv[4];
  int n = argc > 5 ? atoi(argv[5]) : 0;
  if (mode == "listen" && argc == 7) {
    receive(open(daemon, service), subject, n, atoi(argv[6]), true);
  } else if (mode == "paced" && (argc == 7 || argc == 8)) {
    Session *s = open(daemon, service);
    int size = argc == 8 ? atoi(argv[7]) : 0;
    for (int i = 0; i < n; i++) {
      if (i > 0) usleep(atoi(argv[6]) * 1000);
      std::string text = "m" + std::to_string(i);
      send(s, subject, padded(text, size));
      printf("sent %s %lld\n", text.c_str(), nowMs());
      fflush(stdout);
    }
  } else if (mode == "cross" && argc == 7) {
    Session *a = open(daemon, service), *b = open(daemon, service);
    Receiver r{b, n};
    Listener *l = nullptr;
    if (zp_ListenSubject(b, &l, subject, printMessage, &r) != ZP_OK) return 4;
    usleep(atoi(argv[6]) * 1000);
    for (int i = 0; i < n; i++) send(a, subject, "m" + std::to_string(i));
    EvmEventId timer;
    zpevm_AddTimer(b, &timer, 3000, stop, nullptr);
    zp_MainLoop(b);
  } else if ((mode == "burst" && (argc == 7 || argc == 8)) || (mode == "loopburst" && argc == 7)) {
    Session *s = open(daemon, service);
    say("connected");
    sleep(1);
    int size = atoi(argv[6]);
    if (mode == "loopburst") {
      runInLoop(s, [&] {
        sendBurst(s, subject, n, size);
        exit(0);
      });
    }
    sendBurst(s, subject, n, size);
    if (argc == 8) usleep(atoi(argv[7]) * 1000);
  } else if (mode == "untilgone" && argc == 6) {
    Session *s = open(daemon, service);
    say("connected");
    int32_t rc = ZP_OK;
    for (int i = 0; rc == ZP_OK; i++) {
      say("sending " + std::to_string(i) + " " + std::to_string(nowMs()));
      rc = trySend(s, subject, padded("u" + std::to_string(i), n));
    }
    say("failed " + std::to_string(rc) + " " + std::to_string(nowMs()));
    rc = trySend(s, subject, "again");
    say("then " + std::to_string(rc) + " " + std::to_string(nowMs()));
  } else if (mode == "fork" && argc == 5) {
    Session *s = open(daemon, service);
    send(s, subject, "f0");
    pid_t child = fork();
    if (child == 0) exit(0);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return 5;
    send(s, subject, "f1");
    say("sent f1");
  } else if (mode == "forkstalled" && argc == 6) {
    Session *s = open(daemon, service);
    say("connected");
    sleep(1);
    int fd = _zp_link_get_fd(s->link), sent = 0, unacknowledged = 0;
    while (unacknowledged == 0 && sent < 100000) {
      send(s, subject, padded("f" + std::to_string(sent++), n));
      if (ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) return 6;
    }
    pid_t child = fork();
    if (child == 0) exit(0);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return 5;
    say("forked " + std::to_string(sent));
    send(s, subject, "end");
    say("sent end");
  } else if (mode == "idle" && argc == 6) {
    Session *s = open(daemon, service);
    send(s, subject, "i0");
    say("idle");
    usleep(n * 1000);
    say("exiting " + std::to_string(nowMs()));
  } else if (mode == "twoexit" && argc == 9) {
    Session *second = open(argv[7], argv[8]);  // the lower descriptor
    Session *s = open(daemon, service);
    say("connected");
    sleep(1);
    int size = atoi(argv[6]);
    runInLoop(s, [&] {
      for (Session *each : {second, s}) {
        for (int i = 0; i < n; i++) send(each, subject, padded("t" + std::to_string(i), size));
      }
      say("sent");
      exit(0);
    });  } else if (mode == "flood") {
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
    printf("sent %lld maxrss %ld\n", sent, maxRssKiB());
    fflush(stdout);
  } else if (mode == "quiet" && argc == 7) {
    Session *s = open(daemon, service);
    Quiet quiet{atoi(argv[6])};
    Listener *l = nullptr;
    if (zp_ListenSubject(s, &l, subject, Quiet::got, &quiet) != ZP_OK) return 4;
    EvmEventId timer, tick;
    zpevm_AddTimer(s, &timer, (uint32_t)n * 1000, stop, nullptr);
    zpevm_AddRepeatingTimer(s, &tick, 100, Quiet::check, &quiet);
    say("ready");
    zp_MainLoop(s);
  } else if (mode == "stalledexit" && argc == 6) {
    Session *s = open(daemon, service);
    std::string echo = std::string(subject) + ".echo";
    Listener *l = nullptr;
    if (zp_ListenSubject(s, &l, echo.c_str(), ignore, nullptr) != ZP_OK) return 4;
    send(s, echo.c_str(), "e0");
    usleep(500 * 1000);
    say("connected");
    sleep(1);
    int accepted = 0;
    while (trySend(s, subject, padded("s" + std::to_string(accepted), n)) == ZP_OK) accepted++;
    say("accepted " + std::to_string(accepted));
  } else if (mode == "exitsend" && argc == 5) {
    atexit(sendAtExit);  // before the library registers its own
    exitSession = open(daemon, service);
    exitSubject = subject;
    send(exitSession, subject, "x0");
  } else if (mode == "loopflood" && argc == 7) {
    Session *s = open(daemon, service);
    int errors = 0;
    Listener *heard = nullptr;
    zp_ListenSubject(s, &heard, "_ZP.ERROR.SYSTEM.CLIENT.FASTPRODUCER", count, &errors);
    say("connected");
    sleep(1);
    std::string text = padded("x", atoi(argv[6]));
    runInLoop(s, [&] {
      long long end = nowMs() + n * 1000LL, taken = 0, refused = 0;
      int32_t first = ZP_OK;
      while (nowMs() < end) {
        int32_t rc = trySend(s, subject, text);
        if (rc == ZP_OK) {
          taken++;
        } else {
          if (refused++ == 0) first = rc;
        }
      }
      printf("taken %lld refused %lld code %d waiting %d errors %d maxrss %ld\n", taken, refused,
             first, _zp_ipqNumWaiting(s->link), errors, maxRssKiB());
      Listener *late = nullptr;
      std::string lateSubject = std::string(subject) + ".late";
      int32_t rc = zp_ListenSubject(s, &late, lateSubject.c_str(), ignore, nullptr);
      printf("listen %d waiting %d\n", rc, _zp_ipqNumWaiting(s->link));
      fflush(stdout);
      _exit(0);
    });
  } else {
    fprintf(stderr, "%s: bad arguments\n", argv[0]);
    return 1;
  }
  return 0;
}
