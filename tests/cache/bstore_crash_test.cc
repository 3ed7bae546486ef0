// Crash safety of the record store, proven the way storage engines are: the
// file after every prefix of a workload's block writes must open without
// repair and hold every record whose append had returned; a write that fails
// (a full disk) at any point of the workload must lose nothing reported as
// stored.
#include <algorithm>
#include <random>

#include "bstest.h"

namespace bstest {
namespace {

const size_t kSizes[] = {1, 60, 480, 481, 1000, 1500, 2100, 3000, 4600, 9000};

// One record of the workload: what was written and when, counted in block
// writes (the length of the file system's log at that moment).
// An update counts as a new record from the call on and deletes the record it
// replaces.
struct Record {
  Bytes data;
  uint32_t number = 0;
  size_t appendStart = 0, appendDone = SIZE_MAX, deleteStart = SIZE_MAX;
  bool deleted = false;
  size_t replaces = SIZE_MAX;  // for an update: the record it replaced
  bool inPlace = false;        // an update that kept the record number
};

// A random mix of appends, deletes and replacements (append the new record,
// then delete the old), the way zpcache writes, and with updates also
// bsUpdate, in place or moved. Failed operations leave the model as it was;
// stored() is every record the store reported as kept.
class Workload {
 public:
  Workload(MemFs *fs, BsHandle *h, uint32_t seed, bool updates = false)
      : fs_(fs), h_(h), rng_(seed), updates_(updates) {}

  void Run(int ops) {
    for (int i = 0; i < ops; i++) Step();
  }

  void Step() {
    std::vector<size_t> live = Live();
    int dice = static_cast<int>(rng_() % 100);
    if (live.empty() || dice < 50) {
      Append();
    } else if (dice < 70) {
      Delete(live[rng_() % live.size()]);
    } else if (updates_ && dice < 85) {
      Update(live[rng_() % live.size()]);
    } else {
      size_t old = live[rng_() % live.size()];
      if (Append()) Delete(old);
    }
  }

  std::vector<size_t> Live() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < records_.size(); i++)
      if (records_[i].appendDone != SIZE_MAX && !records_[i].deleted) out.push_back(i);
    return out;
  }

  // What the store must hold now: record number → data.
  std::map<uint32_t, Bytes> Stored() const {
    std::map<uint32_t, Bytes> out;
    for (size_t i : Live()) out[records_[i].number] = records_[i].data;
    return out;
  }

  const std::vector<Record> &records() const { return records_; }

 private:
  bool Append() {
    Record r;
    r.data = Payload(static_cast<uint32_t>(records_.size()), kSizes[rng_() % std::size(kSizes)]);
    r.appendStart = fs_->log.size();
    int32_t rc = bsAppend(h_, &r.number, r.data.data(), static_cast<int32_t>(r.data.size()), 34, 0);
    if (rc == BS_OK) r.appendDone = fs_->log.size();
    records_.push_back(r);
    return rc == BS_OK;
  }

  void Update(size_t i) {
    Record r;
    r.data = Payload(static_cast<uint32_t>(records_.size()), kSizes[rng_() % std::size(kSizes)]);
    r.number = records_[i].number;
    r.replaces = i;
    r.appendStart = fs_->log.size();
    int32_t rc = bsUpdate(h_, &r.number, r.data.data(), static_cast<int32_t>(r.data.size()), 34, 0);
    if (rc == BS_OK) {
      r.appendDone = fs_->log.size();
      r.inPlace = r.number == records_[i].number;
      records_[i].deleteStart = std::min(records_[i].deleteStart, r.appendStart);
      records_[i].deleted = true;
    }
    records_.push_back(r);
  }

  void Delete(size_t i) {
    Record &r = records_[i];
    if (r.deleteStart == SIZE_MAX) r.deleteStart = fs_->log.size();
    if (bsDelete(h_, r.number) == BS_OK) r.deleted = true;
  }

  MemFs *fs_;
  BsHandle *h_;
  std::mt19937 rng_;
  bool updates_;
  std::vector<Record> records_;
};

std::map<uint32_t, Bytes> DataOf(const std::map<uint32_t, Seen> &seen) {
  std::map<uint32_t, Bytes> out;
  for (const auto &[n, s] : seen) out[n] = s.data;
  return out;
}

TEST(StoreCrash, EveryPrefixOfTheWritesOpensAndKeepsWhatWasStored) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    MemFs fs;
    BsHandle *h = nullptr;
    ASSERT_EQ(BS_OK, bs::Create(&fs, &h, kPath.c_str(), 0600, 0));
    MemFile start = fs.files[kPath];
    Workload work(&fs, h, seed, true);
    work.Run(160);
    bsClose(h);
    std::vector<BlockWrite> log = fs.log;
    ASSERT_GT(log.size(), 300u);

    for (size_t k = 0; k <= log.size(); k++) {
      SCOPED_TRACE(k);
      MemFs crashed;
      crashed.files[kPath] = Replay(start, log, k);
      BsHandle *after = nullptr;
      ASSERT_EQ(BS_OK, bs::Open(&crashed, &after, kPath.c_str(), 0, 0));
      EXPECT_FALSE(after->repaired);
      int32_t rc = -1;
      std::map<uint32_t, Seen> seen = ScanAll(after, &rc);
      ASSERT_EQ(BS_OK, rc);
      // Every record whose append returned, and whose delete had not begun.
      for (const Record &r : work.records()) {
        if (r.appendDone > k || r.deleteStart <= k) continue;
        auto it = seen.find(r.number);
        ASSERT_NE(seen.end(), it) << "record " << r.number << " lost";
        EXPECT_EQ(r.data, it->second.data);
      }
      // An update under way keeps its record: a moved one holds the old
      // contents or the new; one in place may hold a mix of both.
      for (const Record &r : work.records()) {
        if (r.replaces == SIZE_MAX || r.appendStart > k || r.appendDone <= k) continue;
        const Record &old = work.records()[r.replaces];
        auto held = [&](const Record &x) {
          auto it = seen.find(x.number);
          return it != seen.end() && it->second.data == x.data;
        };
        if (r.inPlace)
          EXPECT_EQ(1u, seen.count(r.number)) << "record " << r.number << " lost in its update";
        else
          EXPECT_TRUE(held(old) || held(r)) << "record " << old.number << " lost in its update";
      }
      // Nothing else but records that were being written or deleted.
      for (const auto &[n, s] : seen) {
        bool known = false;
        for (const Record &r : work.records())
          known |= r.number == n && r.appendStart <= k &&
                   (r.data == s.data || (r.inPlace && k < r.appendDone));
        EXPECT_TRUE(known) << "record " << n << " holds bytes never stored there";
      }
      // The store goes on from there.
      if (k % 16 == 0) {
        uint32_t n = 0;
        Bytes extra = Payload(99999, 2000);
        ASSERT_EQ(BS_OK, bsAppend(after, &n, extra.data(), 2000, 34, 0));
        bsClose(after);
        ASSERT_EQ(BS_OK, bs::Open(&crashed, &after, kPath.c_str(), 0, 0));
        EXPECT_FALSE(after->repaired);
        EXPECT_EQ(seen.size() + 1, ScanAll(after).size());
      }
      bsClose(after);
    }
  }
}

// Runs the workload with the write call numbered failAt failing (and every
// later one when onward, until the disk is given room again), then checks
// the store against what it reported.
void RunWithFailure(int64_t failAt, bool onward, int64_t *calls) {
  MemFs fs;
  BsHandle *h = nullptr;
  ASSERT_EQ(BS_OK, bs::Create(&fs, &h, kPath.c_str(), 0600, 0));
  fs.failAt = failAt;
  fs.failOnward = onward;
  Workload work(&fs, h, 7);
  work.Run(120);
  fs.failAt = -1;  // room again
  work.Run(20);
  if (calls != nullptr) *calls = fs.writeCalls;
  std::map<uint32_t, Bytes> expect = work.Stored();
  EXPECT_EQ(expect, DataOf(ScanAll(h)));
  for (const auto &[n, data] : expect) {
    void *buf = nullptr;
    int32_t len = 0;
    ASSERT_EQ(BS_OK, bsGet(h, n, &buf, 0, &len, nullptr, nullptr));
    EXPECT_EQ(data, Bytes(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + len));
    free(buf);
  }
  ASSERT_EQ(BS_OK, bsClose(h));
  ASSERT_EQ(BS_OK, bs::Open(&fs, &h, kPath.c_str(), 0, 0));
  EXPECT_FALSE(h->repaired);
  EXPECT_EQ(expect, DataOf(ScanAll(h)));
  bsClose(h);
}

TEST(StoreCrash, AFailedWriteAnywhereLosesNothingReportedAsStored) {
  int64_t calls = 0;
  RunWithFailure(-1, false, &calls);
  ASSERT_GT(calls, 200);
  for (int64_t i = 0; i < calls; i++) {
    SCOPED_TRACE(i);
    RunWithFailure(i, false, nullptr);
    if (HasFatalFailure()) return;
  }
}

TEST(StoreCrash, ADiskThatStaysFullLosesNothingAndRecovers) {
  int64_t calls = 0;
  RunWithFailure(-1, false, &calls);
  for (int64_t i = 0; i < calls; i += 3) {
    SCOPED_TRACE(i);
    RunWithFailure(i, true, nullptr);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace bstest
