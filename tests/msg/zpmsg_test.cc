// Building and reading messages: the wire bytes, the append checks and what
// a read hands back for every field type.
#include <cstring>
#include <string>
#include <vector>

#include "foundation/subject.h"
#include "msgtest.h"
#include "zephyl/zpmsg.h"
#include "zephyl/zpmsgcry.h"

namespace {

using msgtest::Bytes;
using msgtest::FromHex;
using msgtest::MsgTest;
using msgtest::ToHex;
using msgtest::TotalLength;

// The three-field example: string "D" named "mtype", 16-bit unsigned 500
// named "n", unnamed 4-byte boolean 1.
void BuildExample(Session *s, uint8_t *buf, uint32_t capacity) {
  // 500 is 0x01f4, so its two wire bytes differ and show the byte order.
  uint16_t n = 500;
  int32_t yes = 1;
  // A failed ASSERT in this helper leaves only the helper; the calling test still runs on.
  ASSERT_EQ(zpmsg_Init(s, buf, capacity), ZP_OK);
  // Size 0 makes the append measure the string itself. "D" is stored as two bytes because the NUL
  // is counted and sent.
  ASSERT_EQ(zpmsg_Append(s, buf, capacity, "mtype", ZPMSG_STRING, 0, "D"), ZP_OK);
  ASSERT_EQ(zpmsg_Append(s, buf, capacity, "n", ZPMSG_UINT, 2, &n), ZP_OK);
  // A null name is stored as a single zero length byte, and the 4-byte boolean shrinks to one data
  // byte.
  ASSERT_EQ(zpmsg_Append(s, buf, capacity, nullptr, ZPMSG_BOOLEAN, 4, &yes), ZP_OK);
}

TEST(MsgFormat, WorkedExampleBytes) {
  Session s{};
  uint8_t buf[64];
  BuildExample(&s, buf, sizeof buf);
  // The header is a big-endian total that counts itself, then four magic bytes. A field is a name
  // length including the NUL, the name, a type byte, a size code and the data. The fields take 11,
  // 7 and 4 bytes, so the total is 8 + 22 = 30, or 0x1e.
  EXPECT_EQ(ToHex(buf, TotalLength(buf)),
            "00 00 00 1e 99 55 ee aa "
            "06 6d 74 79 70 65 00 08 02 44 00 "
            "02 6e 00 0c 02 01 f4 "
            "00 09 01 01");
  EXPECT_EQ(zpmsg_Validate(buf, 30), ZP_OK);
}

// An empty message is just its header, so 8 bytes is the smallest usable capacity and also the
// length reported for it.
TEST(MsgFormat, InitNeedsEightBytes) {
  uint8_t buf[8];
  EXPECT_EQ(zpmsg_Init(nullptr, buf, 7), ZP_NO_SPACE);
  ASSERT_EQ(zpmsg_Init(nullptr, buf, 8), ZP_OK);
  EXPECT_EQ(ToHex(buf, 8), "00 00 00 08 99 55 ee aa");
  uint32_t length = 0;
  EXPECT_EQ(zpmsg_Length(nullptr, buf, &length), ZP_OK);
  EXPECT_EQ(length, 8u);
  buf[7] = 0;
  // 77 is a marker: it must survive the failed call, which shows that the output is not written
  // when the magic is wrong.
  length = 77;
  EXPECT_EQ(zpmsg_Length(nullptr, buf, &length), ZP_INIT_FAILURE);
  EXPECT_EQ(length, 77u);
}

// Stored form of opaque and string data by length.
TEST_F(MsgTest, SizeCodesByLength) {
  // Sizes up to 119 are the size code itself. Code 0x79 is followed by a 16-bit word and 0x7a by a
  // 32-bit word, and each word counts its own bytes: 120 is stored as 122 (0x7a), 29999 as 30001
  // (0x7531) and 30000 as 30004 (0x7534).
  struct Case {
    uint32_t size;
    std::string head;  // type, size code and length word
  } cases[] = {
      {0, "07 00"},
      {119, "07 77"},
      {120, "07 79 00 7a"},
      {29999, "07 79 75 31"},
      {30000, "07 7a 00 00 75 34"},
  };
  std::vector<uint8_t> data(30000, 0xab);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t> big(40000);
    ASSERT_EQ(zpmsg_Init(&session_, big.data(), big.size()), ZP_OK);
    ASSERT_EQ(zpmsg_Append(&session_, big.data(), big.size(), nullptr, ZPMSG_OPAQUE, c.size,
                           data.data()),
              ZP_OK);
    Bytes head = FromHex(c.head);
    // Offset 9 skips the 8-byte header and the single zero byte of the absent name.
    EXPECT_EQ(ToHex(big.data() + 9, head.size()), c.head);
    EXPECT_EQ(TotalLength(big.data()), 9 + head.size() + c.size);
    int32_t result = 0;
    // The callback packs the type into the high 32 bits and the size into the low 32, so one
    // comparison checks both. It needs no captures, which lets it convert to a plain function
    // pointer.
    auto grab = [](Session *, const char *, uint32_t t, uint32_t sz, void *, void *cl) -> int32_t {
      *static_cast<uint64_t *>(cl) = (uint64_t{t} << 32) | sz;
      return 1;
    };
    uint64_t seen = 0;
    EXPECT_EQ(zpmsg_Apply(&session_, big.data(), nullptr, grab, &seen, &result), ZP_OK);
    EXPECT_EQ(seen, (uint64_t{ZPMSG_OPAQUE} << 32) | c.size);
  }
}

TEST_F(MsgTest, StringOf200BytesAndNestedMessage) {
  std::string text(199, 'x');
  ASSERT_EQ(Append("s", ZPMSG_STRING, 0, text.c_str()), ZP_OK);
  // 199 characters and the NUL make 200 bytes, past the one-byte limit of 119, so the length word
  // is 200 + 2 = 0xca.
  EXPECT_EQ(ToHex(buf_ + 8, 7), "02 73 00 08 79 00 ca");

  // Exactly enough room: 8 for the header, 6 for the named one-byte field and 5 for the unnamed
  // two-byte one.
  uint8_t nested[19];
  ASSERT_EQ(zpmsg_Init(&session_, nested, sizeof nested), ZP_OK);
  uint8_t one = 1;
  ASSERT_EQ(zpmsg_Append(&session_, nested, sizeof nested, "b", ZPMSG_UINT, 1, &one), ZP_OK);
  uint16_t two = 2;
  ASSERT_EQ(zpmsg_Append(&session_, nested, sizeof nested, nullptr, ZPMSG_UINT, 2, &two), ZP_OK);
  ASSERT_EQ(TotalLength(nested), 19u);
  uint32_t before = TotalLength(buf_);
  ASSERT_EQ(Append(nullptr, ZPMSG_MSG, 0, nested), ZP_OK);
  // A nested message gets size code 0x7a even at 19 bytes. Its own total length (0x13) doubles as
  // the field's 32-bit length word, since both count themselves, so it appears once.
  EXPECT_EQ(ToHex(buf_ + before, 11), "00 01 7a 00 00 00 13 99 55 ee aa");
}

// Every append check, in its order; a refusal leaves the total length.
TEST(MsgAppend, RefusalsLeaveTheMessageAsItWas) {
  Session s{};
  uint8_t msg[8];
  zpmsg_Init(&s, msg, sizeof msg);
  // The length is plausible but the magic is not, so the magic check alone must refuse it.
  uint8_t notMsg[16] = {0, 0, 0, 16, 1, 2, 3, 4};
  uint8_t nested[8];
  zpmsg_Init(&s, nested, sizeof nested);
  uint8_t shortMsg[8] = {0, 0, 0, 4, 0x99, 0x55, 0xee, 0xaa};
  // This carries the magic of a message, ending in aa; a wrapper's ends in bb. The next array has
  // the right magic but a length of 5, below the header size.
  uint8_t badWrapper[12] = {0, 0, 0, 12, 0x99, 0x55, 0xee, 0xaa};
  uint8_t shortWrapper[12] = {0, 0, 0, 5, 0x99, 0x55, 0xee, 0xbb};
  // The leading 16-bit length says 2, less than the 3 bytes a subject header takes.
  uint8_t badSubj[3] = {0, 2, 0};
  std::string name99(99, 'n'), name100(100, 'n');
  int32_t i32 = 7;
  double d = 1.5;
  ZpDatetime dt{};
  // Capacities are counted from the 8-byte header. With 11, three bytes remain but the name "ab"
  // needs four: length, two letters, NUL. With 12 the name fits exactly and nothing is left for
  // type and size. In the row near 2^32, 0xfffffffc + 6 would wrap to 2 in 32-bit arithmetic and
  // seem to fit.
  struct Case {
    const char *what;
    uint32_t capacity;
    Session *session;
    const char *name;
    uint32_t type;
    uint32_t size;
    const void *data;
    int32_t rc;
  } cases[] = {
      {"no session", 64, nullptr, "a", ZPMSG_INT, 4, &i32, ZP_INVALID_ARG},
      {"no data even for size 0", 64, &s, "a", ZPMSG_OPAQUE, 0, nullptr, ZP_INVALID_ARG},
      {"full buffer", 8, &s, "a", ZPMSG_INT, 4, &i32, ZP_NO_SPACE},
      {"100-character name", 200, &s, name100.c_str(), ZPMSG_INT, 4, &i32, ZP_INVALID_NAME},
      {"name does not fit", 11, &s, "ab", ZPMSG_INT, 4, &i32, ZP_NO_SPACE},
      {"no room for type and size", 12, &s, "ab", ZPMSG_INT, 1, &i32, ZP_NO_SPACE},
      {"BADDATA type", 64, &s, "a", ZPMSG_BADDATA, 4, &i32, ZP_INVALID_ARG},
      {"meaningless type 5", 64, &s, "a", 5, 4, &i32, ZP_INVALID_ARG},
      {"meaningless type 40", 64, &s, "a", 40, 4, &i32, ZP_INVALID_ARG},
      {"integer of size 3", 64, &s, "a", ZPMSG_INT, 3, &i32, ZP_INVALID_ARG},
      {"unsigned of size 8", 64, &s, "a", ZPMSG_UINT, 8, &d, ZP_INVALID_ARG},
      {"real of size 2", 64, &s, "a", ZPMSG_REAL, 2, &d, ZP_INVALID_ARG},
      {"real 8 without room", 19, &s, "a", ZPMSG_REAL, 8, &d, ZP_NO_SPACE},
      {"ip of size 3", 64, &s, "a", ZPMSG_IPDATA, 3, &i32, ZP_INVALID_ARG},
      {"boolean of size 3", 64, &s, "a", ZPMSG_BOOLEAN, 3, &i32, ZP_INVALID_ARG},
      {"date-time of size 11", 4096, &s, "a", ZPMSG_DATETIME, 11, &dt, ZP_INVALID_ARG},
      {"date-time without room", 20, &s, "a", ZPMSG_DATETIME, 12, &dt, ZP_NO_SPACE},
      {"opaque 10 with R 15", 8 + 1 + 2 + 15, &s, "a", ZPMSG_OPAQUE, 10, &d, ZP_NO_SPACE},
      {"nested without magic", 64, &s, "a", ZPMSG_MSG, 0, notMsg, ZP_INIT_FAILURE},
      {"nested shorter than a header", 64, &s, "a", ZPMSG_MSG, 0, shortMsg, ZP_INVALID_ARG},
      {"nested without room", 17, &s, "a", ZPMSG_MSG, 0, nested, ZP_NO_SPACE},
      {"wrapper without magic", 64, &s, "a", ZPMSG_ENCRYPTED, 0, badWrapper, ZP_INIT_FAILURE},
      {"wrapper shorter than a header", 64, &s, "a", ZPMSG_ENCRYPTED, 0, shortWrapper,
       ZP_INVALID_ARG},
      {"subject shorter than a header", 64, &s, "a", ZPMSG_SUBJECT, 0, badSubj, ZP_INVALID_ARG},
      {"size + 6 near 2^32 does not wrap", 64, &s, "a", ZPMSG_OPAQUE, 0xfffffffcu, &d,
       ZP_NO_SPACE},
      {"ip size near 2^32 does not wrap", 64, &s, "a", ZPMSG_IPDATA, 0xffffffffu, &d,
       ZP_NO_SPACE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The 16 extra bytes filled with 0xee lie beyond the capacity told to the append, so a write
    // just past the limit shows up without leaving the allocation.
    std::vector<uint8_t> buf(c.capacity + 16, 0xee);
    ASSERT_EQ(zpmsg_Init(&s, buf.data(), c.capacity), ZP_OK);
    EXPECT_EQ(zpmsg_Append(c.session, buf.data(), c.capacity, c.name, c.type, c.size, c.data),
              c.rc);
    // The total is still that of an empty message, even where the refusal comes after the name has
    // been checked.
    EXPECT_EQ(TotalLength(buf.data()), 8u);
    EXPECT_EQ(buf[c.capacity], 0xee) << "wrote past the capacity";
  }
  // The destination must already be an initialized message; here the length is right but the magic
  // bytes are zero.
  uint8_t nomagic[64] = {0, 0, 0, 8};
  EXPECT_EQ(zpmsg_Append(&s, nomagic, 64, "a", ZPMSG_INT, 4, &i32), ZP_INIT_FAILURE);
  std::vector<uint8_t> buf(300);
  zpmsg_Init(&s, buf.data(), 300);
  // 99 characters is the longest name accepted. With its NUL it takes 100 bytes, which is the
  // value of the length byte at offset 8.
  EXPECT_EQ(zpmsg_Append(&s, buf.data(), 300, name99.c_str(), ZPMSG_INT, 4, &i32), ZP_OK);
  EXPECT_EQ(buf[8], 100);
  EXPECT_EQ(zpmsg_Append(&s, buf.data(), 300, "", ZPMSG_INT, 4, &i32), ZP_OK);
}

TEST(MsgAppend, OpaqueTenBytesFitsWithRSixteen) {
  Session s{};
  // Header 8, name length byte 1, "a" with its NUL 2, and 16 for the rest. The append asks for the
  // data size plus 6 here, so 10 bytes need 16; the table above shows 15 being refused.
  uint8_t buf[8 + 1 + 2 + 16];
  uint8_t ten[10] = {};
  zpmsg_Init(&s, buf, sizeof buf);
  ASSERT_EQ(zpmsg_Append(&s, buf, sizeof buf, "a", ZPMSG_OPAQUE, 10, ten), ZP_OK);
  // The field uses less than was demanded: a type byte, a size code and ten data bytes make 12,
  // for a total of 23 in a 27-byte buffer.
  EXPECT_EQ(TotalLength(buf), 8u + 3 + 12);
}

// What each type hands back after a round trip through the wire form.
TEST_F(MsgTest, RoundTripOfEveryType) {
  int8_t i8 = -5;
  int16_t i16 = -2;
  int32_t i32 = -100000;
  uint8_t u8 = 200;
  uint16_t u16 = 65000;
  uint32_t u32 = 4000000000u;
  float f = 0.25f;
  double d = -1e300;
  // 256 is nonzero but its low byte is zero, so it reads back as false.
  int32_t b256 = 256;
  uint16_t port = 0x4c1d;  // bytes 1d 4c
  uint8_t addr[4] = {192, 168, 0, 1};
  // The first and last values are deliberately too wide for the wire, which keeps 8 bits of the
  // first and 24 bits of the microseconds.
  ZpDatetime dt{0x1ff, 1700000000u, 0x1234567};
  uint8_t opaque[3] = {1, 0, 2};
  uint8_t subj[64];
  ASSERT_GT(subjFromString(subj, sizeof subj, "HI.World", '.'), 0);
  uint8_t nested[32];
  zpmsg_Init(&session_, nested, sizeof nested);
  zpmsg_Append(&session_, nested, sizeof nested, "x", ZPMSG_UINT, 1, &u8);
  uint8_t wrapper[64];
  ASSERT_EQ(zpmsg_Encrypt(&session_, wrapper, sizeof wrapper, ZPMSG_OPAQUE, 3, opaque,
                          zpmsg_SimpleEncrypt, nullptr),
            ZP_OK);

  ASSERT_EQ(Append("i8", ZPMSG_INT, 1, &i8), ZP_OK);
  ASSERT_EQ(Append("i16", ZPMSG_INT, 2, &i16), ZP_OK);
  ASSERT_EQ(Append("i32", ZPMSG_INT, 4, &i32), ZP_OK);
  ASSERT_EQ(Append("u8", ZPMSG_UINT, 1, &u8), ZP_OK);
  ASSERT_EQ(Append("u16", ZPMSG_UINT, 2, &u16), ZP_OK);
  ASSERT_EQ(Append("u32", ZPMSG_UINT, 4, &u32), ZP_OK);
  ASSERT_EQ(Append("f", ZPMSG_REAL, 4, &f), ZP_OK);
  ASSERT_EQ(Append("d", ZPMSG_REAL, 8, &d), ZP_OK);
  ASSERT_EQ(Append("b256", ZPMSG_BOOLEAN, 4, &b256), ZP_OK);
  ASSERT_EQ(Append("port", ZPMSG_IPDATA, 2, &port), ZP_OK);
  ASSERT_EQ(Append("addr", ZPMSG_IPDATA, 4, addr), ZP_OK);
  ASSERT_EQ(Append("dt", ZPMSG_DATETIME, 12, &dt), ZP_OK);
  ASSERT_EQ(Append("op", ZPMSG_OPAQUE, 3, opaque), ZP_OK);
  ASSERT_EQ(Append("str", ZPMSG_STRING, 0, "hello"), ZP_OK);
  // An explicit size overrides the measuring: two bytes are stored, with no NUL after them.
  ASSERT_EQ(Append("raw", ZPMSG_STRING, 2, "hello"), ZP_OK);
  // The size 999 has no effect; a subject's length comes from its own leading length word.
  ASSERT_EQ(Append("subj", ZPMSG_SUBJECT, 999, subj), ZP_OK);
  ASSERT_EQ(Append("nest", ZPMSG_MSG, 0, nested), ZP_OK);
  ASSERT_EQ(Append("enc", ZPMSG_ENCRYPTED, 0, wrapper), ZP_OK);
  ASSERT_EQ(zpmsg_Validate(buf_, sizeof buf_), ZP_OK);

  uint32_t type, size;
  void *data;
  // Each call overwrites the shared type, size and data, so checks made after expect() refer to
  // the field read last.
  auto get = [&](const char *name) {
    // EXPECT is needed here because ASSERT cannot be used in a lambda that returns a value.
    EXPECT_EQ(zpmsg_Get(&session_, buf_, name, &type, &size, &data), ZP_OK) << name;
    return data;
  };
  auto expect = [&](const char *name, uint32_t t, const void *value, uint32_t n) {
    SCOPED_TRACE(name);
    get(name);
    EXPECT_EQ(type, t);
    // The size must be settled before the memcmp, which would otherwise compare n bytes against a
    // shorter value. ASSERT leaves the lambda on a mismatch.
    ASSERT_EQ(size, n);
    EXPECT_EQ(std::memcmp(data, value, n), 0);
  };
  expect("i8", ZPMSG_INT, &i8, 1);
  expect("i16", ZPMSG_INT, &i16, 2);
  // The two-byte integer needs converting to host order, so it is handed back in the session's
  // scratch area rather than as a pointer into the message.
  EXPECT_EQ(data, session_.scratch.bytes);
  expect("i32", ZPMSG_INT, &i32, 4);
  expect("u8", ZPMSG_UINT, &u8, 1);
  expect("u16", ZPMSG_UINT, &u16, 2);
  expect("u32", ZPMSG_UINT, &u32, 4);
  expect("f", ZPMSG_REAL, &f, 4);
  expect("d", ZPMSG_REAL, &d, 8);
  uint8_t zero = 0;
  expect("b256", ZPMSG_BOOLEAN, &zero, 1);  // only the low byte travels
  EXPECT_NE(data, session_.scratch.bytes);
  expect("port", ZPMSG_IPDATA, &port, 2);
  expect("addr", ZPMSG_IPDATA, addr, 4);
  // What is left after the narrowing: 0x1ff becomes 0xff and 0x1234567 becomes 0x234567, while the
  // seconds keep their full 32 bits.
  ZpDatetime travelled{0xff, 1700000000u, 0x234567};
  expect("dt", ZPMSG_DATETIME, &travelled, 12);
  expect("op", ZPMSG_OPAQUE, opaque, 3);
  expect("str", ZPMSG_STRING, "hello", 6);
  expect("raw", ZPMSG_STRING, "he", 2);
  // "HI.World" takes a 3-byte header, then 4 bytes for "HI" and 7 for "World", each token adding a
  // length byte and a NUL.
  expect("subj", ZPMSG_SUBJECT, subj, 14);
  expect("nest", ZPMSG_MSG, nested, TotalLength(nested));
  expect("enc", ZPMSG_ENCRYPTED, wrapper, TotalLength(wrapper));
  // A dotted path descends into the nested message and finds its field "x".
  expect("nest.x", ZPMSG_UINT, &u8, 1);
}

TEST_F(MsgTest, TwoByteIntMinusTwoTravelsAsFFFE) {
  int16_t v = -2;
  ASSERT_EQ(Append("v", ZPMSG_INT, 2, &v), ZP_OK);
  // -2 in 16 bits is 0xfffe, sent high byte first after the type 0b and the size code 2.
  EXPECT_EQ(ToHex(buf_ + 8, 7), "02 76 00 0b 02 ff fe");
  uint32_t type, size;
  void *data;
  ASSERT_EQ(zpmsg_Get(&session_, buf_, "v", &type, &size, &data), ZP_OK);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(*static_cast<int16_t *>(data), -2);
}

TEST_F(MsgTest, ScratchBelongsToItsSession) {
  int32_t a = 1, b = 2;
  Append("a", ZPMSG_INT, 4, &a);
  Append("b", ZPMSG_INT, 4, &b);
  Session other{};
  uint32_t type, size;
  void *first, *second, *third;
  zpmsg_Get(&session_, buf_, "a", &type, &size, &first);
  // This read uses another session between the two reads on session_, so the value behind first
  // must still be 1 afterwards.
  zpmsg_Get(&other, buf_, "b", &type, &size, &third);
  EXPECT_EQ(*static_cast<int32_t *>(first), 1);
  zpmsg_Get(&session_, buf_, "b", &type, &size, &second);
  EXPECT_EQ(*static_cast<int32_t *>(first), 2);  // overwritten by the second read
  EXPECT_EQ(*static_cast<int32_t *>(third), 2);
}

TEST_F(MsgTest, LookupResults) {
  int32_t one = 1, two = 2;
  uint8_t nested[64];
  zpmsg_Init(&session_, nested, sizeof nested);
  ZpDatetime dt{0, 86400, 5};
  zpmsg_Append(&session_, nested, sizeof nested, "b", ZPMSG_DATETIME, 12, &dt);
  // Two fields share a name with different values; a lookup returns the earlier one, 1.
  Append("dup", ZPMSG_INT, 4, &one);
  Append("dup", ZPMSG_INT, 4, &two);
  Append("s", ZPMSG_STRING, 0, "text");
  Append("a", ZPMSG_MSG, 0, nested);
  Append(nullptr, ZPMSG_INT, 4, &one);
  uint32_t type = 0, size = 0;
  void *data = nullptr;
  EXPECT_EQ(zpmsg_Get(nullptr, buf_, "dup", &type, &size, &data), ZP_INVALID_SESSION);
  EXPECT_EQ(zpmsg_Get(&session_, buf_, "dup", nullptr, &size, &data), ZP_INVALID_ARG);
  ASSERT_EQ(zpmsg_Get(&session_, buf_, "dup", &type, &size, &data), ZP_OK);
  EXPECT_EQ(*static_cast<int32_t *>(data), 1);
  // The message does hold an unnamed field, yet an empty name does not match it.
  EXPECT_EQ(zpmsg_Get(&session_, buf_, "", &type, &size, &data), ZP_FIELD_NOT_FOUND);
  EXPECT_EQ(zpmsg_Get(&session_, buf_, "missing", &type, &size, &data), ZP_FIELD_NOT_FOUND);
  // The field "s" exists but is a string, so the path cannot descend and the argument is at fault.
  // In "x.b" the first part is missing, which counts as not found.
  EXPECT_EQ(zpmsg_Get(&session_, buf_, "s.b", &type, &size, &data), ZP_INVALID_ARG);
  EXPECT_EQ(zpmsg_Get(&session_, buf_, "x.b", &type, &size, &data), ZP_FIELD_NOT_FOUND);
  EXPECT_EQ(zpmsg_Get(&session_, buf_, "a.", &type, &size, &data), ZP_FIELD_NOT_FOUND);
  // The first path component is 120 characters, longer than the 99 a name may have. It must give
  // an ordinary not-found result.
  EXPECT_EQ(zpmsg_Get(&session_, buf_, std::string(120, 'a').append(".b").c_str(), &type,
                      &size, &data),
            ZP_FIELD_NOT_FOUND);
  ZpDatetime direct, viaPath;
  ASSERT_EQ(zpmsg_Get(&session_, nested, "b", &type, &size, &data), ZP_OK);
  // Copied out at once, because the pointer may refer to session scratch that the next read
  // overwrites.
  std::memcpy(&direct, data, sizeof direct);
  ASSERT_EQ(zpmsg_Get(&session_, buf_, "a.b", &type, &size, &data), ZP_OK);
  std::memcpy(&viaPath, data, sizeof viaPath);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(std::memcmp(&direct, &viaPath, sizeof direct), 0);
  EXPECT_EQ(viaPath.seconds, 86400u);
  EXPECT_EQ(viaPath.microseconds, 5u);
  // Damaging the magic comes last, since lookups in this buffer fail from here on.
  buf_[7] = 0;
  EXPECT_EQ(zpmsg_Get(&session_, buf_, "dup", &type, &size, &data), ZP_INIT_FAILURE);
}

struct Visit {
  std::string name;
  uint32_t type;
  // Stays 0 unless the field is a 4-byte integer.
  int32_t value;
};

int32_t Record(Session *, const char *name, uint32_t type, uint32_t size, void *data,
               void *closure) {
  auto *visits = static_cast<std::vector<Visit> *>(closure);
  int32_t value = 0;
  if (type == ZPMSG_INT && size == 4) std::memcpy(&value, data, 4);
  visits->push_back({name ? name : "(none)", type, value});
  // A nonzero return ends the walk, and the test expects that same number back as the result. The
  // count is that of the whole vector, so it must be cleared before each walk.
  return visits->size() == 2 ? 5 : 0;  // stop at the second
}

TEST_F(MsgTest, ApplyVisitsInOrderAndStops) {
  int32_t vals[] = {10, 20, 30};
  Append("a", ZPMSG_INT, 4, &vals[0]);
  Append(nullptr, ZPMSG_INT, 4, &vals[1]);
  Append("a", ZPMSG_INT, 4, &vals[2]);
  std::vector<Visit> visits;
  int32_t result = -1;
  EXPECT_EQ(zpmsg_Apply(&session_, buf_, nullptr, Record, &visits, &result), ZP_OK);
  // The third field is never visited: the callback returned 5 at the second, and that value
  // replaces the initial -1.
  EXPECT_EQ(result, 5);
  ASSERT_EQ(visits.size(), 2u);
  EXPECT_EQ(visits[1].name, "(none)");
  EXPECT_EQ(visits[1].value, 20);

  visits.clear();
  // Given a name, the walk passes over the unnamed field and visits both fields called "a", with
  // values 10 and 30. The result pointer may be null.
  EXPECT_EQ(zpmsg_Apply(&session_, buf_, "a", Record, &visits, nullptr), ZP_OK);
  ASSERT_EQ(visits.size(), 2u);
  EXPECT_EQ(visits[1].value, 30);

  visits.clear();
  EXPECT_EQ(zpmsg_Apply(&session_, buf_, "zz", Record, &visits, &result), ZP_FIELD_NOT_FOUND);
  EXPECT_EQ(zpmsg_Apply(&session_, buf_, "", Record, &visits, &result), ZP_FIELD_NOT_FOUND);
  EXPECT_EQ(zpmsg_Apply(nullptr, buf_, nullptr, Record, &visits, &result), ZP_INVALID_SESSION);
  // The earlier 5 is gone, so a failing call also resets the result.
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(visits.empty());

  uint8_t empty[8];
  zpmsg_Init(&session_, empty, 8);
  // Even without a name filter, a message with no fields reports not found rather than success
  // with zero visits.
  EXPECT_EQ(zpmsg_Apply(&session_, empty, nullptr, Record, &visits, nullptr), ZP_FIELD_NOT_FOUND);
  uint32_t type, size;
  void *data;
  EXPECT_EQ(zpmsg_Get(&session_, empty, "a", &type, &size, &data), ZP_FIELD_NOT_FOUND);
  EXPECT_TRUE(visits.empty());
}

TEST_F(MsgTest, ApplyReportsAValueWithoutHostFormAsBadData) {
  int32_t v = 1;
  Append("v", ZPMSG_INT, 4, &v);
  // The offset is the 8-byte header, the 3-byte name and the type byte. Shrinking the size leaves
  // the integer's fourth byte behind as a trailing byte, which must not be visited as another
  // field.
  buf_[8 + 3 + 1] = 3;  // size code 4 -> 3: an integer of 3 bytes
  std::vector<Visit> visits;
  EXPECT_EQ(zpmsg_Apply(&session_, buf_, nullptr, Record, &visits, nullptr), ZP_OK);
  ASSERT_EQ(visits.size(), 1u);
  // The walk still succeeds and marks the value by its type, whereas a direct lookup of the same
  // field returns an error. A callback therefore has to check the type before using the data.
  EXPECT_EQ(visits[0].type, ZPMSG_BADDATA);
  uint32_t type, size;
  void *data;
  EXPECT_EQ(zpmsg_Get(&session_, buf_, "v", &type, &size, &data), ZP_INVALID_DATA);
}

}  // namespace
