// zplinkraw: a raw client of the daemon's link protocol, for tests and
// benchmarks. It connects to a daemon's master port, completes the link
// handshake, sends the envelopes its commands describe and prints every
// envelope that arrives, one line each.
//
//   zplinkraw [--hex] [--quiet] [--stdin] [--no-start] [--max-time S] [--tries N]
//             [--slow MS] SPEC [COMMAND ...]
//
// SPEC is a link specification ("tcp:7600", "tcp:host:7600"). With
// --no-start a specification without a host is given this host's address,
// so that no daemon is started when none answers. Each COMMAND is one
// argument (words separated by blanks); with --stdin further commands are
// read from standard input, one per line, while arriving envelopes keep
// being printed. The program ends after the last command (status 0), when
// the daemon closes the link ("closed", status 0), when a wait runs out
// (status 2) or after --max-time seconds (default 60; "timeout", status 3).
// --tries N opens the link up to N times, 100 ms apart, before it gives up:
// a daemon under a sped-up clock gives a handshake a few milliseconds only,
// less than a busy machine may take to schedule the client. --slow MS spends
// MS milliseconds on each envelope received (a listener that cannot keep up).
//
// Commands:
//   init [NAME=VALUE ...]      "I" with these string fields, in this order
//   listen SUBJECT [RETURN]    "L"
//   close SUBJECT              "C"
//   data SUBJECT TEXT [RETURN] "D" whose "data" is the string TEXT
//   adv SUBJECT TEXT           "A" whose "data" is a message {text=TEXT}
//   env MTYPE [SUBJECT [TEXT]] any "mtype", optional "sub" and string "data"
//   raw HEX                    these bytes as one message, unchecked
//   burst SUBJECT COUNT SIZE [RATE] [window=W]
//                              COUNT "D" envelopes numbered 1..COUNT whose
//                              "data" is SIZE opaque bytes (at least 8; from
//                              16 on they carry the time sent), at
//                              most RATE per second when given, and with
//                              window=W never more than W ahead of what this
//                              client received back of them (it listens to
//                              SUBJECT itself)
//   stats                      one line per subject of burst envelopes
//                              received since the last stats
//   latency [MS]               one line per subject of burst envelopes
//                              received since the last stats: how long
//                              they took from their sending; with MS, also
//                              how many took longer than MS milliseconds
//   wait N [MS]                read until N envelopes arrived in all
//   waitfor TEXT               read until a line printed since the last
//                              waitfor matched contains TEXT
//   run MS                     read for MS milliseconds
//   pause MS                   do not read for MS milliseconds
//   echo TEXT                  print TEXT
//   quit                       end now
//
// Output, one line each, flushed at once:
//   recv {envelope as zpmsg_Print shows it}
//   hex XX...                   (--hex) the envelope's bytes
//   seq SUBJECT N ok=1|0        in place of recv for a burst envelope
//   waited count=N seconds=S    after wait: S from the first burst
//                               envelope received to the last
//   sent count=N seconds=S      after burst
//   stats SUBJECT count=N last=L gaps=G disorder=D bad=B
//                               burst envelopes received on SUBJECT: N in
//                               all, the last number L, G numbers skipped,
//                               D not above their predecessor, B corrupted
//   latency SUBJECT count=N p50=MS p90=MS p99=MS max=MS [over=K]
//                               milliseconds from burst to arrival (hosts
//                               of one machine share the clock); K of them
//                               took longer than the MS given
//   closed | timeout | error ...
// --quiet prints no recv, hex or seq lines.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/subject.h"
#include "foundation/zppkt.h"
#include "link/inetaddr.h"
#include "link/ipq.h"
#include "link/link.h"
#include "zephyl/zpevm.h"
#include "zephyl/zpmsg.h"

namespace {

constexpr uint32_t kBurstMagic = 0x5A505242;  // "ZPRB"
constexpr int kBacklogHigh = 1000;
constexpr int kBacklogLow = 200;

struct BurstStats {
  uint64_t count = 0, last = 0, gaps = 0, disorder = 0, bad = 0;
  std::vector<float> latencies;  // ms, of envelopes that carry their time sent
};

// A burst payload: magic, number, then (from kTimedSize bytes on) the time
// sent in microseconds, then a pattern of the number.
constexpr uint32_t kTimedSize = 16;
uint32_t patternStart(uint32_t size) { return size >= kTimedSize ? kTimedSize : 8; }

struct Tool {
  Session session;
  Ipq *ipq = nullptr;
  bool hex = false;
  bool quiet = false;
  double slowMs = 0;
  double deadline = 0;
  uint64_t received = 0;
  double firstBurst = -1, lastBurst = -1;
  // The condition that ends the current loop run.
  uint64_t waitCount = 0;
  std::string waitText;
  bool textSeen = false;
  // Lines printed since the last waitfor matched: waitfor looks there first.
  std::vector<std::string> unmatched;
  bool stdinReady = false;
  std::map<std::string, BurstStats> bursts;
};

Tool t;

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void say(const std::string &line) {
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
  if (!t.waitText.empty() && !t.textSeen) {
    // Lines before the one waited for no longer count.
    if (line.find(t.waitText) != std::string::npos) {
      t.textSeen = true;
      t.session.terminatePending = 1;
    }
    return;
  }
  t.unmatched.push_back(line);
}

// True when a line printed since the last match holds text; that line and
// those before it no longer count.
bool seenEarlier(const std::string &text) {
  for (size_t i = 0; i < t.unmatched.size(); ++i) {
    if (t.unmatched[i].find(text) != std::string::npos) {
      t.unmatched.erase(t.unmatched.begin(), t.unmatched.begin() + (long)i + 1);
      return true;
    }
  }
  return false;
}

std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// ---- printing what arrives -------------------------------------------------

std::string printed(const void *message) {
  char *text = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&text, &size);
  zpmsg_Print(&t.session, message, f);
  fclose(f);
  std::string out(text, size);
  free(text);
  return out;
}

bool burstLine(const void *envelope, std::string *line) {
  uint32_t type = 0, size = 0;
  void *data = nullptr;
  if (zpmsg_Get(&t.session, envelope, "data", &type, &size, &data) != 0 || type != ZPMSG_OPAQUE ||
      size < 8 || zp_get_u32(data) != kBurstMagic)
    return false;
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  uint32_t number = zp_get_u32(bytes + 4);
  bool ok = true;
  for (uint32_t i = patternStart(size); i < size; ++i)
    ok = ok && bytes[i] == (unsigned char)(number * 31 + i);
  double latency = -1;  // ms
  if (size >= kTimedSize) {
    uint64_t sent = (uint64_t)zp_get_u32(bytes + 8) << 32 | zp_get_u32(bytes + 12);
    latency = (now() * 1e6 - (double)sent) / 1000;
  }
  char subject[1100] = "?";
  void *sub = nullptr;
  if (zpmsg_Get(&t.session, envelope, "sub", &type, &size, &sub) == 0 && type == ZPMSG_SUBJECT)
    subjToString(subject, sizeof subject, sub, '.');
  *line = std::string("seq ") + subject + " " + std::to_string(number) + (ok ? " ok=1" : " ok=0");
  BurstStats &b = t.bursts[subject];
  b.count++;
  if (number <= b.last) b.disorder++;
  else b.gaps += number - b.last - 1;
  b.last = number;
  if (!ok) b.bad++;
  if (latency >= 0) b.latencies.push_back((float)latency);
  return true;
}

void received(Ipq *, void *data, uint32_t length, void *) {
  t.received++;
  bool valid = zpmsg_Validate(data, length) == 0;
  std::string line;
  bool burst = valid && burstLine(data, &line);
  if (burst) {
    t.lastBurst = now();
    if (t.firstBurst < 0) t.firstBurst = t.lastBurst;
  }
  if (!t.quiet) {
    say(burst ? line : valid ? "recv " + printed(data) : std::string("recv invalid"));
    if (t.hex) {
      std::string h = "hex ";
      char two[3];
      for (uint32_t i = 0; i < length; ++i) {
        snprintf(two, sizeof two, "%02X", static_cast<unsigned char *>(data)[i]);
        h += two;
      }
      say(h);
    }
  }
  if (t.slowMs > 0) usleep((useconds_t)(t.slowMs * 1000));
  if (t.waitCount != 0 && t.received >= t.waitCount) t.session.terminatePending = 1;
}

void peerGone(Ipq *, void *) {
  say("closed");
  exit(0);
}

void queueError(Ipq *, int32_t code, void *) {
  if (code != IPQ_NO_ROOM) say("error queue " + std::to_string(code));
}

// ---- the loop --------------------------------------------------------------

void stopLoop(Session *session, void *, int32_t, EvmEventId) { session->terminatePending = 1; }

void checkDone(Session *session, void *closure, int32_t, EvmEventId) {
  if ((*static_cast<std::function<bool()> *>(closure))()) session->terminatePending = 1;
}

// Runs the event loop for at most ms, or until a callback ends the run.
void runFor(double ms) {
  double left = (t.deadline - now()) * 1000;
  if (left <= 0) {
    say("timeout");
    exit(3);
  }
  if (ms > left) ms = left;
  EvmEventId timer = 0;
  zpevm_AddTimer(&t.session, &timer, (uint32_t)(ms < 0 ? 0 : ms), stopLoop, nullptr);
  zpevm_AddContextReference(t.session.evmContext);
  t.session.terminatePending = 0;
  zpevm_MainLoop(&t.session);
  t.session.terminatePending = 0;
  zpevm_RemoveTimer(&t.session, timer);
}

// Runs until done() holds, within timeoutMs: false when it did not. The
// condition is checked after every callback of the loop's 1 ms tick.
bool runUntil(const std::function<bool()> &done, double timeoutMs) {
  double end = now() + timeoutMs / 1000;
  EvmEventId tick = 0;
  zpevm_AddRepeatingTimer(&t.session, &tick, 1, checkDone, const_cast<std::function<bool()> *>(&done));
  while (!done()) {
    double left = (end - now()) * 1000;
    if (left <= 0) break;
    runFor(left);
  }
  zpevm_RemoveTimer(&t.session, tick);
  return done();
}

// ---- sending ---------------------------------------------------------------

struct Builder {
  std::vector<unsigned char> bytes;
  explicit Builder(size_t room = 1 << 16) : bytes(room) {
    zpmsg_Init(&t.session, bytes.data(), (uint32_t)bytes.size());
  }
  bool add(const char *name, uint32_t type, uint32_t size, const void *data) {
    return zpmsg_Append(&t.session, bytes.data(), (uint32_t)bytes.size(), name, type, size, data) ==
           0;
  }
  bool string(const char *name, const std::string &text) {
    return add(name, ZPMSG_STRING, 0, text.c_str());
  }
  bool subject(const std::string &text) {
    unsigned char subj[1100];
    if (subjFromString(subj, sizeof subj, text.c_str(), '.') < 0) {
      say("error subject " + text);
      return false;
    }
    return add("sub", ZPMSG_SUBJECT, 0, subj);
  }
  uint32_t length() {
    uint32_t n = 0;
    zpmsg_Length(&t.session, bytes.data(), &n);
    return n;
  }
};

void drainBacklog() {
  if (_zp_ipqNumWaiting(t.ipq) <= kBacklogHigh) return;
  runUntil([] { return _zp_ipqNumWaiting(t.ipq) <= kBacklogLow; }, 60000);
}

void sendBytes(const void *data, uint32_t length) {
  drainBacklog();
  if (!_zp_ipqEnqueue(t.ipq, const_cast<void *>(data), length, 0) &&
      _zp_ipqError(t.ipq) != IPQ_NO_ROOM)
    say("error send " + std::to_string(_zp_ipqError(t.ipq)));
}

void send(Builder &b) { sendBytes(b.bytes.data(), b.length()); }

bool hexBytes(const std::string &text, std::vector<unsigned char> *out) {
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char *end = nullptr;
    std::string two = text.substr(i, 2);
    long v = strtol(two.c_str(), &end, 16);
    if (*end != '\0') return false;
    out->push_back((unsigned char)v);
  }
  return true;
}

// Received burst envelopes of subject so far.
uint64_t burstsReceived(const std::string &subject) {
  auto it = t.bursts.find(subject);
  return it == t.bursts.end() ? 0 : it->second.count;
}

void burst(const std::string &subject, long count, long size, double rate, long window) {
  if (size < 8) size = 8;
  std::vector<unsigned char> payload((size_t)size);
  double start = now();
  uint64_t base = burstsReceived(subject);
  for (long n = 1; n <= count; ++n) {
    double ahead = rate > 0 ? start + (double)(n - 1) / rate - now() : 0;
    if (ahead > 0.002) runFor(ahead * 1000);
    if (window > 0 && (long)(burstsReceived(subject) - base) < n - window &&
        !runUntil([&] { return (long)(burstsReceived(subject) - base) >= n - window; }, 10000)) {
      say("error window");
      return;
    }
    zp_set_u32(payload.data(), kBurstMagic);
    zp_set_u32(payload.data() + 4, (uint32_t)n);
    for (long i = patternStart((uint32_t)size); i < size; ++i)
      payload[(size_t)i] = (unsigned char)(n * 31 + i);
    if (size >= kTimedSize) {
      uint64_t sent = (uint64_t)(now() * 1e6);
      zp_set_u32(payload.data() + 8, (uint32_t)(sent >> 32));
      zp_set_u32(payload.data() + 12, (uint32_t)sent);
    }
    Builder b((size_t)size + (1 << 16));  // the data and the envelope around it
    if (!b.string("mtype", "D") || !b.subject(subject) ||
        !b.add("data", ZPMSG_OPAQUE, (uint32_t)size, payload.data()))
      return;
    send(b);
  }
  runUntil([] { return _zp_ipqNumWaiting(t.ipq) == 0; }, 60000);
  char line[80];
  snprintf(line, sizeof line, "sent count=%ld seconds=%.6f", count, now() - start);
  say(line);
}

// ---- commands --------------------------------------------------------------

std::string restAfter(const std::string &line, size_t wordsToSkip) {
  size_t i = 0;
  for (size_t w = 0; w < wordsToSkip; ++w) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
  }
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return line.substr(i);
}

void execute(const std::string &line) {
  std::vector<std::string> w = words(line);
  if (w.empty()) return;
  const std::string &c = w[0];
  Builder b;
  if (c == "init") {
    b.string("mtype", "I");
    for (size_t i = 1; i < w.size(); ++i) {
      size_t eq = w[i].find('=');
      if (eq == std::string::npos) continue;
      b.string(w[i].substr(0, eq).c_str(), w[i].substr(eq + 1));
    }
    send(b);
  } else if ((c == "listen" || c == "close") && w.size() >= 2) {
    if (b.string("mtype", c == "listen" ? "L" : "C") && b.subject(w[1]) &&
        (w.size() < 3 || b.string("return", w[2])))
      send(b);
  } else if (c == "data" && w.size() >= 3) {
    if (b.string("mtype", "D") && b.subject(w[1]) && (w.size() < 4 || b.string("return", w[3])) &&
        b.string("data", w[2]))
      send(b);
  } else if (c == "adv" && w.size() >= 3) {
    Builder inner;
    if (inner.string("text", restAfter(line, 2)) && b.string("mtype", "A") && b.subject(w[1]) &&
        b.add("data", ZPMSG_MSG, 0, inner.bytes.data()))
      send(b);
  } else if (c == "env" && w.size() >= 2) {
    if (b.string("mtype", w[1]) && (w.size() < 3 || b.subject(w[2])) &&
        (w.size() < 4 || b.string("data", restAfter(line, 3))))
      send(b);
  } else if (c == "raw" && w.size() == 2) {
    std::vector<unsigned char> bytes;
    if (!hexBytes(w[1], &bytes) || bytes.empty()) {
      say("error hex");
      return;
    }
    sendBytes(bytes.data(), (uint32_t)bytes.size());
  } else if (c == "burst" && w.size() >= 4) {
    double rate = 0;
    long window = 0;
    for (size_t i = 4; i < w.size(); ++i) {
      if (w[i].rfind("window=", 0) == 0) window = atol(w[i].c_str() + 7);
      else rate = atof(w[i].c_str());
    }
    burst(w[1], atol(w[2].c_str()), atol(w[3].c_str()), rate, window);
  } else if (c == "stats") {
    for (const auto &entry : t.bursts) {
      const BurstStats &b = entry.second;
      say("stats " + entry.first + " count=" + std::to_string(b.count) +
          " last=" + std::to_string(b.last) + " gaps=" + std::to_string(b.gaps) +
          " disorder=" + std::to_string(b.disorder) + " bad=" + std::to_string(b.bad));
    }
    t.bursts.clear();
  } else if (c == "latency") {
    for (auto &entry : t.bursts) {
      std::vector<float> &l = entry.second.latencies;
      std::sort(l.begin(), l.end());
      auto at = [&l](double q) { return l.empty() ? 0.0 : (double)l[(size_t)(q * (double)(l.size() - 1))]; };
      char line[200];
      snprintf(line, sizeof line, " count=%zu p50=%.3f p90=%.3f p99=%.3f max=%.3f", l.size(), at(0.5),
               at(0.9), at(0.99), at(1.0));
      std::string over;
      if (w.size() >= 2) {
        float limit = (float)atof(w[1].c_str());
        over = " over=" + std::to_string(l.end() - std::upper_bound(l.begin(), l.end(), limit));
      }
      say("latency " + entry.first + line + over);
    }
  } else if (c == "wait" && w.size() >= 2) {
    t.waitCount = strtoull(w[1].c_str(), nullptr, 10);
    double ms = w.size() >= 3 ? atof(w[2].c_str()) : 30000;
    bool ok = runUntil([] { return t.received >= t.waitCount; }, ms);
    t.waitCount = 0;
    char text[96];
    snprintf(text, sizeof text, "waited count=%llu seconds=%.6f", (unsigned long long)t.received,
             t.firstBurst < 0 ? 0.0 : t.lastBurst - t.firstBurst);
    say(text);
    if (!ok) exit(2);
  } else if (c == "waitfor" && w.size() >= 2) {
    std::string text = restAfter(line, 1);
    if (seenEarlier(text)) return;
    t.unmatched.clear();
    t.waitText = text;
    t.textSeen = false;
    bool ok = runUntil([] { return t.textSeen; }, 30000);
    t.waitText.clear();
    if (!ok) {
      say("error waitfor");
      exit(2);
    }
  } else if (c == "run" && w.size() == 2) {
    runFor(atof(w[1].c_str()));
  } else if (c == "pause" && w.size() == 2) {
    usleep((useconds_t)(atof(w[1].c_str()) * 1000));
  } else if (c == "echo") {
    say(restAfter(line, 1));
  } else if (c == "quit") {
    exit(0);
  } else {
    say("error command " + line);
  }
}

void stdinReadable(Session *session, void *, int32_t, EvmEventId) {
  t.stdinReady = true;
  session->terminatePending = 1;
}

// Reads one line from standard input while the loop keeps running: false
// at end of input.
bool readLine(std::string *line) {
  static std::string pending;
  static bool eof = false;
  for (;;) {
    size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      *line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return true;
    }
    if (eof) {
      if (pending.empty()) return false;
      *line = pending;
      pending.clear();
      return true;
    }
    EvmEventId watch = 0;
    t.stdinReady = false;
    zpevm_AddIo(&t.session, &watch, 0, ZPEVM_READ, stdinReadable, nullptr);
    runUntil([] { return t.stdinReady; }, (t.deadline - now()) * 1000 + 1);
    zpevm_RemoveIo(&t.session, watch);
    char buffer[4096];
    ssize_t n = read(0, buffer, sizeof buffer);
    if (n <= 0) eof = true;
    else pending.append(buffer, (size_t)n);
  }
}

int usage() {
  fprintf(stderr,
          "usage: zplinkraw [--hex] [--quiet] [--stdin] [--no-start] [--max-time S] [--tries N] "
          "[--slow MS] SPEC [COMMAND ...]\n");
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  bool fromStdin = false, noStart = false;
  double maxTime = 60;
  int tries = 1;
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    if (strcmp(argv[i], "--hex") == 0) t.hex = true;
    else if (strcmp(argv[i], "--quiet") == 0) t.quiet = true;
    else if (strcmp(argv[i], "--stdin") == 0) fromStdin = true;
    else if (strcmp(argv[i], "--no-start") == 0) noStart = true;
    else if (strcmp(argv[i], "--max-time") == 0 && i + 1 < argc) maxTime = atof(argv[++i]);
    else if (strcmp(argv[i], "--slow") == 0 && i + 1 < argc) t.slowMs = atof(argv[++i]);
    else if (strcmp(argv[i], "--tries") == 0 && i + 1 < argc) tries = std::max(1, atoi(argv[++i]));
    else return usage();
  }
  if (i >= argc) return usage();
  std::string spec = argv[i++];
  if (noStart && std::count(spec.begin(), spec.end(), ':') == 1) {
    uint32_t addr = 0;
    if (getMyAddress(&addr) != 0) {
      say("error address");
      return 1;
    }
    spec = "tcp:" + std::string(inet_hostntoa(addr)) + spec.substr(3);
  }
  memset(&t.session, 0, sizeof t.session);
  if (zpevm_Make(&t.session.evmContext) != 0) return 1;
  t.deadline = now() + maxTime;
  int32_t rc = _zp_link_open(&t.ipq, &t.session, spec.c_str());
  for (int tried = 1; rc != LINK_OK && tried < tries; ++tried) {
    usleep(100000);
    rc = _zp_link_open(&t.ipq, &t.session, spec.c_str());
  }
  if (rc != LINK_OK) {
    say("error connect " + std::to_string(rc));
    return 1;
  }
  _zp_ipqSetDataAvailCB(t.ipq, received, nullptr);
  _zp_ipqSetNoPeerCB(t.ipq, peerGone, nullptr);
  _zp_ipqSetErrorCB(t.ipq, queueError, nullptr);
  _zp_ipqSetEnqueueLimit(t.ipq, 0);
  for (; i < argc; ++i) execute(argv[i]);
  std::string line;
  while (fromStdin && readLine(&line)) execute(line);
  // What is still queued leaves before the link ends.
  runUntil([] { return _zp_ipqNumWaiting(t.ipq) == 0; }, 5000);
  return 0;
}
