// The query inbox and the host listens inside the daemon, on a network
// session without socket or engine: answers to this host's inbox reach its
// internal listens part by part; a subscriptions answer in progress ends
// with its session; host advisories count only from the host they name.
#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include "daemon/hosts.h"
#include "daemon/hosts_adv.h"
#include "daemon/hosts_table.h"
#include "daemon/query.h"
#include "daemon_fixture.h"

using namespace daemontest;

namespace {

// The answers an internal listen heard: the field names of each.
std::vector<std::vector<std::string>> theAnswers;

void recordAnswer(Client *, const void *, const char *, uint32_t type, uint32_t size, void *data,
                  void *) {
  std::vector<std::string> names;
  if (type == ZPMSG_MSG && zpmsg_Validate(data, size) == ZP_OK)
    zpmsg_Apply(
        zpd.session, data, nullptr,
        [](Session *, const char *name, uint32_t, uint32_t, void *, void *out) -> int32_t {
          static_cast<std::vector<std::string> *>(out)->push_back(name ? name : "");
          return 0;
        },
        &names, nullptr);
  theAnswers.push_back(names);
}

class QueryInbox : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    theAnswers.clear();
    Bytes reply = subject(kReply);
    InternalListenSubject(bare_.internal(), reply.data(), recordAnswer, nullptr);
  }
  void TearDown() override {
    if (client_ != nullptr) {
      CloseAllClient(client_);
      idictDelete(bare_.get()->clients, clientKey(client_), client_);
      free(client_->userid);
      free(client_->sessionName);
      free(client_);
    }
  }
  // A named local client of the session listening to count subjects.
  void AddClient(const char *name, int count) {
    client_ = NewClient(zpd.session, nullptr);
    client_->sessionName = strdup(name);
    client_->userid = strdup("user");
    client_->networkSession = bare_.get();
    idictSet(bare_.get()->clients, clientKey(client_), client_);
    for (int i = 0; i < count; ++i) {
      std::string text = "NEWS." + std::string(60, 'x') + ".n" + std::to_string(i);
      Bytes s = subject(text.c_str());
      AddClientListen(bare_.get(), s.data(), client_);
    }
  }
  // Hands a query to the inbox as delivery does.
  void Ask(const Msg &query) {
    Bytes inbox = subject("_INBOX.0A000001.DAEMON");
    GotDaemonInboxMessage(bare_.internal(), inbox.data(), kReply, ZPMSG_MSG, query.length(),
                          const_cast<unsigned char *>(query.data()), nullptr);
  }
  Msg Subscriptions(const char *name) {
    Msg q;
    q.str("op", "get").str("what", "subscriptions").str("session", name);
    return q;
  }

  static constexpr const char *kReply = "_INBOX.0A000001.reply";
  BareSession bare_;
  Client *client_ = nullptr;
};

TEST_F(QueryInbox, AnswersToThisHostReachItsInternalListensAfterTheCall) {
  Msg q;
  q.str("op", "get").str("what", "hosts");
  Ask(q);
  EXPECT_TRUE(theAnswers.empty()) << "deferred to the loop";
  runLoop();
  ASSERT_EQ(theAnswers.size(), 1u);
  EXPECT_TRUE(theAnswers[0].empty()) << "no remote host";
}

TEST_F(QueryInbox, SubscriptionsAnswerComesPartByPart) {
  AddClient("S1", 1000);
  Ask(Subscriptions("S1"));
  runLoop(200);
  ASSERT_GT(theAnswers.size(), 2u);
  size_t subjects = 0;
  for (size_t i = 0; i < theAnswers.size(); ++i) {
    const std::vector<std::string> &a = theAnswers[i];
    ASSERT_GE(a.size(), 2u);
    EXPECT_EQ(a[0], "session");
    EXPECT_EQ(a[1], "user");
    EXPECT_EQ(a.back() == "end", i + 1 == theAnswers.size());
    for (const std::string &name : a) subjects += name.empty();
  }
  EXPECT_EQ(subjects, 1000u);
}

TEST_F(QueryInbox, SubscriptionsAnswerInProgressEndsWithItsSession) {
  AddClient("S1", 1000);
  Ask(Subscriptions("S1"));
  CancelQueryReplies(bare_.get());  // as the session's destruction does
  runLoop(100);
  EXPECT_TRUE(theAnswers.empty());
}

TEST_F(QueryInbox, UnknownSessionIsNotActive) {
  Ask(Subscriptions("NOBODY"));
  runLoop();
  ASSERT_EQ(theAnswers.size(), 1u);
  EXPECT_EQ(theAnswers[0], (std::vector<std::string>{"session", "not-active", "end"}));
}

// Another host's query naming this host's inbox as its reply subject would
// turn the answer against this host's own clients: it is not answered.
TEST_F(QueryInbox, QueryFromAnotherHostIsNotAnsweredToThisOne) {
  AddClient("S1", 1000);
  bare_.get()->networkSource = htonl(0x0A000002);
  Ask(Subscriptions("S1"));
  Msg hosts;
  hosts.str("op", "get").str("what", "hosts");
  Ask(hosts);
  bare_.get()->networkSource = 0;
  runLoop(100);
  EXPECT_TRUE(theAnswers.empty());
  Ask(hosts);
  runLoop();
  EXPECT_EQ(theAnswers.size(), 1u) << "the same query from this host";
}

TEST_F(QueryInbox, HostAdvisoriesCountOnlyFromTheHostTheyName) {
  LumoSession *session = bare_.get();
  const uint32_t peer = htonl(0x0A000002);
  unsigned char adv[HOST_ADV_SIZE], subj[HOST_ADV_SUBJ_SIZE];
  ASSERT_EQ(BuildHostAdvisory(zpd.session, adv, subj, HOST_ADV_STATUS, peer, 0, 5), 0);
  uint32_t length = 0;
  zpmsg_Length(nullptr, adv, &length);
  for (uint32_t source : {0u, htonl(0x0A000003)}) {
    session->networkSource = source;
    GotHostStatus(bare_.internal(), subj, nullptr, ZPMSG_MSG, length, adv, nullptr);
    EXPECT_EQ(SessionHostTable(session)->Find(peer), nullptr) << source;
  }
  session->networkSource = peer;
  GotHostStatus(bare_.internal(), subj, nullptr, ZPMSG_MSG, length, adv, nullptr);
  session->networkSource = 0;
  EXPECT_NE(SessionHostTable(session)->Find(peer), nullptr);
}

}  // namespace
