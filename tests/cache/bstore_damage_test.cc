// Damaged store files: what an open repairs, what it refuses, and that the
// bytes of a repaired stretch are kept in the side file.
#include "bstest.h"

#include "foundation/zppkt.h"

namespace bstest {
namespace {

class StoreDamage : public MemStoreTest {
 protected:
  // Four records: 1 block, 3 blocks, 1 block, 2 blocks.
  void SetUp() override {
    MemStoreTest::SetUp();
    numbers.clear();
    for (size_t size : {100, 1200, 300, 700}) numbers.push_back(Append(Payload(uint32_t(size), size)));
    ASSERT_EQ((std::vector<uint32_t>{1, 2, 5, 6}), numbers);
    bsClose(h);
    h = nullptr;
  }
  MemFile &file() { return fs.files[kPath]; }
  void Zero(uint64_t offset, uint64_t n) { file().Write(offset, Bytes(n, 0).data(), n); }
  void Put(uint64_t offset, const Bytes &bytes) { file().Write(offset, bytes.data(), bytes.size()); }
  Bytes Side() { return fs.files[kPath + bs::kDamageSuffix].All(); }
  std::vector<uint32_t> numbers;
};

TEST_F(StoreDamage, ZeroedHeaderBecomesFreeSpaceAndTheRestKeepTheirNumbers) {
  Bytes before = FileAt(1024, 1536);
  Zero(1024, 32);
  Reopen();
  EXPECT_TRUE(h->repaired);
  EXPECT_EQ(Concat({HeaderBytes(0, 0, 0, 1536, 0), Bytes(480, 0)}), FileAt(1024, 512));
  std::map<uint32_t, Seen> seen = ScanAll(h);
  EXPECT_EQ((std::vector<uint32_t>{1, 5, 6}), [&] {
    std::vector<uint32_t> n;
    for (auto &[k, v] : seen) n.push_back(k);
    return n;
  }());
  EXPECT_EQ(Payload(300, 300), Get(5));
  EXPECT_EQ(Payload(700, 700), Get(6));
  // The stretch as it was before the repair: offset, length, bytes.
  Bytes side = Side();
  ASSERT_EQ(16u + 1536, side.size());
  EXPECT_EQ(1024u, zp_get_u32(side.data() + 4));
  EXPECT_EQ(1536u, zp_get_u32(side.data() + 12));
  Bytes damaged = before;
  std::fill(damaged.begin(), damaged.begin() + 32, 0);
  EXPECT_EQ(damaged, Bytes(side.begin() + 16, side.end()));
  EXPECT_EQ(2u, Append(Payload(1, 1000)));  // the space is reused
  Reopen();
  EXPECT_FALSE(h->repaired);
}

TEST_F(StoreDamage, DamageWithOnlyTheEndMarkerBehindIsRefused) {
  Zero(6 * 512, 32);
  Reopen(BS_DAMAGED);
}

TEST_F(StoreDamage, WrongSecondMagicOrStateOrLengthIsDamage) {
  struct Case {
    const char *what;
    uint64_t at;
    Bytes bytes;
  } cases[] = {
      {"free state with the in-use magic", 1024 + 4, {0, 0}},
      {"unknown state", 1024 + 4, {0, 7}},
      {"data longer than the allocation", 1024 + 16, {0, 0, 6, 0}},
      {"second magic of neither kind", 1024 + 20, {1, 2, 3, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Put(c.at, c.bytes);
    Reopen();
    EXPECT_TRUE(h->repaired);
    EXPECT_EQ(3u, ScanAll(h).size());
    bsClose(h);
    h = nullptr;
    fs.files.erase(kPath + bs::kDamageSuffix);
  }
}

TEST_F(StoreDamage, AFileCutShortFailsToOpen) {
  MemFile whole = file();
  file().size = 5 * 512 + 100;  // inside the third record
  Reopen(BS_IOERROR);
  file() = whole;
  Zero(1024, 32);
  file().size = 4 * 512;  // inside the damaged stretch
  Reopen(BS_IOERROR);
  EXPECT_EQ(whole.Read(1024, 32).size(), 32u);
  EXPECT_EQ(Bytes(32, 0), file().Read(1024, 32));  // nothing was rewritten
}

TEST_F(StoreDamage, AllocatedLengthBetweenBlocksGives10) {
  Put(1024 + 12, {0, 0, 6, 100});
  Reopen(BS_BADADDRESS);
}

// A record whose data holds what looks like a store (file header, records,
// end marker) on block boundaries: the walk goes by allocated lengths and
// never reads the data as headers.
TEST_F(StoreDamage, LookAlikeHeadersInsideARecordAreOnlyData) {
  Reopen();
  Bytes inner = Concat({Bytes(480, 0x55), HeaderBytes(1, 34, 0, 512, 10), Bytes(480, 0),
                        HeaderBytes(2, 0, 0, 512, 0), Bytes(480, 0)});
  uint32_t n = Append(inner);
  Reopen();
  EXPECT_FALSE(h->repaired);
  std::map<uint32_t, Seen> seen = ScanAll(h);
  EXPECT_EQ(5u, seen.size());
  EXPECT_EQ(inner, seen[n].data);
}

// When the header of such a record is damaged, look-alike headers in its
// data whose chain does not lead on to the end marker are not taken for
// records: the whole record becomes one free stretch, and the store opens.
TEST_F(StoreDamage, LookAlikeInsideADamagedRecordIsNotRevived) {
  struct Case {
    const char *what;
    Bytes inner;  // the record's data; look-alikes on block boundaries
  } cases[] = {
      {"leading past the end of the file",
       Concat({Bytes(480, 0x55), HeaderBytes(1, 34, 0, 512 * 4096, 10), Bytes(480, 0x66),
               Bytes(512, 0x77)})},
      {"leading to an offset between blocks",
       Concat({Bytes(480, 0x55), HeaderBytes(1, 34, 0, 700, 10), Bytes(480, 0x66),
               Bytes(512, 0x77)})},
      // The first leads to the second, which leads past the end: the
      // chain is followed to its end, not one step only.
      {"two, one behind the other",
       Concat({Bytes(480, 0x55), HeaderBytes(1, 34, 0, 512, 10), Bytes(480, 0x66),
               HeaderBytes(1, 34, 0, 512 * 4096, 10), Bytes(480, 0x77), Bytes(512, 0x88)})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Reopen();
    uint32_t n = Append(c.inner);
    uint32_t last = Append(Payload(5, 50));
    uint32_t blocks = last - n;
    bsClose(h);
    h = nullptr;
    Zero(uint64_t{n} * 512, 32);
    Reopen();
    EXPECT_TRUE(h->repaired);
    std::map<uint32_t, Seen> seen = ScanAll(h);
    EXPECT_EQ(5u, seen.size());
    for (uint32_t b = n; b < last; b++) EXPECT_EQ(0u, seen.count(b)) << b;
    EXPECT_EQ(Payload(5, 50), seen[last].data);
    EXPECT_EQ(HeaderBytes(0, 0, 0, blocks * 512, 0), FileAt(uint64_t{n} * 512, 32));
    bsClose(h);
    h = nullptr;
    fs.files.erase(kPath + bs::kDamageSuffix);
  }
}

TEST_F(StoreDamage, NoRepairWithoutTheSideCopy) {
  Zero(1024, 32);
  fs.appendErrno = ENOSPC;
  Reopen(BS_IOERROR);
  EXPECT_EQ(Bytes(32, 0), FileAt(1024, 32));  // left as it was
  fs.appendErrno = 0;
  Reopen();
  EXPECT_TRUE(h->repaired);
}

TEST_F(StoreDamage, DamageMetAfterOpenIsReported) {
  Reopen();
  Zero(1024, 32);
  h->cache.Drop(h->cache.Find(1024));  // as if the block had been reused
  void *buf = nullptr;
  int32_t len = 0;
  EXPECT_EQ(BS_DAMAGED, bsGet(h, 2, &buf, 0, &len, nullptr, nullptr));
  EXPECT_EQ(BS_DAMAGED, bsDelete(h, 2));
  uint32_t n = 2;
  EXPECT_EQ(BS_DAMAGED, bsUpdate(h, &n, "x", 1, 0, 0));
  int32_t rc = 0;
  ScanAll(h, &rc);
  EXPECT_EQ(BS_DAMAGED, rc);
  EXPECT_EQ(0u, fs.files.count(kPath + bs::kDamageSuffix));  // no repair outside open
}

// Several damaged headers in one file: the search after the first damage
// meets the second on its way to the end marker, and every intact record
// around and between them stays.
TEST(StoreDamageMany, TwoZeroedHeadersLoseOnlyTheirTwoRecords) {
  MemFs fs;
  BsHandle *h = nullptr;
  ASSERT_EQ(BS_OK, bs::Create(&fs, &h, kPath.c_str(), 0600, 0));
  constexpr uint32_t kCount = 8000;
  for (uint32_t i = 0; i < kCount; i++) {
    uint32_t n = 0;
    Bytes data = Payload(i, 100 + i % 300);
    ASSERT_EQ(BS_OK, bsAppend(h, &n, data.data(), int32_t(data.size()), 34, 0));
    ASSERT_EQ(i + 1, n);
  }
  bsClose(h);
  h = nullptr;
  for (uint32_t lost : {1000u, 6000u}) fs.files[kPath].Write(uint64_t{lost} * 512, Bytes(32, 0).data(), 32);
  ASSERT_EQ(BS_OK, bs::Open(&fs, &h, kPath.c_str(), 0, 0));
  EXPECT_TRUE(h->repaired);
  std::map<uint32_t, Seen> seen = ScanAll(h);
  EXPECT_EQ(kCount - 2, seen.size());
  EXPECT_EQ(0u, seen.count(1000));
  EXPECT_EQ(0u, seen.count(6000));
  for (uint32_t n : {1u, 999u, 1001u, 5999u, 6001u, kCount})
    EXPECT_EQ(Payload(n - 1, 100 + (n - 1) % 300), seen[n].data) << n;
  bsClose(h);
}

// A look-alike whose chain runs into damage that has no way on to the end
// marker is still only data.
TEST_F(StoreDamage, LookAlikeLeadingToHopelessDamageIsNotRevived) {
  Reopen();
  // Three blocks: the look-alike at the second leads to the third, whose
  // header is damaged; behind it only the end marker.
  Bytes inner = Concat({Bytes(480, 0x55), HeaderBytes(1, 34, 0, 512, 10), Bytes(480, 0x66),
                        Bytes(512, 0x77)});
  uint32_t n = Append(inner);
  bsClose(h);
  h = nullptr;
  Zero(uint64_t{n} * 512, 32);
  Reopen(BS_DAMAGED);
}

}  // namespace
}  // namespace bstest
