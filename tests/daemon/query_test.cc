// The query inbox's reading of queries, the road of its answers and the
// answers themselves, byte for byte against small inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/query_answer.h"
#include "daemon/query_budget.h"
#include "daemon/query_request.h"
#include "daemon/query_subs.h"
#include "foundation/dynset.h"
#include "foundation/sublist.h"
#include "hosts_wire.h"
#include "lumo/simnet.h"

namespace {

using hostswire::Addr;
using hostswire::Bytes;
using hostswire::MessageBytes;
using hostswire::Wire;

const uint32_t kSelf = Addr(10, 0, 0, 1);
const uint32_t kBroadcast = Addr(10, 0, 0, 255);

// One field as zpmsg_Apply sees it: name ("" when unnamed), type and text
// (strings without their NUL, subjects as dotted text, integers in decimal).
struct Field {
  std::string name;
  uint32_t type;
  std::string value;
  bool operator==(const Field &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Field &f) {
  return os << "{" << f.name << " " << f.type << " " << f.value << "}";
}

std::vector<Field> Fields(Session *session, const void *msg) {
  std::vector<Field> out;
  zpmsg_Apply(
      session, msg, nullptr,
      [](Session *, const char *name, uint32_t type, uint32_t size, void *data,
         void *closure) -> int32_t {
        std::string value;
        if (type == ZPMSG_STRING) value = static_cast<const char *>(data);
        if (type == ZPMSG_SUBJECT) value = hostswire::SubjectText(data);
        if (type == ZPMSG_INT && size == 4) value = std::to_string(*static_cast<int32_t *>(data));
        static_cast<std::vector<Field> *>(closure)->push_back({name ? name : "", type, value});
        return 0;
      },
      &out, nullptr);
  return out;
}

class QueryTest : public ::testing::Test {
 protected:
  QueryTopic Parse(const Bytes &query) {
    return QueryParse(&session_, ZPMSG_MSG, (uint32_t)query.size(), query.data(), &request_);
  }
  Session session_{};
  QueryRequest request_;
};

// ---- Reading queries --------------------------------------------------------

TEST_F(QueryTest, TopicsFromTheTable) {
  struct Case {
    const char *what;
    Bytes query;
    QueryTopic topic;
  };
  const Case cases[] = {
      {"get sessions", Wire().Str("op", "get").Str("what", "sessions").Done(), QUERY_SESSIONS},
      {"get subscriptions",
       Wire().Str("op", "get").Str("what", "subscriptions").Str("session", "S1").Done(),
       QUERY_SUBSCRIPTIONS},
      {"get stats", Wire().Str("op", "get").Str("what", "stats").Done(), QUERY_GET_STATS},
      {"set stats", Wire().Str("op", "set").Str("what", "stats").Done(), QUERY_RESET_STATS},
      {"get tune", Wire().Str("op", "get").Str("what", "tune").Done(), QUERY_GET_TUNE},
      {"set tune", Wire().Str("op", "set").Str("what", "tune").Int("AckmeGap", 3000, 4).Done(),
       QUERY_SET_TUNE},
      {"get hosts", Wire().Str("op", "get").Str("what", "hosts").Done(), QUERY_HOSTS},
      {"set hosts", Wire().Str("op", "set").Str("what", "hosts").Done(), QUERY_HOSTS},
      {"fields in any order", Wire().Str("what", "hosts").Str("op", "get").Done(), QUERY_HOSTS},
      {"get host-stats",
       Wire().Str("op", "get").Str("what", "host-stats").Ip("ipaddr", Addr(10, 0, 0, 2)).Done(),
       QUERY_HOST_STATS},
      {"set host-stats",
       Wire().Str("op", "set").Str("what", "host-stats").Ip("ipaddr", Addr(10, 0, 0, 2)).Done(),
       QUERY_HOST_STATS},
      // Refused: no answer.
      {"op in upper case", Wire().Str("op", "GET").Str("what", "stats").Done(), QUERY_NONE},
      {"what statistics", Wire().Str("op", "get").Str("what", "statistics").Done(), QUERY_NONE},
      {"op as an integer", Wire().Int("op", 1, 4).Str("what", "stats").Done(), QUERY_NONE},
      {"no op", Wire().Str("what", "stats").Done(), QUERY_NONE},
      {"no what", Wire().Str("op", "get").Done(), QUERY_NONE},
      {"what as opaque", Wire().Str("op", "get").Field("what", ZPMSG_OPAQUE, {'s', 0}).Done(),
       QUERY_NONE},
      {"op without its NUL",
       Wire().Field("op", ZPMSG_STRING, {'g', 'e', 't'}).Str("what", "stats").Done(), QUERY_NONE},
      {"op with more after its NUL",
       Wire().Field("op", ZPMSG_STRING, {'g', 'e', 't', 0, 'x', 0}).Str("what", "stats").Done(),
       QUERY_GET_STATS},
      {"set sessions", Wire().Str("op", "set").Str("what", "sessions").Done(), QUERY_NONE},
      {"set subscriptions",
       Wire().Str("op", "set").Str("what", "subscriptions").Str("session", "S1").Done(),
       QUERY_NONE},
      {"subscriptions without session",
       Wire().Str("op", "get").Str("what", "subscriptions").Done(), QUERY_NONE},
      {"session as an integer",
       Wire().Str("op", "get").Str("what", "subscriptions").Int("session", 7, 4).Done(),
       QUERY_NONE},
      {"host-stats with ipaddr as a string",
       Wire().Str("op", "get").Str("what", "host-stats").Str("ipaddr", "10.0.0.2").Done(),
       QUERY_NONE},
      {"host-stats with a port",
       Wire().Str("op", "get").Str("what", "host-stats").Field("ipaddr", ZPMSG_IPDATA, {0, 9})
           .Done(),
       QUERY_NONE},
      {"host-stats without ipaddr", Wire().Str("op", "get").Str("what", "host-stats").Done(),
       QUERY_NONE},
      {"empty message", Wire().Done(), QUERY_NONE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Parse(c.query), c.topic);
    EXPECT_EQ(request_.topic, c.topic);
  }
}

TEST_F(QueryTest, FurtherFieldsAreHandedBack) {
  Bytes q = Wire().Str("op", "get").Str("what", "subscriptions").Str("session", "0A000001.42")
                .Done();
  ASSERT_EQ(Parse(q), QUERY_SUBSCRIPTIONS);
  EXPECT_STREQ(request_.session, "0A000001.42");
  EXPECT_EQ(request_.msg, q.data());
  q = Wire().Str("op", "get").Str("what", "host-stats").Ip("ipaddr", Addr(192, 168, 1, 7)).Done();
  ASSERT_EQ(Parse(q), QUERY_HOST_STATS);
  EXPECT_EQ(request_.address, Addr(192, 168, 1, 7));
}

TEST_F(QueryTest, DataThatIsNotAValidMessageIsIgnored) {
  Bytes q = Wire().Str("op", "get").Str("what", "stats").Done();
  EXPECT_EQ(QueryParse(&session_, ZPMSG_OPAQUE, (uint32_t)q.size(), q.data(), &request_),
            QUERY_NONE);
  EXPECT_EQ(QueryParse(&session_, ZPMSG_MSG, (uint32_t)q.size() - 1, q.data(), &request_),
            QUERY_NONE);
  Bytes bad = q;
  bad[8 + 1 + 3 + 1] = 200;  // the size code of "op" runs past the end
  EXPECT_EQ(QueryParse(&session_, ZPMSG_MSG, (uint32_t)bad.size(), bad.data(), &request_),
            QUERY_NONE);
  EXPECT_EQ(QueryParse(&session_, ZPMSG_MSG, 4, q.data(), &request_), QUERY_NONE);
}

// A query from this host (requester 0) is answered wherever its reply
// subject names; one from another host only to that host.
TEST_F(QueryTest, AnswerRoadFromTheReplySubjectAndTheRequester) {
  const uint32_t kPeer = Addr(10, 0, 0, 2);
  struct Case {
    const char *reply;
    uint32_t requester;
    QueryReplyRoute route;
    uint32_t destination;
  };
  const Case cases[] = {
      {"_INBOX.0A000001.7", 0, QUERY_REPLY_LOCAL, 0},
      {"_INBOX.0a000001.7", 0, QUERY_REPLY_LOCAL, 0},
      {"_INBOX.0A000002.7", 0, QUERY_REPLY_REMOTE, kPeer},
      {"ANY.0A000002", 0, QUERY_REPLY_REMOTE, kPeer},
      {"_INBOX", 0, QUERY_REPLY_DROP, 0},
      {"_INBOX.zz.7", 0, QUERY_REPLY_DROP, 0},
      {"_INBOX.0A000002x.7", 0, QUERY_REPLY_DROP, 0},
      {"_INBOX.10A000002.7", 0, QUERY_REPLY_DROP, 0},
      {"_INBOX.00000000.7", 0, QUERY_REPLY_DROP, 0},
      {"_INBOX.0A0000FF.7", 0, QUERY_REPLY_DROP, 0},
      {"_INBOX.FFFFFFFF.7", 0, QUERY_REPLY_DROP, 0},
      {"_INBOX.0A000002.7", kPeer, QUERY_REPLY_REMOTE, kPeer},
      {"_INBOX.0a000002.DAEMON.9", kPeer, QUERY_REPLY_REMOTE, kPeer},
      {"_INBOX.0A000003.7", kPeer, QUERY_REPLY_ELSEWHERE, Addr(10, 0, 0, 3)},
      {"_INBOX.0A000001.7", kPeer, QUERY_REPLY_ELSEWHERE, kSelf},
      {"_INBOX.0A0000FF.7", kPeer, QUERY_REPLY_DROP, 0},
      {"_INBOX.zz.7", kPeer, QUERY_REPLY_DROP, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.reply) + " from " + std::to_string(c.requester));
    uint8_t subj[500];
    ASSERT_GT(subjFromString(subj, sizeof subj, c.reply, '.'), 0);
    uint32_t destination = 0;
    EXPECT_EQ(QueryReplyTarget(subj, kSelf, kBroadcast, c.requester, &destination), c.route);
    EXPECT_EQ(destination, c.destination);
  }
}

// ---- Engine answers ---------------------------------------------------------

class EngineAnswerTest : public QueryTest {
 protected:
  EngineAnswerTest() : net_(7) {
    net_.AddEngine(100);
    net_.AddEngine(100);
    // Each engine sends one broadcast, so both count and know each other.
    net_.Send(0, -1, Wire().Str("x", "y").Done());
    net_.Send(1, -1, Wire().Str("x", "y").Done());
    net_.RunFor(100);
  }
  bool Answer(const Bytes &query) {
    query_ = query;
    Parse(query_);
    return QueryEngineAnswer(&session_, net_.engine(0), request_, answer_, sizeof answer_);
  }
  std::string ValueOf(const char *name) {
    for (const Field &f : Fields(&session_, answer_))
      if (f.name == name) return f.value;
    return "(absent)";
  }
  simnet::SimNet net_;
  Bytes query_;
  uint8_t answer_[QUERY_ANSWER_SIZE];
};

TEST_F(EngineAnswerTest, StatisticsAndTheirReset) {
  ASSERT_TRUE(Answer(Wire().Str("op", "get").Str("what", "stats").Done()));
  std::vector<Field> fields = Fields(&session_, answer_);
  ASSERT_EQ(fields.size(), 10u);
  EXPECT_EQ(fields.front().name, "otptMsgsT");
  EXPECT_EQ(fields.back().name, "obRxReqRejT");
  for (const Field &f : fields) EXPECT_EQ(f.type, (uint32_t)ZPMSG_INT);
  EXPECT_EQ(ValueOf("otbcMsgsT"), "1");

  EXPECT_FALSE(Answer(Wire().Str("op", "set").Str("what", "stats").Done())) << "no answer";
  ASSERT_TRUE(Answer(Wire().Str("op", "get").Str("what", "stats").Done()));
  for (const Field &f : Fields(&session_, answer_)) EXPECT_EQ(f.value, "0") << f.name;
}

TEST_F(EngineAnswerTest, TuningSetWithinRangeAndAnswered) {
  ASSERT_TRUE(
      Answer(Wire().Str("op", "set").Str("what", "tune").Int("AckmeGap", 3000, 4).Done()));
  EXPECT_EQ(Fields(&session_, answer_).size(), 13u);
  EXPECT_EQ(ValueOf("AckmeGap"), "3000");
  // Values outside the engine's ranges are not applied; the answer shows
  // what holds.
  ASSERT_TRUE(Answer(Wire().Str("op", "set").Str("what", "tune").Int("AckmeGap", 0, 4)
                         .Int("NakRetries", 5000, 4).Int("PtPtWindow", 40, 4).Done()));
  EXPECT_EQ(ValueOf("AckmeGap"), "3000");
  EXPECT_EQ(ValueOf("NakRetries"), "10");
  EXPECT_EQ(ValueOf("PtPtWindow"), "40");
  ASSERT_TRUE(Answer(Wire().Str("op", "get").Str("what", "tune").Done()));
  EXPECT_EQ(ValueOf("PtPtWindow"), "40");
  EXPECT_EQ(ValueOf("OtBcBuffFlush"), "60000");
}

TEST_F(EngineAnswerTest, HostStatisticsOnlyForAKnownHost) {
  Bytes q = Wire().Str("op", "get").Str("what", "host-stats").Ip("ipaddr", simnet::AddressOf(1))
                .Done();
  ASSERT_TRUE(Answer(q));
  std::vector<Field> fields = Fields(&session_, answer_);
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields[0].name, "otptMsgs");
  EXPECT_EQ(ValueOf("ibbcRecvd"), "1");
  EXPECT_EQ(fields[6].name, "ipaddr");
  EXPECT_FALSE(Answer(Wire().Str("op", "get").Str("what", "host-stats")
                          .Ip("ipaddr", Addr(10, 9, 9, 9)).Done()));
}

TEST_F(EngineAnswerTest, AnswerThatDoesNotFitIsNotSent) {
  query_ = Wire().Str("op", "get").Str("what", "tune").Done();
  Parse(query_);
  EXPECT_FALSE(QueryEngineAnswer(&session_, net_.engine(0), request_, answer_, 100));
}

// ---- Sessions and "not active" ----------------------------------------------

TEST_F(QueryTest, SessionsAnswerHoldsEveryNameInOrder) {
  std::string longName(300, 'n');
  const char *names[] = {"0A000001.100.5.1", "0A000001.101.5.2", longName.c_str()};
  DynSet set{};
  for (const char *n : names) DSAdd(&set, reinterpret_cast<uintptr_t>(n));
  ZpMsg *answer = nullptr;
  uint64_t bytes = 0;
  ASSERT_EQ(QueryBuildSessions(&session_, &set, &answer, &bytes), 0);
  EXPECT_EQ(bytes, 16u + 3 * 8 + 16 + 16 + 300);
  // The long name takes the two-byte length form.
  Bytes longField = {0, ZPMSG_STRING, 121, 0x01, 0x2f};
  longField.insert(longField.end(), longName.begin(), longName.end());
  longField.push_back(0);
  Wire expected;
  expected.Str(nullptr, names[0]).Str(nullptr, names[1]);
  Bytes want = expected.Done();
  want.insert(want.end(), longField.begin(), longField.end());
  want[3] = (uint8_t)want.size();
  want[2] = (uint8_t)(want.size() >> 8);
  EXPECT_EQ(MessageBytes(answer), want);
  std::free(answer);

  DynSet empty{};
  ASSERT_EQ(QueryBuildSessions(&session_, &empty, &answer, &bytes), 0);
  EXPECT_EQ(MessageBytes(answer), Wire().Done());
  std::free(answer);
  std::free(set.elements);
}

TEST_F(QueryTest, NotActiveAnswerFitsAnyName) {
  uint8_t msg[QUERY_NOT_ACTIVE_SIZE];
  ASSERT_EQ(QueryNotActiveSize("S9"), (uint32_t)QUERY_NOT_ACTIVE_SIZE);
  ASSERT_EQ(QueryBuildNotActive(&session_, "S9", msg, sizeof msg), 0);
  EXPECT_EQ(MessageBytes(msg),
            Wire().Str("session", "S9").Int("not-active", 1, 4).Int("end", 1, 4).Done());

  std::string name(5000, 'q');
  std::vector<uint8_t> big(QueryNotActiveSize(name.c_str()));
  ASSERT_GT(big.size(), 5000u);
  ASSERT_EQ(QueryBuildNotActive(&session_, name.c_str(), big.data(), (uint32_t)big.size()), 0);
  std::vector<Field> fields = Fields(&session_, big.data());
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].value, name);
}

// ---- Subscriptions in parts --------------------------------------------------

class SubsReplyTest : public QueryTest {
 protected:
  void TearDown() override { FreeSubsReply(reply_); }
  void Make(const char *name, const char *user) {
    reply_ = SubsReplyCreate(name, user, "_INBOX.0A000002.1", &session_);
    ASSERT_NE(reply_, nullptr);
  }
  void Add(const std::string &text) {
    uint8_t subj[1024];
    ASSERT_GT(subjFromString(subj, sizeof subj, text.c_str(), '.'), 0) << text;
    ASSERT_TRUE(SubsReplyAddSubject(reply_, subj));
  }
  // Builds every part: the fields of each.
  std::vector<std::vector<Field>> Parts() {
    std::vector<std::vector<Field>> parts;
    for (int guard = 0; guard < 1000; ++guard) {
      SubsPart part = SubsReplyBuildPart(&session_, reply_);
      EXPECT_NE(part, SUBS_PART_FAILED);
      if (part == SUBS_PART_FAILED) break;
      parts.push_back(Fields(&session_, reply_->message));
      if (part == SUBS_PART_LAST) break;
    }
    return parts;
  }
  // Every part starts with session and user, only the last ends with "end";
  // the subjects of all parts in order.
  std::vector<std::string> Check(const std::vector<std::vector<Field>> &parts,
                                 const std::string &name, const std::string &user) {
    std::vector<std::string> subjects;
    for (size_t i = 0; i < parts.size(); ++i) {
      const std::vector<Field> &p = parts[i];
      EXPECT_GE(p.size(), 2u);
      EXPECT_EQ(p[0], (Field{"session", ZPMSG_STRING, name}));
      EXPECT_EQ(p[1], (Field{"user", ZPMSG_STRING, user}));
      bool last = i + 1 == parts.size();
      EXPECT_EQ(p.back() == (Field{"end", ZPMSG_INT, "1"}), last) << "part " << i;
      for (size_t j = 2; j < p.size(); ++j)
        if (p[j].type == ZPMSG_SUBJECT) subjects.push_back(p[j].value);
    }
    return subjects;
  }
  SubsReply *reply_ = nullptr;
};

TEST_F(SubsReplyTest, InboxesAreLeftOut) {
  Make("S1", "alice");
  Add("_INBOX.0A000001.1");
  Add("_INBOX.x");
  auto parts = Parts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(MessageBytes(reply_->message),
            Wire().Str("session", "S1").Str("user", "alice").Int("end", 1, 4).Done());
}

TEST_F(SubsReplyTest, SubjectsInListenOrderThenEnd) {
  Make("S1", nullptr);
  Add("A.B");
  Add("_INBOX.0A000001.1");
  Add("A.>");
  Add("_ZP.INFO.SYSTEM.HOST.>");
  auto parts = Parts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(MessageBytes(reply_->message),
            Wire().Str("session", "S1").Str("user", "").Subject(nullptr, "A.B")
                .Subject(nullptr, "A.>").Subject(nullptr, "_ZP.INFO.SYSTEM.HOST.>")
                .Int("end", 1, 4).Done());
}

TEST_F(SubsReplyTest, LongListGoesInSeveralParts) {
  Make("S1", "bob");
  std::vector<std::string> want;
  for (int i = 0; i < 3000; ++i) {
    want.push_back("NEWS.WIRE.item" + std::to_string(i));
    Add(want.back());
  }
  auto parts = Parts();
  ASSERT_GT(parts.size(), 2u);
  EXPECT_EQ(Check(parts, "S1", "bob"), want);
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    EXPECT_GT(parts[i].size(), 100u) << "parts are filled";
}

TEST_F(SubsReplyTest, LongNamesStillMakeProgress) {
  // Session name and user fill most of a part: each part still carries at
  // least one subject, and none is left out for its length.
  std::string name(10000, 's');
  std::string user(10300, 'u');
  Make(name.c_str(), user.c_str());
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i) {
    std::string big = "T" + std::to_string(i);
    for (int t = 0; t < 4; ++t) big += "." + std::string(240, (char)('a' + t));
    want.push_back(big);
    Add(big);
  }
  auto parts = Parts();
  EXPECT_EQ(Check(parts, name, user), want);
  EXPECT_LE(parts.size(), 7u);
}

TEST_F(SubsReplyTest, EndThatDoesNotFitGoesInAPartOfItsOwn) {
  Make("S1", "u");
  // Fill one part with one-token subjects (field: 3 bytes and the subject)
  // until fewer than the 11 bytes of "end" are left.
  uint32_t fixed = 8 + (1 + 8 + 2 + 3) + (1 + 5 + 2 + 2);
  uint32_t left = SUBS_REPLY_PART_SIZE - fixed;  // 20448
  uint32_t count = left / 98;                    // 208 subjects of 95 bytes, 64 bytes left
  for (uint32_t i = 0; i < count; ++i) Add(std::string(90, 'k'));
  Add(std::string(50, 'm'));  // 58 bytes: 6 left
  auto parts = Parts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].size(), 3u) << "session, user, end";
  EXPECT_EQ(Check(parts, "S1", "u").size(), count + 1);
}

TEST_F(SubsReplyTest, SubjectsRebuiltFromTheListenTree) {
  Make("S1", "u");
  SubList *tree = subListCreate();
  ASSERT_NE(tree, nullptr);
  const char *texts[] = {"A.B.C", "_INBOX.0A000001.9", "X.*.Z", "Q.>"};
  SubListHandle handles[4];
  int items[4];
  for (int i = 0; i < 4; ++i) {
    uint8_t subj[256];
    subjFromString(subj, sizeof subj, texts[i], '.');
    ASSERT_EQ(subListInsert(tree, &handles[i], subj, &items[i]), 1);
  }
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(SubsReplyAddListen(reply_, &handles[i]));
  EXPECT_EQ(Check(Parts(), "S1", "u"), (std::vector<std::string>{"A.B.C", "X.*.Z", "Q.>"}));
  for (int i = 0; i < 4; ++i) subListDeleteItem(&handles[i], &items[i]);
  subListDestroy(tree);
}

// ---- The bytes answers hold and send ------------------------------------------

// The documented bounds: 64 MiB in all, 4 MiB for one host, 1 MiB a second
// to one host after its first 4 MiB.
constexpr uint64_t kMiB = 1u << 20;
const QueryBudget::Limits kLimits{64 * kMiB, 4 * kMiB, 1 * kMiB};

TEST(QueryBudgetTest, AllAnswersWithinSixtyFourMiB) {
  QueryBudget budget(kLimits);
  budget.Hold(nullptr, 0, 60 * kMiB);
  EXPECT_TRUE(budget.Fits(4 * kMiB));
  EXPECT_FALSE(budget.Fits(4 * kMiB + 1));
  budget.Release(nullptr, 0, 60 * kMiB);
  EXPECT_TRUE(budget.Fits(64 * kMiB));
  EXPECT_EQ(budget.Counted(), 0u);
}

TEST(QueryBudgetTest, OneHostGetsNoNewAnswerWithFourMiBInProgress) {
  QueryBudget budget(kLimits);
  const uint32_t host = Addr(10, 0, 0, 2);
  budget.Hold(nullptr, host, 4 * kMiB - 1);
  EXPECT_TRUE(budget.HostMayGetMore(nullptr, host));
  budget.Hold(nullptr, host, 1);
  EXPECT_FALSE(budget.HostMayGetMore(nullptr, host));
  EXPECT_TRUE(budget.HostMayGetMore(nullptr, Addr(10, 0, 0, 3))) << "another host";
  budget.Release(nullptr, host, 4 * kMiB);
  EXPECT_TRUE(budget.HostMayGetMore(nullptr, host));
}

TEST(QueryBudgetTest, AfterFourMiBOneHostGetsOneMiBASecond) {
  QueryBudget budget(kLimits);
  const uint32_t host = Addr(10, 0, 0, 2);
  EXPECT_EQ(budget.Wait(nullptr, host, 0), 0u);
  budget.Sent(nullptr, host, 4 * kMiB - 1, 0);
  EXPECT_EQ(budget.Wait(nullptr, host, 0), 0u) << "within the first 4 MiB";
  budget.Sent(nullptr, host, 1 + kMiB, 0);  // 1 MiB beyond
  struct Case {
    int64_t at;
    uint32_t wait;
  };
  for (Case c : {Case{0, 1001}, Case{500, 501}, Case{999, 2}, Case{1001, 0}}) {
    SCOPED_TRACE(c.at);
    EXPECT_NEAR(budget.Wait(nullptr, host, c.at), c.wait, 1);
  }
  EXPECT_EQ(budget.Wait(nullptr, Addr(10, 0, 0, 3), 0), 0u) << "another host";
  // Credit comes back to 4 MiB at most: 10 s idle, then 4 MiB and 1 more byte.
  budget.Sent(nullptr, host, 4 * kMiB + 1, 11000);
  EXPECT_GT(budget.Wait(nullptr, host, 11000), 0u);
}

// Answers sent to a host count until it acknowledges them, or until the
// engine gives it up (11 ackmes 2 s apart).
TEST(QueryBudgetTest, SentAnswersCountUntilAcknowledgedOrGivenUp) {
  simnet::SimNet net(3);
  net.AddEngine(100);
  net.AddEngine(100);
  LumoState *engine = net.engine(0);
  const uint32_t peer = simnet::AddressOf(1);
  QueryBudget budget(kLimits);
  const Bytes answer(1500000, 0x5a);  // the engine carries any bytes
  auto send = [&] {
    ASSERT_EQ(net.Send(0, 1, answer), 0);
    budget.Sent(engine, peer, answer.size(), (int64_t)net.now());
  };

  net.Partition(0, 1, true);
  send();
  send();
  net.RunFor(100);
  EXPECT_EQ(budget.Counted(), 2 * answer.size());
  EXPECT_TRUE(budget.HostMayGetMore(engine, peer));
  send();
  EXPECT_FALSE(budget.HostMayGetMore(engine, peer)) << "4.5 MB unacknowledged";
  EXPECT_FALSE(budget.Fits(64 * kMiB - 3 * answer.size() + 1));

  net.Partition(0, 1, false);
  net.RunFor(5000);
  EXPECT_EQ(budget.Counted(), 0u) << "acknowledged";
  EXPECT_TRUE(budget.HostMayGetMore(engine, peer));

  net.Partition(0, 1, true);
  send();
  net.RunFor(20000);
  EXPECT_EQ(budget.Counted(), answer.size()) << "still asked for after 20 s";
  net.RunFor(5000);
  EXPECT_EQ(budget.Counted(), 0u) << "given up";
}

}  // namespace
