// Conversions between field types, as one table of cases, and the
// date-time conversions to and from the platform's time values.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "msgtest.h"
#include "zephyl/zpmsg.h"

namespace {

using msgtest::Bytes;
using msgtest::FromHex;
using msgtest::ToHex;

// The bytes of a value as they lie in host memory. The type of the argument fixes the size:
// H(3.0f) is 4 bytes, H(-1.0) is 8, and H<int8_t>(-1) is the single byte ff. T must be trivially
// copyable.
template <class T>
Bytes H(T v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// Includes the terminating NUL, so S("abc") is 4 bytes and S("") is 1. An empty text therefore
// never looks like kRefused.
Bytes S(const char *text) { return Bytes(text, text + std::strlen(text) + 1); }

// It is recognised by being empty, so a case that succeeds must want at least one byte. It has to
// stay above kCases, which copies it during initialisation in order of definition.
const Bytes kRefused;  // marks a case that must give ZP_INVALID_ARG

// One conversion, with source and wanted result as raw bytes. Rows are independent of each other,
// so they can be added in any order.
struct Case {
  const char *what;
  uint32_t fromType;
  // Its length is passed as the source size, so a row tests a bad size simply by giving, say, 3
  // bytes.
  Bytes from;
  uint32_t toType;
  // The room offered, which may exceed what is written: uint8 255 to text gets 5 bytes and uses 4.
  uint32_t toSize;
  Bytes want;  // host form written, or kRefused
};

const double kNan = std::numeric_limits<double>::quiet_NaN();

// Room for text depends on the source type, not the value: int8 needs 5 for "-128" and its NUL,
// int16 needs 7 even for 5, 32 bits need 12. Integers narrow by dropping high bytes: 300 is 0x12c,
// leaving 0x2c = 44. Text clamps to 32 bits first and narrows afterwards, so "99999999999" becomes
// 0x7fffffff and, as int16, ffff = -1. For unsigned targets "-1" wraps to the maximum, and
// "-4294967296" clamps to it. Reals truncate toward zero and saturate.
const Case kCases[] = {
    // Signed and unsigned integers.
    {"int8 -1 to text", ZPMSG_INT, H<int8_t>(-1), ZPMSG_STRING, 5, S("-1")},
    {"int8 text needs room 5", ZPMSG_INT, H<int8_t>(-1), ZPMSG_STRING, 4, kRefused},
    {"int8 -1 to int32", ZPMSG_INT, H<int8_t>(-1), ZPMSG_INT, 4, H<int32_t>(-1)},
    {"int8 -1 to real", ZPMSG_INT, H<int8_t>(-1), ZPMSG_REAL, 8, H(-1.0)},
    {"int8 -1 to boolean", ZPMSG_INT, H<int8_t>(-1), ZPMSG_BOOLEAN, 1, H<uint8_t>(1)},
    {"uint8 255 to text", ZPMSG_UINT, H<uint8_t>(255), ZPMSG_STRING, 5, S("255")},
    {"uint8 255 to int32", ZPMSG_UINT, H<uint8_t>(255), ZPMSG_INT, 4, H<int32_t>(255)},
    {"uint8 255 to real", ZPMSG_UINT, H<uint8_t>(255), ZPMSG_REAL, 8, H(255.0)},
    {"int16 text needs room 7", ZPMSG_INT, H<int16_t>(5), ZPMSG_STRING, 6, kRefused},
    {"uint32 max to text", ZPMSG_UINT, H(UINT32_MAX), ZPMSG_STRING, 12, S("4294967295")},
    {"uint32 text needs room 12", ZPMSG_UINT, H(UINT32_MAX), ZPMSG_STRING, 11, kRefused},
    {"uint32 max to real", ZPMSG_UINT, H(UINT32_MAX), ZPMSG_REAL, 8, H(4294967295.0)},
    {"int32 min to text", ZPMSG_INT, H(INT32_MIN), ZPMSG_STRING, 12, S("-2147483648")},
    {"int16 300 to int8 truncates", ZPMSG_INT, H<int16_t>(300), ZPMSG_INT, 1, H<int8_t>(44)},
    {"int 0 to boolean", ZPMSG_INT, H<int32_t>(0), ZPMSG_BOOLEAN, 4, H<int32_t>(0)},
    {"uint to port", ZPMSG_UINT, H<uint16_t>(7500), ZPMSG_IPDATA, 2, FromHex("1d 4c")},
    {"int to single", ZPMSG_INT, H<int32_t>(3), ZPMSG_REAL, 4, H(3.0f)},
    {"int of size 3", ZPMSG_INT, FromHex("01 02 03"), ZPMSG_INT, 4, kRefused},
    {"int to size 3", ZPMSG_INT, H<int32_t>(1), ZPMSG_INT, 3, kRefused},
    {"int to date-time", ZPMSG_INT, H<int32_t>(1), ZPMSG_DATETIME, 12, kRefused},
    // Booleans.
    {"boolean to text", ZPMSG_BOOLEAN, H<uint8_t>(1), ZPMSG_STRING, 6, S("True")},
    {"boolean text needs room 6", ZPMSG_BOOLEAN, H<uint8_t>(1), ZPMSG_STRING, 5, kRefused},
    {"boolean false to text", ZPMSG_BOOLEAN, H<int32_t>(0), ZPMSG_STRING, 6, S("False")},
    {"boolean 256 counts as true", ZPMSG_BOOLEAN, H<int32_t>(256), ZPMSG_UINT, 2,
     H<uint16_t>(1)},
    {"boolean to real", ZPMSG_BOOLEAN, H<uint8_t>(7), ZPMSG_REAL, 8, H(1.0)},
    {"boolean to ip", ZPMSG_BOOLEAN, H<uint8_t>(1), ZPMSG_IPDATA, 4, kRefused},
    // IP data, network order.
    {"port 7500 to text", ZPMSG_IPDATA, FromHex("1d 4c"), ZPMSG_STRING, 5, S("1d4c")},
    {"port text needs room 5", ZPMSG_IPDATA, FromHex("1d 4c"), ZPMSG_STRING, 4, kRefused},
    {"port to uint16", ZPMSG_IPDATA, FromHex("1d 4c"), ZPMSG_UINT, 2, H<uint16_t>(7500)},
    {"port to address", ZPMSG_IPDATA, FromHex("1d 4c"), ZPMSG_IPDATA, 4,
     FromHex("00 00 1d 4c")},
    {"address to text", ZPMSG_IPDATA, FromHex("c0 a8 00 01"), ZPMSG_STRING, 9, S("c0a80001")},
    {"address text needs room 9", ZPMSG_IPDATA, FromHex("c0 a8 00 01"), ZPMSG_STRING, 8,
     kRefused},
    {"address to port", ZPMSG_IPDATA, FromHex("c0 a8 00 01"), ZPMSG_IPDATA, 2,
     FromHex("00 01")},
    {"address to uint32", ZPMSG_IPDATA, FromHex("c0 a8 00 01"), ZPMSG_UINT, 4,
     H<uint32_t>(0xc0a80001)},
    {"ip of size 3", ZPMSG_IPDATA, FromHex("01 02 03"), ZPMSG_UINT, 4, kRefused},
    {"ip to real", ZPMSG_IPDATA, FromHex("1d 4c"), ZPMSG_REAL, 8, kRefused},
    // Reals.
    {"2.5 to int", ZPMSG_REAL, H(2.5), ZPMSG_INT, 4, H<int32_t>(2)},
    {"-2.5 to int", ZPMSG_REAL, H(-2.5), ZPMSG_INT, 4, H<int32_t>(-2)},
    {"3e9 to uint32", ZPMSG_REAL, H(3e9), ZPMSG_UINT, 4, H<uint32_t>(3000000000u)},
    {"0.5 to boolean", ZPMSG_REAL, H(0.5), ZPMSG_BOOLEAN, 1, H<uint8_t>(1)},
    {"0.0 to boolean", ZPMSG_REAL, H(0.0), ZPMSG_BOOLEAN, 1, H<uint8_t>(0)},
    {"single 0.1 to text", ZPMSG_REAL, H(0.1f), ZPMSG_STRING, 16, S("0.1")},
    {"single text needs room 16", ZPMSG_REAL, H(0.1f), ZPMSG_STRING, 15, kRefused},
    {"double text needs room 25", ZPMSG_REAL, H(1.5), ZPMSG_STRING, 24, kRefused},
    {"double to text", ZPMSG_REAL, H(1e300), ZPMSG_STRING, 25, S("1e+300")},
    {"double to single", ZPMSG_REAL, H(0.1), ZPMSG_REAL, 4, H(0.1f)},
    {"1e20 saturates", ZPMSG_REAL, H(1e20), ZPMSG_UINT, 4, H(UINT32_MAX)},
    {"-1e20 saturates", ZPMSG_REAL, H(-1e20), ZPMSG_INT, 4, H(INT32_MIN)},
    {"not-a-number gives 0", ZPMSG_REAL, H(kNan), ZPMSG_INT, 4, H<int32_t>(0)},
    {"real of size 2", ZPMSG_REAL, FromHex("00 00"), ZPMSG_INT, 4, kRefused},
    {"real to ip", ZPMSG_REAL, H(1.0), ZPMSG_IPDATA, 4, kRefused},
    // Texts.
    {"text to text", ZPMSG_STRING, S("abc"), ZPMSG_STRING, 4, S("abc")},
    {"text needs its size", ZPMSG_STRING, S("abc"), ZPMSG_STRING, 3, kRefused},
    {"hex text to address", ZPMSG_STRING, S("c0a80001"), ZPMSG_IPDATA, 4,
     FromHex("c0 a8 00 01")},
    {"hex text to size 3", ZPMSG_STRING, S("c0a80001"), ZPMSG_IPDATA, 3, kRefused},
    {"hex text to port", ZPMSG_STRING, S("1d4c"), ZPMSG_IPDATA, 2, FromHex("1d 4c")},
    {"letter after digits as int", ZPMSG_STRING, S("12x"), ZPMSG_INT, 4, kRefused},
    {"letter after digits as uint", ZPMSG_STRING, S("12x"), ZPMSG_UINT, 4, kRefused},
    {"letter after digits as real", ZPMSG_STRING, S("1.5x"), ZPMSG_REAL, 8, kRefused},
    {"empty text is 0", ZPMSG_STRING, S(""), ZPMSG_INT, 4, H<int32_t>(0)},
    {"leading blank", ZPMSG_STRING, S(" 42"), ZPMSG_INT, 4, H<int32_t>(42)},
    {"text to real", ZPMSG_STRING, S("-2.25"), ZPMSG_REAL, 8, H(-2.25)},
    {"True", ZPMSG_STRING, S("True"), ZPMSG_BOOLEAN, 1, H<uint8_t>(1)},
    {"False", ZPMSG_STRING, S("False"), ZPMSG_BOOLEAN, 1, H<uint8_t>(0)},
    {"lower-case t", ZPMSG_STRING, S("t"), ZPMSG_BOOLEAN, 1, H<uint8_t>(1)},
    {"digit 1 is false", ZPMSG_STRING, S("1"), ZPMSG_BOOLEAN, 1, H<uint8_t>(0)},
    {"int beyond 32 bits clamps", ZPMSG_STRING, S("99999999999"), ZPMSG_INT, 4, H(INT32_MAX)},
    {"int below 32 bits clamps", ZPMSG_STRING, S("-99999999999"), ZPMSG_INT, 4, H(INT32_MIN)},
    {"clamped int is truncated", ZPMSG_STRING, S("99999999999"), ZPMSG_INT, 2,
     H<int16_t>(-1)},
    {"uint beyond 32 bits clamps", ZPMSG_STRING, S("99999999999"), ZPMSG_UINT, 4,
     H(UINT32_MAX)},
    {"uint -1 wraps", ZPMSG_STRING, S("-1"), ZPMSG_UINT, 4, H(UINT32_MAX)},
    {"uint -2^32 clamps", ZPMSG_STRING, S("-4294967296"), ZPMSG_UINT, 4, H(UINT32_MAX)},
    {"hex beyond 32 bits clamps", ZPMSG_STRING, S("123456789"), ZPMSG_IPDATA, 4,
     FromHex("ff ff ff ff")},
    {"text to date-time", ZPMSG_STRING, S("1"), ZPMSG_DATETIME, 12, kRefused},
    // Date-times.
    {"date-time to date-time", ZPMSG_DATETIME, H(ZpDatetime{0, 5, 6}), ZPMSG_DATETIME, 12,
     H(ZpDatetime{0, 5, 6})},
    {"date-time to int", ZPMSG_DATETIME, H(ZpDatetime{0, 5, 6}), ZPMSG_INT, 4, kRefused},
    {"date-time of size 11 to text", ZPMSG_DATETIME, Bytes(11), ZPMSG_STRING, 26, kRefused},
    // Types that never convert.
    {"message", ZPMSG_MSG, FromHex("00 00 00 08 99 55 ee aa"), ZPMSG_STRING, 100, kRefused},
    {"subject", ZPMSG_SUBJECT, FromHex("00 03 00"), ZPMSG_STRING, 100, kRefused},
    {"opaque", ZPMSG_OPAQUE, FromHex("01"), ZPMSG_STRING, 100, kRefused},
    {"encrypted", ZPMSG_ENCRYPTED, Bytes(9), ZPMSG_STRING, 100, kRefused},
    {"meaningless type", 5, H<int32_t>(1), ZPMSG_INT, 4, kRefused},
};

TEST(Conv, Table) {
  for (const Case &c : kCases) {
    // Names the row in a failure message, since the rows share the same checks.
    SCOPED_TRACE(c.what);
    // Eight guard bytes follow the room, so there is a byte to inspect behind the value even when
    // it fills the room exactly.
    Bytes out(c.toSize + 8, 0xee);
    // The session is null throughout the table: a conversion works without one.
    int32_t rc = zpmsg_Conv(nullptr, c.toType, c.toSize, out.data(), c.fromType,
                            static_cast<uint32_t>(c.from.size()), c.from.data());
    if (c.want.empty()) {
      EXPECT_EQ(rc, ZP_INVALID_ARG);
      // The full buffer is compared, so a conversion that wrote part of its result before refusing
      // would fail here.
      EXPECT_EQ(out, Bytes(c.toSize + 8, 0xee)) << "a refusal wrote to out";
    } else {
      // A wrong status ends the whole test at this row, because the bytes compared below would
      // mean nothing. The other checks let the loop go on.
      ASSERT_EQ(rc, ZP_OK);
      // Only the wanted bytes are compared, as the room may be larger. Hex makes a mismatch
      // readable.
      EXPECT_EQ(ToHex(out.data(), c.want.size()), ToHex(c.want.data(), c.want.size()));
      // The byte just behind the value must be untouched even inside the room: after "255" and its
      // NUL, byte 4 of the 5 is still 0xee.
      EXPECT_EQ(out[c.want.size()], 0xee) << "wrote more than the value";
    }
  }
}

TEST(Conv, MissingBuffersAreRefused) {
  int32_t v = 1;
  // First the output is missing, then the input; types and sizes are valid in both calls, so the
  // null pointer is the only reason to refuse.
  EXPECT_EQ(zpmsg_Conv(nullptr, ZPMSG_INT, 4, nullptr, ZPMSG_INT, 4, &v), ZP_INVALID_ARG);
  EXPECT_EQ(zpmsg_Conv(nullptr, ZPMSG_INT, 4, &v, ZPMSG_INT, 4, nullptr), ZP_INVALID_ARG);
}

TEST(Conv, TextOfSizeZeroIsMeasured) {
  char out[8];
  // A source size of 0 means the text is measured up to its NUL, so callers can pass a C string
  // without counting. The table gives the size explicitly.
  ASSERT_EQ(zpmsg_Conv(nullptr, ZPMSG_STRING, sizeof out, out, ZPMSG_STRING, 0, "abc"), ZP_OK);
  EXPECT_STREQ(out, "abc");
  int32_t n;
  // The measuring also applies when the target is not text.
  ASSERT_EQ(zpmsg_Conv(nullptr, ZPMSG_INT, 4, &n, ZPMSG_STRING, 0, "-7"), ZP_OK);
  EXPECT_EQ(n, -7);
}

// Date-times become text in local time, so the expected strings hold only in a known zone. The
// fixture sets TZ to UTC for the test and then restores it. TZ belongs to the whole process, so
// tests using it must not run in parallel threads.
class LocalTimeUtc : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tz = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer getenv returned. A null
    // pointer cannot initialise a string, hence the empty fallback.
    saved_ = tz ? tz : "";
    // Keeps an unset TZ apart from one set to an empty string, which saved_ alone cannot do.
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // Makes the C library read the changed TZ.
    tzset();
  }
  void TearDown() override {
    // If TZ was unset it must be removed again: an empty TZ is a different setting from none.
    if (hadTz_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    // Without this the library could go on using UTC in later tests.
    tzset();
  }
  std::string saved_;
  bool hadTz_ = false;
};

TEST_F(LocalTimeUtc, DatetimeToTextIsCtimeWithItsNewline) {
  ZpDatetime epoch{0, 0, 0};
  char out[40];
  // The fill holds no zero byte, so the end of the string must come from the conversion.
  std::memset(out, 0x7f, sizeof out);
  // The text has 24 characters, a newline and a NUL, 26 bytes, so room for 25 is refused.
  EXPECT_EQ(zpmsg_Conv(nullptr, ZPMSG_STRING, 25, out, ZPMSG_DATETIME, 12, &epoch),
            ZP_INVALID_ARG);
  ASSERT_EQ(zpmsg_Conv(nullptr, ZPMSG_STRING, 26, out, ZPMSG_DATETIME, 12, &epoch), ZP_OK);
  EXPECT_STREQ(out, "Thu Jan  1 00:00:00 1970\n");
  // Seconds are unsigned: past 2038 stays in the future.
  ZpDatetime late{0, 4000000000u, 0};
  // 4000000000 is above INT32_MAX. Read as a signed 32-bit number it would be -294967296, a date
  // before 1970.
  ASSERT_EQ(zpmsg_Conv(nullptr, ZPMSG_STRING, 26, out, ZPMSG_DATETIME, 12, &late), ZP_OK);
  EXPECT_STREQ(out, "Tue Oct  2 07:06:40 2096\n");
}

TEST_F(LocalTimeUtc, GetConvReadsThenConverts) {
  Session s{};
  uint8_t buf[128];
  zpmsg_Init(&s, buf, sizeof buf);
  // On a little-endian host 0x4c1d lies in memory as 1d 4c, which is port 7500 in network order.
  uint16_t port = 0x4c1d;  // network bytes 1d 4c
  // 86400 seconds is exactly one day, so the text below reads January 2.
  ZpDatetime dt{0, 86400, 0};
  zpmsg_Append(&s, buf, sizeof buf, "p", ZPMSG_IPDATA, 2, &port);
  zpmsg_Append(&s, buf, sizeof buf, "t", ZPMSG_DATETIME, 12, &dt);
  char text[32];
  // The caller names only the target. The source type and size come from the field found in the
  // message.
  ASSERT_EQ(zpmsg_GetConv(&s, buf, "p", ZPMSG_STRING, sizeof text, text), ZP_OK);
  EXPECT_STREQ(text, "1d4c");
  ASSERT_EQ(zpmsg_GetConv(&s, buf, "t", ZPMSG_STRING, sizeof text, text), ZP_OK);
  EXPECT_STREQ(text, "Fri Jan  2 00:00:00 1970\n");
  // A missing field reports the lookup's status, not that of a conversion.
  EXPECT_EQ(zpmsg_GetConv(&s, buf, "nothing", ZPMSG_STRING, sizeof text, text),
            ZP_FIELD_NOT_FOUND);
  // Reading a field needs a session, although zpmsg_Conv alone accepts null.
  EXPECT_EQ(zpmsg_GetConv(nullptr, buf, "p", ZPMSG_STRING, sizeof text, text),
            ZP_INVALID_SESSION);
  // The field exists, but IP data has no conversion to a real, so the conversion's refusal is what
  // the caller sees.
  EXPECT_EQ(zpmsg_GetConv(&s, buf, "p", ZPMSG_REAL, 8, text), ZP_INVALID_ARG);
}

TEST(Datetime, PlatformTimeRoundTrips) {
  ZpDatetime dt;
  // The pattern serves twice: it shows that refused calls write nothing, and that the successful
  // call sets the fields it reports as 0.
  std::memset(&dt, 0x55, sizeof dt);
  ZpDatetime untouched = dt;
  // Above INT32_MAX, so a conversion that passed through a signed 32-bit value would not come back
  // equal. It takes a time_t wider than 32 bits.
  time_t seconds = 3000000000;
  // Both the size and the type must match exactly: 11 bytes is refused, and so is ZPMSG_INT with
  // the right size of 12.
  EXPECT_EQ(zpmsg_DatetimeFromTime_t(nullptr, ZPMSG_DATETIME, 11, &dt, &seconds),
            ZP_INVALID_ARG);
  EXPECT_EQ(zpmsg_DatetimeFromTime_t(nullptr, ZPMSG_INT, 12, &dt, &seconds), ZP_INVALID_ARG);
  EXPECT_EQ(std::memcmp(&dt, &untouched, sizeof dt), 0);
  ASSERT_EQ(zpmsg_DatetimeFromTime_t(nullptr, ZPMSG_DATETIME, 12, &dt, &seconds), ZP_OK);
  // A time_t has whole seconds only, so the other two fields must be cleared rather than keep
  // 0x55555555.
  EXPECT_EQ(dt.extension, 0u);
  EXPECT_EQ(dt.seconds, 3000000000u);
  EXPECT_EQ(dt.microseconds, 0u);
  time_t back = 0;
  // Type and size describe the ZpDatetime in this direction too, not the time_t.
  ASSERT_EQ(zpmsg_DatetimeToTime_t(nullptr, ZPMSG_DATETIME, 12, &dt, &back), ZP_OK);
  EXPECT_EQ(back, 3000000000);

  // 999999 is the largest valid microsecond count; rounding or scaling on the way would show.
  struct timeval tv = {1700000000, 999999};
  ASSERT_EQ(zpmsg_DatetimeFromTimeval(nullptr, ZPMSG_DATETIME, 12, &dt, &tv), ZP_OK);
  EXPECT_EQ(dt.seconds, 1700000000u);
  EXPECT_EQ(dt.microseconds, 999999u);
  struct timeval out = {0, 0};
  // Eight bytes would not cover the whole 12-byte ZpDatetime, so the call is refused and out keeps
  // its zeros.
  EXPECT_EQ(zpmsg_DatetimeToTimeval(nullptr, ZPMSG_DATETIME, 8, &dt, &out), ZP_INVALID_ARG);
  EXPECT_EQ(out.tv_sec, 0);
  // The same dt with its proper size gives back both parts unchanged, which completes the round
  // trip.
  ASSERT_EQ(zpmsg_DatetimeToTimeval(nullptr, ZPMSG_DATETIME, 12, &dt, &out), ZP_OK);
  EXPECT_EQ(out.tv_sec, 1700000000);
  EXPECT_EQ(out.tv_usec, 999999);
}

}  // namespace
