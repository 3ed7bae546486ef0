// lumo_udp_tool: one Lumo engine on a UDP socket, for tests and benchmarks
// across network namespaces (tests/netns/netbed.py starts it in a host).
//
// The engine runs on the default event manager. It sends numbered messages
// of fixed or mixed sizes, by broadcast or to one address, and prints one
// line per delivery, event and milestone, which the test scripts parse:
//
//   ready addr=A port=P incarnation=I
//   joined src=A                      the first warm-up message arrived
//   deliver src=A dst=A|0 num=N len=L sum=XXXXXXXX ok=1|0
//   event code=C name=NAME a=A b=B
//   sent count=N seconds=S            all messages handed over (and, to one
//                                     address, none left unacknowledged:
//                                     acknowledged, or the host given up)
//   complete count=N seconds=S        message number --expect delivered (or
//                                     --expect messages): count delivered,
//                                     seconds from the first to the last
//   idle count=N seconds=S            --idle ms passed without a delivery
//   timeout                           --max-time passed
//   error send num=N rc=C             the engine refused a message
//   stats NAME=V ... dropped=V        the engine's global counters
//   memory peak_kb=K history_max=B    the process's peak resident memory and
//                                     the most the engine's broadcast history
//                                     held (bytes)
//   done delivered=N bad=N status=S   last line; S is the exit status
//
// A message is its number (u32), its length (u32) and a pattern that both
// depend on the number, so that a receiver checks every byte (ok=1). With
// --raw the messages travel as plain datagrams without an engine: the
// datagram rate a benchmark compares the engine with. A raw datagram
// carries a 32-byte header before the message, as the engine's data packet
// does, so a message of up to 1432 bytes makes a datagram of the same size
// either way.
//
// A broadcast receiver joins a sender's series at the first data packet it
// hears and never asks for what came before. With --warmup MS the sender
// therefore first broadcasts a message numbered 0 every MS ms, until
// SIGUSR1 tells it that every receiver printed "joined"; only then come
// the numbered messages. Messages numbered 0 are not counted.
//
// The program ends on SIGTERM or SIGINT, after --linger ms once its work is
// done, after --idle ms without deliveries, or with status 3 after
// --max-time seconds, whatever comes first. Everything runs in one thread.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/zppkt.h"
#include "lumo/lumo.h"
#include "lumo/lumo_format.h"
#include "platform/udp.h"
#include "zephyl/zpevm.h"
#include "zephyl/zpmsg.h"

namespace {

constexpr uint32_t kMessageHeader = 8;  // number and length
constexpr uint32_t kLargeEvery = 500;   // every 500th mixed message is large
constexpr uint32_t kLargeSize = 100000;
// Mixed sizes: around the fragment boundaries (1432) and across several.
constexpr uint32_t kMixedSizes[] = {8, 100, 1432, 1433, 500, 2864, 2865, 60, 5000, 1000, 20000, 3000};
constexpr int kRawMax = 65507;  // largest UDP payload
// The engine's datagrams move as the daemon's binding moves them: those of
// one loop pass leave together (sendmmsg), arriving ones are drained in
// batches (recvmmsg). Raw datagrams go one per call.
constexpr int kOutboxSlots = 64;
constexpr int kReceiveSlots = 32;
constexpr int kReceiveRounds = 8;

struct Options {
  in_addr_t addr = 0;   // own address, network order
  in_addr_t bcast = 0;  // the interface's broadcast address
  in_addr_t to = 0;     // 0: broadcast
  uint16_t port = 0;
  uint32_t send = 0;   // messages to send
  uint32_t size = 0;   // 0: mixed
  uint32_t batch = 50; // messages per loop turn
  uint32_t expect = 0; // the last message number, which completes the run
  long linger = -1;    // ms after the work is done; -1: until a signal
  long idle = 0;       // ms without deliveries that end the run; 0: never
  long maxTime = 600;  // s
  long warmup = 0;     // ms between warm-up messages; 0: none
  bool quiet = false;
  bool raw = false;
  std::vector<std::string> tuning;  // NAME=VALUE
};

// The engine's packets of this loop pass, not yet sent.
struct Outbox {
  int count = 0;
  EvmEventId flushTimer = 0;
  ZpDatagram datagrams[kOutboxSlots];
  unsigned char packets[kOutboxSlots][LUMO_RECEIVE_BUFFER];
};

struct Tool {
  Options opt;
  Outbox outbox;
  Session session{};
  LumoState *engine = nullptr;
  int fd = -1;
  sockaddr_in bcastAddr{};
  uint32_t handed = 0;      // messages given to the engine or the socket
  uint32_t historyMax = 0;  // the most the engine's broadcast history held
  uint32_t delivered = 0;
  uint32_t bad = 0;         // deliveries whose bytes were wrong
  bool sentReported = false;
  bool finishing = false;
  bool joined = false;      // a warm-up message arrived
  bool completed = false;   // the --expect condition was met
  EvmEventId warmupTimer = 0;
  int status = 0;
  double startTime = 0;     // first message handed over
  double firstDelivery = 0;
  double lastDelivery = 0;
  std::vector<unsigned char> buffer;  // one message, built or received
};

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string dotted(uint32_t addr) {
  char text[INET_ADDRSTRLEN];
  in_addr a{addr};
  return inet_ntop(AF_INET, &a, text, sizeof text);
}

uint32_t fnv1a(const unsigned char *p, uint32_t n) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

unsigned char patternByte(uint32_t number, uint32_t i) {
  return static_cast<unsigned char>(number * 131u + i * 7u + (i >> 8));
}

uint32_t messageSize(const Options &opt, uint32_t number) {
  if (opt.size) return opt.size;
  if (number % kLargeEvery == kLargeEvery - 1) return kLargeSize;
  return kMixedSizes[number % (sizeof kMixedSizes / sizeof kMixedSizes[0])];
}

void fillMessage(std::vector<unsigned char> &buf, uint32_t number, uint32_t length) {
  buf.resize(length);
  zp_set_u32(buf.data(), number);
  zp_set_u32(buf.data() + 4, length);
  for (uint32_t i = kMessageHeader; i < length; ++i) buf[i] = patternByte(number, i);
}

// True when bytes are a whole message of this tool; number is read anyway
// when there is room for it.
bool checkMessage(const unsigned char *p, uint32_t length, uint32_t *number) {
  if (length < kMessageHeader) return false;
  *number = zp_get_u32(p);
  if (zp_get_u32(p + 4) != length) return false;
  for (uint32_t i = kMessageHeader; i < length; ++i)
    if (p[i] != patternByte(*number, i)) return false;
  return true;
}

const char *eventName(int32_t code) {
  switch (code) {
    case LUMO_BAD_VERSION: return "LUMO_BAD_VERSION";
    case LUMO_BCAST_OUT_OF_WINDOW: return "LUMO_BCAST_OUT_OF_WINDOW";
    case LUMO_TIMER_FAILED: return "LUMO_TIMER_FAILED";
    case LUMO_HOST_UNREACHABLE: return "LUMO_HOST_UNREACHABLE";
    case LUMO_NO_MEMORY: return "LUMO_NO_MEMORY";
    case LUMO_RETRANS_REJECTED: return "LUMO_RETRANS_REJECTED";
    case LUMO_BCAST_LOST: return "LUMO_BCAST_LOST";
    default: return "unknown";
  }
}

// ---- Ending -----------------------------------------------------------------

int32_t printStat(Session *, const char *name, uint32_t type, uint32_t size, void *data, void *) {
  int32_t value = 0;
  if (name && type == ZPMSG_INT && size == 4) memcpy(&value, data, 4);
  if (name) printf(" %s=%d", name, value);
  return 0;
}

void printStats(Tool &t) {
  if (!t.engine) return;
  unsigned char msg[1024];
  zpmsg_Init(&t.session, msg, sizeof msg);
  printf("stats");
  if (lumo_GetGlobalStats(t.engine, msg, sizeof msg) == 0)
    zpmsg_Apply(&t.session, msg, nullptr, printStat, nullptr, nullptr);
  printf(" dropped=%d\n", lumo_DroppedPackets(t.engine));
}

void finish(Tool &t, int status) {
  if (t.finishing) return;
  t.finishing = true;
  t.status = status;
  printStats(t);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  printf("memory peak_kb=%ld history_max=%u\n", usage.ru_maxrss, t.historyMax);
  printf("done delivered=%u bad=%u status=%d\n", t.delivered, t.bad, status);
  t.session.terminatePending = 1;
}

void lingerExpired(Session *, void *closure, int32_t, EvmEventId) {
  finish(*static_cast<Tool *>(closure), 0);
}

// Starts the linger period once the tool's own work is done.
void workDone(Tool &t) {
  if (t.opt.linger < 0) return;
  EvmEventId id;
  zpevm_AddTimer(&t.session, &id, static_cast<uint32_t>(t.opt.linger), lingerExpired, &t);
}

void onSignal(Session *, void *closure, int32_t, EvmEventId) { finish(*static_cast<Tool *>(closure), 0); }

void onMaxTime(Session *, void *closure, int32_t, EvmEventId) {
  printf("timeout\n");
  finish(*static_cast<Tool *>(closure), 3);
}

void checkIdle(Session *, void *closure, int32_t, EvmEventId) {
  Tool &t = *static_cast<Tool *>(closure);
  if (t.delivered && now() - t.lastDelivery > t.opt.idle / 1000.0) {
    printf("idle count=%u seconds=%.6f\n", t.delivered, t.lastDelivery - t.firstDelivery);
    finish(t, 0);
  }
}

// ---- Receiving --------------------------------------------------------------

void deliverMessage(Tool &t, uint32_t source, uint32_t destination, const unsigned char *p,
                    uint32_t length) {
  uint32_t number = 0;
  bool ok = checkMessage(p, length, &number);
  if (ok && number == 0) {
    if (!t.joined) printf("joined src=%s\n", dotted(source).c_str());
    t.joined = true;
    return;
  }
  double at = now();
  if (!t.delivered) t.firstDelivery = at;
  t.lastDelivery = at;
  ++t.delivered;
  if (!ok) ++t.bad;
  if (!t.opt.quiet || !ok)
    printf("deliver src=%s dst=%s num=%u len=%u sum=%08x ok=%d\n", dotted(source).c_str(),
           destination ? dotted(destination).c_str() : "0", number, length, fnv1a(p, length), ok);
  // Delivery is in order, so once the last number has come everything
  // before it has been delivered or given up by the engine.
  if (t.opt.expect && !t.completed && (number == t.opt.expect || t.delivered == t.opt.expect)) {
    t.completed = true;
    printf("complete count=%u seconds=%.6f\n", t.delivered, t.lastDelivery - t.firstDelivery);
    workDone(t);
  }
}

int32_t deliverProc(LumoState *engine, uint32_t source, uint32_t destination, const void *message,
                    int32_t length) {
  Tool &t = *static_cast<Tool *>(lumo_client_data(engine));
  deliverMessage(t, source, destination, static_cast<const unsigned char *>(message),
                 static_cast<uint32_t>(length));
  return 0;
}

int32_t eventProc(LumoState *engine, int32_t code, uint32_t a, uint32_t b) {
  (void)engine;
  bool addressed = code == LUMO_BAD_VERSION || code == LUMO_BCAST_OUT_OF_WINDOW ||
                   code == LUMO_HOST_UNREACHABLE || code == LUMO_RETRANS_REJECTED ||
                   code == LUMO_BCAST_LOST;
  printf("event code=%d name=%s a=%s b=%u\n", code, eventName(code),
         addressed ? dotted(a).c_str() : std::to_string(a).c_str(), b);
  return 0;
}

// The engine's packets: drained in batches, a bounded number per call so
// that timers and sending get their turn.
void receiveForEngine(Tool &t) {
  static unsigned char buffers[kReceiveSlots][LUMO_RECEIVE_BUFFER];
  ZpDatagram datagrams[kReceiveSlots];
  for (int round = 0; round < kReceiveRounds && !t.finishing; ++round) {
    for (int i = 0; i < kReceiveSlots; ++i) datagrams[i] = ZpDatagram{buffers[i], LUMO_RECEIVE_BUFFER, 0, 0, 0};
    int n = _zp_udpReceiveBatch(t.fd, datagrams, kReceiveSlots);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) perror("recv");
      return;
    }
    for (int i = 0; i < n; ++i)
      lumo_packet_sink(t.engine, datagrams[i].data, static_cast<int32_t>(datagrams[i].size));
    if (n < kReceiveSlots) return;
  }
}

// Reads what the socket holds, a bounded number of datagrams per call so
// that timers and sending get their turn.
void onReadable(Session *, void *closure, int32_t, EvmEventId) {
  Tool &t = *static_cast<Tool *>(closure);
  if (!t.opt.raw) {
    receiveForEngine(t);
    return;
  }
  unsigned char packet[kRawMax + 1];
  for (int i = 0; i < 256; ++i) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = recvfrom(t.fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&from),
                         &fromLength);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) perror("recv");
      return;
    }
    if (t.opt.raw) {
      if (from.sin_addr.s_addr == t.opt.addr) continue;  // our own broadcast, back
      if (n < LUMO_DATA_HEADER_SIZE) continue;
      deliverMessage(t, from.sin_addr.s_addr, 0, packet + LUMO_DATA_HEADER_SIZE,
                     static_cast<uint32_t>(n - LUMO_DATA_HEADER_SIZE));
    } else {
      lumo_packet_sink(t.engine, packet, static_cast<int32_t>(n));
    }
  }
}

// ---- Sending ----------------------------------------------------------------

// Sends one datagram of the pieces; when the socket has no room, waits up to
// 100 ms for it once, as the kernel's queue drains.
int sendDatagramV(Tool &t, uint32_t destination, const iovec *pieces, size_t count) {
  sockaddr_in to = t.bcastAddr;
  if (destination) to.sin_addr.s_addr = destination;
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = const_cast<iovec *>(pieces);
  msg.msg_iovlen = count;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (sendmsg(t.fd, &msg, 0) >= 0) return 0;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) break;
    pollfd p{t.fd, POLLOUT, 0};
    poll(&p, 1, 100);
  }
  return errno ? errno : -1;
}

// Sends the engine's packets of this pass in as few calls as the system
// allows; a full socket gets 100 ms to drain once per packet, after which
// the packet is lost (the engine recovers it as any lost datagram).
void flushOutbox(Tool &t) {
  Outbox &box = t.outbox;
  int next = 0, attempts = 0;
  while (next < box.count) {
    int partial = 0;
    int sent = _zp_udpSendBatch(t.fd, &box.datagrams[next], box.count - next, &partial);
    if (sent > 0) {
      next += sent;
      attempts = 0;
      continue;
    }
    bool full = errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS;
    if ((full || errno == EINTR) && attempts++ == 0) {
      pollfd p{t.fd, POLLOUT, 0};
      if (full) poll(&p, 1, 100);
      continue;
    }
    perror("send");
    ++next;
    attempts = 0;
  }
  box.count = 0;
}

void outboxTimer(Session *, void *closure, int32_t, EvmEventId) {
  Tool &t = *static_cast<Tool *>(closure);
  t.outbox.flushTimer = 0;  // fired: its id is void
  flushOutbox(t);
}

int32_t sendProc(LumoState *engine, uint32_t destination, const void *packet, int32_t length) {
  Tool &t = *static_cast<Tool *>(lumo_client_data(engine));
  if (length <= 0 || length > LUMO_RECEIVE_BUFFER) return EMSGSIZE;
  Outbox &box = t.outbox;
  memcpy(box.packets[box.count], packet, static_cast<size_t>(length));
  box.datagrams[box.count] = ZpDatagram{box.packets[box.count], static_cast<uint32_t>(length),
                                        destination ? destination : t.opt.bcast, htons(t.opt.port), 0};
  if (++box.count == kOutboxSlots) {
    flushOutbox(t);
  } else if (box.flushTimer == 0 && zpevm_AddTimer(&t.session, &box.flushTimer, 0, outboxTimer, &t) != 0) {
    box.flushTimer = 0;
    flushOutbox(t);
  }
  return 0;
}

// Sends the message in t.buffer to --to (or by broadcast), through the
// engine or, raw, as one datagram.
int32_t sendMessage(Tool &t) {
  if (t.opt.raw) {
    static unsigned char header[LUMO_DATA_HEADER_SIZE];  // where the engine's header goes
    iovec pieces[2] = {{header, sizeof header}, {t.buffer.data(), t.buffer.size()}};
    return sendDatagramV(t, t.opt.to, pieces, 2);
  }
  return lumo_message_sink(t.engine, t.opt.to, t.buffer.data(), static_cast<int32_t>(t.buffer.size()));
}

void reportSent(Tool &t) {
  t.sentReported = true;
  printf("sent count=%u seconds=%.6f\n", t.handed, now() - t.startTime);
  workDone(t);
}

void checkAcknowledged(Session *, void *closure, int32_t, EvmEventId) {
  Tool &t = *static_cast<Tool *>(closure);
  if (t.sentReported || t.finishing) return;
  if (lumo_SafeToDestroy(t.engine)) {
    reportSent(t);
    return;
  }
  EvmEventId id;
  zpevm_AddTimer(&t.session, &id, 10, checkAcknowledged, &t);
}

// One loop turn's batch of messages; re-arms itself until all are handed.
void sendTurn(Session *, void *closure, int32_t, EvmEventId) {
  Tool &t = *static_cast<Tool *>(closure);
  if (t.finishing) return;
  if (!t.handed) t.startTime = now();
  for (uint32_t i = 0; i < t.opt.batch && t.handed < t.opt.send; ++i) {
    uint32_t number = t.handed + 1;
    fillMessage(t.buffer, number, messageSize(t.opt, number));
    int32_t rc = sendMessage(t);
    // A send that failed is a lost datagram: in raw mode it stays lost, and a
    // point-to-point message stays queued in the engine, which resends it.
    // Only the engine's own refusals end the run.
    if (!t.opt.raw && rc < 0) {
      printf("error send num=%u rc=%d\n", number, rc);
      finish(t, 1);
      return;
    }
    t.handed = number;
  }
  if (t.engine) t.historyMax = std::max(t.historyMax, lumo_BcHistoryBytes(t.engine));
  EvmEventId id;
  if (t.handed < t.opt.send)
    zpevm_AddTimer(&t.session, &id, 0, sendTurn, &t);
  else if (t.opt.to && !t.opt.raw)
    checkAcknowledged(&t.session, &t, ZPEVM_TIMER, 0);
  else
    reportSent(t);
}

void sendWarmup(Session *, void *closure, int32_t, EvmEventId) {
  Tool &t = *static_cast<Tool *>(closure);
  fillMessage(t.buffer, 0, kMessageHeader);
  sendMessage(t);
}

// SIGUSR1: the receivers have joined; the numbered messages follow.
void onStart(Session *, void *closure, int32_t, EvmEventId) {
  Tool &t = *static_cast<Tool *>(closure);
  if (!t.warmupTimer) return;
  zpevm_RemoveTimer(&t.session, t.warmupTimer);
  t.warmupTimer = 0;
  EvmEventId id;
  zpevm_AddTimer(&t.session, &id, 0, sendTurn, &t);
}

// ---- Set-up -----------------------------------------------------------------

void usage() {
  fprintf(stderr,
          "usage: lumo_udp_tool --addr A --bcast B --port P [--send N] [--to A] [--size S]\n"
          "         [--batch N] [--expect N] [--linger MS] [--idle MS] [--max-time S]\n"
          "         [--warmup MS] [--quiet] [--raw] [--tune NAME=VALUE]...\n"
          "  NAME: OtBcBuffFlush NullBcInit NullBcGap BcRetReqGap BcRetGap AckmeGap NakGap\n"
          "        (seconds), BcRetReqCount BcWinCount BcReqOffset AckmeRetries NakRetries\n");
  exit(2);
}

bool parseAddress(const char *text, in_addr_t *out) { return inet_pton(AF_INET, text, out) == 1; }

bool parseNumber(const char *text, long low, long high, long *out) {
  char *end;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno || end == text || *end || v < low || v > high) return false;
  *out = v;
  return true;
}

Options parseOptions(int argc, char **argv) {
  Options o;
  long v;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--quiet") { o.quiet = true; continue; }
    if (arg == "--raw") { o.raw = true; continue; }
    if (i + 1 >= argc) usage();
    const char *val = argv[++i];
    bool good = true;
    if (arg == "--addr") good = parseAddress(val, &o.addr);
    else if (arg == "--bcast") good = parseAddress(val, &o.bcast);
    else if (arg == "--to") good = parseAddress(val, &o.to);
    else if (arg == "--port") { good = parseNumber(val, 1, 65535, &v); o.port = static_cast<uint16_t>(v); }
    else if (arg == "--send") { good = parseNumber(val, 0, 10000000, &v); o.send = static_cast<uint32_t>(v); }
    else if (arg == "--size") { good = parseNumber(val, kMessageHeader, kRawMax, &v); o.size = static_cast<uint32_t>(v); }
    else if (arg == "--batch") { good = parseNumber(val, 1, 100000, &v); o.batch = static_cast<uint32_t>(v); }
    else if (arg == "--expect") { good = parseNumber(val, 0, 10000000, &v); o.expect = static_cast<uint32_t>(v); }
    else if (arg == "--linger") good = parseNumber(val, -1, 3600000, &o.linger);
    else if (arg == "--idle") good = parseNumber(val, 0, 3600000, &o.idle);
    else if (arg == "--max-time") good = parseNumber(val, 1, 86400, &o.maxTime);
    else if (arg == "--warmup") good = parseNumber(val, 1, 60000, &o.warmup);
    else if (arg == "--tune") o.tuning.push_back(val);
    else good = false;
    if (!good) {
      fprintf(stderr, "lumo_udp_tool: bad option %s %s\n", arg.c_str(), val);
      usage();
    }
  }
  if (!o.addr || !o.bcast || !o.port) usage();
  return o;
}

bool applyTuning(LumoState *engine, const std::string &setting) {
  size_t eq = setting.find('=');
  if (eq == std::string::npos) return false;
  std::string name = setting.substr(0, eq);
  const char *text = setting.c_str() + eq + 1;
  char *end;
  double value = strtod(text, &end);
  if (end == text || *end) return false;
  struct Seconds { const char *name; void (*set)(LumoState *, float); };
  struct Count { const char *name; void (*set)(LumoState *, int32_t); };
  static const Seconds seconds[] = {
      {"OtBcBuffFlush", lumo_SetOtBcBuffFlush}, {"NullBcInit", lumo_SetNullBcInit},
      {"NullBcGap", lumo_SetNullBcGap},         {"BcRetReqGap", lumo_SetBcRetReqGap},
      {"BcRetGap", lumo_SetBcRetGap},           {"AckmeGap", lumo_SetAckmeGap},
      {"NakGap", lumo_SetNakGap}};
  static const Count counts[] = {
      {"BcRetReqCount", lumo_SetBcRetReqCount}, {"BcWinCount", lumo_SetBcWinCount},
      {"BcReqOffset", lumo_SetBcReqOffset},     {"AckmeRetries", lumo_SetAckmeRetries},
      {"NakRetries", lumo_SetNakRetries}};
  for (const Seconds &s : seconds)
    if (name == s.name) return s.set(engine, static_cast<float>(value)), true;
  for (const Count &c : counts)
    if (name == c.name) return c.set(engine, static_cast<int32_t>(value)), true;
  return false;
}

int openSocket(const Options &o) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1, buffer = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Large buffers, so that a burst is not lost in the kernel (as root the
  // system's limit does not apply).
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(o.port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Tool t;
  t.opt = parseOptions(argc, argv);
  t.bcastAddr.sin_family = AF_INET;
  t.bcastAddr.sin_port = htons(t.opt.port);
  t.bcastAddr.sin_addr.s_addr = t.opt.bcast;

  if (zpevm_Make(&t.session.evmContext) != 0) {
    fprintf(stderr, "lumo_udp_tool: cannot make the event manager\n");
    return 1;
  }
  t.fd = openSocket(t.opt);
  if (t.fd < 0) {
    perror("lumo_udp_tool: socket");
    return 1;
  }
  uint32_t incarnation = static_cast<uint32_t>(time(nullptr));
  if (!t.opt.raw) {
    t.engine = lumo_init(t.opt.addr, incarnation, &t.session, sendProc, deliverProc, &t, eventProc);
    if (!t.engine) return 1;
    for (const std::string &s : t.opt.tuning) {
      if (!applyTuning(t.engine, s)) {
        fprintf(stderr, "lumo_udp_tool: bad tuning %s\n", s.c_str());
        return 2;
      }
    }
  }

  if (t.engine) {
    // As the daemon does: the system loops every broadcast back to its
    // sender, and the engine ignores its own packets, so the kernel drops them.
    ZpUdpDropRule own = {LUMO_HEADER_SIZE, {LUMO_OFF_MAGIC, LUMO_OFF_SOURCE}, {LUMO_MAGIC, ntohl(t.opt.addr)}};
    _zp_udpSetDropRule(t.fd, &own);
  }
  EvmEventId id;
  zpevm_AddIo(&t.session, &id, t.fd, ZPEVM_READ, onReadable, &t);
  zpevm_AddSignal(&t.session, &id, SIGTERM, onSignal, &t);
  zpevm_AddSignal(&t.session, &id, SIGINT, onSignal, &t);
  zpevm_AddTimer(&t.session, &id, static_cast<uint32_t>(t.opt.maxTime * 1000), onMaxTime, &t);
  if (t.opt.idle) zpevm_AddRepeatingTimer(&t.session, &id, 10, checkIdle, &t);
  if (t.opt.warmup) {
    zpevm_AddSignal(&t.session, &id, SIGUSR1, onStart, &t);
    zpevm_AddRepeatingTimer(&t.session, &t.warmupTimer, static_cast<uint32_t>(t.opt.warmup),
                            sendWarmup, &t);
  } else if (t.opt.send) {
    zpevm_AddTimer(&t.session, &id, 0, sendTurn, &t);
  }

  printf("ready addr=%s port=%u incarnation=%u\n", dotted(t.opt.addr).c_str(), t.opt.port,
         incarnation);
  // The extra reference keeps the context alive for lumo_destroy, which
  // removes the engine's timers; the second loop returns at once (the
  // terminate flag is set) and releases it.
  zpevm_AddContextReference(t.session.evmContext);
  zpevm_MainLoop(&t.session);
  if (t.engine) lumo_destroy(t.engine);
  flushOutbox(t);  // the last pass's packets
  if (t.outbox.flushTimer != 0) zpevm_RemoveTimer(&t.session, t.outbox.flushTimer);
  zpevm_MainLoop(&t.session);
  close(t.fd);
  return t.status;
}
