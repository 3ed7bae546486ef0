// The record store's operations and its file layout, byte for byte.
#include "bstest.h"
#include "tempdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace bstest {
namespace {

Bytes Zeros(size_t n) { return Bytes(n, 0); }

// The end marker block: state 2, allocated 512, the free second magic.
Bytes EndMarker() { return Concat({HeaderBytes(2, 0, 0, 512, 0), Zeros(480)}); }

using StoreLayout = MemStoreTest;

// The four magic bytes and 508 zeros fill block 0 and the marker fills block 1, so an empty store
// is 1024 bytes long.
TEST_F(StoreLayout, NewStoreIsTheFileHeaderAndTheEndMarker) {
  Bytes expect = Concat({{0xf0, 0xaa, 0x32, 0xe7}, Zeros(508), EndMarker()});
  EXPECT_EQ(expect, File());
  // The marker's header written out by hand, so the layout does not rest on HeaderBytes alone.
  // Numbers are big-endian: the state 0, 2 is at byte 4, the allocated length 0, 0, 2, 0 (512) at
  // byte 12, and the second magic at byte 20.
  EXPECT_EQ(Bytes({0xb0, 0xff, 0x01, 0x2d, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0xb0,
                   0x79, 0x38, 0xa3}),
            FileAt(512, 24));
  int32_t rc = -1;
  EXPECT_TRUE(ScanAll(h, &rc).empty());
  EXPECT_EQ(BS_OK, rc);
}

// A 10-byte record takes one block: 32 header bytes, 10 of data and 470 zeros. It goes where the
// marker stood, at 512, and its number is that offset divided by 512. The marker moves on to 1024,
// which makes the file 1536 bytes long.
TEST_F(StoreLayout, AppendWritesHeaderDataZerosAndMovesTheEndMarker) {
  Bytes data = Payload(1, 10);
  EXPECT_EQ(1u, Append(data, 34, 7));
  Bytes record = Concat({HeaderBytes(1, 34, 7, 512, 10), data, Zeros(470)});
  EXPECT_EQ(record, FileAt(512, 512));
  EXPECT_EQ(EndMarker(), FileAt(1024, 512));
  EXPECT_EQ(1536u, File().size());
  EXPECT_EQ(data, Get(1));
}

TEST_F(StoreLayout, HeaderBlockHolds480DataBytes) {
  // The allocation is 32 + length, rounded up to whole blocks: 480 gives exactly 512, 481 gives
  // 513 and so 1024, 993 gives 1025 and so 1536.
  struct Case {
    size_t length;
    uint32_t allocated;
  } cases[] = {{1, 512}, {480, 512}, {481, 1024}, {992, 1024}, {993, 1536}, {4096, 4608}};
  // Where the next record must start. The six records land at 512, 1024, 1536, 2560, 3584 and 5120
  // with the numbers 1, 2, 3, 5, 7 and 10, since a number counts blocks, not records. The marker
  // ends up at 9728.
  uint64_t offset = 512;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    Bytes data = Payload(static_cast<uint32_t>(c.length), c.length);
    uint32_t n = Append(data);
    EXPECT_EQ(offset / 512, n);
    Bytes expect = Concat({HeaderBytes(1, 34, 0, c.allocated, uint32_t(c.length)), data,
                           Zeros(c.allocated - 32 - c.length)});
    EXPECT_EQ(expect, FileAt(offset, c.allocated));
    EXPECT_EQ(data, Get(n));
    offset += c.allocated;
  }
  EXPECT_EQ(EndMarker(), FileAt(offset, 512));
}

// A delete leaves key, value, length and data in the file. The negative key and value also show
// that both are stored with their sign. 600 + 32 bytes take two blocks, hence the 1024.
TEST_F(StoreLayout, DeleteChangesStateAndSecondMagicOnly) {
  Bytes data = Payload(9, 600);
  uint32_t n = Append(data, -3, -100000);
  ASSERT_EQ(BS_OK, bsDelete(h, n));
  Bytes expect = Concat({HeaderBytes(0, -3, -100000, 1024, 600), data, Zeros(1024 - 632)});
  EXPECT_EQ(expect, FileAt(512, 1024));
  EXPECT_EQ(BS_FREE, bsDelete(h, n));
  void *buf = nullptr;
  int32_t len = 0;
  EXPECT_EQ(BS_FREE, bsGet(h, n, &buf, 0, &len, nullptr, nullptr));
  // A refused get leaves the caller's pointer as it was, so there is nothing to free.
  EXPECT_EQ(nullptr, buf);
}

TEST_F(StoreLayout, SpaceOfADeletedRecordIsReused) {
  uint32_t a = Append(Payload(1, 100));
  uint32_t b = Append(Payload(2, 100));
  Append(Payload(3, 100));
  ASSERT_EQ(BS_OK, bsDelete(h, b));
  // 200 + 32 bytes still fit the single block that b had, so the new record takes over b's number
  // as well as its space.
  EXPECT_EQ(b, Append(Payload(4, 200)));
  ASSERT_EQ(BS_OK, bsDelete(h, a));
  Reopen();  // the free index is rebuilt from the file
  EXPECT_EQ(a, Append(Payload(5, 300)));
  EXPECT_EQ(Payload(4, 200), Get(b));
}

// A free extent of 4096 bytes (8 blocks) given to records of several sizes:
// split off when more than four blocks would be left over.
TEST_F(StoreLayout, FreeExtentIsSplitOnlyBeyondFourSpareBlocks) {
  // The extent has 8 blocks. 900 bytes need 2 and leave 6, 1500 need 3 and leave 5: both split.
  // 2000 need 4 and leave exactly 4, so the record keeps all 4096 bytes; 4000 need all 8.
  struct Case {
    size_t length;
    uint32_t allocated;  // what the record gets
    bool split;
  } cases[] = {{900, 1024, true}, {1500, 1536, true}, {2000, 4096, false}, {4000, 4096, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    // MemFs refuses to create a store whose path is still locked, so the one from the round before
    // must be closed first.
    if (h != nullptr) bsClose(h);
    SetUp();
    uint32_t big = Append(Payload(1, 4064));  // exactly 4096 bytes
    // A record right behind the extent: it shows below that neither the new record nor the
    // split-off header wrote too far.
    uint32_t after = Append(Payload(2, 10));
    ASSERT_EQ(BS_OK, bsDelete(h, big));
    uint32_t n = Append(Payload(3, c.length));
    EXPECT_EQ(big, n);
    EXPECT_EQ(HeaderBytes(1, 34, 0, c.allocated, uint32_t(c.length)), FileAt(512, 32));
    if (c.split) {
      // The split-off rest gets a free header of its own, or a later walk would find none there.
      // For 900 bytes it stands at 1536 and covers 3072 bytes.
      EXPECT_EQ(Concat({HeaderBytes(0, 0, 0, 4096 - c.allocated, 0), Zeros(480)}),
                FileAt(512 + c.allocated, 512));
      // 2000 bytes need 4 blocks, which fit the rest of 6 or 5 blocks, so the record starts at the
      // first block of the rest: number 3 in the first case, 4 in the second.
      EXPECT_EQ(n + c.allocated / 512, Append(Payload(4, 2000)));  // the rest is reused
    }
    EXPECT_EQ(Payload(2, 10), Get(after));
    Reopen();
    EXPECT_EQ(Payload(3, c.length), Get(n));
  }
}

// Two free records side by side are one extent in memory; before a record
// is written into it, one free header is made to cover all of it.
TEST_F(StoreLayout, MergedFreeRecordsGetOneHeaderBeforeUse) {
  // The third record keeps the two free ones from touching the end marker. In the file a and b
  // still have a header each, of 1024 bytes.
  uint32_t a = Append(Payload(1, 900));  // 1024 bytes each
  uint32_t b = Append(Payload(2, 900));
  Append(Payload(3, 10));
  ASSERT_EQ(BS_OK, bsDelete(h, a));
  ASSERT_EQ(BS_OK, bsDelete(h, b));
  // Emptied so that log[0] is the first block the append writes.
  fs.log.clear();
  // 1500 bytes need 3 of the 4 blocks; the one left over is too little for a split. The data runs
  // over b's old header at 1536. If a's header still said 1024 at that moment, a walk after a
  // crash would land in the middle of the data.
  EXPECT_EQ(a, Append(Payload(4, 1500)));  // 2048 bytes: the whole extent
  ASSERT_GE(fs.log.size(), 2u);
  EXPECT_EQ(512u, fs.log[0].offset);
  EXPECT_EQ(HeaderBytes(0, 0, 0, 2048, 0), Bytes(fs.log[0].bytes.begin(), fs.log[0].bytes.begin() + 32));
  Reopen();
  EXPECT_EQ(Payload(4, 1500), Get(a));
}

TEST_F(StoreLayout, GetChecksItsArguments) {
  // 700 + 32 bytes take blocks 1 and 2, which puts the end marker at block 3. Number 2 then points
  // into the data, where no valid header stands.
  uint32_t n = Append(Payload(1, 700));
  void *buf = nullptr;
  int32_t len = 0;
  int16_t key = 0;
  int32_t value = 0;
  EXPECT_EQ(BS_BADARGS, bsGet(h, 0, &buf, 0, &len, nullptr, nullptr));
  EXPECT_EQ(BS_BADARGS, bsGet(nullptr, n, &buf, 0, &len, nullptr, nullptr));
  EXPECT_EQ(BS_BADARGS, bsGet(h, n, nullptr, 0, &len, nullptr, nullptr));
  EXPECT_EQ(BS_BADARGS, bsGet(h, n, &buf, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(BS_EOF, bsGet(h, 3, &buf, 0, &len, nullptr, nullptr));   // the end marker
  EXPECT_EQ(BS_EOF, bsGet(h, 40, &buf, 0, &len, nullptr, nullptr));  // past it
  EXPECT_EQ(BS_DAMAGED, bsGet(h, 2, &buf, 0, &len, nullptr, nullptr));  // inside a record
  // A caller's buffer that is too small: refused, nothing copied.
  Bytes small(699, 0xee);
  void *mine = small.data();
  EXPECT_EQ(BS_BADARGS, bsGet(h, n, &mine, 699, &len, &key, &value));
  // The true length is reported even on refusal, so a caller can come back with a buffer that is
  // large enough.
  EXPECT_EQ(700, len);
  EXPECT_EQ(Bytes(699, 0xee), small);
  Bytes fits(700);
  mine = fits.data();
  EXPECT_EQ(BS_OK, bsGet(h, n, &mine, 700, &len, &key, &value));
  EXPECT_EQ(Payload(1, 700), fits);
  EXPECT_EQ(34, key);
}

TEST_F(StoreLayout, UpdateInPlaceOrAsANewRecord) {
  uint32_t n = Append(Payload(1, 100), 1, 1);
  uint32_t before = n;
  // 480 + 32 bytes fill the one block exactly, so the record is rewritten where it is and keeps
  // its number.
  ASSERT_EQ(BS_OK, bsUpdate(h, &n, Payload(2, 480).data(), 480, 2, 2));
  EXPECT_EQ(before, n);
  EXPECT_EQ(Concat({HeaderBytes(1, 2, 2, 512, 480), Payload(2, 480)}), FileAt(512, 512));
  // One byte more needs a second block. The data goes into a new record, n is changed to its
  // number, and the old record becomes free, so a number kept from before the update is no longer
  // valid.
  ASSERT_EQ(BS_OK, bsUpdate(h, &n, Payload(3, 481).data(), 481, 3, 3));
  EXPECT_NE(before, n);
  EXPECT_EQ(Payload(3, 481), Get(n));
  void *buf = nullptr;
  int32_t len = 0;
  EXPECT_EQ(BS_FREE, bsGet(h, before, &buf, 0, &len, nullptr, nullptr));
  EXPECT_EQ(BS_FREE, bsUpdate(h, &before, Payload(4, 10).data(), 10, 4, 4));
  EXPECT_EQ(BS_BADARGS, bsUpdate(h, &n, Payload(4, 10).data(), 0, 4, 4));
}

TEST_F(StoreLayout, ScanVisitsRecordsInUseInFileOrderUntilTold) {
  std::vector<uint32_t> numbers;
  for (uint32_t i = 0; i < 6; i++) numbers.push_back(Append(Payload(i, 100 + 300 * i), int16_t(i)));
  ASSERT_EQ(BS_OK, bsDelete(h, numbers[2]));
  std::map<uint32_t, Seen> seen = ScanAll(h);
  ASSERT_EQ(5u, seen.size());
  // The key carries the index of each record, so a mix-up of records shows even where the data
  // would match.
  for (uint32_t i : {0u, 1u, 3u, 4u, 5u}) EXPECT_EQ((Seen{int16_t(i), Payload(i, 100 + 300 * i)}), seen[numbers[i]]);
  int calls = 0;
  // A nonzero result from the callback ends the scan, but is not passed on as an error: bsScan
  // still returns BS_OK.
  EXPECT_EQ(BS_OK, bsScan(
                       h, [](BsHandle *, uint32_t, const void *, int32_t, int16_t, int32_t, void *c) -> int32_t {
                         ++*static_cast<int *>(c);
                         return 1;
                       },
                       &calls));
  EXPECT_EQ(1, calls);
  EXPECT_EQ(BS_BADARGS, bsScan(h, nullptr, nullptr));
}

// Records at the far end of the range of record numbers (a sparse file of
// about 2 TiB): an append that would pass it fails with 12.
TEST_F(StoreLayout, AppendBeyondTheRecordNumberRangeFails) {
  bsClose(h);
  h = nullptr;
  MemFile &f = fs.files[kPath];
  uint64_t offset = 512;
  // The range is filled with records of the largest allocation, to need as few headers as
  // possible. Just the headers are written; MemFile holds no memory for the untouched blocks
  // between them.
  uint32_t huge = static_cast<uint32_t>(bs::kMaxAllocated);
  while (offset < bs::kMaxOffset - 4096) {
    // The last record is cut to the space that remains, so that the loop ends exactly 4096 bytes
    // below the limit.
    uint64_t allocated = std::min<uint64_t>(huge, bs::kMaxOffset - 4096 - offset);
    Bytes header = HeaderBytes(1, 1, 0, uint32_t(allocated), 1);
    f.Write(offset, header.data(), header.size());
    offset += allocated;
  }
  ASSERT_EQ(bs::kMaxOffset - 4096, offset);  // room for 4096 bytes and the marker
  Bytes end = EndMarker();
  f.Write(offset, end.data(), end.size());
  Reopen();
  uint32_t n = 0;
  Bytes big = Payload(1, 8000);
  // 8000 + 32 bytes round up to 8192, more than the 4096 left. 100 bytes take one block and still
  // leave room for the marker, so the refused append must not have spoilt the handle.
  EXPECT_EQ(BS_FULL, bsAppend(h, &n, big.data(), 8000, 34, 0));
  EXPECT_EQ(BS_OK, bsAppend(h, &n, big.data(), 100, 34, 0));
  EXPECT_EQ(offset / 512, n);
  Reopen();
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 100), Get(n));
}

TEST_F(StoreLayout, ReinitialisingEmptiesTheStoreWithoutReadingIt) {
  Append(Payload(1, 2000));
  bsClose(h);
  h = nullptr;
  ASSERT_EQ(BS_OK, bs::Open(&fs, &h, kPath.c_str(), 0, BS_REINIT));
  EXPECT_TRUE(ScanAll(h).empty());
  // The old record covered blocks 1 to 4. The new one takes block 1 and the marker block 2, so the
  // scan after the reopen stops before the old data behind it.
  EXPECT_EQ(1u, Append(Payload(2, 10)));
  Reopen();
  EXPECT_EQ(1u, ScanAll(h).size());
}

// The index in the table is the result code, and texts are compared character by character; codes
// on either side of 0 to 13 share one text.
TEST(StoreTexts, EveryCodeHasItsText) {
  const char *texts[] = {"No error",
                         "Specified file was not found",
                         "The specified file does not appear to be one managed by bstore",
                         "The specified file appears to be damaged",
                         "An unspecified I/O error occurred",
                         "Insufficient memory for an operation",
                         "The file permissions prohibit an operation",
                         "A procedure was called within invalid arguments",
                         "An object with the specified key was not found",
                         "An object of the specified type was not found",
                         "The address of an object was not valid",
                         "Requested item is marked as free",
                         "Unable to enlarge the store",
                         "Unexpected end of file encountered"};
  for (int32_t i = 0; i < 14; i++) EXPECT_STREQ(texts[i], bsErrorText(i));
  EXPECT_STREQ("Unknown error", bsErrorText(14));
  EXPECT_STREQ("Unknown error", bsErrorText(-1));
  // Without a handle there is no stored errno to return, and the result is a store code instead.
  EXPECT_EQ(BS_NOMEMORY, bsLastErrno(nullptr));
}

// Each call has one bad argument and is otherwise valid, so a check that is missing cannot hide
// behind another.
TEST_F(StoreLayout, NullHandlesAndBadArgumentsGive7) {
  uint32_t n = 0;
  uint8_t byte = 1;
  EXPECT_EQ(BS_BADARGS, bsAppend(nullptr, &n, &byte, 1, 0, 0));
  EXPECT_EQ(BS_BADARGS, bsAppend(h, nullptr, &byte, 1, 0, 0));
  EXPECT_EQ(BS_BADARGS, bsAppend(h, &n, nullptr, 1, 0, 0));
  EXPECT_EQ(BS_BADARGS, bsAppend(h, &n, &byte, 0, 0, 0));
  EXPECT_EQ(BS_BADARGS, bsDelete(h, 0));
  EXPECT_EQ(BS_BADARGS, bsSync(nullptr));
  EXPECT_EQ(BS_BADARGS, bsClose(nullptr));
  EXPECT_EQ(BS_BADARGS, bsSetCacheSize(nullptr, 10));
  EXPECT_EQ(BS_BADARGS, bs::Open(&fs, nullptr, kPath.c_str(), 0, 0));
  BsHandle *other = nullptr;
  EXPECT_EQ(BS_BADARGS, bs::Create(&fs, &other, nullptr, 0600, 0));
}

TEST_F(StoreLayout, CacheSizeOnlyGrows) {
  EXPECT_EQ(2048u, h->cache.size());
  EXPECT_EQ(BS_OK, bsSetCacheSize(h, 100));
  EXPECT_EQ(2048u, h->cache.size());
  EXPECT_EQ(BS_OK, bsSetCacheSize(h, 5000));
  EXPECT_EQ(5000u, h->cache.size());
  Reopen();
  bsClose(h);
  // 3000 is less than the 5000 set earlier: the size belongs to the handle and is not kept in the
  // file.
  ASSERT_EQ(BS_OK, bs::Open(&fs, &h, kPath.c_str(), 3000, 0));
  EXPECT_EQ(3000u, h->cache.size());
}

TEST_F(StoreLayout, SyncAndCloseReportTheFailure) {
  fs.syncErrno = EIO;
  EXPECT_EQ(BS_IOERROR, bsSync(h));
  EXPECT_EQ(EIO, bsLastErrno(h));
  // The pointer is dead after this call whatever it returns, hence the reset to nullptr. That
  // Reopen succeeds shows the path was unlocked too.
  EXPECT_EQ(BS_IOERROR, bsClose(h));  // the handle is freed all the same
  h = nullptr;
  fs.syncErrno = 0;
  Reopen();
}

// The files themselves: permission bits, locking, and what creation refuses.
class StoreOnDisk : public ::testing::Test {
 protected:
  // Must stay the first member: dir and path are initialised from it, in order of declaration.
  TempDir temp{"bstore_test"};
  std::string dir = temp.path(), path = temp / "store.db";
};

TEST_F(StoreOnDisk, CreateMakesA1024ByteFileWithTheGivenMode) {
  // The umask belongs to the whole process, so it is put back after the create. 022 takes nothing
  // away from 0600.
  mode_t old = umask(022);
  BsHandle *h = nullptr;
  ASSERT_EQ(BS_OK, bsCreate(&h, path.c_str(), 0600, 0));
  umask(old);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(1024, st.st_size);
  EXPECT_EQ(1u, std::distance(std::filesystem::directory_iterator(dir), {}));  // no temporary left
  uint32_t n = 0;
  // 6 bytes include the terminating zero, which EXPECT_STREQ needs below.
  ASSERT_EQ(BS_OK, bsAppend(h, &n, "hello", 6, 34, 0));
  EXPECT_EQ(BS_OK, bsClose(h));
  ASSERT_EQ(BS_OK, bsOpen(&h, path.c_str(), 0, BS_SYNCWRITES));
  char buf[6];
  void *p = buf;
  int32_t len = 0;
  EXPECT_EQ(BS_OK, bsGet(h, n, &p, sizeof buf, &len, nullptr, nullptr));
  EXPECT_STREQ("hello", buf);
  // Creating over it empties it.
  BsHandle *again = nullptr;
  EXPECT_EQ(BS_IOERROR, bsCreate(&again, path.c_str(), 0600, 0));  // held by h
  EXPECT_EQ(EWOULDBLOCK, errno);
  EXPECT_EQ(BS_OK, bsClose(h));
  ASSERT_EQ(BS_OK, bsCreate(&again, path.c_str(), 0600, 0));
  EXPECT_TRUE(ScanAll(again).empty());
  EXPECT_EQ(BS_OK, bsClose(again));
}

TEST_F(StoreOnDisk, ASecondOpenIsRefusedWhileTheFirstHoldsTheStore) {
  BsHandle *first = nullptr, *second = nullptr;
  ASSERT_EQ(BS_OK, bsCreate(&first, path.c_str(), 0600, 0));
  EXPECT_EQ(BS_IOERROR, bsOpen(&second, path.c_str(), 0, 0));
  EXPECT_EQ(EWOULDBLOCK, errno);
  // A refused open hands out no handle; there is nothing to close.
  EXPECT_EQ(nullptr, second);
  EXPECT_EQ(BS_OK, bsClose(first));
  ASSERT_EQ(BS_OK, bsOpen(&second, path.c_str(), 0, 0));
  EXPECT_EQ(BS_OK, bsClose(second));
}

TEST_F(StoreOnDisk, OpenResultsForFilesThatAreNoStore) {
  BsHandle *h = nullptr;
  EXPECT_EQ(BS_NOFILE, bsOpen(&h, path.c_str(), 0, 0));
  EXPECT_EQ(ENOENT, errno);
  FILE *f = fopen(path.c_str(), "w");
  fwrite("not a store, not at all", 1, 23, f);
  fclose(f);
  EXPECT_EQ(BS_IOERROR, bsOpen(&h, path.c_str(), 0, 0));  // shorter than a block
  // Long enough to be read as a store, but just the first of the four magic bytes is right.
  Bytes block(1024, 0);
  block[0] = 0xf0;
  f = fopen(path.c_str(), "w");
  fwrite(block.data(), 1, block.size(), f);
  fclose(f);
  EXPECT_EQ(BS_NOTSTORE, bsOpen(&h, path.c_str(), 0, 0));
  // Root is not held back by permission bits, so the check would fail there.
  if (geteuid() != 0) {
    chmod(path.c_str(), 0);
    EXPECT_EQ(BS_PERMISSION, bsOpen(&h, path.c_str(), 0, 0));
  }
  EXPECT_EQ(BS_IOERROR, bsOpen(&h, dir.c_str(), 0, 0));  // a directory
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0600));
  EXPECT_EQ(BS_IOERROR, bsOpen(&h, (dir + "/fifo").c_str(), 0, 0));  // refused, not hung
}

TEST_F(StoreOnDisk, RepairKeepsTheDamagedBytesInTheSideFile) {
  BsHandle *h = nullptr;
  ASSERT_EQ(BS_OK, bsCreate(&h, path.c_str(), 0600, 0));
  uint32_t n = 0;
  Bytes first = Payload(1, 700), second = Payload(2, 100);
  // 700 + 32 bytes take 1024, so the second record starts at 1536. The damaged stretch runs from
  // 512 to there, and the side file holds 16 bytes of offset and length plus those 1024.
  ASSERT_EQ(BS_OK, bsAppend(h, &n, first.data(), 700, 34, 0));
  ASSERT_EQ(BS_OK, bsAppend(h, &n, second.data(), 100, 34, 0));
  ASSERT_EQ(BS_OK, bsClose(h));
  FILE *f = fopen(path.c_str(), "r+b");
  fseek(f, 512, SEEK_SET);
  fwrite(Bytes(32, 0).data(), 1, 32, f);  // the first record's header
  fclose(f);
  ASSERT_EQ(BS_OK, bsOpen(&h, path.c_str(), 0, 0));
  EXPECT_EQ(1u, ScanAll(h).size());
  EXPECT_EQ(BS_OK, bsClose(h));
  std::string side = path + bs::kDamageSuffix;
  ASSERT_TRUE(std::filesystem::exists(side));
  EXPECT_EQ(16u + 1024, std::filesystem::file_size(side));
  struct stat st;
  ASSERT_EQ(0, stat(side.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(StoreOnDisk, CreationFollowsNoSymbolicLinkAndMakesNoOtherKindOfFile) {
  std::string target = dir + "/target";
  FILE *f = fopen(target.c_str(), "w");
  fputs("precious", f);
  fclose(f);
  ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
  BsHandle *h = nullptr;
  EXPECT_EQ(BS_IOERROR, bsCreate(&h, path.c_str(), 0600, 0));
  // Still the 8 bytes of "precious": the link was not followed and its target not emptied.
  EXPECT_EQ(8, std::filesystem::file_size(target));
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  EXPECT_EQ(BS_IOERROR, bsCreate(&h, fifo.c_str(), 0600, 0));
  EXPECT_EQ(BS_IOERROR, bsCreate(&h, dir.c_str(), 0600, 0));
  EXPECT_EQ(BS_IOERROR, bsCreate(&h, (dir + "/missing/store.db").c_str(), 0600, 0));
  EXPECT_EQ(ENOENT, errno);
}

}  // namespace
}  // namespace bstest
