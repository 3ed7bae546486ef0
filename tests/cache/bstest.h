// Helpers shared by the store's tests: a store on an in-memory file system,
// records with recognisable contents, and the bytes of headers as the file
// format lays them out.
#ifndef ZEPHYL_TESTS_CACHE_BSTEST_H
#define ZEPHYL_TESTS_CACHE_BSTEST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cache/bstore/bshandle.h"
#include "memfs.h"

namespace bstest {

inline const std::string kPath = "/store/test.db";

// Data of a record that says which one it is: n bytes, seeded by id.
inline Bytes Payload(uint32_t id, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(id * 131 + i * 7 + (i >> 8));
  if (n >= 4) {
    b[0] = static_cast<uint8_t>(id >> 24), b[1] = static_cast<uint8_t>(id >> 16);
    b[2] = static_cast<uint8_t>(id >> 8), b[3] = static_cast<uint8_t>(id);
  }
  return b;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The 32 header bytes as the format lays them out.
inline Bytes HeaderBytes(uint16_t state, int16_t key, int32_t value, uint32_t allocated,
                         uint32_t dataLength) {
  uint32_t magic2 = state == 1 ? 0x4f00fed2 : 0xb07938a3;
  auto u32 = [](uint32_t v) {
    return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  };
  Bytes h = u32(0xb0ff012d);
  h.push_back(uint8_t(state >> 8)), h.push_back(uint8_t(state));
  h.push_back(uint8_t(uint16_t(key) >> 8)), h.push_back(uint8_t(key));
  for (auto part : {u32(uint32_t(value)), u32(allocated), u32(dataLength), u32(magic2)})
    h.insert(h.end(), part.begin(), part.end());
  h.resize(32, 0);
  return h;
}

// Every record in use, by record number: key and data.
struct Seen {
  int16_t key;
  Bytes data;
  bool operator==(const Seen &o) const { return key == o.key && data == o.data; }
};
inline std::map<uint32_t, Seen> ScanAll(BsHandle *h, int32_t *rc = nullptr) {
  std::map<uint32_t, Seen> seen;
  int32_t r = bsScan(
      h,
      [](BsHandle *, uint32_t n, const void *data, int32_t len, int16_t key, int32_t,
         void *closure) -> int32_t {
        auto *m = static_cast<std::map<uint32_t, Seen> *>(closure);
        const uint8_t *p = static_cast<const uint8_t *>(data);
        (*m)[n] = Seen{key, Bytes(p, p + len)};
        return 0;
      },
      &seen);
  if (rc != nullptr) *rc = r;
  return seen;
}

// A store on a MemFs, created fresh for each test.
class MemStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(BS_OK, bs::Create(&fs, &h, kPath.c_str(), 0600, 0)); }
  void TearDown() override {
    if (h != nullptr) bsClose(h);
  }
  void Reopen(int32_t expect = BS_OK) {
    if (h != nullptr) bsClose(h);
    h = nullptr;
    ASSERT_EQ(expect, bs::Open(&fs, &h, kPath.c_str(), 0, 0));
  }
  uint32_t Append(const Bytes &data, int16_t key = 34, int32_t value = 0) {
    uint32_t n = 0;
    EXPECT_EQ(BS_OK, bsAppend(h, &n, data.data(), static_cast<int32_t>(data.size()), key, value));
    return n;
  }
  Bytes Get(uint32_t n) {
    void *buf = nullptr;
    int32_t len = 0;
    EXPECT_EQ(BS_OK, bsGet(h, n, &buf, 0, &len, nullptr, nullptr));
    Bytes out;
    if (buf != nullptr) out.assign(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + len);
    free(buf);
    return out;
  }
  Bytes File() { return fs.files[kPath].All(); }
  Bytes FileAt(uint64_t offset, uint64_t n) { return fs.files[kPath].Read(offset, n); }

  MemFs fs;
  BsHandle *h = nullptr;
};

}  // namespace bstest

#endif
