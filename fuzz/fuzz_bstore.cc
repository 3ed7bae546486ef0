// A store file of arbitrary bytes: the open (walk, repair, free index), then
// a scan, reads, an append, a delete and a second open of what that left.
// Whatever the file holds, nothing may read or write outside it, hang, or
// ask for more memory than the file could justify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cache/bstore/bshandle.h"
#include "tests/cache/memfs.h"

namespace {

const char kPath[] = "/fuzz/store.db";

int32_t Visit(BsHandle *h, uint32_t number, const void *data, int32_t length, int16_t, int32_t,
              void *closure) {
  auto *numbers = static_cast<std::vector<uint32_t> *>(closure);
  numbers->push_back(number);
  // Touch every byte handed over.
  volatile uint8_t sum = 0;
  for (int32_t i = 0; i < length; i++) sum = sum + static_cast<const uint8_t *>(data)[i];
  (void)h;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  bstest::MemFs fs;
  fs.files[kPath] = bstest::MemFile::Of(bstest::Bytes(data, data + size));
  BsHandle *h = nullptr;
  if (bs::Open(&fs, &h, kPath, 0, 0) != BS_OK) return 0;
  std::vector<uint32_t> numbers;
  bsScan(h, Visit, &numbers);
  for (uint32_t n : numbers) {
    void *buf = nullptr;
    int32_t len = 0;
    if (bsGet(h, n, &buf, 0, &len, nullptr, nullptr) == BS_OK) free(buf);
  }
  uint8_t record[700] = {1, 2, 3};
  uint32_t added = 0;
  bsAppend(h, &added, record, sizeof record, 34, 0);
  if (!numbers.empty()) bsDelete(h, numbers[0]);
  bsClose(h);
  // What the store wrote must open again, without a new repair.
  h = nullptr;
  if (bs::Open(&fs, &h, kPath, 0, 0) == BS_OK) {
    if (h->repaired) abort();
    bsClose(h);
  }
  return 0;
}
