// Subscription management against a hand-driven daemon: event sequences in,
// active/inactive callbacks, records and queries out.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/subject.h"
#include "router/fakes.h"
#include "router/zpsm.h"

namespace {

// Each test drives a subscription environment by hand: the fake host's timers are advanced, its
// queries are answered and advisories are published or the internal handlers called directly. The
// environment's callbacks reach the fixture through the closure pointer and append short texts to
// a shared event list, "+A.B" for active and "-A.B" for inactive, which the tests take and
// compare. Synchronisation has to come first where a test wants plain tracking, because the first
// phase asks each host in turn and treats events differently. Time moves only when a test advances
// it, so the 10 ms start delay and the 15 s query timeout are checked to the millisecond.
class Zpsm : public ::testing::Test {
 protected:
  Zpsm() : host(Addr(1)) {}
  ~Zpsm() override {
    // This runs before the members are destroyed, so the host is still alive while the environment
    // closes its listens and timers. A test that destroys the environment itself must set env to
    // nullptr, or it would be destroyed a second time here.
    if (env) zpsm_Destroy(env);
  }

  // A failed ASSERT in a helper returns from the helper only, and the test body goes on. With no
  // texts the environment gets a count of 0 and follows every subject; with texts it follows just
  // those.
  void init(std::vector<const char *> texts = {}) {
    ASSERT_EQ(0, zpsm_InitD(&env, &host, activeCB, inactiveCB, errorCB, this, texts.data(),
                            static_cast<int32_t>(texts.size())));
    // The in-sync callback is installed before any timer has been advanced, so the end of
    // synchronisation cannot slip by unrecorded.
    zpsm_SetInSyncCB(env, inSyncCB);
  }
  // Starts synchronisation and answers every query with nothing.
  void initInSync() {
    init();
    // Ten milliseconds fire the start timer, which sends the sessions query. The empty reply then
    // ends the only host's turn, and clearing the events drops the "in sync" entry so that a test
    // starts with an empty list.
    host.timers_.advance(10);
    TestMsg none;
    host.reply(none);  // no sessions on this host
    ASSERT_EQ(SM_IN_SYNC, zpsm_State(env));
    events.clear();
  }

  static void activeCB(Session *, SmEnv *, const void *subject, SmActiveSubject *, void *closure) {
    static_cast<Zpsm *>(closure)->record("+", subject);
  }
  static void inactiveCB(Session *, SmEnv *, const void *subject, SmActiveSubject *r,
                         void *closure) {
    Zpsm *self = static_cast<Zpsm *>(closure);
    self->record("-", subject);
    // The event is recorded before the lock is cleared, because clearing can be what ends the
    // record whose subject was passed in.
    if (self->unlockInInactive) zpsm_ClearSubjectLock(self->env, r);
  }
  static void errorCB(Session *, SmEnv *, int32_t code, void *closure) {
    static_cast<Zpsm *>(closure)->events.push_back("error " + std::to_string(code));
  }
  static void inSyncCB(Session *, SmEnv *, void *closure) {
    static_cast<Zpsm *>(closure)->events.push_back("in sync");
  }
  void record(const char *sign, const void *subject) {
    char text[SUBJ_TEXT_MAX_LENGTH];
    subjToString(text, sizeof text, subject, '.');
    events.push_back(std::string(sign) + text);
  }
  // Joins the events with single spaces and empties the list, so an assertion sees just what
  // happened since the previous take. Events "+A.B" and "in sync" give "+A.B in sync", and no
  // events give an empty string, which is how tests assert that nothing was called.
  std::string take() {
    std::string all;
    for (auto &e : events) all += (all.empty() ? "" : " ") + e;
    events.clear();
    return all;
  }
  // Separates two cases a plain count would merge: -1 means that there is no record for exactly
  // this subject, while 0 means a record without sessions, such as one kept by a lock.
  int32_t count(const char *subject) {
    SmActiveSubject *r = nullptr;
    if (zpsm_FindSubject(env, S(subject).data(), &r) != 0) return -1;
    return zpsm_CountSessionsForSubject(r);
  }

  FakeSmHost host;
  SmEnv *env = nullptr;
  std::vector<std::string> events;
  bool unlockInInactive = false;
};

TEST(ZpsmTexts, ErrorTextsAndQueryBuilder) {
  struct Case {
    int32_t code;
    const char *text;
  } cases[] = {{0, "no error"},
               {1, "Unable to initialize a subscription management environment"},
               {2, "The Zephyl session parameter was invalid"},
               {3, "One or more arguments were invalid"},
               {4, "The subject was not valid"},
               {5, "There was not enough memory available"},
               {6, "The response message from a query was not the proper type"},
               {7, "A query to gather information fro a daemon failed"},
               {8, "A routine was passed an invalid environment handle"},
               {9, "A routine was passed an invalid subject id"},
               {10, "A routine was passed an invalid session id"},
               {11, "The requested subject was not found"},
               {12, "*** unknown error ***"},
               {-1, "*** unknown error ***"}};
  for (const Case &c : cases) EXPECT_STREQ(c.text, zpsm_ErrorText(nullptr, c.code)) << c.code;

  Session session{};
  unsigned char buf[64];
  // Seven bytes cannot hold even the eight-byte start of a message, so the space error comes back.
  // The next three calls have room enough but an operation or topic just outside the accepted
  // ranges, 1 to 2 and 1 to 7, and get the argument error 3.
  EXPECT_EQ(ZP_NO_SPACE, zpdcm_InitMsg(&session, buf, 7, 1, 2));
  EXPECT_EQ(3, zpdcm_InitMsg(&session, buf, sizeof buf, 3, 2));
  EXPECT_EQ(3, zpdcm_InitMsg(&session, buf, sizeof buf, 1, 0));
  EXPECT_EQ(3, zpdcm_InitMsg(&session, buf, sizeof buf, 1, 8));
  ASSERT_EQ(0, zpdcm_InitMsg(&session, buf, sizeof buf, 1, 6));
  // The first four bytes are the total length, 32, high byte first. After the eight-byte start,
  // the length-prefixed name "op" takes four bytes and two more precede its value, so "get" begins
  // at 8 + 4 + 2 = 14. In the same way the topic begins at 26, and its six bytes with the
  // terminator end at 32.
  const unsigned char expected[] = {0, 0, 0, 32, 0x99, 0x55, 0xee, 0xaa,
                                    3, 'o', 'p', 0, 8, 4, 'g', 'e', 't', 0,
                                    5, 'w', 'h', 'a', 't', 0, 8, 6, 's', 't', 'a', 't', 's', 0};
  EXPECT_EQ(0, memcmp(expected, buf, sizeof expected));
  // "set" with the last topic.
  ASSERT_EQ(0, zpdcm_InitMsg(&session, buf, sizeof buf, 2, 7));
  // The value "set" is as long as "get", so the offsets 14 and 26 hold for this message too.
  EXPECT_EQ(0, memcmp("set", buf + 14, 4));
  EXPECT_EQ(0, memcmp("hosts", buf + 26, 6));
}

TEST_F(Zpsm, ListensOfTheEnvironmentAndItsEnd) {
  init();
  EXPECT_EQ(6u, host.openListens());  // host stop, listen start/stop, session stop, host start/status
  EXPECT_EQ(SM_STARTING, zpsm_State(env));
  ASSERT_EQ(0, zpsm_Destroy(env));
  EXPECT_EQ(0u, host.openListens());
  EXPECT_EQ(0u, host.timers_.pending());  // the start timer went with it
  // The destroyed handle is still passed here, and each call must recognise it: a second destroy
  // answers 3, the setter 8 and the state query -1.
  EXPECT_EQ(3, zpsm_Destroy(env));
  EXPECT_EQ(8, zpsm_SetInSyncCB(env, nullptr));
  EXPECT_EQ(-1, zpsm_State(env));
  env = nullptr;
  // Configured subjects: one start and one stop listen each.
  init({"A.>", "B.C"});
  // Four of the six advisory listens stay. The general pair for listen start and stop gives way to
  // a pair for each subject, so 4 + 2 * 2 = 8.
  EXPECT_EQ(8u, host.openListens());
}

TEST_F(Zpsm, SynchronisesWithALoneDaemon) {
  init();
  host.timers_.advance(9);
  EXPECT_TRUE(host.queries.empty());
  host.timers_.advance(1);
  ASSERT_EQ(1u, host.queries.size());
  EXPECT_EQ("A", host.queries[0].mtype);
  EXPECT_EQ("_INBOX.0A000001.DAEMON", host.queries[0].subject);
  EXPECT_EQ("get", host.queries[0].field("op"));
  EXPECT_EQ("sessions", host.queries[0].field("what"));
  EXPECT_EQ(SM_ASKING_SESSIONS, zpsm_State(env));

  std::string s1 = SessionName(1, "s1"), s2 = SessionName(1, "s2");
  TestMsg names;
  // Session names are taken from string fields whatever the field is called, in field order. The
  // integer field is passed over, so the reply yields two sessions and not three.
  names.str("a", s1.c_str()).str("b", s2.c_str()).i32("n", 3);
  EXPECT_EQ(1, host.reply(names));
  ASSERT_EQ(2u, host.queries.size());
  EXPECT_EQ("subscriptions", host.queries[1].field("what"));
  EXPECT_EQ(s1, host.queries[1].field("session"));
  EXPECT_EQ(SM_ASKING_SUBSCRIPTIONS, zpsm_State(env));

  // A reply in two parts; named subject fields do not count.
  TestMsg part1;
  // Without an "end" field the reply stays open: A.B is reported at once, but no query for s2 goes
  // out yet. The second part repeats A.B, which must not cause a second active callback.
  part1.str("session", s1.c_str()).subj(nullptr, "A.B").subj("user", "U.V");
  host.reply(part1);
  EXPECT_EQ("+A.B", take());
  TestMsg part2;
  part2.subj(nullptr, "C.*").subj(nullptr, "A.B").str("end", "");
  host.reply(part2);
  EXPECT_EQ("+C.*", take());
  ASSERT_EQ(3u, host.queries.size());
  EXPECT_EQ(s2, host.queries[2].field("session"));
  TestMsg gone;
  // The "not-active" field makes the whole reply void. Z.Z is not reported although it stands in
  // the message, and s2 ends up without a session record, hence the -1 below.
  gone.str("not-active", "").subj(nullptr, "Z.Z").str("end", "");
  host.reply(gone);
  EXPECT_EQ("in sync", take());
  EXPECT_EQ(SM_IN_SYNC, zpsm_State(env));
  EXPECT_EQ(2, _zpsmSessionSubjectCount(env, s1.c_str()));
  EXPECT_EQ(-1, _zpsmSessionSubjectCount(env, s2.c_str()));
  EXPECT_EQ(0u, host.timers_.pending());
  // Only the advisory listens are left; every query inbox was closed.
  EXPECT_EQ(6u, host.openListens());
}

TEST_F(Zpsm, AsksEveryHostAndSkipsSilentOnes) {
  // The own host is asked first and these two follow in order, so the first reply moves the query
  // on to host 2.
  host.hosts = {Addr(2), Addr(3)};
  init();
  host.timers_.advance(10);
  TestMsg none;
  host.reply(none);
  ASSERT_EQ(2u, host.queries.size());
  EXPECT_EQ("_INBOX.0A000002.DAEMON", host.queries[1].subject);
  // Host 2 never answers: 15 s later host 3 is asked.
  host.timers_.advance(14999);
  EXPECT_EQ(2u, host.queries.size());
  host.timers_.advance(1);
  ASSERT_EQ(3u, host.queries.size());
  EXPECT_EQ("_INBOX.0A000003.DAEMON", host.queries[2].subject);
  // A reply that is not a message is reported and waited past.
  std::string s = SessionName(3, "x");
  // The value type is given as a string rather than a message. The error is reported but the query
  // stays open, so the proper reply sent next is still accepted.
  host.publish(host.queries[2].reply.c_str(), none, ZPMSG_STRING);
  EXPECT_EQ("error 6", take());
  TestMsg names;
  names.str("n", s.c_str());
  host.reply(names);
  TestMsg part;
  part.subj(nullptr, "Q.R");
  host.reply(part);
  EXPECT_EQ("+Q.R", take());
  // The rest of that reply never comes: the host is skipped after 15 s.
  host.timers_.advance(15000);
  EXPECT_EQ("in sync", take());
  // Skipping a host abandons the rest of its reply only. What had already arrived stays recorded.
  EXPECT_EQ(1, count("Q.R"));
}

TEST_F(Zpsm, ConfiguredSubjectsFilterTheReplies) {
  init({"A.>"});
  host.timers_.advance(10);
  std::string s = SessionName(1, "s");
  TestMsg names;
  names.str("n", s.c_str());
  host.reply(names);
  TestMsg subs;
  subs.subj(nullptr, "A.B").subj(nullptr, "B.C").str("end", "");
  host.reply(subs);
  EXPECT_EQ("+A.B in sync", take());
  EXPECT_EQ(-1, count("B.C"));
}

TEST_F(Zpsm, ErrorsDuringSynchronisation) {
  // The failure has to be set before the start timer fires, since that is when the list of hosts
  // is read. The environment then remains in its starting state instead of going on to queries.
  host.failHosts = true;
  init();
  host.timers_.advance(10);
  EXPECT_EQ("error 7", take());
  EXPECT_EQ(SM_STARTING, zpsm_State(env));
  // Listens still follow the network from advisories.
  std::string s = SessionName(4, "a");
  TestMsg adv;
  adv.str("id", s.c_str()).str("sub", "K.L");
  TestMsg outer;
  host.publish("_ZP.INFO.SYSTEM.LISTEN.START.K.L", adv);
  EXPECT_EQ("+K.L", take());
}

// One step of a tracking sequence and the callbacks it must cause.
struct Step {
  const char *op;  // start, stop, session, host, advance, adv-start, adv-stop, adv-session
  // A small number that Addr and SessionName turn into an address or a session name. It is 0 in
  // the "advance" step, which does not use it.
  int host;
  const char *session;
  const char *subject;
  // The listens the session still has on the subject after a stop. Only "stop" and "adv-stop" read
  // it; other steps carry 0.
  int32_t refcnt;
  // The exact text take() must return after the step; an empty string asserts that no callback
  // came.
  const char *events;
};

TEST_F(Zpsm, TrackingSequencesInSync) {
  initInSync();
  // The rows share one environment, so each depends on those before it and cannot be moved freely.
  // In the last group host 6 goes away with sessions f and g: H.1 had only f and becomes inactive,
  // while H.2 is kept by h on host 7 until h stops too.
  const Step steps[] = {
      {"start", 2, "a", "A.B", 0, "+A.B"},
      {"start", 2, "a", "A.B", 0, ""},
      {"start", 3, "b", "A.B", 0, ""},
      {"stop", 2, "a", "A.B", 2, ""},  // still listening: nothing
      {"stop", 2, "a", "A.B", 0, ""},  // b still listens
      {"stop", 3, "b", "A.B", 0, "-A.B"},
      {"stop", 3, "b", "A.B", 0, ""},  // unknown now: nothing
      {"stop", 4, "c", "X.Y", 2, "+X.Y"},  // a missed start is recorded
      {"session", 4, "c", nullptr, 0, "-X.Y"},
      {"adv-start", 5, "d", "M.N", 0, "+M.N"},
      {"adv-start", 5, "e", "M.*", 0, "+M.*"},
      {"adv-stop", 5, "d", "M.N", 1, ""},
      {"adv-stop", 5, "d", "M.N", 0, "-M.N"},
      {"adv-session", 5, "e", nullptr, 0, "-M.*"},
      {"start", 6, "f", "H.1", 0, "+H.1"},
      {"start", 6, "g", "H.2", 0, "+H.2"},
      {"start", 7, "h", "H.2", 0, ""},
      {"host", 6, nullptr, nullptr, 0, ""},  // removal waits for the loop
      {"host", 6, nullptr, nullptr, 0, ""},  // twice: still once each
      {"advance", 0, nullptr, nullptr, 0, "-H.1"},
      {"stop", 7, "h", "H.2", 0, "-H.2"},
  };
  for (const Step &st : steps) {
    std::string name = st.session ? SessionName(st.host, st.session) : "";
    std::string op = st.op;
    if (op == "start") {
      _zpsmi_ListenStart(env, name.c_str(), S(st.subject).data());
    } else if (op == "stop") {
      _zpsmi_ListenStop(env, name.c_str(), S(st.subject).data(), st.refcnt);
    } else if (op == "session") {
      _zpsmi_SessionStop(env, name.c_str());
    } else if (op == "host") {
      _zpsmi_HostStop(env, Addr(st.host));
    } else if (op == "advance") {
      // Advancing by zero runs the work that is already due without moving the clock. This is what
      // carries out the removals a host stop has put off.
      host.timers_.advance(0);
    } else if (op == "adv-start" || op == "adv-stop") {
      TestMsg adv;
      adv.str("id", name.c_str()).str("sub", st.subject);
      if (op == "adv-stop") adv.i32("refcnt", st.refcnt);
      std::string subject = std::string(op == "adv-start" ? "_ZP.INFO.SYSTEM.LISTEN.START."
                                                          : "_ZP.INFO.SYSTEM.LISTEN.STOP.") +
                            st.subject;
      EXPECT_EQ(1, host.publish(subject.c_str(), adv));
    } else if (op == "adv-session") {
      TestMsg adv;
      adv.str("id", name.c_str());
      host.publish(("_ZP.INFO.SYSTEM.SESSION.STOP." + name).c_str(), adv);
    }
    EXPECT_EQ(st.events, take()) << op << " " << name << " " << (st.subject ? st.subject : "");
  }
  // Sessions a, b, d and h had no session stop, only a stop of their last subject. A count of zero
  // therefore shows that a session record goes away with its last subject.
  EXPECT_EQ(0, _zpsmSessionCount(env));
}

TEST_F(Zpsm, MalformedAdvisoriesAndNamesChangeNothing) {
  initInSync();
  std::string name = SessionName(2, "a");
  TestMsg noSub;
  noSub.str("id", name.c_str());
  TestMsg badSub;
  // The empty element between the two dots makes this an invalid subject, so parsing must fail
  // before any session is recorded.
  badSub.str("id", name.c_str()).str("sub", "A..B");
  TestMsg idNotString;
  idNotString.i32("id", 5).str("sub", "A.B");
  // The count matters here: a stop that says listens remain would record a missed start, as the
  // tracking table shows for X.Y. Without the field nothing may be concluded, so neither a session
  // nor a subject appears.
  TestMsg stopNoRefcnt;
  stopNoRefcnt.str("id", name.c_str()).str("sub", "A.B");
  TestMsg hostNoAddr;
  hostNoAddr.i32("hostaddr", 7);
  host.publish("_ZP.INFO.SYSTEM.LISTEN.START.A.B", noSub);
  host.publish("_ZP.INFO.SYSTEM.LISTEN.START.A.B", badSub);
  host.publish("_ZP.INFO.SYSTEM.LISTEN.START.A.B", idNotString);
  host.publish("_ZP.INFO.SYSTEM.LISTEN.STOP.A.B", stopNoRefcnt);
  host.publish("_ZP.INFO.SYSTEM.HOST.STOP.0A000002", hostNoAddr);
  _zpsmi_ListenStart(env, "", S("A.B").data());
  _zpsmi_ListenStart(env, "bad..name", S("A.B").data());
  EXPECT_EQ("", take());
  EXPECT_EQ(0, _zpsmSessionCount(env));
}

TEST_F(Zpsm, ListensOfHostsNotAskedYetWaitForTheirQuery) {
  host.hosts = {Addr(2), Addr(3), Addr(4)};
  init();
  host.timers_.advance(10);  // asking this host
  std::string later = SessionName(3, "later");
  // Host 3 will be asked later and its reply will list what it then has, so events from it are
  // ignored until its turn. That includes the stop with 2 listens left, which would otherwise
  // record a missed start.
  _zpsmi_ListenStart(env, later.c_str(), S("A.B").data());
  _zpsmi_ListenStop(env, later.c_str(), S("A.B").data(), 2);
  EXPECT_EQ("", take());
  // A host stop for a host still to ask takes it out of the list.
  EXPECT_EQ(4, _zpsmHostsToAsk(env));
  _zpsmi_HostStop(env, Addr(3));
  EXPECT_EQ(3, _zpsmHostsToAsk(env));
  // A host heard meanwhile is added once.
  TestMsg start;
  start.addr("hostaddr", Addr(9));
  // The source must match the address inside the message, or the advisory is ignored. The start
  // adds host 9 and the status then finds it present, so the count goes from 3 to 4 and not to 5.
  host.source = Addr(9);
  host.publish("_ZP.INFO.SYSTEM.HOST.START.0A000009", start);
  host.publish("_ZP.INFO.SYSTEM.HOST.STATUS.0A000009", start);
  EXPECT_EQ(4, _zpsmHostsToAsk(env));
  TestMsg none;
  host.reply(none);
  EXPECT_EQ("_INBOX.0A000002.DAEMON", host.queries.back().subject);
  // A stop of the host being asked for its sessions times the query out at once.
  _zpsmi_HostStop(env, Addr(2));
  host.timers_.advance(0);
  EXPECT_EQ("_INBOX.0A000004.DAEMON", host.queries.back().subject);
  host.reply(none);
  EXPECT_EQ("_INBOX.0A000009.DAEMON", host.queries.back().subject);
  host.reply(none);
  EXPECT_EQ("in sync", take());
}

// A host advisory counts only when the host it names sent it: one that a
// local client published (source 0) or that another host sent changes
// nothing.
TEST_F(Zpsm, HostAdvisoriesCountOnlyFromTheHostTheyName) {
  struct Case {
    const char *kind;
    int source;  // 0: published on this host
    bool counts;
  } cases[] = {
      {"STOP", 0, false},   {"STOP", 3, false},   {"STOP", 2, true},
      {"START", 0, false},  {"START", 3, false},  {"START", 2, true},
      {"STATUS", 0, false}, {"STATUS", 3, false}, {"STATUS", 2, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " from " + std::to_string(c.source));
    TestMsg adv;
    adv.addr("hostaddr", Addr(2));
    host.source = c.source ? Addr(c.source) : 0;
    std::string subject = std::string("_ZP.INFO.SYSTEM.HOST.") + c.kind + ".0A000002";
    if (strcmp(c.kind, "STOP") == 0) {
      // The STOP rows share one synchronised environment, made by the first of them. The other
      // rows need an environment that is still asking hosts, so they build and destroy one each.
      if (env == nullptr) initInSync();
      std::string name = SessionName(2, "victim");
      _zpsmi_ListenStart(env, name.c_str(), S("A.B").data());
      take();
      host.publish(subject.c_str(), adv);
      // A host stop removes its sessions from the loop, so without this step even an accepted
      // advisory would show no callback.
      host.timers_.advance(0);
      EXPECT_EQ(c.counts ? "-A.B" : "", take());
      // Puts the state back for the next row. Where the advisory was ignored the session is still
      // recorded and this makes A.B inactive; the second take drops that event.
      _zpsmi_SessionStop(env, name.c_str());
      take();
    } else {
      // While synchronising, a host heard from is added to those to ask.
      if (env != nullptr) zpsm_Destroy(env);
      env = nullptr;
      host.hosts = {Addr(4)};
      init();
      host.timers_.advance(10);
      // The comparison is relative, so it does not depend on whether the host being asked is
      // counted.
      int32_t before = _zpsmHostsToAsk(env);
      host.publish(subject.c_str(), adv);
      EXPECT_EQ(before + (c.counts ? 1 : 0), _zpsmHostsToAsk(env));
      zpsm_Destroy(env);
      env = nullptr;
    }
  }
}

TEST_F(Zpsm, StopsOfTheSessionBeingGatheredAreNeverLost) {
  init();
  host.timers_.advance(10);
  std::string a = SessionName(1, "a"), b = SessionName(1, "b");
  TestMsg names;
  names.str("n", a.c_str()).str("n", b.c_str());
  host.reply(names);
  // a is being gathered: its stop of X.Y comes before the reply names X.Y,
  // and its session stop before any reply at all.
  _zpsmi_ListenStop(env, a.c_str(), S("X.Y").data(), 0);
  _zpsmi_SessionStop(env, a.c_str());
  TestMsg subs;
  subs.subj(nullptr, "X.Y").subj(nullptr, "P.Q").str("end", "");
  host.reply(subs);
  // P.Q came and went with the session; X.Y was skipped.
  EXPECT_EQ("+P.Q -P.Q", take());
  EXPECT_EQ(-1, _zpsmSessionSubjectCount(env, a.c_str()));
  // b: a stop after its subject came unlinks it at once.
  TestMsg part;
  part.subj(nullptr, "R.S");
  // This part has no "end", so b is still being gathered when its stop arrives; here the subject
  // is already linked and nothing needs to be remembered.
  host.reply(part);
  _zpsmi_ListenStop(env, b.c_str(), S("R.S").data(), 0);
  EXPECT_EQ("+R.S -R.S", take());
  TestMsg end;
  end.str("end", "");
  host.reply(end);
  EXPECT_EQ("in sync", take());
  EXPECT_EQ(0, _zpsmSessionCount(env));
}

TEST_F(Zpsm, LocksKeepARecordPastItsLastSession) {
  initInSync();
  std::string a = SessionName(2, "a");
  SmActiveSubject *r = nullptr;
  ASSERT_EQ(0, zpsm_SetSubjectLock(env, &r, S("L.K").data()));
  EXPECT_EQ("", take());  // no active callback for a lock
  EXPECT_EQ(0, zpsm_CountSessionsForSubject(r));
  _zpsmi_ListenStart(env, a.c_str(), S("L.K").data());
  EXPECT_EQ("+L.K", take());
  _zpsmi_SessionStop(env, a.c_str());
  EXPECT_EQ("-L.K", take());
  EXPECT_EQ(0, count("L.K"));  // still there
  ASSERT_EQ(0, zpsm_SetSubjectData(env, r, 42));
  uintptr_t data = 0;
  ASSERT_EQ(0, zpsm_GetSubjectData(env, r, &data));
  EXPECT_EQ(42u, data);
  unsigned char name[16];
  // Eight bytes are too few for the name and the call answers 3. With sixteen it fits, and nine
  // bytes of it are compared.
  EXPECT_EQ(3, zpsm_SubjectName(env, name, 8, r));
  ASSERT_EQ(0, zpsm_SubjectName(env, name, sizeof name, r));
  EXPECT_EQ(0, memcmp(S("L.K").data(), name, 9));
  // No session is left, so clearing the lock is what ends the record. From here on r is a stale
  // id, and the calls below must answer 9 for it; a null environment is reported first, with 8.
  EXPECT_EQ(0, zpsm_ClearSubjectLock(env, r));
  EXPECT_EQ(-1, count("L.K"));
  EXPECT_EQ(9, zpsm_ClearSubjectLock(env, r));
  EXPECT_EQ(9, zpsm_SetSubjectData(env, r, 1));
  EXPECT_EQ(8, zpsm_SetSubjectData(nullptr, r, 1));
  // A record without a lock: clearing changes nothing.
  _zpsmi_ListenStart(env, a.c_str(), S("N.L").data());
  ASSERT_EQ(0, zpsm_FindSubject(env, S("N.L").data(), &r));
  EXPECT_EQ(0, zpsm_ClearSubjectLock(env, r));
  EXPECT_EQ(1, count("N.L"));
}

TEST_F(Zpsm, LastLockReleasedInsideTheInactiveCallback) {
  initInSync();
  unlockInInactive = true;
  std::string a = SessionName(2, "a");
  SmActiveSubject *r = nullptr;
  ASSERT_EQ(0, zpsm_SetSubjectLock(env, &r, S("U.V").data()));
  // One session and one lock hold the record. The stop takes the session away and the callback
  // releases the lock while the stop is still being handled, so both reasons to delete the record
  // meet in one call.
  _zpsmi_ListenStart(env, a.c_str(), S("U.V").data());
  _zpsmi_ListenStop(env, a.c_str(), S("U.V").data(), 0);
  EXPECT_EQ("+U.V -U.V", take());
  EXPECT_EQ(-1, count("U.V"));  // destroyed once, after the callback
}

TEST_F(Zpsm, MatchAndFind) {
  initInSync();
  std::string a = SessionName(2, "a");
  for (const char *s : {"a.b", "a.*", "a.>", ">", "a.c", "a.b.c"}) {
    _zpsmi_ListenStart(env, a.c_str(), S(s).data());
  }
  take();
  std::vector<std::string> seen;
  auto collect = [](SmEnv *e, SmActiveSubject *r, void *closure) -> int32_t {
    char text[64];
    subjToString(text, sizeof text, zpsm_Subject(e, r), '.');
    static_cast<std::vector<std::string> *>(closure)->push_back(text);
    return 0;
  };
  ASSERT_EQ(0, zpsm_MatchSubject(env, S("a.b").data(), collect, &seen));
  // The order of visits is not part of the check. Sorted by byte value, '>' comes before 'a' and
  // '*' before '>', which gives the order expected below.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ((std::vector<std::string>{">", "a.*", "a.>", "a.b"}), seen);
  seen.clear();
  // A null subject visits every record instead of matching, so all six come back, a.c and a.b.c
  // among them.
  ASSERT_EQ(0, zpsm_MatchSubject(env, nullptr, collect, &seen));
  EXPECT_EQ(6u, seen.size());
  // A nonzero result stops a full walk.
  int visits = 0;
  zpsm_MatchSubject(
      env, nullptr, [](SmEnv *, SmActiveSubject *, void *c) -> int32_t { return ++*static_cast<int *>(c); },
      &visits);
  EXPECT_EQ(1, visits);
  EXPECT_EQ(3, zpsm_MatchSubject(env, nullptr, nullptr, nullptr));
  SmActiveSubject *r = nullptr;
  // Finding compares subjects literally, unlike matching: a.d is covered by a.*, a.> and > but has
  // no record of its own, while "a.*" is found as a subject in its own right.
  EXPECT_EQ(11, zpsm_FindSubject(env, S("a.d").data(), &r));  // only wildcards match it
  EXPECT_EQ(0, zpsm_FindSubject(env, S("a.*").data(), &r));
}

}  // namespace
