// Record store rates beside plain pwrite/pread of the same bytes: appends
// and gets per second for 100-byte and 4 KiB records, on a real file in
// /tmp (page cache, no fsync), one table.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cache/bstore/bstore.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Rates {
  double append, get, pwrite, pread;
};

// Times four loops over the same count of records: store appends in order, store gets in shuffled
// order, then pwrite and pread likewise. Creating, closing and deleting the files stay outside the
// timed spans, and a failed call aborts, so a rate covers only calls that succeeded.
Rates Measure(const std::string &dir, size_t size, size_t count) {
  std::vector<uint8_t> data(size, 0x5a);
  std::vector<uint32_t> numbers(count);
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; i++) order[i] = i;
  // The fixed seed gives the same permutation for the same count on each run, and the gets and the
  // preads both walk it, so their ratio compares equal access patterns.
  std::shuffle(order.begin(), order.end(), std::mt19937(1));
  Rates r{};

  std::string path = dir + "/bench.db";
  BsHandle *h = nullptr;
  if (bsCreate(&h, path.c_str(), 0600, 0) != BS_OK) abort();
  auto t = std::chrono::steady_clock::now();
  for (size_t i = 0; i < count; i++) {
    // Varies the first byte from record to record; it wraps, so record 256 starts with 0 again.
    data[0] = uint8_t(i);
    if (bsAppend(h, &numbers[i], data.data(), int32_t(size), 34, 0) != BS_OK) abort();
  }
  r.append = count / Seconds(t);
  t = std::chrono::steady_clock::now();
  for (size_t i : order) {
    // bsGet takes the address of the pointer, so buf is pointed at data afresh on each pass.
    void *buf = data.data();
    int32_t len = 0;
    if (bsGet(h, numbers[i], &buf, int32_t(size), &len, nullptr, nullptr) != BS_OK) abort();
  }
  r.get = count / Seconds(t);
  bsClose(h);
  unlink(path.c_str());

  std::string plain = dir + "/bench.raw";
  int fd = open(plain.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  t = std::chrono::steady_clock::now();
  for (size_t i = 0; i < count; i++) {
    data[0] = uint8_t(i);
    // Records lie end to end with no header: with size 100, record 3 starts at byte 300.
    if (pwrite(fd, data.data(), size, off_t(i * size)) != ssize_t(size)) abort();
  }
  r.pwrite = count / Seconds(t);
  t = std::chrono::steady_clock::now();
  for (size_t i : order)
    if (pread(fd, data.data(), size, off_t(i * size)) != ssize_t(size)) abort();
  r.pread = count / Seconds(t);
  close(fd);
  unlink(plain.c_str());
  return r;
}

// Seconds to open a store of count one-block records, whole and with the
// headers of two records far apart zeroed (the open repairs both).
struct OpenTimes {
  double whole, damaged;
};

double TimeOpen(const std::string &path) {
  BsHandle *h = nullptr;
  auto t = std::chrono::steady_clock::now();
  if (bsOpen(&h, path.c_str(), 0, 0) != BS_OK) abort();
  double s = Seconds(t);
  bsClose(h);
  return s;
}

// Both opens use one file: it is timed whole first, then damaged through a separate descriptor
// while no store handle is open.
OpenTimes MeasureOpen(const std::string &dir, size_t count) {
  std::string path = dir + "/open.db";
  BsHandle *h = nullptr;
  if (bsCreate(&h, path.c_str(), 0600, 0) != BS_OK) abort();
  std::vector<uint8_t> data(400, 0x5a);
  uint32_t n = 0;
  for (size_t i = 0; i < count; i++)
    if (bsAppend(h, &n, data.data(), int32_t(data.size()), 34, 0) != BS_OK) abort();
  bsClose(h);
  OpenTimes r{};
  r.whole = TimeOpen(path);
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) abort();
  static const uint8_t kZeros[32] = {};
  // With 4096 records the zeroed spots are blocks 512 and 3072, at byte offsets 262144 and
  // 1572864.
  for (size_t record : {count / 8, count * 3 / 4})
    if (pwrite(fd, kZeros, sizeof kZeros, off_t(record * 512)) != ssize_t(sizeof kZeros)) abort();
  close(fd);
  r.damaged = TimeOpen(path);
  unlink(path.c_str());
  // The result is ignored, so a missing file does no harm; one left behind would make the rmdir in
  // main fail.
  unlink((path + ".damaged").c_str());
  return r;
}

}  // namespace

int main() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/bstore_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::printf("| record | count | store appends/s | pwrite/s | ratio | store gets/s | pread/s | ratio |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (auto [size, count] : {std::pair<size_t, size_t>{100, 200000}, {4096, 50000}}) {
    Rates r = Measure(tmpl, size, count);
    std::printf("| %zu | %zu | %.0f | %.0f | %.2f | %.0f | %.0f | %.2f |\n", size, count, r.append,
                r.pwrite, r.append / r.pwrite, r.get, r.pread, r.get / r.pread);
  }
  std::printf("\n| store | records | open s | open with two damaged headers s |\n");
  std::printf("|---:|---:|---:|---:|\n");
  for (size_t count : {4096, 8192, 65536}) {
    OpenTimes t = MeasureOpen(tmpl, count);
    // At 512 bytes a record, 2048 records make one MiB: 4096 print as 2 MiB and 65536 as 32 MiB.
    std::printf("| %zu MiB | %zu | %.4f | %.4f |\n", count / 2048, count, t.whole, t.damaged);
  }
  rmdir(tmpl);
  return 0;
}
