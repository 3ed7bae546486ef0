// What the Zephyl and NATS benchmark clients share: the command line, the
// clock, the numbered payload, the receiver's counts and the latency
// summary. Each client is one process in one role (pub, sub, rpcserver,
// rpcclient); nats_compare.py runs them and reads the one line each prints
// at its end.
//
// Flow control, the same for both systems: every subscriber acknowledges
// every kAckEvery messages (and the last) on the ack subject, and the
// publisher keeps at most kWindow messages ahead of the slowest
// subscriber. Memory stays bounded, and what is measured is the rate that
// is actually received.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace bench {

// The window stays below the 2500 messages that zpd keeps waiting for one
// client before it drops the oldest (a slow consumer).
constexpr uint64_t kAckEvery = 200;
constexpr uint64_t kWindow = 2000;
constexpr double kIdleSeconds = 3.0;  // a receiver gives up this long after its last message

inline double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// key=value words after the role; every value has a default.
struct Args {
  std::string role;
  std::map<std::string, std::string> kv;

  Args(int argc, char **argv) {
    if (argc < 2) {
      fprintf(stderr, "usage: %s pub|sub|rpcserver|rpcclient [key=value]...\n", argv[0]);
      exit(2);
    }
    role = argv[1];
    for (int i = 2; i < argc; ++i) {
      const char *eq = strchr(argv[i], '=');
      if (eq == nullptr) {
        fprintf(stderr, "%s: not key=value: %s\n", argv[0], argv[i]);
        exit(2);
      }
      kv[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
    }
  }
  std::string str(const char *key, const char *dflt) const {
    auto it = kv.find(key);
    return it == kv.end() ? dflt : it->second;
  }
  uint64_t num(const char *key, uint64_t dflt) const {
    auto it = kv.find(key);
    return it == kv.end() ? dflt : strtoull(it->second.c_str(), nullptr, 10);
  }
};

// Payload: the message number, 8 bytes big-endian, then filler to size.
inline void putNumber(unsigned char *buf, uint64_t n) {
  for (int i = 7; i >= 0; --i, n >>= 8) buf[i] = static_cast<unsigned char>(n);
}
inline uint64_t getNumber(const void *data, size_t size) {
  if (size < 8) return UINT64_MAX;
  const unsigned char *b = static_cast<const unsigned char *>(data);
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = n << 8 | b[i];
  return n;
}

// Acknowledgement text: "<subscriber id> <messages received so far>".
inline std::string ackText(uint64_t id, uint64_t count) {
  return std::to_string(id) + " " + std::to_string(count);
}

// The publisher's view of its subscribers' acknowledgements.
struct Acks {
  uint64_t subscribers;
  std::map<uint64_t, uint64_t> counts;  // id -> received

  explicit Acks(uint64_t n) : subscribers(n) {}
  void take(const char *text, size_t size) {
    std::string s(text, strnlen(text, size));
    uint64_t id = 0, count = 0;
    if (sscanf(s.c_str(), "%lu %lu", &id, &count) == 2) counts[id] = std::max(counts[id], count);
  }
  bool allPresent() const { return counts.size() >= subscribers; }
  uint64_t slowest() const {
    if (!allPresent()) return 0;
    uint64_t low = UINT64_MAX;
    for (auto &[id, c] : counts) low = std::min(low, c);
    return low;
  }
};

// A subscriber's counts: messages in order, gaps (lost) and repeats.
struct Receiver {
  uint64_t expected;       // messages the publisher sends
  uint64_t received = 0;   // distinct messages
  uint64_t next = 0;       // number expected next
  uint64_t lost = 0;       // skipped numbers
  uint64_t disorder = 0;   // numbers below next (repeats or late)
  double first = 0, last = 0;

  explicit Receiver(uint64_t n) : expected(n) {}
  // Returns true when this was the last message.
  bool take(uint64_t n) {
    double t = now();
    if (received == 0) first = t;
    last = t;
    if (n < next) {
      ++disorder;
      return false;
    }
    lost += n - next;
    next = n + 1;
    ++received;
    return n + 1 >= expected;
  }
  // The one line nats_compare.py reads.
  void report(uint64_t id) const {
    double secs = last - first;
    printf("sub id=%lu received=%lu lost=%lu missing=%lu disorder=%lu seconds=%.6f rate=%.0f\n",
           id, received, lost, expected - std::min(expected, next), disorder, secs,
           secs > 0 ? static_cast<double>(received - 1) / secs : 0.0);
    fflush(stdout);
  }
};

// Round-trip times in seconds -> "rpc count=.. p50_us=.. p99_us=.. mean_us=..".
inline void reportLatencies(std::vector<double> rtt) {
  std::sort(rtt.begin(), rtt.end());
  auto pct = [&](double p) {
    return rtt.empty() ? 0.0 : rtt[std::min(rtt.size() - 1, static_cast<size_t>(p * rtt.size()))];
  };
  double sum = 0;
  for (double v : rtt) sum += v;
  printf("rpc count=%zu p50_us=%.1f p99_us=%.1f mean_us=%.1f\n", rtt.size(), pct(0.50) * 1e6,
         pct(0.99) * 1e6, rtt.empty() ? 0.0 : sum / static_cast<double>(rtt.size()) * 1e6);
  fflush(stdout);
}

}  // namespace bench
