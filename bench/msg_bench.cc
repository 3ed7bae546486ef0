// Building and reading a 10-field message, in fields per second.
// Run by hand: msg_bench [rounds]. Prints one table.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "zephyl/zpmsg.h"

namespace {

// Build fills indexes 0 to 9 by hand and FieldsPerSecond multiplies by this count, so a field
// added to the names must be added to Build too, or the rates will be off.
constexpr int kFields = 10;
const char *const kNames[kFields] = {"mtype", "sub", "seq", "ts", "host",
                                     "port", "price", "flag", "qty", "note"};

// Keeps the optimiser from dropping work whose result is otherwise unused.
volatile uint32_t gSink;

// Starts the message over in the same buffer on each call, then appends the fields in kNames
// order. Only seq differs between calls, and its size is fixed at 4 bytes.
void Build(Session *s, uint8_t *buf, uint32_t capacity, uint32_t seq) {
  int32_t qty = -42;
  uint32_t host = 0x0100007f;
  uint16_t port = 0x4c1d;
  double price = 101.25;
  int32_t flag = 1;
  ZpDatetime ts{0, 1700000000u, 250000};
  zpmsg_Init(s, buf, capacity);
  zpmsg_Append(s, buf, capacity, kNames[0], ZPMSG_STRING, 0, "D");
  zpmsg_Append(s, buf, capacity, kNames[1], ZPMSG_STRING, 0, "MARKET.PRICE.XYZ");
  zpmsg_Append(s, buf, capacity, kNames[2], ZPMSG_UINT, 4, &seq);
  zpmsg_Append(s, buf, capacity, kNames[3], ZPMSG_DATETIME, sizeof ts, &ts);
  zpmsg_Append(s, buf, capacity, kNames[4], ZPMSG_IPDATA, 4, &host);
  zpmsg_Append(s, buf, capacity, kNames[5], ZPMSG_IPDATA, 2, &port);
  zpmsg_Append(s, buf, capacity, kNames[6], ZPMSG_REAL, 8, &price);
  zpmsg_Append(s, buf, capacity, kNames[7], ZPMSG_BOOLEAN, 4, &flag);
  zpmsg_Append(s, buf, capacity, kNames[8], ZPMSG_INT, 4, &qty);
  zpmsg_Append(s, buf, capacity, kNames[9], ZPMSG_OPAQUE, 16, "0123456789abcdef");
}

int32_t Touch(Session *, const char *, uint32_t, uint32_t size, void *, void *) {
  gSink = gSink + size;
  return 0;
}

// Each round counts as kFields fields, whatever work does in it: 1000000 rounds in 0.5 s give
// 20000000 fields/s. The round number is passed on so that work can vary its input.
template <class Work>
double FieldsPerSecond(long rounds, Work work) {
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < rounds; ++i) work(static_cast<uint32_t>(i));
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  return rounds * kFields / spent.count();
}

}  // namespace

int main(int argc, char **argv) {
  long rounds = argc > 1 ? std::atol(argv[1]) : 1000000;
  Session s{};
  uint8_t buf[512];
  // Builds one message before any timing, so that its length can be read for the heading.
  Build(&s, buf, sizeof buf, 0);
  uint32_t length;
  zpmsg_Length(&s, buf, &length);

  double build = FieldsPerSecond(rounds, [&](uint32_t i) { Build(&s, buf, sizeof buf, i); });
  // Looks up each of the ten names once per round, in the message that the last timed build left
  // in buf; the walk and the validation use that message too.
  double get = FieldsPerSecond(rounds, [&](uint32_t) {
    uint32_t type, size;
    void *data;
    for (const char *name : kNames) {
      zpmsg_Get(&s, buf, name, &type, &size, &data);
      gSink = gSink + size;
    }
  });
  double apply = FieldsPerSecond(
      rounds, [&](uint32_t) { zpmsg_Apply(&s, buf, nullptr, Touch, nullptr, nullptr); });
  // Passes the whole 512-byte buffer as the size, not the message length. One call per round still
  // counts as ten fields.
  double validate = FieldsPerSecond(
      rounds, [&](uint32_t) { gSink = gSink + zpmsg_Validate(buf, sizeof buf); });

  std::printf("message of %d fields, %u bytes, %ld rounds\n", kFields, length, rounds);
  std::printf("%-28s %16s %12s\n", "operation", "fields/s", "ns/field");
  auto row = [](const char *what, double rate) {
    // The time per field is the inverse of the rate: 20000000 fields/s print as 50.0 ns.
    std::printf("%-28s %16.0f %12.1f\n", what, rate, 1e9 / rate);
  };
  row("build (Init + Append)", build);
  row("read by name (Get)", get);
  row("walk (Apply)", apply);
  row("validate", validate);
  return 0;
}
