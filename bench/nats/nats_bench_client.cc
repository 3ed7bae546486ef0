// The NATS side of the comparison: one benchmark role per process on the
// C client library, against a nats-server of the same machine.
//
//   nats_bench_client pub       url=.. tag=.. count=N size=S subs=K
//   nats_bench_client sub       url=.. tag=.. count=N id=I
//   nats_bench_client rpcserver url=.. tag=.. size=S
//   nats_bench_client rpcclient url=.. tag=.. count=N warmup=W size=S
//
// Callbacks run on the client library's own threads; what they share with
// the main thread is behind one mutex.
#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench_common.h"

using namespace bench;

namespace {

// Base of the publisher's and the subscriber's state. The mutex guards what callbacks change
// (acks, rx, done), and the condition variable wakes the main thread to look at it again.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
};

void check(natsStatus s, const char *what) {
  if (s != NATS_OK) {
    fprintf(stderr, "nats_bench_client: %s: %s\n", what, natsStatus_GetText(s));
    exit(1);
  }
}

// The caller owns the connection and destroys it. The options are needed only until the connect
// call returns, so they are freed here.
natsConnection *connect(const Args &a) {
  natsOptions *opts = nullptr;
  check(natsOptions_Create(&opts), "options");
  check(natsOptions_SetURL(opts, a.str("url", "nats://127.0.0.1:4222").c_str()), "url");
  // Throughput roles batch their writes; request and reply roles send each
  // message at once, NATS's own setting for low latency.
  check(natsOptions_SetIOBufSize(opts, 256 * 1024), "buffer");
  if (a.role == "rpcserver" || a.role == "rpcclient") check(natsOptions_SetSendAsap(opts, true), "asap");
  natsConnection *nc = nullptr;
  check(natsConnection_Connect(&nc, opts), "connect");
  natsOptions_Destroy(opts);
  return nc;
}

// The tag keeps runs on one server apart: tag=x gives BENCH.x.DATA, BENCH.x.ACK and BENCH.x.RPC.
std::string subject(const Args &a, const char *what) { return "BENCH." + a.str("tag", "x") + "." + what; }

// ---- publisher -------------------------------------------------------------

struct Pub : Shared {
  Acks acks;
  explicit Pub(uint64_t subs) : acks(subs) {}
};

void onAck(natsConnection *, natsSubscription *, natsMsg *msg, void *closure) {
  Pub *p = static_cast<Pub *>(closure);
  {
    // The lock covers only the update and is released before the notify, so the woken publisher
    // need not wait for it. The message is destroyed last because take reads its data in place.
    std::lock_guard<std::mutex> lock(p->mu);
    p->acks.take(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  }
  p->cv.notify_all();
  natsMsg_Destroy(msg);
}

int runPub(const Args &a) {
  // At least 8 bytes, since putNumber writes that many whatever size was asked for.
  uint64_t count = a.num("count", 100000), size = std::max<uint64_t>(a.num("size", 16), 8);
  Pub p(a.num("subs", 1));
  natsConnection *nc = connect(a);
  natsSubscription *sub = nullptr;
  check(natsConnection_Subscribe(&sub, nc, subject(a, "ACK").c_str(), onAck, &p), "subscribe");
  check(natsConnection_Flush(nc), "flush");
  {
    std::unique_lock<std::mutex> lock(p.mu);
    // Subscribers announce themselves with acknowledgements of 0 messages. Publishing before all
    // of them are heard would lose the first messages for a late one.
    if (!p.cv.wait_for(lock, std::chrono::seconds(30), [&] { return p.acks.allPresent(); })) {
      fprintf(stderr, "nats_bench_client pub: subscribers not ready\n");
      return 1;
    }
  }
  std::vector<unsigned char> buf(size, 'x');
  double t0 = now();
  uint64_t slowest = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // Compares with the last known count and takes the lock only when the window looks full. At i
    // = 2000 with slowest 0 it waits; an acknowledgement of 200 lets it run on without locking
    // until i = 2200.
    if (i - slowest >= kWindow) {
      std::unique_lock<std::mutex> lock(p.mu);
      if (!p.cv.wait_for(lock, std::chrono::seconds(10), [&] { return i - p.acks.slowest() < kWindow; })) {
        fprintf(stderr, "nats_bench_client pub: no acknowledgement for 10 s at %lu\n", i);
        break;
      }
      slowest = p.acks.slowest();
    }
    putNumber(buf.data(), i);
    check(natsConnection_Publish(nc, subject(a, "DATA").c_str(), buf.data(), static_cast<int>(size)),
          "publish");
  }
  check(natsConnection_Flush(nc), "flush");
  {
    std::unique_lock<std::mutex> lock(p.mu);
    // Keeps the clock running until the slowest subscriber has acknowledged everything, or for 30
    // s, so the time covers receipt and not just sending.
    p.cv.wait_for(lock, std::chrono::seconds(30), [&] { return p.acks.slowest() >= count; });
  }
  printf("pub sent=%lu seconds=%.6f\n", count, now() - t0);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(nc);
  return 0;
}

// ---- subscriber ------------------------------------------------------------

struct Sub : Shared {
  Receiver rx;
  uint64_t id;
  natsConnection *nc = nullptr;
  std::string ackSubject;
  bool done = false;
  explicit Sub(uint64_t count, uint64_t i) : rx(count), id(i) {}
  // Both callers hold mu, which rx needs. The terminating NUL is sent too; Acks::take stops at it.
  void ack() {
    std::string t = ackText(id, rx.received);
    natsConnection_Publish(nc, ackSubject.c_str(), t.c_str(), static_cast<int>(t.size() + 1));
  }
};

void onData(natsConnection *, natsSubscription *, natsMsg *msg, void *closure) {
  Sub *s = static_cast<Sub *>(closure);
  // The number must be read out before the message that holds it is destroyed.
  uint64_t n = getNumber(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
  std::lock_guard<std::mutex> lock(s->mu);
  bool last = s->rx.take(n);
  // With a window of 2000, an acknowledgement every 200 messages normally reaches the publisher
  // well before it has to stop.
  if (last || s->rx.received % kAckEvery == 0) s->ack();
  if (last) {
    // The final acknowledgement is flushed before done is set, and the lock is held throughout, so
    // runSub cannot close the connection with it still buffered.
    natsConnection_Flush(s->nc);
    s->done = true;
    s->cv.notify_all();
  }
}

int runSub(const Args &a) {
  Sub s(a.num("count", 100000), a.num("id", 0));
  // The connection and the ack subject must be set before subscribing, because onData may run on
  // another thread at once and uses both.
  s.nc = connect(a);
  s.ackSubject = subject(a, "ACK");
  natsSubscription *sub = nullptr;
  check(natsConnection_Subscribe(&sub, s.nc, subject(a, "DATA").c_str(), onData, &s), "subscribe");
  // Negative limits switch off the library's own cap on pending messages and bytes, so it does not
  // drop any when onData falls behind.
  check(natsSubscription_SetPendingLimits(sub, -1, -1), "limits");
  check(natsConnection_Flush(s.nc), "flush");
  std::unique_lock<std::mutex> lock(s.mu);
  // Ready: repeated until the first message shows the publisher heard it.
  while (s.rx.received == 0 && !s.done) {
    s.ack();
    natsConnection_Flush(s.nc);
    s.cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  while (!s.done) {
    // The loop above ends only after a message has been taken, so last holds a real time here.
    // Waking every 200 ms bounds how late the idle limit is noticed.
    double idle = now() - s.rx.last;
    if (idle > kIdleSeconds) break;
    s.cv.wait_for(lock, std::chrono::milliseconds(200));
  }
  s.rx.report(s.id);
  // Released before the teardown, so that a callback waiting for mu can finish.
  lock.unlock();
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(s.nc);
  return 0;
}

// ---- request and reply -----------------------------------------------------

void onRequest(natsConnection *nc, natsSubscription *, natsMsg *msg, void *) {
  // Echoes the request's payload to its reply subject; a message published without one gets no
  // answer.
  if (natsMsg_GetReply(msg) != nullptr)
    natsConnection_Publish(nc, natsMsg_GetReply(msg), natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
}

int runRpcServer(const Args &a) {
  natsConnection *nc = connect(a);
  natsSubscription *sub = nullptr;
  check(natsConnection_Subscribe(&sub, nc, subject(a, "RPC").c_str(), onRequest, nullptr), "subscribe");
  check(natsConnection_Flush(nc), "flush");
  // Printed only after the flush, when the server has processed the subscription and requests can
  // be answered.
  printf("ready\n");
  fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // ended by a signal
}

int runRpcClient(const Args &a) {
  uint64_t count = a.num("count", 20000), warmup = a.num("warmup", 1000);
  std::vector<unsigned char> buf(std::max<uint64_t>(a.num("size", 16), 8), 'q');
  natsConnection *nc = connect(a);
  std::string subj = subject(a, "RPC");
  std::vector<double> rtt;
  rtt.reserve(count);
  // One request is in flight at a time. With warmup=1000 and count=20000, 21000 are sent and the
  // first 1000 go unrecorded.
  for (uint64_t i = 0; i < warmup + count; ++i) {
    putNumber(buf.data(), i);
    natsMsg *reply = nullptr;
    double t = now();
    // Waits up to 5000 ms; a timeout ends the process through check, so no failed request enters
    // the latencies.
    check(natsConnection_Request(&reply, nc, subj.c_str(), buf.data(), static_cast<int>(buf.size()), 5000),
          "request");
    if (i >= warmup) rtt.push_back(now() - t);
    natsMsg_Destroy(reply);
  }
  reportLatencies(rtt);
  natsConnection_Destroy(nc);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Args a(argc, argv);
  // For an unknown role the comma expression prints the message and yields exit code 2.
  int rc = a.role == "pub"         ? runPub(a)
           : a.role == "sub"       ? runSub(a)
           : a.role == "rpcserver" ? runRpcServer(a)
           : a.role == "rpcclient" ? runRpcClient(a)
                                   : (fprintf(stderr, "nats_bench_client: unknown role %s\n", a.role.c_str()), 2);
  nats_Close();
  return rc;
}
