// The host advisories byte for byte, and the remote host table on a fake
// port whose clock and timers the test drives.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "daemon/hosts_adv.h"
#include "daemon/hosts_table.h"
#include "hosts_wire.h"

namespace {

using hostswire::Addr;
using hostswire::Advisory;
using hostswire::Bytes;
using hostswire::MessageBytes;
using hostswire::SubjectText;

// Checks the bytes of host advisories, then runs a HostTable against a FakePort that records what
// the table sends and lets the test fire its timers. Advisories go in through Heard; out come
// publishes, hostGone and tableFull calls, and timer requests on the port. SendHostStartMessage
// puts the table in the announced state, in which it answers other hosts and repeats its status;
// before that and after a stop it still records hosts but does not answer. Addresses are in
// network byte order throughout. The clock counts seconds while timers count milliseconds, and
// firing a timer does not move the clock.
const uint32_t kSelf = Addr(10, 0, 0, 1);
const uint32_t kPeer = Addr(10, 0, 0, 2);
const uint32_t kOther = Addr(10, 0, 0, 3);
const uint32_t kNet = Addr(10, 0, 0, 0);

// ---- The advisories ---------------------------------------------------------

class HostAdvTest : public ::testing::Test {
 protected:
  Session session_{};
  // The caller provides both the message and the subject buffer; a build overwrites what the
  // previous one left in them.
  uint8_t msg_[HOST_ADV_SIZE];
  uint8_t subj_[HOST_ADV_SUBJ_SIZE];
};

TEST_F(HostAdvTest, OwnAdvisoriesFieldByField) {
  struct Case {
    HostAdvKind kind;
    const char *subject;
    Bytes bytes;
  };
  const Case cases[] = {
      {HOST_ADV_START, "_ZP.INFO.SYSTEM.HOST.START.0A000001",
       Advisory("INFO", "HOST.START.0A000001")
           .Ip("hostaddr", kSelf).Ip("network", kNet).Int("class", 1, 2).Done()},
      {HOST_ADV_STATUS, "_ZP.INFO.SYSTEM.HOST.STATUS.0A000001",
       Advisory("INFO", "HOST.STATUS.0A000001")
           .Ip("hostaddr", kSelf).Ip("network", kNet).Int("class", 1, 2).Int("uptime", 90, 4)
           .Done()},
      {HOST_ADV_STOP, "_ZP.INFO.SYSTEM.HOST.STOP.0A000001",
       Advisory("INFO", "HOST.STOP.0A000001").Ip("hostaddr", kSelf).Ip("network", kNet).Done()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.subject);
    // An uptime of 90 is passed for each kind, but just the STATUS bytes contain it. STOP leaves
    // out the class too.
    ASSERT_EQ(BuildHostAdvisory(&session_, msg_, subj_, c.kind, kSelf, kNet, 90), ZP_OK);
    EXPECT_EQ(SubjectText(subj_), c.subject);
    EXPECT_EQ(MessageBytes(msg_), c.bytes);
  }
}

TEST_F(HostAdvTest, HostStartBytesAsWritten) {
  // The HOST.START of 192.168.1.1 on 192.168.1.0, written out in full.
  ASSERT_EQ(BuildHostAdvisory(&session_, msg_, subj_, HOST_ADV_START, Addr(192, 168, 1, 1),
                              Addr(192, 168, 1, 0), 0),
            ZP_OK);
  // Spelled out instead of built with the Advisory helper, so that a mistake shared by the helper
  // and the builder cannot go unnoticed.
  const Bytes expected = {
      0x00, 0x00, 0x00, 0x79, 0x99, 0x55, 0xee, 0xaa,
      // "ADV_CLASS" "INFO"
      0x0a, 'A', 'D', 'V', '_', 'C', 'L', 'A', 'S', 'S', 0, 0x08, 0x05, 'I', 'N', 'F', 'O', 0,
      // "ADV_SOURCE" "SYSTEM"
      0x0b, 'A', 'D', 'V', '_', 'S', 'O', 'U', 'R', 'C', 'E', 0, 0x08, 0x07,
      'S', 'Y', 'S', 'T', 'E', 'M', 0,
      // "ADV_NAME" "HOST.START.C0A80101"
      0x09, 'A', 'D', 'V', '_', 'N', 'A', 'M', 'E', 0, 0x08, 0x14,
      'H', 'O', 'S', 'T', '.', 'S', 'T', 'A', 'R', 'T', '.', 'C', '0', 'A', '8', '0', '1', '0',
      '1', 0,
      // "hostaddr" 192.168.1.1, "network" 192.168.1.0, "class" 1 in two bytes
      0x09, 'h', 'o', 's', 't', 'a', 'd', 'd', 'r', 0, 0x0a, 0x04, 0xc0, 0xa8, 0x01, 0x01,
      0x08, 'n', 'e', 't', 'w', 'o', 'r', 'k', 0, 0x0a, 0x04, 0xc0, 0xa8, 0x01, 0x00,
      0x06, 'c', 'l', 'a', 's', 's', 0, 0x0b, 0x02, 0x00, 0x01};
  EXPECT_EQ(MessageBytes(msg_), expected);
}

TEST_F(HostAdvTest, LocalAdvisoriesAboutARemoteHost) {
  // These carry a description and the host's address, but no network or class as a host's own
  // advisory does. The text tells a local client that the news comes from this daemon: "Host
  // start" or "Host timeout".
  ASSERT_EQ(BuildRemoteHostAdvisory(&session_, msg_, subj_, HOST_ADV_START, kPeer), ZP_OK);
  EXPECT_EQ(SubjectText(subj_), "_ZP.INFO.SYSTEM.HOST.START.0A000002");
  EXPECT_EQ(MessageBytes(msg_),
            Advisory("INFO", "HOST.START.0A000002", "Host start").Ip("hostaddr", kPeer).Done());
  ASSERT_EQ(BuildRemoteHostAdvisory(&session_, msg_, subj_, HOST_ADV_STOP, kPeer), ZP_OK);
  EXPECT_EQ(SubjectText(subj_), "_ZP.INFO.SYSTEM.HOST.STOP.0A000002");
  EXPECT_EQ(MessageBytes(msg_),
            Advisory("INFO", "HOST.STOP.0A000002", "Host timeout").Ip("hostaddr", kPeer).Done());
}

// ---- The table -------------------------------------------------------------

class FakePort : public HostsPort {
 public:
  // One recorded publish. A destination of 0 is a broadcast; otherwise it is the address of the
  // single host written to.
  struct Sent {
    std::string subject;
    Bytes advisory;
    int scope;
    uint32_t destination;
  };
  struct Timer {
    uint32_t ms;
    bool repeating;
    EvmProc proc;
    void *closure;
  };

  void publish(const void *subject, const ZpMsg *advisory, int scope,
               uint32_t destination) override {
    // Subject and message are turned into text and bytes during the call, so tests can compare
    // them later whatever becomes of the table's buffers.
    sent.push_back({SubjectText(subject), MessageBytes(advisory), scope, destination});
  }
  void hostGone(uint32_t address) override { gone.push_back(address); }
  void tableFull(uint32_t address) override { refused.push_back(address); }
  uint32_t now() override { return clock; }
  int32_t addTimer(EvmEventId *id, uint32_t ms, bool repeating, EvmProc proc,
                   void *closure) override {
    // Fails before an id is stored or a timer recorded, as a caller must expect when memory runs
    // out.
    if (failTimers) return ZPEVM_NO_MEMORY;
    *id = nextId++;
    timers[*id] = {ms, repeating, proc, closure};
    return 0;
  }
  int32_t resetTimer(EvmEventId id, uint32_t ms) override {
    auto it = timers.find(id);
    if (it == timers.end()) return ZPEVM_INVALID_ID;
    // Restarting is modelled by storing the interval and counting the call, since no time passes
    // in the fake.
    it->second.ms = ms;
    ++resets;
    return 0;
  }
  void removeTimer(EvmEventId id) override { timers.erase(id); }

  // Runs timer id's callback as the event manager would.
  void Fire(EvmEventId id) {
    // Works on a copy, because the callback may add or remove timers, including this one, and a
    // reference into the map could then dangle. An unknown id makes at() throw and the test fail.
    Timer t = timers.at(id);
    // A one-shot timer is gone before its callback runs; if the callback removes the same id
    // again, the erase does nothing.
    if (!t.repeating) timers.erase(id);
    t.proc(nullptr, t.closure, ZPEVM_TIMER, id);
  }
  // The one live timer of that interval.
  EvmEventId TimerOf(uint32_t ms) const {
    EvmEventId found = 0;
    for (auto &[id, t] : timers)
      if (t.ms == ms) found = found == 0 ? id : ~EvmEventId{0};
    return found;
  }

  std::vector<Sent> sent;
  std::vector<uint32_t> gone;
  std::vector<uint32_t> refused;  // hosts not recorded: the table was full
  std::map<EvmEventId, Timer> timers;
  // Any nonzero start will do; tests compare differences or the value itself.
  uint32_t clock = 1000000;
  EvmEventId nextId = 1;
  bool failTimers = false;
  int resets = 0;
};

class HostTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creating the table sends nothing and does not announce the session; tests that need answers
    // call Announce first.
    table_ = HostTable::Create(&port_, &session_, kSelf, kNet);
    ASSERT_NE(table_, nullptr);
  }
  void TearDown() override {
    // The table goes first, while the port it removes its timers from still exists.
    delete table_;
    EXPECT_TRUE(port_.timers.empty()) << "every timer is removed with the table";
  }

  // What the daemon at from sends: its own advisory of that kind.
  Bytes From(uint32_t from, HostAdvKind kind) {
    uint8_t msg[HOST_ADV_SIZE], subj[HOST_ADV_SUBJ_SIZE];
    // The real builder is used, with an uptime of 5 that matters for STATUS alone. The subject is
    // dropped because Heard takes the kind as an argument.
    BuildHostAdvisory(&session_, msg, subj, kind, from, kNet, 5);
    return MessageBytes(msg);
  }
  void Hear(HostAdvKind kind, uint32_t source, const Bytes &advisory) {
    // The source is passed separately from the hostaddr inside the advisory, so tests can make the
    // two disagree.
    table_->Heard(kind, source, ZPMSG_MSG, (uint32_t)advisory.size(), advisory.data());
  }
  // The normal case: sender and hostaddr are the same host.
  void Hear(HostAdvKind kind, uint32_t from) { Hear(kind, from, From(from, kind)); }

  // Starts the session and forgets what that sent.
  void Announce() {
    // The status timer stays in the port afterwards, so timer counts in tests that call this
    // include it.
    table_->SendHostStartMessage();
    port_.sent.clear();
  }

  Session session_{};
  FakePort port_;
  HostTable *table_ = nullptr;
};

TEST_F(HostTableTest, StartBroadcastsAndStatusFollowsEvery90Seconds) {
  table_->SendHostStartMessage();
  ASSERT_EQ(port_.sent.size(), 1u);
  EXPECT_EQ(port_.sent[0].subject, "_ZP.INFO.SYSTEM.HOST.START.0A000001");
  // Scope is a set of bits: the network alone here, network and local together for the periodic
  // status below.
  EXPECT_EQ(port_.sent[0].scope, HostsPort::kNetwork) << "HOST.START is not for local clients";
  EXPECT_EQ(port_.sent[0].destination, 0u);
  EXPECT_EQ(port_.sent[0].advisory, From(kSelf, HOST_ADV_START)) << "class 1, no uptime";
  EXPECT_EQ(table_->startTime(), port_.clock);

  EvmEventId status = port_.TimerOf(90000);
  ASSERT_NE(status, 0u);
  // Being repeating, the timer survives Fire, and the table need not add it again after each
  // status.
  EXPECT_TRUE(port_.timers[status].repeating);
  // Uptime is the clock minus the start time, so moving it by 90 seconds is what puts 90 into the
  // status.
  port_.clock += 90;
  port_.Fire(status);
  ASSERT_EQ(port_.sent.size(), 2u);
  const FakePort::Sent &s = port_.sent[1];
  EXPECT_EQ(s.subject, "_ZP.INFO.SYSTEM.HOST.STATUS.0A000001");
  EXPECT_EQ(s.scope, HostsPort::kNetwork | HostsPort::kLocal);
  EXPECT_EQ(s.destination, 0u);
  EXPECT_EQ(s.advisory, Advisory("INFO", "HOST.STATUS.0A000001")
                            .Ip("hostaddr", kSelf).Ip("network", kNet).Int("class", 1, 2)
                            .Int("uptime", 90, 4).Done());
}

TEST_F(HostTableTest, StopSaysSoAndEndsTheStatusTimer) {
  table_->SendHostStartMessage();
  table_->SendHostStopMessage();
  EXPECT_FALSE(table_->announced());
  ASSERT_EQ(port_.sent.size(), 2u);
  EXPECT_EQ(port_.sent[1].subject, "_ZP.INFO.SYSTEM.HOST.STOP.0A000001");
  EXPECT_EQ(port_.sent[1].scope, HostsPort::kNetwork);
  EXPECT_EQ(port_.sent[1].advisory, From(kSelf, HOST_ADV_STOP));
  // Without this a stopped session would go on broadcasting its status.
  EXPECT_TRUE(port_.timers.empty());

  // A restart announces again, with one status timer.
  port_.clock += 7;
  table_->SendHostStartMessage();
  // The start time is taken anew, so uptime counts from the restart and not from the first start.
  EXPECT_EQ(table_->startTime(), port_.clock);
  EXPECT_EQ(port_.timers.size(), 1u);
  // A second timer here would double the rate of status broadcasts.
  table_->SendHostStartMessage();  // a second start keeps the one timer
  EXPECT_EQ(port_.timers.size(), 1u);
}

TEST_F(HostTableTest, UnknownHostsStatusIsAnnouncedRecordedAndAnswered) {
  Announce();
  Hear(HOST_ADV_STATUS, kPeer);
  // The order is fixed: local clients hear of the host first, then the host gets its answer.
  ASSERT_EQ(port_.sent.size(), 2u);
  EXPECT_EQ(port_.sent[0].subject, "_ZP.INFO.SYSTEM.HOST.START.0A000002");
  EXPECT_EQ(port_.sent[0].scope, HostsPort::kLocal);
  EXPECT_EQ(port_.sent[0].advisory,
            Advisory("INFO", "HOST.START.0A000002", "Host start").Ip("hostaddr", kPeer).Done());
  EXPECT_EQ(port_.sent[1].subject, "_ZP.INFO.SYSTEM.HOST.STATUS.0A000001");
  EXPECT_EQ(port_.sent[1].scope, HostsPort::kNetwork) << "the answer is not for local clients";
  // The answer goes to the sender alone, so a newcomer does not cause a broadcast from each host
  // that hears it.
  EXPECT_EQ(port_.sent[1].destination, kPeer);
  ASSERT_NE(table_->Find(kPeer), nullptr);
  // The timeout of 300 seconds is longer than three status periods (270 seconds), so a few lost
  // broadcasts do not make a live host disappear.
  EXPECT_NE(port_.TimerOf(300000), 0u);
}

TEST_F(HostTableTest, FullTableNeitherRecordsNorAnswersANewHost) {
  Announce();
  const uint32_t first = ntohl(kPeer);
  for (int32_t i = 0; i < HostTable::kHostLimit; ++i) Hear(HOST_ADV_START, htonl(first + i));
  ASSERT_EQ(idictNumItems(table_->remoteHosts()), 1024);
  ASSERT_EQ(HostTable::kHostLimit, 1024);
  EXPECT_TRUE(port_.refused.empty());
  // Drops the answers to the hosts that filled the table, so that what follows is counted from
  // zero.
  port_.sent.clear();
  // Lies beyond the range used above, so the table cannot know it.
  const uint32_t extra = htonl(first + 5000);
  for (HostAdvKind kind : {HOST_ADV_START, HOST_ADV_STATUS}) {
    SCOPED_TRACE(kind);
    Hear(kind, extra);
    EXPECT_EQ(table_->Find(extra), nullptr);
    EXPECT_TRUE(port_.sent.empty()) << "neither answered nor announced to local clients";
  }
  // Each refused advisory is reported, including repeats of the same host; the table does not
  // remember whom it turned away.
  EXPECT_EQ(port_.refused, (std::vector<uint32_t>{extra, extra}));
  // The hosts it knows are still refreshed and answered; one that leaves
  // makes room for another.
  Hear(HOST_ADV_START, kPeer);
  ASSERT_EQ(port_.sent.size(), 1u);
  EXPECT_EQ(port_.sent[0].destination, kPeer);
  Hear(HOST_ADV_STOP, kPeer);
  // The stop has freed one of the 1024 places, and the next status from the refused host takes it.
  Hear(HOST_ADV_STATUS, extra);
  EXPECT_NE(table_->Find(extra), nullptr);
}

TEST_F(HostTableTest, KnownHostsStatusOnlyRestartsItsTimer) {
  Announce();
  Hear(HOST_ADV_STATUS, kPeer);
  port_.sent.clear();
  int resets = port_.resets;
  Hear(HOST_ADV_STATUS, kPeer);
  // Answering a known host's STATUS with a STATUS would make two daemons that know each other
  // reply back and forth without end.
  EXPECT_TRUE(port_.sent.empty());
  // One reset per advisory: the existing timer is pushed back instead of a second one being added.
  EXPECT_EQ(port_.resets, resets + 1);
  EXPECT_EQ(port_.timers[table_->Find(kPeer)->timeoutTimer].ms, 300000u);
}

TEST_F(HostTableTest, StartOfAKnownHostIsAnsweredWithoutALocalHostStart) {
  Announce();
  Hear(HOST_ADV_START, kPeer);
  ASSERT_EQ(port_.sent.size(), 1u) << "a first START: only the answer";
  EXPECT_EQ(port_.sent[0].destination, kPeer);
  port_.sent.clear();
  // A START from a known host may mean that it restarted and lost its table, so it is answered
  // again, which lets it learn of this host. Local clients get no second advisory.
  Hear(HOST_ADV_START, kPeer);
  ASSERT_EQ(port_.sent.size(), 1u);
  EXPECT_EQ(port_.sent[0].subject, "_ZP.INFO.SYSTEM.HOST.STATUS.0A000001");
  EXPECT_EQ(port_.sent[0].destination, kPeer);
}

TEST_F(HostTableTest, SilentHostTimesOutWithALocalAdvisory) {
  Announce();
  Hear(HOST_ADV_STATUS, kPeer);
  port_.sent.clear();
  // Stands for 300 seconds without a word from the host. The callback removes the very record its
  // timer belongs to.
  port_.Fire(table_->Find(kPeer)->timeoutTimer);
  EXPECT_EQ(table_->Find(kPeer), nullptr);
  ASSERT_EQ(port_.sent.size(), 1u);
  EXPECT_EQ(port_.sent[0].subject, "_ZP.INFO.SYSTEM.HOST.STOP.0A000002");
  // The silent host sent no STOP of its own, so the daemon makes one up for its local clients and
  // keeps it off the network, where other daemons keep their own timeouts.
  EXPECT_EQ(port_.sent[0].scope, HostsPort::kLocal);
  EXPECT_EQ(port_.sent[0].advisory,
            Advisory("INFO", "HOST.STOP.0A000002", "Host timeout").Ip("hostaddr", kPeer).Done());
  // The port is told as well, so that other state kept for the host can be dropped.
  EXPECT_EQ(port_.gone, std::vector<uint32_t>{kPeer});
  // The timer left over must be the status timer; if none or several had that interval, TimerOf
  // would return an id that count does not find.
  EXPECT_TRUE(port_.timers.count(port_.TimerOf(90000)) == 1 && port_.timers.size() == 1);
}

TEST_F(HostTableTest, HostStopForgetsAtOnce) {
  Announce();
  Hear(HOST_ADV_STATUS, kPeer);
  Hear(HOST_ADV_STATUS, kOther);
  port_.sent.clear();
  Hear(HOST_ADV_STOP, kPeer);
  EXPECT_EQ(table_->Find(kPeer), nullptr);
  EXPECT_NE(table_->Find(kOther), nullptr);
  EXPECT_TRUE(port_.sent.empty()) << "HOST.STOP itself reaches local clients by ordinary delivery";
  // A stop and a timeout both lead to hostGone; they differ in the local advisory, which a stop
  // does not cause.
  EXPECT_EQ(port_.gone, std::vector<uint32_t>{kPeer});
  EXPECT_EQ(port_.timers.size(), 2u) << "status timer and the other host's timeout";

  // A stop from a host never heard changes nothing.
  Hear(HOST_ADV_STOP, Addr(10, 0, 0, 9));
  // The host still counted is 10.0.0.3.
  EXPECT_EQ(idictNumItems(table_->remoteHosts()), 1);
}

TEST_F(HostTableTest, StoppedSessionRecordsNewHostsButDoesNotAnswer) {
  // There is no Announce here, so the table is in its state before a start.
  Hear(HOST_ADV_START, kPeer);
  EXPECT_NE(table_->Find(kPeer), nullptr);
  // Hosts are recorded even so, which means the table is already filled when the session starts
  // later.
  EXPECT_TRUE(port_.sent.empty());
  Hear(HOST_ADV_STATUS, kOther);
  ASSERT_EQ(port_.sent.size(), 1u);
  EXPECT_EQ(port_.sent[0].scope, HostsPort::kLocal) << "only the local Host start";
}

TEST_F(HostTableTest, AdvisoriesThatDoNotSpeakForTheirSenderChangeNothing) {
  Announce();
  // A known host is needed first: a wrongly accepted stop shows as its loss, a wrongly accepted
  // start or status as an extra entry.
  Hear(HOST_ADV_STATUS, kPeer);
  port_.sent.clear();
  port_.gone.clear();
  // Builds an otherwise proper STOP whose address field is supplied, or left out, by the case.
  auto withAddress = [](auto &&append) {
    hostswire::Wire w = Advisory("INFO", "HOST.STOP.0A000002");
    append(w);
    return w.Done();
  };
  Bytes truncated = From(kPeer, HOST_ADV_STOP);
  // The header still states the full length while just 20 bytes are handed over, so the check must
  // use the received size.
  truncated.resize(20);
  struct Case {
    const char *what;
    HostAdvKind kind;
    uint32_t source;
    Bytes advisory;
  };
  // The hostaddr must be present, be a 4-byte address and equal the source. Without the comparison
  // one host could remove or add another. An advisory naming this host is ignored too, or the
  // table would list itself as remote.
  const Case cases[] = {
      {"stop of 10.0.0.2 sent by 10.0.0.3", HOST_ADV_STOP, kOther, From(kPeer, HOST_ADV_STOP)},
      {"status of 10.0.0.9 sent by 10.0.0.3", HOST_ADV_STATUS, kOther,
       From(Addr(10, 0, 0, 9), HOST_ADV_STATUS)},
      {"start naming this host", HOST_ADV_START, kSelf, From(kSelf, HOST_ADV_START)},
      {"no hostaddr", HOST_ADV_STOP, kPeer, withAddress([](hostswire::Wire &) {})},
      {"hostaddr as a string", HOST_ADV_STOP, kPeer,
       withAddress([](hostswire::Wire &w) { w.Str("hostaddr", "0A000002"); })},
      {"hostaddr as a port", HOST_ADV_STOP, kPeer,
       withAddress([](hostswire::Wire &w) { w.Field("hostaddr", ZPMSG_IPDATA, {0, 2}); })},
      {"truncated message", HOST_ADV_STOP, kPeer, truncated},
  };
  // Nothing may change in any case, so each one starts from the same table and no reset is needed
  // between them.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Hear(c.kind, c.source, c.advisory);
    EXPECT_NE(table_->Find(kPeer), nullptr);
    EXPECT_EQ(idictNumItems(table_->remoteHosts()), 1);
    EXPECT_TRUE(port_.sent.empty());
    EXPECT_TRUE(port_.gone.empty());
  }
  // Data that is not a message at all.
  Bytes stop = From(kPeer, HOST_ADV_STOP);
  // The bytes are a valid STOP from the right source; the field type alone makes the table ignore
  // them.
  table_->Heard(HOST_ADV_STOP, kPeer, ZPMSG_OPAQUE, (uint32_t)stop.size(), stop.data());
  EXPECT_NE(table_->Find(kPeer), nullptr);
}

TEST_F(HostTableTest, HostsAnswerInTableOrderWithSkips) {
  for (int i = 2; i < 40; ++i) Hear(HOST_ADV_STATUS, Addr(10, 0, 1, (uint8_t)i));
  std::vector<uint32_t> walk;
  // The expected order is taken from a walk of the table itself, since the dictionary's order need
  // not be that of insertion. Returning 0 lets the walk go on.
  idictForAll(
      table_->remoteHosts(),
      [](void *arg, int32_t, void *value) -> int32_t {
        static_cast<std::vector<uint32_t> *>(arg)->push_back(static_cast<RemoteHost *>(value)->address);
        return 0;
      },
      &walk, 0);
  ASSERT_EQ(walk.size(), 38u);

  uint8_t msg[4096];
  ASSERT_EQ(zpmsg_Init(&session_, msg, sizeof msg), ZP_OK);
  ASSERT_EQ(table_->AppendHosts(&session_, msg, sizeof msg), 0);
  hostswire::Wire all;
  // The entries have no name, so a reader has to go by their position and type.
  for (uint32_t a : walk) all.Ip(nullptr, a);
  EXPECT_EQ(MessageBytes(msg), all.Done());

  // Leaving out one host (as routing leaves out its peers).
  ASSERT_EQ(zpmsg_Init(&session_, msg, sizeof msg), ZP_OK);
  // An entry from the middle, so that leaving it out must not end the walk.
  uint32_t skipped = walk[5];
  ASSERT_EQ(table_->AppendHosts(
                &session_, msg, sizeof msg,
                [](void *c, uint32_t a) { return a == *static_cast<uint32_t *>(c); }, &skipped),
            0);
  // An unnamed address takes 7 bytes: the empty name's length byte, type, size and four of
  // address.
  EXPECT_EQ(MessageBytes(msg).size(), all.Done().size() - 7);

  // A buffer too small stops at the first append that fails.
  ASSERT_EQ(zpmsg_Init(&session_, msg, 40), ZP_OK);
  // After the 8-byte header, four entries reach 36 bytes and a fifth would need 43, more than the
  // 40 given. The append error is returned as it is, so the caller can tell a partial list from a
  // full one.
  EXPECT_EQ(table_->AppendHosts(&session_, msg, 40), ZP_NO_SPACE);
}

TEST_F(HostTableTest, HostWithoutATimerIsNotKept) {
  Announce();
  // Switched on after Announce, so the status timer exists and just the new host's timeout fails.
  port_.failTimers = true;
  Hear(HOST_ADV_STATUS, kPeer);
  EXPECT_EQ(table_->Find(kPeer), nullptr) << "a host that could never time out is not recorded";
  // The failed attempt must leave no trace that would stop the same host from being recorded once
  // timers work again.
  port_.failTimers = false;
  Hear(HOST_ADV_STATUS, kPeer);
  EXPECT_NE(table_->Find(kPeer), nullptr) << "a later advisory records it";
}

}  // namespace
