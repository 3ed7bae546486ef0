// Messages from outside: a corpus of malformed messages goes through the
// validator and then through every reading operation, each copy held in a
// heap block of exactly its own size so that the sanitizer build catches any
// byte read outside it.
#include <cstring>
#include <string>
#include <vector>

#include "foundation/subject.h"
#include "msgtest.h"
#include "zephyl/zpadv.h"
#include "zephyl/zpmsg.h"
#include "zephyl/zpmsgcry.h"

namespace {

using msgtest::Bytes;
using msgtest::Capture;
using msgtest::FromHex;

// A message of the given field bytes; total is the length word (the real
// length when 0).
Bytes Message(const std::string &fieldsHex, uint32_t total = 0) {
  Bytes fields = FromHex(fieldsHex);
  uint32_t n = total ? total : static_cast<uint32_t>(8 + fields.size());
  Bytes out = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0x99, 0x55, 0xee, 0xaa};
  for (uint8_t byte : fields) out.push_back(byte);
  return out;
}

std::string Hex(const Bytes &b) { return msgtest::ToHex(b.data(), b.size()); }

// Counts the visits and converts each value as a walking reader would.
int32_t CountField(Session *session, const char *, uint32_t type, uint32_t size, void *data,
                   void *closure) {
  ++*static_cast<int *>(closure);
  char text[1000];
  zpmsg_Conv(session, ZPMSG_STRING, sizeof text, text, type, size, data);
  int32_t i;
  zpmsg_Conv(session, ZPMSG_INT, sizeof i, &i, type, size, data);
  return 0;
}

// Runs every reading operation over msg, which must hold at least its total
// length; returns what printing wrote.
std::string ReadEverything(const Bytes &msg) {
  Session s{};
  // An exact-size heap copy: any read past the end is a sanitizer error.
  std::vector<uint8_t> heap(msg.begin(), msg.end());
  const void *m = heap.data();
  uint32_t length, type, size;
  void *data;
  zpmsg_Length(&s, m, &length);
  for (const char *name : {"a", "b", "s", "n", "a.b", "a.a.a", "x.y", "z"}) {
    if (zpmsg_Get(&s, m, name, &type, &size, &data) == ZP_OK && data != nullptr && size > 0) {
      EXPECT_TRUE(data == s.scratch.bytes ||
                  (data >= m && static_cast<uint8_t *>(data) + size <= heap.data() + heap.size()))
          << name;
    }
    char text[1000];
    zpmsg_GetConv(&s, m, name, ZPMSG_STRING, sizeof text, text);
    int32_t i;
    zpmsg_GetConv(&s, m, name, ZPMSG_INT, 4, &i);
    double d;
    zpmsg_GetConv(&s, m, name, ZPMSG_REAL, 8, &d);
    int count = 0;
    zpmsg_Apply(&s, m, name, CountField, &count, nullptr);
  }
  int count = 0;
  zpmsg_Apply(&s, m, nullptr, CountField, &count, nullptr);
  const char *cls, *src, *name, *desc;
  zpadv_Get(&s, m, &cls, &src, &name, &desc);
  return Capture([&](FILE *f) { zpmsg_Print(&s, m, f); });
}

struct Bad {
  const char *what;
  Bytes bytes;
  size_t avail;  // bytes at hand; 0 means all of them
  int32_t rc;    // what the validator says
};

std::vector<Bad> Corpus() {
  return {
      {"empty", {}, 0, ZP_INIT_FAILURE},
      {"seven bytes", FromHex("00 00 00 08 99 55 ee"), 0, ZP_INIT_FAILURE},
      {"wrong magic", FromHex("00 00 00 08 99 55 ee ab"), 0, ZP_INIT_FAILURE},
      {"total below 8", Message("", 4), 0, ZP_INVALID_DATA},
      {"total beyond the bytes at hand", Message("00 07 00", 200), 0, ZP_INVALID_DATA},
      {"total beyond avail", Message("00 07 00"), 10, ZP_INVALID_DATA},
      {"total near 2^32", Message("00 07 00", 0xffffffffu), 0, ZP_INVALID_DATA},
      {"name runs past the end", Message("32 61 00 07"), 0, ZP_INVALID_DATA},
      {"name without its NUL", Message("02 61 62 07 00"), 0, ZP_INVALID_DATA},
      {"no size code", Message("02 61 00 07"), 0, ZP_INVALID_DATA},
      {"data runs past the end", Message("02 61 00 07 64 01 02"), 0, ZP_INVALID_DATA},
      {"16-bit word cut", Message("02 61 00 07 79 00"), 0, ZP_INVALID_DATA},
      {"16-bit word below 2", Message("02 61 00 07 79 00 01 00 00"), 0, ZP_INVALID_DATA},
      {"16-bit word too long", Message("02 61 00 08 79 00 40 61 00"), 0, ZP_INVALID_DATA},
      {"32-bit word below 4", Message("02 61 00 07 7a 00 00 00 03"), 0, ZP_INVALID_DATA},
      {"32-bit word near 2^32", Message("02 61 00 07 7a ff ff ff ff 00"), 0, ZP_INVALID_DATA},
      {"bad field after a good one", Message("02 61 00 0b 01 05 02 62 00 07 64"), 0,
       ZP_INVALID_DATA},
      {"nested lying about its length",
       Message("02 61 00 01 0c 00 00 00 c8 99 55 ee aa 00 07 00 00"), 0, ZP_INVALID_DATA},
      {"nested whole length below 8", Message("02 61 00 01 7a 00 00 00 06 99 55"), 0,
       ZP_INVALID_DATA},
      {"nested without magic", Message("02 61 00 01 7a 00 00 00 08 99 55 ee ab"), 0,
       ZP_INVALID_DATA},
      {"nested with a bad field", Message("02 61 00 01 7a 00 00 00 0b 99 55 ee aa 05 62 00"),
       0, ZP_INVALID_DATA},
      {"subject length word below 3", Message("02 61 00 02 79 00 02"), 0, ZP_INVALID_DATA},
      {"subject token runs past it",
       Message("02 61 00 02 79 00 07 01 09 48 49 00"), 0, ZP_INVALID_DATA},
      {"subject count disagrees", Message("02 61 00 02 79 00 07 03 04 48 49 00"), 0,
       ZP_INVALID_DATA},
      {"subject token without NUL", Message("02 61 00 02 79 00 07 01 04 48 49 49"), 0,
       ZP_INVALID_DATA},
      {"subject word disagrees with its field", Message("02 61 00 02 05 00 09 00 00 00"), 0,
       ZP_INVALID_DATA},
      {"wrapper below 9", Message("02 61 00 20 7a 00 00 00 08 99 55 ee bb"), 0,
       ZP_INVALID_DATA},
      {"wrapper word disagrees with its field",
       Message("02 61 00 20 0a 00 00 00 30 99 55 ee bb 07 00"), 0, ZP_INVALID_DATA},
  };
}

TEST(Untrusted, ValidatorRefusesEveryMalformedMessage) {
  for (const Bad &bad : Corpus()) {
    SCOPED_TRACE(bad.what);
    std::vector<uint8_t> heap(bad.bytes.begin(), bad.bytes.end());
    size_t avail = bad.avail ? bad.avail : heap.size();
    EXPECT_EQ(zpmsg_Validate(heap.data(), avail), bad.rc) << Hex(bad.bytes);
  }
  EXPECT_EQ(zpmsg_Validate(nullptr, 100), ZP_INIT_FAILURE);
}

// The reads stay inside the total length even on messages the validator
// refused, as long as the total length itself is inside the buffer.
TEST(Untrusted, ReadsStayInsideMalformedMessages) {
  for (const Bad &bad : Corpus()) {
    SCOPED_TRACE(bad.what);
    if (bad.bytes.size() < 8 || msgtest::TotalLength(bad.bytes.data()) > bad.bytes.size())
      continue;
    ReadEverything(bad.bytes);
  }
}

TEST(Untrusted, FieldsBeforeAMalformedOneStayReadable) {
  Session s{};
  Bytes msg = Message("02 62 00 0b 01 05 02 61 00 07 64");
  uint32_t type, size;
  void *data;
  EXPECT_EQ(zpmsg_Get(&s, msg.data(), "b", &type, &size, &data), ZP_OK);
  EXPECT_EQ(*static_cast<int8_t *>(data), 5);
  EXPECT_EQ(zpmsg_Get(&s, msg.data(), "a", &type, &size, &data), ZP_FIELD_NOT_FOUND);
}

TEST(Untrusted, ATrailingByteIsIgnored) {
  Bytes msg = Message("02 62 00 0b 01 05 00");
  EXPECT_EQ(zpmsg_Validate(msg.data(), msg.size()), ZP_OK);
  EXPECT_EQ(ReadEverything(msg), "{ b=5}");
}

TEST(Untrusted, StringsWithoutTheirNulAreReadWithinTheirField) {
  // "n" holds "12" with no NUL, "s" is an empty string of no bytes, and the
  // unterminated "z" ends the message.
  Bytes msg = Message("02 6e 00 08 02 31 32 02 73 00 08 00 02 7a 00 08 03 41 42 43");
  ASSERT_EQ(zpmsg_Validate(msg.data(), msg.size()), ZP_OK);
  std::vector<uint8_t> heap(msg.begin(), msg.end());
  Session s{};
  int32_t n = 0;
  EXPECT_EQ(zpmsg_GetConv(&s, heap.data(), "n", ZPMSG_INT, 4, &n), ZP_OK);
  EXPECT_EQ(n, 12);
  EXPECT_EQ(zpmsg_GetConv(&s, heap.data(), "s", ZPMSG_INT, 4, &n), ZP_OK);
  EXPECT_EQ(n, 0);
  char text[8];
  EXPECT_EQ(zpmsg_GetConv(&s, heap.data(), "z", ZPMSG_STRING, sizeof text, text), ZP_OK);
  EXPECT_EQ(std::string(text, 3), "ABC");
  EXPECT_EQ(ReadEverything(msg), "{ n=\"12\" s=\"\" z=\"ABC\"}");
  // An empty string of no bytes at the very end of the buffer.
  EXPECT_EQ(ReadEverything(Message("02 73 00 08 00")), "{ s=\"\"}");
}

TEST(Untrusted, AdvisoryStringsMustEndWithTheirNul) {
  Bytes msg = Message(
      "0a 41 44 56 5f 43 4c 41 53 53 00 08 05 49 4e 46 4f 00 "
      "0b 41 44 56 5f 53 4f 55 52 43 45 00 08 01 58 "
      "09 41 44 56 5f 4e 41 4d 45 00 08 02 4e 00");
  ASSERT_EQ(zpmsg_Validate(msg.data(), msg.size()), ZP_OK);
  std::vector<uint8_t> heap(msg.begin(), msg.end());
  Session s{};
  const char *cls = nullptr, *src = nullptr, *name = nullptr;
  EXPECT_EQ(zpadv_Get(&s, heap.data(), &cls, &src, &name, nullptr), ZP_INVALID_DATA);
  EXPECT_STREQ(cls, "INFO");
  EXPECT_EQ(src, nullptr);
}

// A chain of messages each holding the next as field "a".
Bytes Nested(int depth) {
  Session s{};
  std::vector<uint8_t> inner(8);
  zpmsg_Init(&s, inner.data(), 8);
  for (int i = 1; i < depth; ++i) {
    std::vector<uint8_t> outer(inner.size() + 16);
    zpmsg_Init(&s, outer.data(), outer.size());
    EXPECT_EQ(zpmsg_Append(&s, outer.data(), outer.size(), "a", ZPMSG_MSG, 0, inner.data()),
              ZP_OK);
    outer.resize(msgtest::TotalLength(outer.data()));
    inner = outer;
  }
  return inner;
}

TEST(Untrusted, NestingDepthIsCapped) {
  Bytes deepest = Nested(ZPMSG_MAX_DEPTH);
  EXPECT_EQ(zpmsg_Validate(deepest.data(), deepest.size()), ZP_OK);
  Bytes tooDeep = Nested(ZPMSG_MAX_DEPTH + 1);
  EXPECT_EQ(zpmsg_Validate(tooDeep.data(), tooDeep.size()), ZP_INVALID_DATA);

  std::string atCap = ReadEverything(deepest);
  EXPECT_EQ(atCap.find("BADDATA"), std::string::npos);
  // Printing a far deeper message stops at the cap instead of recursing on.
  std::string capped = ReadEverything(Nested(5000));
  EXPECT_NE(capped.find("{ a=BADDATA}"), std::string::npos);
  EXPECT_LT(capped.size(), 10u * ZPMSG_MAX_DEPTH);
}

TEST(Untrusted, NestedValuesAreReadOnlyWhenTheyAgreeWithTheirField) {
  // "a" is a message-typed field of 9 bytes whose own length word says 200.
  Bytes msg = Message("02 61 00 01 09 00 00 00 c8 99 55 ee aa 00");
  std::vector<uint8_t> heap(msg.begin(), msg.end());
  Session s{};
  uint32_t type, size;
  void *data;
  EXPECT_EQ(zpmsg_Get(&s, heap.data(), "a", &type, &size, &data), ZP_INVALID_DATA);
  EXPECT_EQ(zpmsg_Get(&s, heap.data(), "a.b", &type, &size, &data), ZP_INVALID_DATA);
  EXPECT_EQ(ReadEverything(msg), "{ a=BADDATA}");
}

TEST(Untrusted, UnrenderableSubjectPrintsAsBadData) {
  Session s{};
  // A well-formed subject of 4 tokens of 253 characters: longer than the
  // print buffer.
  std::vector<uint8_t> subj(2000);
  ASSERT_EQ(subjCreate(subj.data(), subj.size()), 3);
  std::string token(253, 't');
  for (int i = 0; i < 4; ++i) ASSERT_GT(subjAddToken(subj.data(), subj.size(), token.c_str()), 0);
  std::vector<uint8_t> msg(3000);
  zpmsg_Init(&s, msg.data(), msg.size());
  ASSERT_EQ(zpmsg_Append(&s, msg.data(), msg.size(), "s", ZPMSG_SUBJECT, 0, subj.data()), ZP_OK);
  msg.resize(msgtest::TotalLength(msg.data()));
  EXPECT_EQ(zpmsg_Validate(msg.data(), msg.size()), ZP_OK);
  EXPECT_EQ(ReadEverything(msg), "{ s=BADDATA}");
  // And one whose token lengths disagree, handed straight to the printer.
  Bytes broken = FromHex("00 08 01 09 48 49 00 00");
  EXPECT_EQ(Capture([&](FILE *f) { zpmsg_PrintItem(&s, ZPMSG_SUBJECT, 8, broken.data(), f); }),
            "BADDATA");
}

TEST(Untrusted, WrapperFromAValidatedMessageOpensSafely) {
  Session s{};
  uint8_t payload[5] = {1, 2, 3, 4, 5};
  uint8_t wrapper[32];
  ASSERT_EQ(zpmsg_Encrypt(&s, wrapper, sizeof wrapper, ZPMSG_OPAQUE, 5, payload,
                          zpmsg_SimpleEncrypt, nullptr),
            ZP_OK);
  uint8_t buf[64];
  zpmsg_Init(&s, buf, sizeof buf);
  ASSERT_EQ(zpmsg_Append(&s, buf, sizeof buf, "e", ZPMSG_ENCRYPTED, 0, wrapper), ZP_OK);
  std::vector<uint8_t> heap(buf, buf + msgtest::TotalLength(buf));
  ASSERT_EQ(zpmsg_Validate(heap.data(), heap.size()), ZP_OK);
  uint32_t type, size, inner, innerSize;
  void *data;
  ASSERT_EQ(zpmsg_Get(&s, heap.data(), "e", &type, &size, &data), ZP_OK);
  uint8_t out[5];
  ASSERT_EQ(zpmsg_Decrypt(&s, data, &inner, &innerSize, out, sizeof out, zpmsg_SimpleDecrypt,
                          nullptr),
            ZP_OK);
  EXPECT_EQ(std::memcmp(out, payload, 5), 0);
}

}  // namespace
