// zpcache's parts that need no daemon: the command line, item records, the
// merge of nested messages, and the store side (updates, restart, initial
// values) on a real store file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cache/bstore/bshandle.h"
#include "cache/zpcache_args.h"
#include "cache/zpcache_item.h"
#include "cache/zpcache_merge.h"
#include "cache/zpcache_store.h"
#include "foundation/zppkt.h"
#include "tempdir.h"
#include "zephyl/zperr.h"
#include "zephyl/zpmsg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Collects what is printed to a stream.
class Captured {
 public:
  // The order of the fields matters: buf_ and size_ are declared before file_, so they have their
  // initial values before open_memstream gets their addresses. With file_ first, the initializers
  // would run afterwards and could wipe what the stream had stored there.
  Captured() : file_(open_memstream(&buf_, &size_)) {}
  ~Captured() {
    // The stream must be closed before its buffer is freed, since fclose flushes and may still
    // write to or move the buffer. After that the buffer belongs to the caller, hence the free.
    fclose(file_);
    free(buf_);
  }
  FILE *file() { return file_; }
  std::string text() {
    // buf_ and size_ are only up to date after a flush, and later output may move the buffer, so
    // the text is returned as a copy. More can be printed afterwards, and the next call returns
    // everything from the start again.
    fflush(file_);
    return std::string(buf_, size_);
  }

 private:
  char *buf_ = nullptr;
  size_t size_ = 0;
  FILE *file_;
};

// The expected text comes from ShowUsage itself, so tests that compare with it check only that the
// usage is printed for the right program name. The wording is pinned in UsageIsVerbatim alone.
std::string Usage(const char *prog) {
  Captured c;
  ShowUsage(c.file(), prog);
  return c.text();
}

// ---- command line -------------------------------------------------------

struct ArgsCase {
  const char *name;
  std::vector<const char *> args;  // after the program name
  int first;                       // -1: usage error
  int32_t elements, cacheSize;
  uint32_t sync;
};

class ZpcacheArgs : public ::testing::TestWithParam<ArgsCase> {};

// Index 0 of argv is the program name, so the expected first counts from there: with "-elements",
// "100", "A" the subject A has index 3. On a usage error the error stream must hold exactly the
// usage text, and the config is not looked at.
TEST_P(ZpcacheArgs, OptionsAndTheirValues) {
  const ArgsCase &c = GetParam();
  std::vector<char *> argv{const_cast<char *>("zpcache")};
  for (const char *a : c.args) argv.push_back(const_cast<char *>(a));
  ZpcacheConfig config;
  Captured err;
  int first = HandleArgs(static_cast<int>(argv.size()), argv.data(), &config, err.file());
  EXPECT_EQ(c.first, first);
  if (first < 0) {
    EXPECT_EQ(Usage("zpcache"), err.text());
    return;
  }
  EXPECT_EQ("", err.text());
  EXPECT_EQ(c.elements, config.nElements);
  EXPECT_EQ(c.cacheSize, config.cacheSize);
  EXPECT_EQ(c.sync, config.syncInterval);
}

// The cache size is twice the elements, at most 1 << 19: 100 gives 200, while 2000000000 gives
// 524288. Sync seconds are kept as milliseconds in 32 unsigned bits, so 4294968 is refused:
// 4294968000 is above 4294967295. The value -4294967196 is there because cutting it to 32 bits
// would give 100, a believable count, instead of the default. -merge and -replace end the options
// without being consumed, so first is the index of the keyword itself and a -sync after it changes
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, ZpcacheArgs,
    ::testing::Values(
        ArgsCase{"Defaults", {"A"}, 1, 2500, 5000, 10000},
        ArgsCase{"ElementsZeroMeansDefault", {"-elements", "0", "A"}, 3, 2500, 5000, 10000},
        ArgsCase{"ElementsNegativeMeansDefault", {"-elements", "-5", "A"}, 3, 2500, 5000, 10000},
        ArgsCase{"ElementsNegativeBeyond32BitsMeansDefault", {"-elements", "-4294967196", "A"}, 3,
                 2500, 5000, 10000},
        ArgsCase{"Elements", {"-elements", "100", "A"}, 3, 100, 200, 10000},
        ArgsCase{"CacheIsCapped", {"-elements", "2000000000", "A"}, 3, 2000000000, 1 << 19, 10000},
        ArgsCase{"ElementsOutOfRange", {"-elements", "3000000000", "A"}, -1, 0, 0, 0},
        ArgsCase{"SyncSeconds", {"-sync", "5", "A"}, 3, 2500, 5000, 5000},
        ArgsCase{"SyncZero", {"-sync", "0", "A"}, 3, 2500, 5000, 0},
        ArgsCase{"SyncTooLarge", {"-sync", "4294968", "A"}, -1, 0, 0, 0},
        ArgsCase{"SyncNegative", {"-sync", "-1", "A"}, -1, 0, 0, 0},
        ArgsCase{"StoreWithoutValue", {"-store"}, -1, 0, 0, 0},
        ArgsCase{"SyncWithoutValue", {"A", "-x"}, 1, 2500, 5000, 10000},
        ArgsCase{"ElementsWithoutValue", {"-elements"}, -1, 0, 0, 0},
        ArgsCase{"UnknownOption", {"-bogus", "A"}, -1, 0, 0, 0},
        ArgsCase{"ServiceWithoutValueLeavesItUnset", {"-service"}, 2, 2500, 5000, 10000},
        ArgsCase{"MergeEndsTheOptions", {"-sync", "1", "-merge", "A"}, 3, 2500, 5000, 1000},
        ArgsCase{"ReplaceEndsTheOptions", {"-replace", "-sync", "1"}, 1, 2500, 5000, 10000}),
    [](const ::testing::TestParamInfo<ArgsCase> &info) { return info.param.name; });

TEST(ZpcacheArgsText, UsageIsVerbatim) {
  EXPECT_EQ(
      "Usage: zc [option]... subject...\n"
      "Where option is one of the following:\n"
      "    -store <file-name>       name of the file used as the persistent store\n"
      "    -elements <n>            The expected number of subscriptions (2500)\n"
      "    -service <s>             The service to use for communications (zephyl)\n"
      "    -network <s>             The network to use (host)\n"
      "    -daemon <s>              The daemon to connect to (tcp:7500)\n"
      "    -merge  <subjects>       The following subjects will have fields merged\n"
      "    -replace <subjects>      The following subjects will be replaced (default)\n"
      "    -sync <n>                The number of seconds between syncs (10)\n",
      Usage("zc"));
}

TEST(ZpcacheArgsText, NamesAndSubjectModes) {
  // The daemon option is spelled -demon here, unlike in the usage text, and its value must still
  // reach config.daemon. Four options with their values take indexes 1 to 8, which puts the first
  // subject, A, at 9.
  const char *args[] = {"zpcache", "-store", "/x.db", "-service", "7600", "-network", "lo",
                        "-demon", "tcp:7777", "A", "-merge", "B", "C", "-replace", "D"};
  ZpcacheConfig config;
  int argc = static_cast<int>(std::size(args));
  char **argv = const_cast<char **>(args);
  int first = HandleArgs(argc, argv, &config, stderr);
  ASSERT_EQ(9, first);
  EXPECT_STREQ("/x.db", config.storeName);
  EXPECT_STREQ("7600", config.service);
  EXPECT_STREQ("lo", config.network);
  EXPECT_STREQ("tcp:7777", config.daemon);
  std::vector<ZpcacheSubject> subjects;
  // Subjects start in replace mode, and each keyword sets the mode for those after it until the
  // next keyword. The keywords give no entry of their own, so the six arguments from A on make
  // four subjects.
  ASSERT_TRUE(HandleSubjects(argc, argv, first, &subjects, stderr));
  ASSERT_EQ(4u, subjects.size());
  const char *names[] = {"A", "B", "C", "D"};
  bool replace[] = {true, false, false, true};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_STREQ(names[i], subjects[i].subject);
    EXPECT_EQ(replace[i], subjects[i].replace);
  }
  // Scanning starts at index 1 here, so -merge is accepted as the very first argument. The unknown
  // -x then fails the whole call, although A before it was in order.
  const char *bad[] = {"zpcache", "-merge", "A", "-x"};
  Captured err;
  subjects.clear();
  EXPECT_FALSE(HandleSubjects(4, const_cast<char **>(bad), 1, &subjects, err.file()));
  EXPECT_EQ("zpcache: Expected either -merge or -replace. Got -x\n" + Usage("zpcache"), err.text());
}

// ---- item records -------------------------------------------------------

TEST(ZpcacheItem, StringItemLayout) {
  // An item is a header of 512 bytes followed by the value, here the 3 bytes of "hi" with its NUL.
  Bytes item(515);
  ItemBuild(item.data(), "A.B", ZPMSG_STRING, 3, "hi", 5);
  // Three big-endian words come first: value size 3, type 8 and sequence number 5. The subject
  // with its NUL starts at offset 12.
  Bytes head = {0, 0, 0, 3, 0, 0, 0, 8, 0, 0, 0, 5, 0x41, 0x2e, 0x42, 0};
  EXPECT_EQ(head, Bytes(item.begin(), item.begin() + 16));
  // The rest of the header must be zeros, so the same input always builds the same bytes.
  EXPECT_EQ(Bytes(496, 0), Bytes(item.begin() + 16, item.begin() + 512));
  EXPECT_EQ(Bytes({0x68, 0x69, 0}), Bytes(item.begin() + 512, item.end()));
  ItemView view;
  const char *why = "";
  ASSERT_TRUE(ItemCheck(item.data(), item.size(), &view, &why)) << why;
  EXPECT_STREQ("A.B", view.subject);
  EXPECT_EQ(5u, view.sequence);
}

TEST(ZpcacheItem, NumbersAreBigEndianInTheFileAndHostFormOutside) {
  struct Case {
    uint32_t type, size;
    Bytes file;
  };
  int32_t i32 = -2;
  int16_t i16 = 0x1234;
  double d = 1.5;
  uint32_t dt[3] = {7, 1000, 999999};  // extension, seconds, microseconds
  const void *host[] = {&i32, &i16, &d, dt};
  // The bytes show that each number is turned as a unit of its own width. A date is three separate
  // 4-byte words, not one 12-byte number: 1000 becomes 00 00 03 e8 and 999999 becomes 00 0f 42 3f,
  // each in its own place.
  Case cases[] = {{ZPMSG_INT, 4, {0xff, 0xff, 0xff, 0xfe}},
                  {ZPMSG_UINT, 2, {0x12, 0x34}},
                  {ZPMSG_REAL, 8, {0x3f, 0xf8, 0, 0, 0, 0, 0, 0}},
                  {ZPMSG_DATETIME, 12, {0, 0, 0, 7, 0, 0, 3, 0xe8, 0, 0x0f, 0x42, 0x3f}}};
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(i);
    Bytes item(512 + cases[i].size);
    ItemBuild(item.data(), "N", cases[i].type, cases[i].size, host[i], 1);
    EXPECT_EQ(cases[i].file, Bytes(item.begin() + 512, item.end()));
    uint8_t back[12];
    // Converting back must restore the host's bytes exactly. The buffer of 12 bytes fits the
    // largest case, the date.
    ItemValueToHost(cases[i].type, cases[i].size, item.data() + 512, back);
    EXPECT_EQ(0, memcmp(back, host[i], cases[i].size));
  }
}

// n bytes of "AAAAAAAAA.AAAAAAAAA." without a NUL.
Bytes DottedFill(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = i % 10 == 9 ? '.' : 'A';
  return b;
}

// Each case copies a valid item and overwrites bytes at one offset: 0 is the value size, 4 the
// type, 12 the subject. The refusal can then only come from that change. "short" patches nothing
// and just passes a length below the 512-byte header; "length disagrees" claims 4 value bytes,
// which would need 516 bytes rather than 515.
TEST(ZpcacheItem, RecordsThatAreNoItemAreRefused) {
  Bytes good(515);
  ItemBuild(good.data(), "A.B", ZPMSG_STRING, 3, "hi", 5);
  struct Case {
    const char *what;
    size_t at;
    Bytes bytes;
    size_t length;
  } cases[] = {
      {"short", 0, {}, 100},
      {"length disagrees", 0, {0, 0, 0, 4}, 515},
      {"subject not terminated", 12, Bytes(500, 'A'), 515},
      // Dotted tokens up to the value, which would read on into "...A.hi".
      {"subject runs into the value", 12, DottedFill(500), 515},
      {"subject not valid", 12, {'A', '.', '.', 'B', 0}, 515},
      {"unknown type", 4, {0, 0, 0, 5}, 515},
      {"integer of 3 bytes", 4, {0, 0, 0, 11}, 515},
      {"nested message that is none", 4, {0, 0, 0, 1}, 515},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes item = good;
    std::copy(c.bytes.begin(), c.bytes.end(), item.begin() + c.at);
    ItemView view;
    const char *why = "";
    EXPECT_FALSE(ItemCheck(item.data(), c.length, &view, &why));
  }
  // The subject has the 500 bytes from offset 12 to 512, and its NUL takes one of them, so 499
  // characters is the longest that fits.
  EXPECT_TRUE(ItemSubjectFits(std::string(499, 'A').c_str()));
  EXPECT_FALSE(ItemSubjectFits(std::string(500, 'A').c_str()));
}

// ---- merge ----------------------------------------------------------------

// A message of unsigned 4-byte integer fields, named or not (name "").
Bytes Message(std::vector<std::pair<std::string, uint32_t>> fields, uint32_t capacity = 512) {
  // The buffer starts at full capacity because zpmsg_Append needs room to write, and is cut to the
  // encoded length at the end. Callers rely on this: they compare whole vectors and pass size() as
  // the size of the message. More fields than the default 512 bytes can hold need a larger
  // capacity.
  Bytes buf(capacity);
  Session s{};
  ZpMsg *m = reinterpret_cast<ZpMsg *>(buf.data());
  zpmsg_Init(&s, m, capacity);
  for (auto &[name, value] : fields)
    EXPECT_EQ(ZP_OK, zpmsg_Append(&s, m, capacity, name.empty() ? nullptr : name.c_str(),
                                  ZPMSG_UINT, 4, &value));
  uint32_t length = 0;
  zpmsg_Length(&s, m, &length);
  buf.resize(length);
  return buf;
}

// Copies the merge result into a vector cut to its encoded length, so that it compares directly
// with what Message builds. A refused merge returns null, which becomes an empty vector.
Bytes Merged(Merger &merger, const Bytes &stored, const Bytes &update) {
  Session s{};
  const ZpMsg *out = merger.Merge(&s, "A.B", reinterpret_cast<const ZpMsg *>(stored.data()),
                                  uint32_t(stored.size()),
                                  reinterpret_cast<const ZpMsg *>(update.data()),
                                  uint32_t(update.size()));
  if (out == nullptr) return {};
  uint32_t length = 0;
  zpmsg_Length(&s, out, &length);
  const uint8_t *p = reinterpret_cast<const uint8_t *>(out);
  return Bytes(p, p + length);
}

// A field that matches by name keeps its stored position and takes the update's value; the rest of
// the update is added behind in its own order. So a=1, b=2 updated with b=3, c=4 gives a=1, b=3,
// c=4.
TEST(ZpcacheMerge, UpdateValuesReplaceStoredOnesAndNewFieldsFollow) {
  Captured err;
  Merger merger("zpcache", err.file());
  EXPECT_EQ(Message({{"a", 1}, {"b", 3}, {"c", 4}}),
            Merged(merger, Message({{"a", 1}, {"b", 2}}), Message({{"b", 3}, {"c", 4}})));
  // Unnamed fields never match: the stored ones stay, the update's follow.
  EXPECT_EQ(Message({{"", 1}, {"x", 9}, {"", 2}, {"y", 3}}),
            Merged(merger, Message({{"", 1}, {"x", 2}}), Message({{"", 2}, {"x", 9}, {"y", 3}})));
  EXPECT_EQ("", err.text());
}

TEST(ZpcacheMerge, OutputGrowsWhenTheFifthToSpareIsNotEnough) {
  Captured err;
  Merger merger("zpcache", err.file());
  // The update has forty fields and the stored message one, with no name in common, so the result
  // has 41, z first. It cannot fit in the length of the update alone, hence the last check on
  // size().
  std::vector<std::pair<std::string, uint32_t>> many;
  for (int i = 0; i < 40; i++) many.push_back({"f" + std::to_string(i), uint32_t(i)});
  Bytes update = Message(many, 2048);
  std::vector<std::pair<std::string, uint32_t>> expect = {{"z", 1}};
  expect.insert(expect.end(), many.begin(), many.end());
  EXPECT_EQ(Message(expect, 2048), Merged(merger, Message({{"z", 1}}), update));
  EXPECT_GT(merger.size(), update.size());
}

TEST(ZpcacheMerge, AnUpdateWithoutFieldsIsRefused) {
  Captured err;
  Merger merger("zpcache", err.file());
  // Only the update is empty here. The opposite case, an empty stored message, is accepted and
  // reports nothing; MergeIntoAStoredMessageWithoutFieldsTakesTheUpdate covers it.
  EXPECT_EQ(Bytes(), Merged(merger, Message({{"a", 1}}), Message({})));
  EXPECT_EQ("zpcache: Failed to merge update to A.B (" +
                std::string(zpmsg_ErrorText(nullptr, ZP_FIELD_NOT_FOUND)) + ").\n",
            err.text());
}

// ---- the store side ---------------------------------------------------------

struct Sent {
  std::string reply;
  uint32_t type;
  Bytes data;
};

// Stands in for the real send when SendInitialValue delivers a value; context is the vector that
// Listen passes along. The data is copied so that it outlives the call. A null reply must never
// get this far, because a std::string is made from it.
int32_t Capture(void *context, const char *reply, uint32_t type, uint32_t size, const void *data) {
  auto *sent = static_cast<std::vector<Sent> *>(context);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  sent->push_back({reply, type, Bytes(p, p + size)});
  return ZP_OK;
}

class ZpcacheStore : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { cache.reset(); }
  void Start() {
    // The old cache has to go before the new one opens the same path, since a store that is still
    // held refuses a second opening. err is not cleared, so its text runs on across a restart.
    cache.reset();
    cache = std::make_unique<ZpCache>("zpcache", err.file());
    ASSERT_EQ(0, cache->Init());
    ASSERT_EQ(0, cache->OpenStore(path.c_str(), 100));
    ASSERT_EQ(0, cache->Load());
  }
  void Update(const char *subject, const Bytes &value, uint32_t type = ZPMSG_MSG,
              bool replace = true) {
    cache->HandleUpdate(&session, subject, type, uint32_t(value.size()), value.data(), replace);
  }
  // Plays the part of a new listener: the subject is put behind the advisory prefix, as
  // SendInitialValue expects it, and whatever was sent comes back. An empty result means that
  // nothing was served.
  std::vector<Sent> Listen(const char *subject, const char *reply = "_INBOX.C0A80101.1.2.3.4") {
    std::vector<Sent> sent;
    std::string advisory = std::string(ZpCache::kListenPrefix) + subject;
    cache->SendInitialValue(&session, advisory.c_str(), reply, Capture, &sent);
    return sent;
  }

  // Members are destroyed in reverse order, so the cache goes before the stream it prints to, and
  // the directory with the store file goes last. Keep temp first and cache last.
  TempDir temp{"zpcache_test"};
  std::string path = temp / "cache.db";
  Session session{};
  Captured err;
  std::unique_ptr<ZpCache> cache;
};

TEST_F(ZpcacheStore, NewListenerGetsTheLastValueThroughItsInboxOnly) {
  Update("A.B", Message({{"a", 1}}));
  Update("A.B", Message({{"a", 2}}));
  std::vector<Sent> sent = Listen("A.B");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("_INBOX.C0A80101.1.2.3.4", sent[0].reply);
  EXPECT_EQ(ZPMSG_MSG, sent[0].type);
  EXPECT_EQ(Message({{"a", 2}}), sent[0].data);
  EXPECT_TRUE(Listen("A.B", "SOMEONE.ELSE").empty());
  EXPECT_TRUE(Listen("A.B", nullptr).empty());
  EXPECT_TRUE(Listen("A.*").empty());
  EXPECT_TRUE(Listen("A.C").empty());
  // Five requests were made but only the first was answered, so only served values count. Both
  // updates count as stores, although the second replaced the first.
  EXPECT_EQ(1, cache->numInits());
  EXPECT_EQ(2, cache->numStores());
}

TEST_F(ZpcacheStore, MergeModeMergesNestedMessagesOnly) {
  Update("M", Message({{"a", 1}, {"b", 2}}), ZPMSG_MSG, false);  // the first is stored as it is
  Update("M", Message({{"b", 3}, {"c", 4}}), ZPMSG_MSG, false);
  EXPECT_EQ(Message({{"a", 1}, {"b", 3}, {"c", 4}}), Listen("M")[0].data);
  Update("M", {'x', 0}, ZPMSG_STRING, false);  // not a message: replaces
  std::vector<Sent> sent = Listen("M");
  EXPECT_EQ(ZPMSG_STRING, sent[0].type);
  EXPECT_EQ(Bytes({'x', 0}), sent[0].data);
}

// An empty nested message stored under a merge subject: the next update's
// fields make the new value, and later ones merge into it.
TEST_F(ZpcacheStore, MergeIntoAStoredMessageWithoutFieldsTakesTheUpdate) {
  Update("M", Message({}), ZPMSG_MSG, false);
  Update("M", Message({{"a", 1}}), ZPMSG_MSG, false);
  EXPECT_EQ(Message({{"a", 1}}), Listen("M")[0].data);
  Update("M", Message({{"b", 2}}), ZPMSG_MSG, false);
  EXPECT_EQ(Message({{"a", 1}, {"b", 2}}), Listen("M")[0].data);
  // Each update counts as a store, merged or not. The empty stored message must not leave an error
  // line either, unlike an empty update.
  EXPECT_EQ(3, cache->numStores());
  EXPECT_EQ("", err.text());
}

TEST_F(ZpcacheStore, RestartBringsEveryEntryBackAndSequenceNumbersGoOn) {
  uint32_t n = 77;
  Update("A.B", Message({{"a", 1}}));
  Update("A.C", Bytes(reinterpret_cast<uint8_t *>(&n), reinterpret_cast<uint8_t *>(&n) + 4), ZPMSG_UINT);
  Update("A.B", Message({{"a", 5}}));
  // The three updates took the numbers 1 to 3. Loading has to continue from the highest number
  // found in the file, so the update after the restart gets 4; starting again from 1 would make
  // new values look older than stored ones.
  EXPECT_EQ(3u, cache->timestamp());
  cache->Finish();
  Start();
  EXPECT_EQ(3u, cache->timestamp());
  EXPECT_EQ(Message({{"a", 5}}), Listen("A.B")[0].data);
  std::vector<Sent> sent = Listen("A.C");
  ASSERT_EQ(1u, sent.size());
  // The integer is big-endian in the file, so getting the same host bytes back shows that it was
  // converted on the way in and again on loading.
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(&n), reinterpret_cast<uint8_t *>(&n) + 4), sent[0].data);
  Update("A.C", Message({{"z", 1}}));
  EXPECT_EQ(4u, cache->Find("A.C")->sequence);
}

TEST_F(ZpcacheStore, DuplicatesInTheStoreAreResolvedBySequenceNumber) {
  cache->Finish();
  // The fixture's cache must release the store before the test can open the file directly with
  // bsOpen.
  cache.reset();
  BsHandle *store = nullptr;
  ASSERT_EQ(BS_OK, bsOpen(&store, path.c_str(), 0, 0));
  // With 9 written before 7, a load that simply let the last record win would end up with the
  // older value. The sequence numbers have to be compared.
  for (uint32_t seq : {9u, 7u}) {  // the newer one first in the file
    Bytes value = Message({{"seq", seq}});
    Bytes item(512 + value.size());
    ItemBuild(item.data(), "D.S", ZPMSG_MSG, uint32_t(value.size()), value.data(), seq);
    uint32_t number = 0;
    ASSERT_EQ(BS_OK, bsAppend(store, &number, item.data(), int32_t(item.size()), 34, 0));
  }
  Bytes junk(600, 0xee);
  uint32_t number = 0;
  // The same junk is appended twice, with 34 and then with 12. Only a record marked 34, like the
  // items above, is examined on loading and reported when it is malformed.
  ASSERT_EQ(BS_OK, bsAppend(store, &number, junk.data(), 600, 34, 0));  // no item at all
  ASSERT_EQ(BS_OK, bsAppend(store, &number, junk.data(), 600, 12, 0));  // not ours: ignored
  ASSERT_EQ(BS_OK, bsClose(store));
  Start();
  EXPECT_EQ(9u, cache->timestamp());
  EXPECT_EQ(Message({{"seq", 9}}), Listen("D.S")[0].data);
  // Finish has already printed its closing lines to err, so the message is searched for instead of
  // comparing the whole text.
  EXPECT_NE(std::string::npos, err.text().find("zpcache: Skipping record 5 of " + path + ": "));
}

TEST_F(ZpcacheStore, UpdatesThatCannotBeKeptAreRefusedWithALine) {
  // One character more than the longest subject an item can hold, which is 499.
  std::string tooLong(500, 'L');
  Update(tooLong.c_str(), Message({{"a", 1}}));
  EXPECT_NE(std::string::npos, err.text().find("zpcache: Subject " + tooLong + " is too long to be cached.\n"));
  Bytes lying = Message({{"a", 1}});
  // The first word of a message is its length. Only that word is changed; Update still passes the
  // real size, so the two disagree.
  zp_set_u32(lying.data(), 4000);  // claims more than arrived
  Update("A.B", lying);
  EXPECT_NE(std::string::npos, err.text().find("zpcache: Dropping a malformed value for A.B.\n"));
  Update("A.I", Bytes(3, 1), ZPMSG_INT);
  EXPECT_EQ(nullptr, cache->Find(tooLong.c_str()));
  EXPECT_EQ(nullptr, cache->Find("A.B"));
  // This also covers the 3-byte integer for A.I, which is not looked up by itself: none of the
  // three updates may count as stored.
  EXPECT_EQ(0, cache->numStores());
}

TEST_F(ZpcacheStore, EmptyValuesAreKeptButNeverSentWithSizeZero) {
  // Gives the call a valid pointer although the size is 0. The value is stored and counted, yet a
  // new listener gets nothing at all, not an empty message.
  uint8_t none = 0;
  cache->HandleUpdate(&session, "E", ZPMSG_OPAQUE, 0, &none, true);
  EXPECT_EQ(1, cache->numStores());
  EXPECT_TRUE(Listen("E").empty());
}

TEST_F(ZpcacheStore, SyncOnlyWhenUpdatesWait) {
  // Nothing has been stored yet, so Sync must succeed without printing a line.
  EXPECT_EQ(0, cache->Sync(10000));
  EXPECT_EQ("", err.text());
  for (int i = 0; i < 25; i++) Update("S", Message({{"i", uint32_t(i)}}));
  EXPECT_EQ(0, cache->Sync(10000));
  // The argument of Sync is the interval in milliseconds that the rate is worked out over: 25
  // updates in 10 seconds are 2.5 per second, printed as 2.
  EXPECT_EQ("zpcache: " + path + " sync'd, 25 update,  2 per sec.\n", err.text());
  // A successful sync clears the mark that updates are waiting.
  EXPECT_EQ(0, cache->needsSync());
}

// The store's file as it is, but forcing it to disk fails with EIO.
class SyncFails : public bs::File {
 public:
  explicit SyncFails(std::unique_ptr<bs::File> inner) : inner_(std::move(inner)) {}
  // Reads and writes go through to the real file unchanged, so the store works as usual until it
  // is synced.
  ssize_t ReadAt(uint64_t offset, const struct iovec *iov, int count) override {
    return inner_->ReadAt(offset, iov, count);
  }
  ssize_t WriteAt(uint64_t offset, const struct iovec *iov, int count) override {
    return inner_->WriteAt(offset, iov, count);
  }
  int Sync() override { return EIO; }

 private:
  std::unique_ptr<bs::File> inner_;
};

TEST_F(ZpcacheStore, AFailedSyncClosesTheStoreAndGives21) {
  Update("S", Message({{"i", 1}}));
  // The real file is moved into the wrapper before the wrapper takes its place in the store, so
  // the file stays open and has one owner throughout.
  cache->store()->file = std::make_unique<SyncFails>(std::move(cache->store()->file));
  EXPECT_EQ(21, cache->Sync(10000));
  EXPECT_EQ("zpcache: Failed to sync store " + path +
                " (An unspecified I/O error occurred). Exiting\n\tErrno = 5\n",
            err.text());
  // The store is already closed and gone when Sync returns 21, so a caller must not use store()
  // after that.
  EXPECT_EQ(nullptr, cache->store());
}

// Each way the store can fail to open gives its own reason; only a store
// that another process holds is "in use by another process".
TEST_F(ZpcacheStore, OpenFailuresEachGiveTheirOwnReason) {
  std::string notStore = temp / "not-a-store";
  FILE *f = fopen(notStore.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(std::string(1024, 'x').c_str(), f);
  fclose(f);
  struct Case {
    std::string store;
    const char *reason;
  } cases[] = {
      {path, "The store is in use by another process"},  // this fixture's cache holds it
      {temp / "no-such-folder/cache.db", "An unspecified I/O error occurred"},
      {notStore, "The specified file does not appear to be one managed by bstore"},
  };
  // Every case returns 3, so only the printed reason tells them apart. A missing store file would
  // be created, as the fixture does in its fresh directory, but a missing folder is an error. Each
  // case has its own stream, declared before the cache that prints to it so that it outlives that
  // cache.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.store);
    Captured other;
    ZpCache second("zpcache", other.file());
    ASSERT_EQ(0, second.Init());
    EXPECT_EQ(3, second.OpenStore(c.store.c_str(), 100));
    EXPECT_EQ("zpcache: Failed to open/create " + c.store + " (" + c.reason + ").\n",
              other.text());
  }
}

TEST_F(ZpcacheStore, EndingPrintsTheCounts) {
  Update("A", Message({{"a", 1}}));
  Listen("A");
  cache->Finish();
  // The whole text is compared, so Finish may print nothing beyond these two lines. The one served
  // request from Listen is the 1 in the second count.
  EXPECT_EQ("zpcache exiting\nzpcache: 1 updates 1 initial values served.\n", err.text());
}

}  // namespace
