// Statistics and tuning messages byte for byte, and the range checks of the
// tuning values.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "lumo/lumotest.h"
#include "zephyl/zpmsg.h"

using namespace lumotest;
using simnet::AddressOf;
using simnet::SimNet;

namespace {

// The bytes of a message of named 4-byte ZPMSG_INT fields, written out by
// hand from the message format.
std::vector<uint8_t> IntMessage(const std::vector<std::pair<std::string, int32_t>> &fields) {
  // The 8 bytes reserved here are the header. They are filled in last, because the total length is
  // known only once the fields are in place.
  std::vector<uint8_t> m(8);
  for (auto &[name, value] : fields) {
    // The name length counts the terminating NUL, so "NakGap" is stored as 7. A whole field takes
    // name.size() + 8 bytes.
    m.push_back((uint8_t)(name.size() + 1));
    m.insert(m.end(), name.begin(), name.end());
    m.push_back(0);
    m.push_back(11);  // ZPMSG_INT
    m.push_back(4);
    // The value goes out high byte first: 2000 is 0x7d0 and becomes 00 00 07 d0.
    for (int shift = 24; shift >= 0; shift -= 8) m.push_back((uint8_t)(value >> shift));
  }
  // The length includes the header itself: a message with just "NakGap" is 8 + 14 = 22 bytes.
  zp_set_u32(m.data(), (uint32_t)m.size());
  zp_set_u32(m.data() + 4, 0x9955eeaa);
  return m;
}

// One engine at index 0, plus a buffer that already holds an empty message, so a test can pass buf
// on before anything has filled it.
class TuneTest : public ::testing::Test {
 protected:
  TuneTest() : net(1) {
    net.AddEngine(100);
    zpmsg_Init(&session, buf, sizeof buf);
  }
  LumoState *engine() { return net.engine(0); }
  // Cuts the buffer at the message's own length, so leftovers behind the message never enter a
  // comparison.
  std::vector<uint8_t> Bytes() {
    uint32_t length = 0;
    zpmsg_Length(&session, buf, &length);
    return std::vector<uint8_t>(buf, buf + length);
  }
  // A tuning message with one field.
  int32_t Apply(const char *name, uint32_t type, uint32_t size, const void *value) {
    // Type and size go through as given, which lets a test send a field of the wrong kind. The
    // result is the status of lumo_SetTuningParams alone.
    unsigned char m[256];
    zpmsg_Init(&session, m, sizeof m);
    zpmsg_Append(&session, m, sizeof m, name, type, size, value);
    return lumo_SetTuningParams(engine(), m);
  }
  Session session{};
  unsigned char buf[1024];
  SimNet net;
};

TEST_F(TuneTest, DefaultTuningMessage) {
  // Comparing whole messages pins the field order and encoding as well as the defaults.
  ASSERT_EQ(lumo_GetTuningParams(engine(), buf, sizeof buf), 0);
  EXPECT_EQ(Bytes(), IntMessage({{"OtBcBuffFlush", 60000}, {"NullBcInit", 1000},
                                 {"NullBcGap", 2000}, {"BcRetReqGap", 2500},
                                 {"BcRetGap", 2500}, {"BcReqOffset", 50},
                                 {"BcRetReqCount", 10}, {"BcWinCount", 2000},
                                 {"AckmeGap", 2000}, {"AckmeRetries", 10},
                                 {"NakGap", 2000}, {"NakRetries", 10}, {"PtPtWindow", 25}}));
  // The default purge interval is not derived from the default flush time: five times 60000 would
  // be 300000.
  EXPECT_EQ(engine()->purgeInterval, 5000u);
}

TEST_F(TuneTest, ZeroedStatisticsMessage) {
  ASSERT_EQ(lumo_GetGlobalStats(engine(), buf, sizeof buf), 0);
  EXPECT_EQ(Bytes(), IntMessage({{"otptMsgsT", 0}, {"otbcMsgsT", 0}, {"ibptRecvdT", 0},
                                 {"ibbcRecvdT", 0}, {"ibResyncT", 0}, {"ibbcRxReqT", 0},
                                 {"ibbcRxRejT", 0}, {"otptRxSentT", 0}, {"otbcRxReqT", 0},
                                 {"obRxReqRejT", 0}}));
}

TEST_F(TuneTest, HostStatisticsEndWithTheAddress) {
  // Before any traffic with the address the engine has no statistics for it: the status is 3 and
  // the message stays a bare header.
  EXPECT_EQ(lumo_GetHostStats(engine(), buf, sizeof buf, AddressOf(1)), 3);
  EXPECT_EQ(Bytes().size(), 8u);
  // No engine exists at index 1 and the network is not run, so the count of 2 below comes from
  // sending alone.
  net.Send(0, 1, {1, 2, 3});
  net.Send(0, 1, {4});
  ASSERT_EQ(lumo_GetHostStats(engine(), buf, sizeof buf, AddressOf(1)), 0);
  auto expected = IntMessage({{"otptMsgs", 2}, {"ibptRecvd", 0}, {"ibbcRecvd", 0},
                              {"ibResync", 0}, {"otptRxSent", 0}, {"otbcRxReq", 0}});
  // IntMessage writes integers only, so the address field is spelled out: name length 7 with its
  // NUL, type 10, size 4, then 10.0.0.2.
  const uint8_t ipaddr[] = {7, 'i', 'p', 'a', 'd', 'd', 'r', 0, 10, 4, 10, 0, 0, 2};
  expected.insert(expected.end(), ipaddr, ipaddr + sizeof ipaddr);
  // The length from IntMessage does not cover the appended field and must be set again.
  zp_set_u32(expected.data(), (uint32_t)expected.size());
  EXPECT_EQ(Bytes(), expected);
}

TEST_F(TuneTest, StatisticsIntoATooSmallBufferKeepWhatFitted) {
  // The header takes 8 bytes and the first two fields 17 each, 42 in all. The third needs 18 more
  // and would end at 60, past the 45 given.
  EXPECT_EQ(lumo_GetGlobalStats(engine(), buf, 45), ZP_NO_SPACE);
  EXPECT_EQ(Bytes(), IntMessage({{"otptMsgsT", 0}, {"otbcMsgsT", 0}}));
}

TEST_F(TuneTest, ResetClearsGlobalCountersOnly) {
  net.Send(0, 1, {1});
  ASSERT_EQ(engine()->stats[kOtptMsgsT], 1);
  lumo_ResetGlobalStats(engine());
  for (int32_t s : engine()->stats) EXPECT_EQ(s, 0);
  EXPECT_EQ(HostOf(net, 0, 1)->stats[kOtptMsgs], 1);
}

TEST_F(TuneTest, TuningFieldsAreTakenAsIntegersOnly) {
  // Integers narrower than 4 bytes are accepted: 2 bytes here, 1 byte for PtPtWindow below.
  uint16_t nak = 500;
  EXPECT_EQ(Apply("NakGap", ZPMSG_INT, 2, &nak), 0);
  EXPECT_EQ(engine()->tune[kNakGap], 500);
  uint16_t other = 700;
  Apply("NakGap", ZPMSG_UINT, 2, &other);
  Apply("NakGap", ZPMSG_STRING, 0, "700");
  Apply("nakGap", ZPMSG_INT, 2, &other);  // names are exact
  EXPECT_EQ(engine()->tune[kNakGap], 500);
  uint8_t window = 40;
  Apply("PtPtWindow", ZPMSG_INT, 1, &window);
  EXPECT_EQ(engine()->tune[kPtPtWindow], 40);
}

TEST_F(TuneTest, FlushTimeSetByMessagePurgesAtFiveTimesIt) {
  // The value equals the default, so only the purge interval shows that the message was taken.
  int32_t flush = 60000;
  Apply("OtBcBuffFlush", ZPMSG_INT, 4, &flush);
  EXPECT_EQ(engine()->purgeInterval, 300000u);
  // The setter takes seconds and puts the purge interval back to 5000, where a message would have
  // made it 150000.
  lumo_SetOtBcBuffFlush(engine(), 30.0f);
  EXPECT_EQ(engine()->tune[kOtBcBuffFlush], 30000);
  EXPECT_EQ(engine()->purgeInterval, 5000u);
}

TEST_F(TuneTest, OutOfRangeValuesAreIgnored) {
  struct Case {
    const char *name;
    int32_t value;
  } cases[] = {{"NakGap", 0},         {"AckmeGap", 3600001}, {"AckmeGap", -1},
               {"PtPtWindow", 0},     {"BcWinCount", 70000}, {"NakRetries", 0},
               {"BcRetReqCount", -5}, {"OtBcBuffFlush", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char before[kTuneCount * sizeof(int32_t)];
    // The whole table is compared, so a rejected value that landed in another slot would show too.
    // The call still returns 0.
    memcpy(before, engine()->tune, sizeof before);
    EXPECT_EQ(Apply(c.name, ZPMSG_INT, 4, &c.value), 0);
    EXPECT_EQ(memcmp(before, engine()->tune, sizeof before), 0);
  }
  EXPECT_EQ(engine()->purgeInterval, 5000u);
  // In seconds, 0.0005 is half a millisecond and truncates to 0, while 1e9 is far beyond what an
  // int32_t of milliseconds can hold.
  lumo_SetBcRetGap(engine(), 0.0005f);
  lumo_SetNakGap(engine(), -1.0f);
  lumo_SetAckmeGap(engine(), 1e9f);
  lumo_SetBcWinCount(engine(), 0);
  EXPECT_EQ(engine()->tune[kBcRetGap], 2500);
  EXPECT_EQ(engine()->tune[kNakGap], 2000);
  EXPECT_EQ(engine()->tune[kAckmeGap], 2000);
  EXPECT_EQ(engine()->tune[kBcWinCount], 2000);
  lumo_SetBcRetGap(engine(), 0.0125f);
  EXPECT_EQ(engine()->tune[kBcRetGap], 12);  // truncated toward zero
  // Zero is a valid offset, unlike the zero gaps, counts and windows refused above.
  lumo_SetBcReqOffset(engine(), 0);
  EXPECT_EQ(engine()->tune[kBcReqOffset], 0);
}

TEST_F(TuneTest, MessageWithoutFieldsOrMagic) {
  EXPECT_EQ(lumo_SetTuningParams(engine(), buf), ZP_FIELD_NOT_FOUND);
  // The length is a correct 8 but the magic number is not 99 55 ee aa, which gives a different
  // status from a valid message without fields.
  unsigned char junk[8] = {0, 0, 0, 8, 1, 2, 3, 4};
  EXPECT_EQ(lumo_SetTuningParams(engine(), junk), ZP_INIT_FAILURE);
}

}  // namespace
