// Listeners against the fake daemon: inbox naming, the "L" and "C" messages,
// refusals, and the dispatch of incoming envelopes to callbacks, including
// callbacks that close listeners or end their session.
#include <algorithm>
#include <functional>
#include <string>

#include "client/client_fixture.h"

using namespace zptest;

namespace {

// Every test starts from one open session whose init exchange the fake has already seen. The
// session's control inbox took serial 1 in that exchange, so s->inboxSerial stands at 2 and the
// first inbox a test makes is inbox(s, 2). The expected names and serials below all count from
// there.
class Listen : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    ASSERT_EQ(ZP_OK, open(&s));
    // Waits for the exchange to reach the fake, so that what a test sends afterwards starts at
    // index 4 of the recorded messages.
    settle(4);
  }
  // The summaries after the four messages of the init exchange.
  std::vector<std::string> after(size_t n) {
    // n is the number of further messages to wait for. The tests compare the whole remainder with
    // what they expect, so an unexpected extra message fails them as a missing one does.
    std::vector<std::string> all = settle(4 + n);
    return std::vector<std::string>(all.begin() + 4, all.end());
  }
  // Runs the loop until the recorder has n deliveries.
  bool deliveries(const Recorder &r, size_t n) {
    // Bounded by runUntil's default of 5000 ms, and satisfied by more than n deliveries as well. A
    // test that must rule out extra calls runs the loop a little longer and then checks the exact
    // size.
    return loop->runUntil([&] { return r.got.size() >= n; });
  }
  Bytes intValue(int32_t v) { return MsgBuilder().i32("n", v).bytes(); }

  Session *s = nullptr;
};

// The subject listener takes serial 2 for its companion inbox and serial 3 for itself, which is
// why the inbox made next is named with 4. The companion's "L" goes out before the listen that
// gives it as the return subject, so the daemon knows the inbox by the time it is referred to.
TEST_F(Listen, SubjectListenerUsesTwoSerialsAndAnnouncesItsCompanionFirst) {
  Listener *a = nullptr, *inbox = nullptr;
  ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &a, "A.B", Recorder::proc, nullptr));
  char name[100];
  ASSERT_EQ(ZP_OK, zp_ListenInbox(s, &inbox, name, sizeof name, Recorder::proc, nullptr));
  EXPECT_EQ(ClientTest::inbox(s, 4), name);
  EXPECT_EQ((std::vector<std::string>{"L " + ClientTest::inbox(s, 2),
                                      "L A.B return=" + ClientTest::inbox(s, 2),
                                      "L " + ClientTest::inbox(s, 4)}),
            after(3));
}

TEST_F(Listen, SystemAdvisoryListenersHaveNoCompanion) {
  Listener *l = nullptr;
  ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &l, "_ZP.INFO.SYSTEM.>", Recorder::proc, nullptr));
  EXPECT_EQ((std::vector<std::string>{"L _ZP.INFO.SYSTEM.>"}), after(1));
  // One serial was used (2 to 3), where a listener with a companion uses two.
  EXPECT_EQ(3, s->inboxSerial);
}

struct Refusal {
  const char *subject;
  int32_t result;
};

// A null subject is an argument error, while an empty or badly formed one is a subject error. A
// well-formed inbox name is refused here too, since inboxes are made through zp_ListenInbox.
TEST_F(Listen, SubjectsThatAreRefusedCreateNothing) {
  for (Refusal r : {Refusal{"_INBOX.x", ZP_INVALID_SUBJECT}, Refusal{"A..B", ZP_INVALID_SUBJECT},
                    Refusal{"", ZP_INVALID_SUBJECT}, Refusal{".A", ZP_INVALID_SUBJECT},
                    Refusal{nullptr, ZP_INVALID_ARG}}) {
    Listener *l = nullptr;
    EXPECT_EQ(r.result, zp_ListenSubject(s, &l, r.subject, Recorder::proc, nullptr))
        << (r.subject ? r.subject : "NULL");
    EXPECT_EQ(nullptr, l);
  }
  Listener *l = nullptr;
  EXPECT_EQ(ZP_INVALID_SESSION, zp_ListenSubject(nullptr, &l, "A", Recorder::proc, nullptr));
  EXPECT_EQ(ZP_INVALID_SESSION, zp_ListenInbox(nullptr, &l, nullptr, 0, Recorder::proc, nullptr));
  // The serial has not moved: a refused call must not use up a number, or later inbox names would
  // shift.
  EXPECT_EQ(2, s->inboxSerial);
  EXPECT_TRUE(after(0).empty());
}

TEST_F(Listen, InboxNameBufferOneByteShortCreatesNothing) {
  // Taken before the failing call. It can still be the expected name of the second call only
  // because the failure leaves the serial at 2.
  std::string expected = ClientTest::inbox(s, 2);
  std::vector<char> name(expected.size());  // no room for the NUL
  Listener *l = nullptr;
  EXPECT_EQ(ZP_INVALID_ARG,
            zp_ListenInbox(s, &l, name.data(), (uint32_t)name.size(), Recorder::proc, nullptr));
  EXPECT_EQ(2, s->inboxSerial);
  // Exactly the name plus its NUL, the smallest buffer that is accepted.
  name.resize(expected.size() + 1);
  EXPECT_EQ(ZP_OK,
            zp_ListenInbox(s, &l, name.data(), (uint32_t)name.size(), Recorder::proc, nullptr));
  EXPECT_EQ(expected, name.data());
}

TEST_F(Listen, CloseSendsTheCompanionsCloseFirstAndRefusesStaleHandles) {
  Listener *a = nullptr;
  ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &a, "A.B", Recorder::proc, nullptr));
  ASSERT_EQ(ZP_OK, zp_Close(s, a));
  EXPECT_EQ(ZP_INVALID_LISTENER, zp_Close(s, a));
  EXPECT_EQ(ZP_INVALID_LISTENER, zp_Close(s, nullptr));
  // The handle is stale here as well, so this result shows that the session is checked before the
  // listener.
  EXPECT_EQ(ZP_INVALID_SESSION, zp_Close(nullptr, a));
  std::string companion = ClientTest::inbox(s, 2);
  // Four messages in all: the three refused closes above sent nothing.
  EXPECT_EQ((std::vector<std::string>{"L " + companion, "L A.B return=" + companion,
                                      "C " + companion, "C A.B"}),
            after(4));
}

// A closed listener's memory is soon reused by the next listener made; the
// old handle must still be refused, and the new listener live on.
TEST_F(Listen, StaleHandleIsRefusedAfterANewListenerIsMade) {
  Recorder r;
  std::string newest;
  for (int round = 0; round < 20; round++) {
    Listener *old = nullptr, *fresh = nullptr;
    // A null name buffer of size 0 is accepted when the caller does not want to know the inbox
    // name.
    ASSERT_EQ(ZP_OK, zp_ListenInbox(s, &old, nullptr, 0, Recorder::proc, &r));
    ASSERT_EQ(ZP_OK, zp_Close(s, old));
    char name[100];
    ASSERT_EQ(ZP_OK, zp_ListenInbox(s, &fresh, name, sizeof name, Recorder::proc, &r));
    EXPECT_EQ(ZP_INVALID_LISTENER, zp_Close(s, old)) << "round " << round;
    newest = name;
    // The last round leaves its fresh inbox open, so that it can show below that it still
    // receives.
    if (round + 1 < 20) {
      ASSERT_EQ(ZP_OK, zp_Close(s, fresh));
    }
  }
  // Only the closes the application asked for went out; the newest inbox
  // still receives.
  std::vector<std::string> sent = after(80 - 1);
  // Each round makes two inboxes, and an inbox has no companion, so 20 rounds give 40 "L"
  // messages. The closes are 20 of old handles and 19 of fresh ones, 39 in all, which makes the 79
  // awaited above. A stale close that took effect would add another "C".
  EXPECT_EQ(39, std::count_if(sent.begin(), sent.end(),
                              [](const std::string &m) { return m.rfind("C ", 0) == 0; }));
  fake->send(dataEnvelope("D", newest, intValue(7)));
  EXPECT_TRUE(deliveries(r, 1));
}

TEST_F(Listen, NullCallbackIsRefusedAndCreatesNothing) {
  struct Entry {
    const char *name;
    std::function<int32_t(Listener **)> call;
  };
  for (const Entry &e : {
           Entry{"zp_ListenSubject",
                 [&](Listener **l) { return zp_ListenSubject(s, l, "A", nullptr, nullptr); }},
           Entry{"zp_ListenInbox",
                 [&](Listener **l) { return zp_ListenInbox(s, l, nullptr, 0, nullptr, nullptr); }},
           Entry{"zp_Rpc",
                 [&](Listener **l) {
                   // The callback is checked before the inbox is made. A bad subject behaves
                   // differently in zp_Rpc: there the inbox already exists and stays with the
                   // caller.
                   return zp_Rpc(s, l, "A", ZPMSG_STRING, 0, "x", nullptr, nullptr);
                 }},
       }) {
    Listener *l = nullptr;
    EXPECT_EQ(ZP_INVALID_ARG, e.call(&l)) << e.name;
    EXPECT_EQ(nullptr, l) << e.name;
  }
  EXPECT_EQ(2, s->inboxSerial);
  EXPECT_TRUE(after(0).empty());
}

TEST_F(Listen, ListenerOfAnotherSessionIsRefused) {
  Session *t = nullptr;
  ASSERT_EQ(ZP_OK, open(&t));
  Listener *l = nullptr;
  ASSERT_EQ(ZP_OK, zp_ListenSubject(t, &l, "A", Recorder::proc, nullptr));
  EXPECT_EQ(ZP_INVALID_LISTENER, zp_Close(s, l));
  // The refused close left the listener untouched, so its own session can still close it.
  EXPECT_EQ(ZP_OK, zp_Close(t, l));
}

TEST_F(Listen, WildcardAndExactListenersEachGetTheMessageOnce) {
  Recorder wild, exact, other;
  Listener *l1, *l2, *l3;
  ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &l1, "A.*", Recorder::proc, &wild));
  ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &l2, "A.B", Recorder::proc, &exact));
  ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &l3, "A.C", Recorder::proc, &other));
  fake->send(dataEnvelope("D", "A.B", intValue(42), "_INBOX.X.1"));
  // No listener here matches Q. The fake sends it regardless of what was listened to, so the
  // client itself has to match subjects before it calls anyone.
  fake->send(dataEnvelope("D", "Q", intValue(1)));
  ASSERT_TRUE(deliveries(wild, 1) && deliveries(exact, 1));
  // Gives a second, unwanted delivery time to show up before the exact counts are checked.
  loop->runFor(50);
  for (Recorder *r : {&wild, &exact}) {
    ASSERT_EQ(1u, r->got.size());
    const Delivery &d = r->got[0];
    EXPECT_EQ(s, d.session);
    EXPECT_EQ("A.B", d.subject);
    EXPECT_EQ("_INBOX.X.1", d.reply);
    EXPECT_EQ(ZPMSG_MSG, d.type);
    EXPECT_EQ(r, d.closure);
    // A separate session record for reading the value, so that the session under test is not used
    // for it.
    Session scratch{};
    int32_t n = 0;
    EXPECT_EQ(ZP_OK, zpmsg_GetConv(&scratch, d.data.data(), "n", ZPMSG_INT, 4, &n));
    EXPECT_EQ(42, n);
  }
  EXPECT_TRUE(other.got.empty());
}

TEST_F(Listen, EachCallbackGetsItsOwnConvertedValue) {
  // The first callback's own read overwrites the session's scratch area; the
  // second must still see the value that arrived.
  Recorder first, second;
  // Runs after the recorder has copied the value, so it can disturb what later callbacks see but
  // not this listener's own record.
  first.action = [this](const Delivery &) {
    Bytes other = MsgBuilder().i32("m", 7).bytes();
    uint32_t type, size;
    void *data;
    zpmsg_Get(s, other.data(), "m", &type, &size, &data);
  };
  Listener *l1, *l2;
  ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &l1, "N", Recorder::proc, &first));
  ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &l2, "N", Recorder::proc, &second));
  // Four different bytes, so a value left in the wrong byte order would show: reversed, it would
  // read 0x04030201.
  int32_t value = 0x01020304;
  // The data field is a plain integer rather than a nested message, so it has to be converted
  // before the callback gets it.
  fake->send(MsgBuilder().str("mtype", "D").subject("sub", "N").i32("data", value).bytes());
  ASSERT_TRUE(deliveries(first, 1) && deliveries(second, 1));
  for (Recorder *r : {&first, &second}) {
    ASSERT_EQ(ZPMSG_INT, r->got[0].type);
    // The size must be settled before the memcpy below reads four bytes.
    ASSERT_EQ(4u, r->got[0].data.size());
    int32_t got;
    memcpy(&got, r->got[0].data.data(), 4);
    EXPECT_EQ(value, got);
  }
}

TEST_F(Listen, ListenerClosedByAnEarlierCallbackIsNotCalled) {
  // Whichever of three listeners runs first closes the other two.
  Recorder r[3];
  Listener *l[3];
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &l[i], "K", Recorder::proc, &r[i]));
    // i is captured by value because the loop goes on changing it, while the arrays are shared by
    // reference. If a second callback ran after all, its closes would meet listeners already
    // closed and fail the check, in addition to the count at the end.
    r[i].action = [&, i](const Delivery &) {
      for (int j = 0; j < 3; j++)
        if (j != i) {
          EXPECT_EQ(ZP_OK, zp_Close(s, l[j]));
        }
    };
  }
  fake->send(dataEnvelope("D", "K", intValue(1)));
  // Which of the three runs first is left open, so the wait is for the sum of their deliveries.
  loop->runUntil([&] { return r[0].got.size() + r[1].got.size() + r[2].got.size() >= 1; });
  loop->runFor(50);
  EXPECT_EQ(1u, r[0].got.size() + r[1].got.size() + r[2].got.size());
}

// Closing the listener whose callback is running must not lose the way to the next one: both get
// the first message although each removes itself during the walk.
TEST_F(Listen, ListenerClosingItselfLetsTheWalkGoOn) {
  Recorder r[2];
  Listener *l[2];
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &l[i], "K", Recorder::proc, &r[i]));
    r[i].action = [&, i](const Delivery &) { EXPECT_EQ(ZP_OK, zp_Close(s, l[i])); };
  }
  fake->send(dataEnvelope("D", "K", intValue(1)));
  ASSERT_TRUE(deliveries(r[0], 1) && deliveries(r[1], 1));
  // The fake sends this whether or not anyone listens, so both counts staying at 1 shows that the
  // closes took effect in the client.
  fake->send(dataEnvelope("D", "K", intValue(2)));
  loop->runFor(50);
  EXPECT_EQ(1u, r[0].got.size());
  EXPECT_EQ(1u, r[1].got.size());
}

TEST_F(Listen, ListenerCreatedDuringADispatchMissesThatMessage) {
  Recorder r, late;
  Listener *l = nullptr, *made = nullptr;
  r.action = [&](const Delivery &) {
    // This callback also gets the second message. Without the check it would make another listener
    // then and overwrite the handle.
    if (made == nullptr) {
      ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &made, "J", Recorder::proc, &late));
    }
  };
  ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &l, "J", Recorder::proc, &r));
  fake->send(dataEnvelope("D", "J", intValue(1)));
  ASSERT_TRUE(deliveries(r, 1));
  // Time for a wrong delivery of the first message to the new listener to appear. The second
  // message then shows that the listener does work.
  loop->runFor(30);
  EXPECT_TRUE(late.got.empty());
  fake->send(dataEnvelope("D", "J", intValue(2)));
  ASSERT_TRUE(deliveries(late, 1));
}

TEST_F(Listen, TermInsideACallbackUnderMainLoopEndsTheLoopAndCallsNoOneElse) {
  Recorder r1, r2;
  Listener *l1, *l2;
  int calls = 0;
  // Both listeners share this action, so the test does not depend on which runs first. The count
  // keeps a wrongly made second call from ending the session again, and such a call shows up as
  // calls == 2.
  auto term = [&](const Delivery &) {
    if (++calls == 1) {
      EXPECT_EQ(ZP_OK, zp_Term(s));
    }
  };
  r1.action = term;
  r2.action = term;
  ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &l1, "T", Recorder::proc, &r1));
  ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &l2, "T", Recorder::proc, &r2));
  fake->send(dataEnvelope("D", "T", intValue(1)));
  zpevm_AddContextReference(context);  // zp_MainLoop's return releases one
  zp_MainLoop(s);                       // returns once the callback ended the session
  ended(s);
  EXPECT_EQ(1, calls);
  EXPECT_TRUE(fake->waitForTerminations(1));
}

// Of the three envelopes, one is reported. The INFO advisory is passed over in silence, and so is
// the last one, whose subject looks like a warning but whose mtype is "D" and not "A".
TEST_F(Listen, AdvisoryNobodyTakesIsReportedOnStandardError) {
  ::testing::internal::CaptureStderr();
  fake->send(advisoryEnvelope("INFO", "X"));
  fake->send(advisoryEnvelope("WARN", "Y"));
  fake->send(dataEnvelope("D", "_ZP.WARN.SYSTEM.Z", intValue(1)));
  Recorder mark;
  Listener *l;
  ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &l, "MARK", Recorder::proc, &mark));
  fake->send(dataEnvelope("D", "MARK", intValue(1)));
  // The mark is sent last on the same connection, so its arrival means the envelopes before it
  // have been dispatched and whatever they print is in the captured text.
  deliveries(mark, 1);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      "Zephyl Error Not Handled by User Program:\n"
      "{ mtype=\"A\" sub=[_ZP.WARN.SYSTEM.Y] data={ ADV_CLASS=\"WARN\" ADV_SOURCE=\"SYSTEM\" "
      "ADV_NAME=\"Y\"}}\n",
      err);
}

TEST_F(Listen, MalformedEnvelopesAreDroppedAndTheSessionGoesOn) {
  Recorder r;
  Listener *l;
  ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &l, "M", Recorder::proc, &r));
  Bytes value = intValue(1);
  // Would be a valid reply subject if it ended with a NUL, so the missing terminator alone is what
  // gets it left out below.
  unsigned char noNul[] = {'M', 'X'};
  std::vector<Bytes> bad = {
      MsgBuilder().subject("sub", "M").msg("data", value).bytes(),            // no mtype
      MsgBuilder().i32("mtype", 68).subject("sub", "M").bytes(),              // mtype not a text
      MsgBuilder().str("mtype", "").subject("sub", "M").bytes(),              // empty mtype
      MsgBuilder().str("mtype", "D").msg("data", value).bytes(),              // no subject
      MsgBuilder().str("mtype", "D").str("sub", "M").msg("data", value).bytes(),  // text subject
      MsgBuilder().str("mtype", "D").subject("sub", "M").bytes(),             // no data
      MsgBuilder().str("mtype", "X").subject("sub", "M").msg("data", value).bytes(),
      Bytes(30, 0xEE),                                                        // no message
  };
  // A subject field whose bytes are not a subject: a token longer than it.
  Bytes broken = MsgBuilder().str("mtype", "D").subject("sub", "M").msg("data", value).bytes();
  // The encoded subject "M": a total length of 6 in two bytes, one token, and that token's length
  // of 3, which counts the length byte, the letter and the NUL.
  const unsigned char subj[] = {0, 6, 1, 3, 'M', 0};
  auto at = std::search(broken.begin(), broken.end(), subj, subj + sizeof subj);
  // Without this check, a pattern that was not found would make the next line write past the end
  // of the bytes.
  ASSERT_NE(broken.end(), at);
  // The token now claims 9 bytes inside a subject of 6, so reading it by its own length would run
  // beyond the field.
  at[3] = 9;
  bad.push_back(broken);
  for (const Bytes &b : bad) fake->send(b);
  // A reply that is not a subject, or not terminated, is left out.
  fake->send(MsgBuilder().str("mtype", "D").subject("sub", "M").str("return", "A..B").msg("data", value).bytes());
  fake->send(MsgBuilder()
                 .str("mtype", "D")
                 .subject("sub", "M")
                 .raw("return", ZPMSG_STRING, noNul, 2)
                 .msg("data", value)
                 .bytes());
  // These two follow the nine malformed envelopes, so their arrival also shows that the session
  // survived those.
  ASSERT_TRUE(deliveries(r, 2));
  EXPECT_EQ("(none)", r.got[0].reply);
  EXPECT_EQ("(none)", r.got[1].reply);
  loop->runFor(50);
  EXPECT_EQ(2u, r.got.size());
}

TEST_F(Listen, LongSubjectsAndUnterminatedStringsReachTheCallbackWhole) {
  Recorder r;
  Listener *l;
  ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &l, "_ZP.INFO.SYSTEM.LISTEN.START.>", Recorder::proc, &r));
  std::string listened;
  // Ten tokens of 6 characters, eighty of 7 and 89 dots make 709. With the 29 of the prefix the
  // subject has 738 characters.
  for (int i = 0; i < 90; i++) listened += std::string(i ? "." : "") + "token" + std::to_string(i);
  std::string subject = "_ZP.INFO.SYSTEM.LISTEN.START." + listened;
  ASSERT_GT(subject.size(), 600u);
  // Three bytes with no NUL, sent with exactly that size.
  const char text[] = {'a', 'b', 'c'};
  fake->send(MsgBuilder()
                 .str("mtype", "A")
                 .subject("sub", subject)
                 .raw("data", ZPMSG_STRING, text, sizeof text)
                 .bytes());
  ASSERT_TRUE(deliveries(r, 1));
  EXPECT_EQ(subject, r.got[0].subject);
  EXPECT_EQ(ZPMSG_STRING, r.got[0].type);
  // The comparison covers every byte delivered, so the size given to the callback is 3 and does
  // not count a terminator.
  EXPECT_EQ("abc", r.got[0].text());
  // The last of the three bytes is 'c', so this holds only if the library put a NUL right behind
  // them, where a callback that treats the value as a C string needs it.
  EXPECT_TRUE(r.got[0].terminated);
}

}  // namespace
