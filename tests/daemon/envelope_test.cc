// The envelope: building into the global buffer (growth, field order,
// bytes), keeping a held envelope intact, reading untrusted envelopes;
// and the small utilities every daemon module uses.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "daemon/envelope.h"
#include "daemon_fixture.h"

using namespace daemontest;

namespace {

// Checks how envelopes are built in the process-wide zpd.globalMsgBuf and read back, along with
// address text, buffer growth and host ids in subjects. BuildAMessage writes mtype, sub, data and
// return into the shared buffer, and ReadEnvelope picks those fields out of a byte block. Because
// the buffer outlives a test, its capacity and contents carry over, and a test that depends on the
// size must set it first. A block still needed across another build has to be kept by an
// EnvelopeHold. The builder reports success as 1, while the zpmsg calls and ExpandMsgBuf report it
// as 0.
class Envelope_ : public DaemonFixture {};

// Makes a message of exactly total bytes. The overhead is 16 bytes for short values and 18 for
// long ones: 100 takes a filler of 84, and 500 one of 482. Totals of 136 and 137 cannot be
// reached, since 120 bytes of filler already make 138, and the length check below would fail for
// them.
Msg carried(uint32_t total) {
  // The header, then "fill": length byte, name and NUL, type, code, and a
  // 2-byte length word for values above 119 bytes.
  Msg m(total + 64);
  Bytes filler(total - 16 <= 119 ? total - 16 : total - 18);
  m.add("fill", ZPMSG_OPAQUE, (uint32_t)filler.size(), filler.data());
  EXPECT_EQ(total, m.length());
  return m;
}

TEST(DaemonUtilities, HostIdOfAnAddress) {
  char buf[16];
  // inet_addr gives network byte order, so the text follows the dotted order on any machine. Eight
  // hex digits and the NUL fit easily in buf.
  EXPECT_STREQ("0A010203", ipAddrToStr(inet_addr("10.1.2.3"), buf));
  EXPECT_STREQ("C0A80101", ipAddrToStr(inet_addr("192.168.1.1"), buf));
}

TEST(DaemonUtilities, ExpandMsgBufKeepsOrCopiesIntoAnOwnedBlock) {
  unsigned char block[100];
  for (int i = 0; i < 100; ++i) block[i] = (unsigned char)i;
  // The last member, owned, is 0 because block lies on the stack. Growing must therefore copy into
  // a new heap block and must not reallocate or free this one.
  MsgBuf buf = {block, 100, 0};
  // A request below the present capacity changes nothing, not even ownership.
  EXPECT_EQ(0, ExpandMsgBuf(&buf, 50));
  EXPECT_EQ(block, buf.data);
  EXPECT_EQ(0, buf.owned);
  EXPECT_EQ(0, ExpandMsgBuf(&buf, 300));
  EXPECT_NE(block, buf.data);
  EXPECT_EQ(300u, buf.capacity);
  EXPECT_EQ(1, buf.owned);
  EXPECT_EQ(0, memcmp(block, buf.data, 100));
  EXPECT_EQ(0, ExpandMsgBuf(&buf, 400));  // owned: grown in place
  EXPECT_EQ(400u, buf.capacity);
  EXPECT_EQ(99, static_cast<unsigned char *>(buf.data)[99]);
  free(buf.data);
}

TEST_F(Envelope_, GlobalBufferGrowsOnlyBeyondTheMargin) {
  Bytes s = subject("A.B");
  // An earlier test may have grown the shared buffer, so it is replaced by one of the known size
  // of 2000.
  free(zpd.globalMsgBuf.data);
  zpd.globalMsgBuf = {malloc(2000), 2000, 1};
  ASSERT_EQ(1, BuildAMessage("D", s.data(), carried(500).data(), nullptr));
  EXPECT_EQ(2000u, zpd.globalMsgBuf.capacity);
  ASSERT_EQ(1, BuildAMessage("D", s.data(), carried(600).data(), nullptr));
  // The capacity becomes 1500 more than the 600 bytes carried. With the same margin 500 needs
  // exactly 2000, which is why the build before did not grow the buffer.
  EXPECT_EQ(2100u, zpd.globalMsgBuf.capacity);
  ASSERT_EQ(1, BuildAMessage("D", s.data(), carried(100).data(), nullptr));
  // A smaller message does not shrink the buffer.
  EXPECT_EQ(2100u, zpd.globalMsgBuf.capacity);
}

TEST_F(Envelope_, BuildsTheFieldsInOrderByteForByte) {
  Bytes s = subject("A.B");
  Msg data;
  data.i32("n", 7);
  ASSERT_EQ(1, BuildAMessage("A", s.data(), data.data(), "_INBOX.r"));
  Msg expected;
  expected.str("mtype", "A").add("sub", ZPMSG_SUBJECT, 0, s.data()).msg("data", data)
      .str("return", "_INBOX.r");
  uint32_t length = 0;
  // The buffer is larger than the message in it, so the comparison takes the length from the
  // message and leaves out the unused tail.
  ASSERT_EQ(0, zpmsg_Length(nullptr, zpd.globalMsgBuf.data, &length));
  EXPECT_EQ(expected.bytes(), Bytes(static_cast<unsigned char *>(zpd.globalMsgBuf.data),
                                    static_cast<unsigned char *>(zpd.globalMsgBuf.data) + length));
  // The carried data must be a message itself; otherwise the build reports 0.
  EXPECT_EQ(0, BuildAMessage("A", s.data(), "not a message", nullptr));
}

TEST_F(Envelope_, LongSubjectAndReturnStillFitWhole) {
  // The return text alone is larger than a 2000-byte buffer, and the subject adds 799 characters
  // of text: 100 tokens of 7 letters and 99 dots. Room counted from the small carried message
  // alone would not do.
  std::string text, ret(3000, 'r');
  for (int i = 0; i < 100; ++i) text += (i ? "." : "") + std::string(7, (char)('a' + i % 26));
  Bytes s = subject(text.c_str());
  // The helper gives an empty vector when the text cannot be converted, and its data() would be no
  // subject to pass on.
  ASSERT_FALSE(s.empty());
  ASSERT_EQ(1, BuildAMessage("D", s.data(), carried(100).data(), ret.c_str()));
  Envelope env;
  // The received size is an upper bound: passing the whole capacity works although the message is
  // shorter.
  ASSERT_TRUE(ReadEnvelope(zpd.globalMsgBuf.data, zpd.globalMsgBuf.capacity, &env));
  EXPECT_STREQ(ret.c_str(), env.returnText);
  EXPECT_EQ(0, memcmp(s.data(), env.sub, s.size()));
}

TEST_F(Envelope_, HeldEnvelopeSurvivesTheNextBuild) {
  Bytes a = subject("A"), b = subject("B");
  Msg data;
  data.str("x", "first");
  ASSERT_EQ(1, BuildAMessage("D", a.data(), data.data(), nullptr));
  const void *held = zpd.globalMsgBuf.data;
  // A copy of the bytes, since comparing the held block with itself later would prove nothing.
  Bytes before = Bytes(static_cast<const unsigned char *>(held),
                       static_cast<const unsigned char *>(held) + 64);
  {
    // While the hold is in scope, a build must leave this block readable and unchanged, even when
    // the global buffer moves to another block.
    EnvelopeHold hold(held);
    Msg big(8000);
    Bytes filler(5000, 7);
    big.add("f", ZPMSG_OPAQUE, (uint32_t)filler.size(), filler.data());
    ASSERT_EQ(1, BuildAMessage("D", b.data(), big.data(), nullptr));  // grows: a new block
    EXPECT_NE(held, zpd.globalMsgBuf.data);
    EXPECT_EQ(before, Bytes(static_cast<const unsigned char *>(held),
                            static_cast<const unsigned char *>(held) + 64));
  }
  // Without a hold the buffer is reused in place.
  const void *now = zpd.globalMsgBuf.data;
  ASSERT_EQ(1, BuildAMessage("D", a.data(), data.data(), nullptr));
  EXPECT_EQ(now, zpd.globalMsgBuf.data);
}

// Envelopes from outside: the whole message must be well formed, and a
// field counts only with its type, a nonzero size, a NUL inside a string
// and a well-formed subject.
TEST_F(Envelope_, UntrustedFieldsCountOnlyWhenSound) {
  Msg good;
  good.str("mtype", "D").sub("sub", "A.B").str("return", "R");
  Envelope env;
  ASSERT_TRUE(ReadEnvelope(good.data(), good.length(), &env));
  EXPECT_STREQ("D", env.mtype);
  EXPECT_STREQ("R", env.returnText);
  ASSERT_NE(nullptr, env.sub);
  EXPECT_EQ(2, subjNumTokens(env.sub));

  Msg unterminated;
  // The explicit sizes leave out the NUL. The message is still well formed, so the read succeeds
  // and just these two fields are missing; a caller must check each pointer even after success.
  unterminated.add("mtype", ZPMSG_STRING, 1, "D").add("return", ZPMSG_STRING, 2, "RR");
  ASSERT_TRUE(ReadEnvelope(unterminated.data(), unterminated.length(), &env));
  EXPECT_EQ(nullptr, env.mtype);
  EXPECT_EQ(nullptr, env.returnText);

  Msg wrongTypes;
  // The names are right but the types are not. A sub holding the text A.B as a string does not
  // count as a subject.
  wrongTypes.i32("mtype", 68).str("sub", "A.B").i32("return", 1);
  ASSERT_TRUE(ReadEnvelope(wrongTypes.data(), wrongTypes.length(), &env));
  EXPECT_EQ(nullptr, env.mtype);
  EXPECT_EQ(nullptr, env.sub);
  EXPECT_EQ(nullptr, env.returnText);

  Msg empty;
  empty.add("mtype", ZPMSG_STRING, 1, "");
  ASSERT_TRUE(ReadEnvelope(empty.data(), empty.length(), &env));
  EXPECT_STREQ("", env.mtype);  // a NUL alone is a string of size 1

  struct Bad {
    const char *why;
    Bytes bytes;
    // Kept apart from the vector's size so that a case can claim fewer bytes than the message
    // states.
    uint32_t received;
  };
  Bytes b = good.bytes();
  Bytes longer = b;
  // The total is a big-endian word in the first four bytes, so index 3 is its lowest byte.
  longer[3] += 1;  // total one byte beyond what arrived
  Bytes magic = b;
  magic[4] ^= 0xFF;
  Bytes field = b;
  field[8] = 60;  // the first name's length runs past the message
  for (const Bad &bad : {Bad{"short", Bytes(b.begin(), b.begin() + 7), 7},
                         Bad{"beyond received", longer, (uint32_t)b.size()},
                         Bad{"magic", magic, (uint32_t)b.size()},
                         Bad{"field overrun", field, (uint32_t)b.size()},
                         Bad{"truncated", b, (uint32_t)b.size() - 1}}) {
    EXPECT_FALSE(ReadEnvelope(bad.bytes.data(), bad.received, &env)) << bad.why;
    // env still holds the empty string of the read before, so a null here shows that a failed read
    // clears old results.
    EXPECT_EQ(nullptr, env.mtype) << bad.why;
  }
}

// Route fields are known by their names at the top level alone, whatever
// their type; a carried message may hold anything.
TEST_F(Envelope_, RouteFieldsAtTheTopLevel) {
  struct Case {
    const char *name;
    bool nested;
    // The near misses r, rx, roo and or show that the whole name has to match, not a prefix or a
    // set of letters.
    bool found;
  } cases[] = {{"ro", false, true},  {"ri", false, true},  {"rq", false, true},
               {"rh", false, true},  {"r", false, false},  {"rx", false, false},
               {"roo", false, false}, {"or", false, false}, {"ro", true, false}};
  for (const Case &c : cases) {
    Msg inner;
    inner.i32(c.name, 7);
    Msg env;
    env.str("mtype", "D").sub("sub", "A.B");
    if (c.nested) {
      env.msg("data", inner);
    } else {
      // Here the field is a string and in the nested case an integer.
      env.str("data", "x").str(c.name, "forged");
    }
    // The call gets no received length, unlike ReadEnvelope.
    EXPECT_EQ(c.found, EnvelopeHasRouteFields(env.data())) << c.name << " nested=" << c.nested;
  }
}

TEST(AddressingRule, HostIdTokens) {
  uint32_t addr = 0;
  // The second token is read as hex and returned in network byte order. Lower case and a dropped
  // leading zero are accepted, so a000002 gives the same host as 0A000002.
  EXPECT_TRUE(SubjectHostId(subject("_INBOX.0A000002.x").data(), &addr));
  EXPECT_EQ(inet_addr("10.0.0.2"), addr);
  EXPECT_TRUE(SubjectHostId(subject("_INBOX.a000002.x").data(), &addr));
  // Refused are a token that is not hex, address zero, nine digits, a missing token, and the sign
  // and 0x prefix that a plain strtoul would accept.
  for (const char *bad : {"_INBOX.zz.x", "_INBOX.00000000.x", "_INBOX.0A0000021.x", "_INBOX",
                          "_INBOX.+A.x", "_INBOX.0x12.x"})
    EXPECT_FALSE(SubjectHostId(subject(bad).data(), &addr)) << bad;
  EXPECT_TRUE(SubjectIsAddressed(subject("_DIRECT.0A000002").data()));
  // The host id is valid here, but the first token must match as a whole, so _INBOXX is not taken
  // for _INBOX.
  EXPECT_FALSE(SubjectIsAddressed(subject("_INBOXX.0A000002").data()));
}

}  // namespace
