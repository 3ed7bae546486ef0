// Building and parsing advisories.
#include <cstring>
#include <string>

#include "foundation/subject.h"
#include "msgtest.h"
#include "zephyl/zpadv.h"

namespace {

using msgtest::FromHex;
using msgtest::ToHex;
using msgtest::TotalLength;

// Both buffers are filled with 0xee before each test, so a first byte that is still 0xee shows
// that a refused call wrote nothing there.
class AdvTest : public ::testing::Test {
 protected:
  Session session_{};
  uint8_t msg_[1024];
  uint8_t subj_[1024];

  void SetUp() override {
    std::memset(msg_, 0xee, sizeof msg_);
    std::memset(subj_, 0xee, sizeof subj_);
  }
  // Joins the tokens with dots, so the text alone cannot tell a dot inside a token from a
  // separator; the token count can.
  std::string SubjText() {
    char text[1024];
    return subjToString(text, sizeof text, subj_, '.') ? text : "(none)";
  }
};

TEST_F(AdvTest, SubjectAndFieldsOfASystemAdvisory) {
  ASSERT_EQ(zpadv_InitPrivateSubj(&session_, msg_, sizeof msg_, "WARN", "SYSTEM",
                                  "CLIENT.FASTPRODUCER", nullptr, subj_, sizeof subj_),
            ZP_OK);
  EXPECT_EQ(SubjText(), "_ZP.WARN.SYSTEM.CLIENT.FASTPRODUCER");
  // The dot in the name splits it in two: _ZP, WARN, SYSTEM, CLIENT, FASTPRODUCER.
  EXPECT_EQ(subjNumTokens(subj_), 5);
  // The first two bytes are the total size, 0x2c = 44, then the token count. Each token's size
  // byte counts itself and the NUL, so _ZP takes 5: 3 + 5 + 6 + 8 + 8 + 14 = 44.
  EXPECT_EQ(ToHex(subj_, 8), "00 2c 05 05 5f 5a 50 00");
  // The length 0x4f = 79 is the 8-byte header plus fields of 18, 21 and 32 bytes. String sizes
  // include the NUL, so WARN is 5.
  EXPECT_EQ(ToHex(msg_, TotalLength(msg_)),
            "00 00 00 4f 99 55 ee aa "
            "0a 41 44 56 5f 43 4c 41 53 53 00 08 05 57 41 52 4e 00 "
            "0b 41 44 56 5f 53 4f 55 52 43 45 00 08 07 53 59 53 54 45 4d 00 "
            "09 41 44 56 5f 4e 41 4d 45 00 08 14 43 4c 49 45 4e 54 2e 46 41 53 54 50 52 4f 44 "
            "55 43 45 52 00");
  // desc starts non-null to prove that zpadv_Get sets it to null when the advisory has no
  // description, and does not merely leave it alone.
  const char *cls, *src, *name, *desc = "unset";
  ASSERT_EQ(zpadv_Get(&session_, msg_, &cls, &src, &name, &desc), ZP_OK);
  EXPECT_STREQ(cls, "WARN");
  EXPECT_STREQ(src, "SYSTEM");
  EXPECT_STREQ(name, "CLIENT.FASTPRODUCER");
  EXPECT_EQ(desc, nullptr);
}

TEST_F(AdvTest, DescriptionIsTheFourthField) {
  ASSERT_EQ(zpadv_Init(&session_, msg_, sizeof msg_, "INFO", "app", "x", "said so"), ZP_OK);
  const char *cls, *src, *name, *desc;
  ASSERT_EQ(zpadv_Get(&session_, msg_, &cls, &src, &name, &desc), ZP_OK);
  EXPECT_STREQ(desc, "said so");
  EXPECT_EQ(zpadv_Get(nullptr, msg_, &cls, &src, &name, &desc), ZP_INVALID_SESSION);
  EXPECT_EQ(zpadv_Get(&session_, msg_, nullptr, &src, &name, &desc), ZP_INVALID_ARG);
}

TEST_F(AdvTest, ClassWithADot) {
  // The class must be a single token, and this is checked before the message is touched.
  EXPECT_EQ(zpadv_InitPrivate(&session_, msg_, sizeof msg_, "A.B", "s", "n", nullptr),
            ZP_INVALID_NAME);
  EXPECT_EQ(msg_[0], 0xee) << "the message buffer was written";
  EXPECT_EQ(zpadv_InitPrivateSubj(&session_, msg_, sizeof msg_, "A.B", "s", "n", nullptr,
                                  subj_, sizeof subj_),
            ZP_INVALID_NAME);
  // The subject has been written even though the call failed, so a filled subject buffer is no
  // sign of success.
  EXPECT_EQ(SubjText(), "_ZP.A.B.s.n");
}

TEST_F(AdvTest, ReservedSource) {
  // SYSTEM is reserved in the public call only, and by exact case: "system" passes, and
  // zpadv_InitPrivate takes SYSTEM itself.
  EXPECT_EQ(zpadv_Init(&session_, msg_, sizeof msg_, "INFO", "SYSTEM", "n", nullptr),
            ZP_INVALID_ARG);
  EXPECT_EQ(msg_[0], 0xee);
  EXPECT_EQ(zpadv_Init(&session_, msg_, sizeof msg_, "INFO", nullptr, "n", nullptr),
            ZP_INVALID_ARG);
  EXPECT_EQ(zpadv_Init(&session_, msg_, sizeof msg_, "INFO", "system", "n", nullptr), ZP_OK);
  EXPECT_EQ(zpadv_InitPrivate(&session_, msg_, sizeof msg_, "INFO", "SYSTEM", "n", nullptr),
            ZP_OK);
}

TEST_F(AdvTest, SubjectTextLimit) {
  // 489 characters in all pass, 490 do not; tokens stay within 253.
  std::string cls(200, 'c'), src(200, 's'), name89(89, 'n'), name90(90, 'n');
  // The 489 counts class, source and name only: 200 + 200 + 89. With "_ZP." and two dots the
  // subject text is 495 characters.
  EXPECT_EQ(zpadv_InitPrivateSubj(&session_, msg_, sizeof msg_, cls.c_str(), src.c_str(),
                                  name89.c_str(), nullptr, subj_, sizeof subj_),
            ZP_OK);
  // The successful call above filled subj_, so the pattern is restored before checking that a
  // refusal leaves it alone.
  std::memset(subj_, 0xee, sizeof subj_);
  EXPECT_EQ(zpadv_InitPrivateSubj(&session_, msg_, sizeof msg_, cls.c_str(), src.c_str(),
                                  name90.c_str(), nullptr, subj_, sizeof subj_),
            ZP_INVALID_ARG);
  EXPECT_EQ(subj_[0], 0xee);
  // The subject must fit its buffer.
  EXPECT_EQ(zpadv_InitPrivateSubj(&session_, msg_, sizeof msg_, "INFO", "a", "b", nullptr,
                                  subj_, 10),
            ZP_INVALID_ARG);
}

TEST_F(AdvTest, EmptyName) {
  // An empty name is refused where a subject is built from it, yet the message alone may carry
  // one.
  EXPECT_EQ(zpadv_InitPrivateSubj(&session_, msg_, sizeof msg_, "INFO", "s", "", nullptr, subj_,
                                  sizeof subj_),
            ZP_INVALID_ARG);
  ASSERT_EQ(zpadv_InitPrivate(&session_, msg_, sizeof msg_, "INFO", "s", "", nullptr), ZP_OK);
  uint32_t type, size;
  void *data;
  ASSERT_EQ(zpmsg_Get(&session_, msg_, "ADV_NAME", &type, &size, &data), ZP_OK);
  // The one byte is the NUL.
  EXPECT_EQ(size, 1u);
}

TEST_F(AdvTest, BuildFailures) {
  uint8_t small[8];
  uint32_t length;
  // The header fits in 8 bytes but the first field does not, which leaves a valid message without
  // fields.
  EXPECT_EQ(zpadv_InitPrivate(&session_, small, sizeof small, "INFO", "s", "n", nullptr),
            ZP_NO_SPACE);
  ASSERT_EQ(zpmsg_Length(&session_, small, &length), ZP_OK);
  EXPECT_EQ(length, 8u);
  // A null session is ZP_INVALID_ARG here, not the ZP_INVALID_SESSION of zpadv_Get, and the header
  // has been written by then.
  EXPECT_EQ(zpadv_InitPrivate(nullptr, msg_, sizeof msg_, "INFO", "s", "n", nullptr),
            ZP_INVALID_ARG);
  ASSERT_EQ(zpmsg_Length(&session_, msg_, &length), ZP_OK);
  EXPECT_EQ(length, 8u);
  // Seven bytes cannot hold even the header.
  EXPECT_EQ(zpadv_InitPrivate(&session_, msg_, 7, "INFO", "s", "n", nullptr), ZP_NO_SPACE);
  EXPECT_EQ(zpadv_InitPrivate(&session_, msg_, sizeof msg_, nullptr, "s", "n", nullptr),
            ZP_INVALID_ARG);
}

TEST_F(AdvTest, FieldThatIsNotAString) {
  // Built field by field, because the advisory calls take only text and could not produce an
  // integer ADV_NAME.
  zpmsg_Init(&session_, msg_, sizeof msg_);
  int32_t v = 3;
  zpmsg_Append(&session_, msg_, sizeof msg_, "ADV_CLASS", ZPMSG_STRING, 0, "INFO");
  zpmsg_Append(&session_, msg_, sizeof msg_, "ADV_SOURCE", ZPMSG_STRING, 0, "me");
  zpmsg_Append(&session_, msg_, sizeof msg_, "ADV_NAME", ZPMSG_INT, 4, &v);
  zpmsg_Append(&session_, msg_, sizeof msg_, "ADV_DESC", ZPMSG_STRING, 0, "d");
  const char *cls = nullptr, *src = nullptr, *name = nullptr;
  // Fields are read in order and reading stops at the bad one: class and source are already set,
  // name keeps its null. A null description pointer is allowed.
  EXPECT_EQ(zpadv_Get(&session_, msg_, &cls, &src, &name, nullptr), ZP_INVALID_DATA);
  EXPECT_STREQ(cls, "INFO");
  EXPECT_STREQ(src, "me");
  EXPECT_EQ(name, nullptr);
  uint8_t empty[8];
  zpmsg_Init(&session_, empty, 8);
  EXPECT_EQ(zpadv_Get(&session_, empty, &cls, &src, &name, nullptr), ZP_FIELD_NOT_FOUND);
}

TEST_F(AdvTest, DaemonCopyBehavesTheSame) {
  // The zpdadv_ call must give the same subject form and also accept the reserved source.
  ASSERT_EQ(zpdadv_InitPrivateSubj(&session_, msg_, sizeof msg_, "INFO", "SYSTEM",
                                   "HOST.START", nullptr, subj_, sizeof subj_),
            ZP_OK);
  EXPECT_EQ(SubjText(), "_ZP.INFO.SYSTEM.HOST.START");
}

}  // namespace
