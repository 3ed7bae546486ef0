// The Zephyl side of the comparison: one benchmark role per process on the
// client library (libzp), against a zpd of the same machine. All work runs
// in the session's callbacks on the default event manager.
//
//   zephyl_bench_client pub       link=tcp:P service=S tag=.. count=N size=S subs=K
//   zephyl_bench_client sub       link=tcp:P service=S tag=.. count=N id=I
//   zephyl_bench_client rpcserver link=tcp:P service=S tag=..
//   zephyl_bench_client rpcclient link=tcp:P service=S tag=.. count=N warmup=W size=S
#include "bench_common.h"
#include "zephyl/zp.h"
#include "zephyl/zpevm.h"
#include "zephyl/zpmsg.h"

using namespace bench;

namespace {

Session *session = nullptr;
std::string dataSubject, ackSubject, rpcSubject;

void check(int32_t rc, const char *what) {
  if (rc != ZP_OK) {
    fprintf(stderr, "zephyl_bench_client: %s: %s\n", what, zp_ErrorText(session, rc));
    exit(1);
  }
}

void open(const Args &a) {
  check(zp_Init(&session, a.str("service", "").c_str(), nullptr, a.str("link", "").c_str()), "init");
  std::string base = "BENCH." + a.str("tag", "x") + ".";
  dataSubject = base + "DATA";
  ackSubject = base + "ACK";
  rpcSubject = base + "RPC";
}

// The system's own advisories about this session (a full link queue, a
// slow consumer): counted and reported, never printed one by one.
uint64_t advisories = 0;
void onAdvisory(Session *, const char *, const char *, uint32_t, uint32_t, void *, void *) { ++advisories; }
void countAdvisories() {
  Listener *l = nullptr;
  check(zp_ListenSubject(session, &l, "_ZP.WARN.SYSTEM.>", onAdvisory, nullptr), "listen");
  check(zp_ListenSubject(session, &l, "_ZP.ERROR.SYSTEM.>", onAdvisory, nullptr), "listen");
}

// A one-shot timer; its callback runs from the loop after the current one.
void later(uint32_t ms, EvmProc proc) {
  EvmEventId id = 0;
  check(zpevm_AddTimer(session, &id, ms, proc, nullptr), "timer");
}

// ---- publisher -------------------------------------------------------------

struct {
  uint64_t count = 0, sent = 0;
  std::vector<unsigned char> buf;
  Acks acks{1};
  bool sending = false;  // a send timer is pending
  double t0 = 0;
} pub;

void pubSend(Session *, void *, int32_t, EvmEventId);

// Sends while the window allows, a batch at a time so that the link's
// writes and the acknowledgements get their turn in the loop.
void pubSend(Session *, void *, int32_t, EvmEventId) {
  pub.sending = false;
  for (int batch = 0; batch < 256 && pub.sent < pub.count && pub.sent - pub.acks.slowest() < kWindow;
       ++batch, ++pub.sent) {
    putNumber(pub.buf.data(), pub.sent);
    check(zp_Send(session, dataSubject.c_str(), ZPMSG_OPAQUE, static_cast<uint32_t>(pub.buf.size()),
                  pub.buf.data()),
          "send");
  }
  if (pub.sent < pub.count && pub.sent - pub.acks.slowest() < kWindow) {
    pub.sending = true;
    later(0, pubSend);
  }
}

void pubOnAck(Session *, const char *, const char *, uint32_t, uint32_t size, void *data, void *) {
  bool wasReady = pub.acks.allPresent();
  pub.acks.take(static_cast<const char *>(data), size);
  if (!wasReady && pub.acks.allPresent()) pub.t0 = now();
  if (pub.acks.allPresent() && pub.acks.slowest() >= pub.count) {
    printf("pub sent=%lu seconds=%.6f advisories=%lu\n", pub.count, now() - pub.t0, advisories);
    fflush(stdout);
    zp_Term(session);
    return;
  }
  if (pub.acks.allPresent() && !pub.sending && pub.sent < pub.count) {
    pub.sending = true;
    later(0, pubSend);
  }
}

int runPub(const Args &a) {
  pub.count = a.num("count", 100000);
  pub.buf.assign(std::max<uint64_t>(a.num("size", 16), 8), 'x');
  pub.acks = Acks(a.num("subs", 1));
  open(a);
  countAdvisories();
  Listener *l = nullptr;
  check(zp_ListenSubject(session, &l, ackSubject.c_str(), pubOnAck, nullptr), "listen");
  zp_MainLoop(session);
  return 0;
}

// ---- subscriber ------------------------------------------------------------

struct {
  Receiver rx{0};
  uint64_t id = 0;
} sub;

void subAck() {
  std::string t = ackText(sub.id, sub.rx.received);
  check(zp_Send(session, ackSubject.c_str(), ZPMSG_STRING, 0, t.c_str()), "ack");
}

void subEnd() {
  sub.rx.report(sub.id);
  if (advisories > 0) printf("advisories=%lu\n", advisories);
  zp_Term(session);
}

void subOnData(Session *, const char *, const char *, uint32_t, uint32_t size, void *data, void *) {
  bool last = sub.rx.take(getNumber(data, size));
  if (last || sub.rx.received % kAckEvery == 0) subAck();
  if (last) subEnd();
}

// Every 100 ms: says "ready" until the first message arrives, then watches
// for the publisher going quiet.
void subTick(Session *, void *, int32_t, EvmEventId) {
  if (sub.rx.received == 0) {
    subAck();
  } else if (now() - sub.rx.last > kIdleSeconds) {
    subEnd();
    return;
  }
  later(100, subTick);
}

int runSub(const Args &a) {
  sub.rx = Receiver(a.num("count", 100000));
  sub.id = a.num("id", 0);
  open(a);
  countAdvisories();
  Listener *l = nullptr;
  check(zp_ListenSubject(session, &l, dataSubject.c_str(), subOnData, nullptr), "listen");
  later(0, subTick);
  zp_MainLoop(session);
  return 0;
}

// ---- request and reply -----------------------------------------------------

void onRequest(Session *s, const char *, const char *reply, uint32_t type, uint32_t size, void *data,
               void *) {
  if (reply != nullptr) zp_Send(s, reply, type, size, data);
}

int runRpcServer(const Args &a) {
  open(a);
  Listener *l = nullptr;
  check(zp_ListenSubject(session, &l, rpcSubject.c_str(), onRequest, nullptr), "listen");
  printf("ready\n");
  fflush(stdout);
  zp_MainLoop(session);  // ended by a signal
  return 0;
}

struct {
  uint64_t count = 0, warmup = 0, done = 0;
  std::vector<unsigned char> buf;
  std::vector<double> rtt;
  Listener *inbox = nullptr;
  double t = 0;
} rpc;

void rpcNext();

// Each request is the library's own: zp_Rpc opens an inbox, the answer
// closes it.
void rpcOnReply(Session *, const char *, const char *, uint32_t, uint32_t, void *, void *) {
  double rtt = now() - rpc.t;
  if (rpc.done++ >= rpc.warmup) rpc.rtt.push_back(rtt);
  zp_Close(session, rpc.inbox);
  rpc.inbox = nullptr;
  if (rpc.done >= rpc.warmup + rpc.count) {
    reportLatencies(rpc.rtt);
    zp_Term(session);
    return;
  }
  rpcNext();
}

void rpcNext() {
  putNumber(rpc.buf.data(), rpc.done);
  rpc.t = now();
  check(zp_Rpc(session, &rpc.inbox, rpcSubject.c_str(), ZPMSG_OPAQUE, static_cast<uint32_t>(rpc.buf.size()),
               rpc.buf.data(), rpcOnReply, nullptr),
        "request");
}

int runRpcClient(const Args &a) {
  rpc.count = a.num("count", 20000);
  rpc.warmup = a.num("warmup", 1000);
  rpc.buf.assign(std::max<uint64_t>(a.num("size", 16), 8), 'q');
  rpc.rtt.reserve(rpc.count);
  open(a);
  rpcNext();
  zp_MainLoop(session);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Args a(argc, argv);
  if (a.role == "pub") return runPub(a);
  if (a.role == "sub") return runSub(a);
  if (a.role == "rpcserver") return runRpcServer(a);
  if (a.role == "rpcclient") return runRpcClient(a);
  fprintf(stderr, "zephyl_bench_client: unknown role %s\n", a.role.c_str());
  return 2;
}
