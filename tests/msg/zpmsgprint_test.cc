// The print forms, byte for byte.
#include <string>

#include "foundation/subject.h"
#include "msgtest.h"
#include "zephyl/zpmsg.h"
#include "zephyl/zpmsgcry.h"

namespace {

using msgtest::Capture;
using msgtest::MsgTest;

// The space belongs to a named field and comes before its name. An unnamed value gets none, which
// is why True directly follows 500.
TEST_F(MsgTest, PrintsTheWorkedExample) {
  uint16_t n = 500;
  int32_t yes = 1;
  Append("mtype", ZPMSG_STRING, 0, "D");
  Append("n", ZPMSG_UINT, 2, &n);
  Append(nullptr, ZPMSG_BOOLEAN, 4, &yes);
  EXPECT_EQ(Print(), "{ mtype=\"D\" n=500True}");
}

TEST_F(MsgTest, PrintsNestedEmptyMessage) {
  uint8_t empty[8];
  zpmsg_Init(&session_, empty, sizeof empty);
  Append("data", ZPMSG_MSG, 0, empty);
  EXPECT_EQ(Print(), "{ data={}}");
}

// A null name prints the value alone, while an empty name still prints the space and the equals
// sign.
TEST_F(MsgTest, PrintsEveryValueForm) {
  uint8_t subj[32];
  ASSERT_GT(subjFromString(subj, sizeof subj, "HI.World", '.'), 0);
  uint8_t ten[10] = {};
  int8_t minus = -3;
  // IPDATA prints its bytes in memory order, so on a little-endian host 0x4c1d comes out as 1d4c.
  // The address bytes 192, 168, 0, 1 give c0a80001.
  uint16_t port = 0x4c1d;
  uint8_t addr[4] = {192, 168, 0, 1};
  double real = 2.5;
  uint8_t wrapper[32];
  // The printed count covers the whole wrapper: 9 header bytes plus 10 of payload make 19.
  ASSERT_EQ(zpmsg_Encrypt(&session_, wrapper, sizeof wrapper, ZPMSG_OPAQUE, 10, ten,
                          zpmsg_SimpleEncrypt, nullptr),
            ZP_OK);
  int32_t zero = 0;
  Append(nullptr, ZPMSG_STRING, 0, "a");
  Append(nullptr, ZPMSG_STRING, 0, "b");
  Append("", ZPMSG_STRING, 0, "empty name");
  Append("s", ZPMSG_SUBJECT, 0, subj);
  Append("o", ZPMSG_OPAQUE, 10, ten);
  Append("i", ZPMSG_INT, 1, &minus);
  Append("p", ZPMSG_IPDATA, 2, &port);
  Append("a", ZPMSG_IPDATA, 4, addr);
  Append("r", ZPMSG_REAL, 8, &real);
  Append("f", ZPMSG_BOOLEAN, 4, &zero);
  Append("e", ZPMSG_ENCRYPTED, 0, wrapper);
  EXPECT_EQ(Print(),
            "{\"a\"\"b\" =\"empty name\" s=[HI.World] o=[10 opaque bytes] i=-3 p=1d4c "
            "a=c0a80001 r=2.5 f=False e=[19 encrypted bytes]}");
}

TEST_F(MsgTest, PrintsAnIntegerOfSizeThreeAsBadData) {
  int32_t v = 1;
  Append("v", ZPMSG_INT, 4, &v);
  // Past the 8-byte header, three bytes of name and one of type lies the size byte. Patching it
  // after the append leaves the value bytes as they were.
  buf_[8 + 3 + 1] = 3;
  EXPECT_EQ(Print(), "{ v=BADDATA}");
}

TEST_F(MsgTest, PrintsADatetimeWithItsNewline) {
  // The time prints in local time, so the zone is pinned to keep the expected text the same on
  // every machine. The setting stays in force for later tests in this process.
  setenv("TZ", "UTC", 1);
  tzset();
  ZpDatetime dt{0, 0, 0};
  Append("t", ZPMSG_DATETIME, 12, &dt);
  EXPECT_EQ(Print(), "{ t=Thu Jan  1 00:00:00 1970\n}");
}

TEST_F(MsgTest, PrintsNothingUsableAsBraces) {
  // The length word is right for 8 bytes, so only the other four make this unusable.
  uint8_t notMsg[8] = {0, 0, 0, 8, 1, 2, 3, 4};
  EXPECT_EQ(Capture([&](FILE *f) { zpmsg_Print(&session_, notMsg, f); }), "{}");
  // An initialized message without fields prints the same braces, so the output cannot tell empty
  // from invalid.
  EXPECT_EQ(Print(), "{}");
  int32_t v = 1;
  // With a field present, a walk that ran would print it, so bare braces below prove that it did
  // not.
  Append("v", ZPMSG_INT, 4, &v);
  // Without a session the walk refuses at once instead of crashing.
  EXPECT_EQ(Capture([&](FILE *f) { zpmsg_Print(nullptr, buf_, f); }), "{}");
}

// A direct call prints nothing for an integer of size 3, whereas the same size inside a message
// shows as BADDATA.
TEST(PrintItem, UnknownTypePrintsNothing) {
  Session s{};
  int32_t v = 1;
  EXPECT_EQ(Capture([&](FILE *f) { zpmsg_PrintItem(&s, 5, 4, &v, f); }), "");
  EXPECT_EQ(Capture([&](FILE *f) { zpmsg_PrintItem(&s, ZPMSG_BADDATA, 0, nullptr, f); }),
            "BADDATA");
  // Size 3 leaves out the terminating NUL, and the text still prints whole.
  EXPECT_EQ(Capture([&](FILE *f) { zpmsg_PrintItem(&s, ZPMSG_STRING, 3, "abc", f); }),
            "\"abc\"");
  // Size 0: a caller's own value that measures itself, as for zpmsg_Append.
  EXPECT_EQ(Capture([&](FILE *f) { zpmsg_PrintItem(&s, ZPMSG_STRING, 0, "abc", f); }),
            "\"abc\"");
  uint8_t subj[32];
  // The exact length matters here because 14 is passed as the explicit size below.
  ASSERT_EQ(subjFromString(subj, sizeof subj, "HI.World", '.'), 14);
  EXPECT_EQ(Capture([&](FILE *f) { zpmsg_PrintItem(&s, ZPMSG_SUBJECT, 0, subj, f); }),
            "[HI.World]");
  EXPECT_EQ(Capture([&](FILE *f) { zpmsg_PrintItem(&s, ZPMSG_SUBJECT, 14, subj, f); }),
            "[HI.World]");
  // A conversion that fails prints nothing.
  EXPECT_EQ(Capture([&](FILE *f) { zpmsg_PrintItem(&s, ZPMSG_INT, 3, &v, f); }), "");
}

}  // namespace
