// The encrypted-payload wrapper and the sample scrambler.
#include <cstring>
#include <vector>

#include "msgtest.h"
#include "zephyl/zpmsgcry.h"

namespace {

using msgtest::ToHex;
using msgtest::TotalLength;

// A 30-byte message: the worked example of the message format.
void Example(uint8_t *buf) {
  // Callers must give at least 30 bytes. The finished message fills exactly that, and the tests
  // below derive their sizes from it.
  Session s{};
  uint16_t n = 500;
  int32_t yes = 1;
  zpmsg_Init(&s, buf, 30);
  // Size 0 lets the string measure itself, whereas the integer and the boolean state their sizes.
  zpmsg_Append(&s, buf, 64, "mtype", ZPMSG_STRING, 0, "D");
  zpmsg_Append(&s, buf, 64, "n", ZPMSG_UINT, 2, &n);
  zpmsg_Append(&s, buf, 64, nullptr, ZPMSG_BOOLEAN, 4, &yes);
}

TEST(Crypt, WrapsAndOpensAMessage) {
  uint8_t msg[64];
  Example(msg);
  ASSERT_EQ(TotalLength(msg), 30u);
  uint8_t wrapper[64];
  // The inner size is 0 because a message carries its own length; Decrypt later reports 30.
  ASSERT_EQ(zpmsg_Encrypt(nullptr, wrapper, sizeof wrapper, ZPMSG_MSG, 0, msg,
                          zpmsg_SimpleEncrypt, nullptr),
            ZP_OK);
  // The first four bytes hold the total, high byte first: 0x27 is 39, the 9 header bytes plus the
  // 30 of payload. A fixed four-byte marker and the inner type follow.
  EXPECT_EQ(ToHex(wrapper, 9), "00 00 00 27 99 55 ee bb 01");
  EXPECT_NE(std::memcmp(wrapper + 9, msg, 30), 0) << "the plain payload was stored";
  uint32_t length = 0;
  EXPECT_EQ(zpmsg_CryptLength(nullptr, wrapper, &length), ZP_OK);
  EXPECT_EQ(length, 39u);

  uint8_t out[30];
  uint32_t type = 99, size = 99;
  // One byte short of the payload is refused, and the 99 put into type beforehand shows that the
  // refusal leaves it alone.
  EXPECT_EQ(zpmsg_Decrypt(nullptr, wrapper, &type, &size, out, 29, zpmsg_SimpleDecrypt, nullptr),
            ZP_INVALID_DATA);
  EXPECT_EQ(type, 99u);
  ASSERT_EQ(zpmsg_Decrypt(nullptr, wrapper, &type, &size, out, 30, zpmsg_SimpleDecrypt, nullptr),
            ZP_OK);
  EXPECT_EQ(type, ZPMSG_MSG);
  EXPECT_EQ(size, 30u);
  EXPECT_EQ(std::memcmp(out, msg, 30), 0);
}

TEST(Crypt, EncryptRefusals) {
  uint8_t wrapper[64];
  uint8_t payload[4] = {1, 2, 3, 4};
  // The length word says 8, in agreement with the size passed, so the refusal has to come from the
  // four bytes after it.
  uint8_t notMsg[8] = {0, 0, 0, 8, 0, 0, 0, 0};
  struct Case {
    uint32_t wrapperSize, innerType, innerSize;
    const void *inner;
    int32_t rc;
  } cases[] = {
      {8, ZPMSG_OPAQUE, 4, payload, ZP_NO_SPACE},
      {9, ZPMSG_OPAQUE, 4, payload, ZP_NO_SPACE},  // the procedure gets no room
      {64, ZPMSG_OPAQUE, 0, payload, ZP_NO_SPACE},  // and produces nothing
      {64, ZPMSG_STRING, 4, payload, ZP_INVALID_ARG},
      {64, ZPMSG_MSG, 8, notMsg, ZP_INIT_FAILURE},
  };
  // Each row breaks one condition. The first has 8 bytes of room, one less than the header needs.
  for (const Case &c : cases) {
    EXPECT_EQ(zpmsg_Encrypt(nullptr, wrapper, c.wrapperSize, c.innerType, c.innerSize, c.inner,
                            zpmsg_SimpleEncrypt, nullptr),
              c.rc)
        << c.wrapperSize << " " << c.innerType << " " << c.innerSize;
  }
  // A procedure that claims more than the room it was given.
  auto liar = [](Session *, const void *, uint32_t, void *, uint32_t outSize, void *) {
    return outSize + 1;
  };
  // A header would start with a zero byte, since the total is small, so 0xee surviving at index 0
  // shows that none was written.
  std::memset(wrapper, 0xee, sizeof wrapper);
  EXPECT_EQ(zpmsg_Encrypt(nullptr, wrapper, 64, ZPMSG_OPAQUE, 4, payload, liar, nullptr),
            ZP_NO_SPACE);
  EXPECT_EQ(wrapper[0], 0xee) << "header written after a failure";
}

TEST(Crypt, DamagedWrappers) {
  // The marker is intact, but a total of 5 is less than the 9-byte header.
  uint8_t wrapper[16] = {0, 0, 0, 5, 0x99, 0x55, 0xee, 0xbb, 7};
  uint32_t length = 0;
  EXPECT_EQ(zpmsg_CryptLength(nullptr, wrapper, &length), ZP_INVALID_DATA);
  // The length is stored even though the call fails; with a wrong marker, below, it is left
  // untouched.
  EXPECT_EQ(length, 5u);
  uint8_t out[16];
  uint32_t type, size;
  EXPECT_EQ(zpmsg_Decrypt(nullptr, wrapper, &type, &size, out, sizeof out, zpmsg_SimpleDecrypt,
                          nullptr),
            ZP_INVALID_DATA);
  // A total of 9 is acceptable, which leaves the altered marker byte as the only reason to refuse.
  wrapper[3] = 9;
  wrapper[7] = 0xbc;
  length = 77;
  EXPECT_EQ(zpmsg_CryptLength(nullptr, wrapper, &length), ZP_INVALID_DATA);
  EXPECT_EQ(length, 77u);
  // An empty cipher text: the sample procedure produces nothing.
  wrapper[7] = 0xbb;
  EXPECT_EQ(zpmsg_Decrypt(nullptr, wrapper, &type, &size, out, sizeof out, zpmsg_SimpleDecrypt,
                          nullptr),
            ZP_INVALID_DATA);
}

TEST(Crypt, SampleScramblerUndoesItself) {
  uint8_t in[5] = {0, 1, 2, 0x5a, 0xff};
  uint8_t mid[5], back[5];
  // A result of 0 means that the output did not fit, which zpmsg_Encrypt turns into ZP_NO_SPACE.
  EXPECT_EQ(zpmsg_SimpleEncrypt(nullptr, in, 5, mid, 4, nullptr), 0u);
  ASSERT_EQ(zpmsg_SimpleEncrypt(nullptr, in, 5, mid, 5, nullptr), 5u);
  ASSERT_EQ(zpmsg_SimpleDecrypt(nullptr, mid, 5, back, 5, nullptr), 5u);
  EXPECT_EQ(std::memcmp(in, back, 5), 0);
  // Scrambling twice also restores the input, so either procedure can undo the other.
  ASSERT_EQ(zpmsg_SimpleEncrypt(nullptr, mid, 5, back, 5, nullptr), 5u);
  EXPECT_EQ(std::memcmp(in, back, 5), 0);
}

}  // namespace
