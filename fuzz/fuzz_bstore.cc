// A store file of arbitrary bytes: the open (walk, repair, free index), then
// a scan, reads, an append, a delete, an update and a second open of what
// that left, which must hold exactly the records the store reported.
// Whatever the file holds, nothing may read or write outside it, hang, or
// ask for more memory than the file could justify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "cache/bstore/bshandle.h"
#include "tests/cache/memfs.h"

namespace {

const char kPath[] = "/fuzz/store.db";

// Every record in use: number and data.
int32_t Visit(BsHandle *, uint32_t number, const void *data, int32_t length, int16_t, int32_t,
              void *closure) {
  auto *seen = static_cast<std::map<uint32_t, std::vector<uint8_t>> *>(closure);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  (*seen)[number] = std::vector<uint8_t>(p, p + length);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  bstest::MemFs fs;
  fs.files[kPath] = bstest::MemFile::Of(bstest::Bytes(data, data + size));
  BsHandle *h = nullptr;
  if (bs::Open(&fs, &h, kPath, 0, 0) != BS_OK) return 0;
  std::map<uint32_t, std::vector<uint8_t>> seen;
  // A scan that fails leaves the contents unknown; the reopen must still work.
  bool known = bsScan(h, Visit, &seen) == BS_OK;
  for (const auto &[n, data] : seen) {
    void *buf = nullptr;
    int32_t len = 0;
    if (bsGet(h, n, &buf, 0, &len, nullptr, nullptr) != BS_OK) abort();
    if (std::vector<uint8_t>(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + len) != data)
      abort();
    free(buf);
  }
  // What the store writes from here on is its own: the file must open again
  // without a new repair and hold exactly what the store reported as kept.
  std::vector<uint8_t> record(700, 3);
  uint32_t added = 0;
  if (bsAppend(h, &added, record.data(), int32_t(record.size()), 34, 0) == BS_OK)
    seen[added] = record;
  if (seen.size() > 1 && bsDelete(h, seen.begin()->first) == BS_OK) seen.erase(seen.begin());
  if (!seen.empty()) {
    uint32_t n = seen.rbegin()->first;
    std::vector<uint8_t> longer(1500, 4);
    if (bsUpdate(h, &n, longer.data(), int32_t(longer.size()), 34, 0) == BS_OK) {
      seen.erase(seen.rbegin()->first);
      seen[n] = longer;
    }
  }
  bsClose(h);
  h = nullptr;
  if (bs::Open(&fs, &h, kPath, 0, 0) != BS_OK || h->repaired) abort();
  std::map<uint32_t, std::vector<uint8_t>> again;
  if (bsScan(h, Visit, &again) != BS_OK || (known && again != seen)) abort();
  bsClose(h);
  return 0;
}
