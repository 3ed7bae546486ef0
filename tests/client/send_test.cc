// Sending against the fake daemon: data envelopes byte for byte, subjects
// that are refused, sizes, the send buffer, requests and their answers,
// advisory sending, and the library's own advisories (daemon lost, fast
// producer) with the reconnection after a loss, and the sends of a program
// that runs no loop against a daemon that stops reading or goes away.
#include <chrono>
#include <string>
#include <thread>

#include "client/client_fixture.h"
#include "link/ipq.h"
#include "zephyl/zpadv.h"
#include "zephyl/zpmsgcry.h"

using namespace zptest;

namespace {

class Send : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    ASSERT_EQ(ZP_OK, open(&s));
    settle(4);
  }
  // The messages after the init exchange.
  std::vector<FakeMsg> sent(size_t n) {
    settle(4 + n);
    std::vector<FakeMsg> all = fake->received();
    return std::vector<FakeMsg>(all.begin() + 4, all.end());
  }
  bool deliveries(const Recorder &r, size_t n, int timeoutMs = 5000) {
    return loop->runUntil([&] { return r.got.size() >= n; }, timeoutMs);
  }
  Session *s = nullptr;
};

TEST_F(Send, DataEnvelopeIsByteForByteTheDocumentedOne) {
  ASSERT_EQ(ZP_OK, zp_Send(s, "HI.World", ZPMSG_STRING, 0, "hello"));
  std::vector<FakeMsg> got = sent(1);
  ASSERT_EQ(1u, got.size());
  const Bytes expected = {
      0x00, 0x00, 0x00, 0x36, 0x99, 0x55, 0xee, 0xaa,                    // length, magic
      0x06, 'm', 't', 'y', 'p', 'e', 0x00, 0x08, 0x02, 'D', 0x00,         // "mtype" "D"
      0x04, 's', 'u', 'b', 0x00, 0x02, 0x79,                              // "sub", a subject:
      0x00, 0x0e, 0x02, 0x04, 'H', 'I', 0x00, 0x07, 'W', 'o', 'r', 'l', 'd', 0x00,
      0x05, 'd', 'a', 't', 'a', 0x00, 0x08, 0x06, 'h', 'e', 'l', 'l', 'o', 0x00};
  EXPECT_EQ(expected, got[0].bytes);
}

TEST_F(Send, SubjectsAndValuesThatAreRefused) {
  struct Case {
    const char *subject;
    uint32_t type;
    uint32_t size;
    const void *data;
    int32_t result;
  } cases[] = {
      {"_ZP.WARN.SYSTEM.X", ZPMSG_STRING, 0, "x", ZP_INVALID_SUBJECT},
      {"_ZP.WARN.SYSTEM", ZPMSG_STRING, 0, "x", ZP_INVALID_SUBJECT},
      {"_ZP.INFO.SYSTEM.A.B", ZPMSG_STRING, 0, "x", ZP_INVALID_SUBJECT},
      {"_ZP.ERROR.SYSTEM.X", ZPMSG_STRING, 0, "x", ZP_INVALID_SUBJECT},
      {"A..B", ZPMSG_STRING, 0, "x", ZP_INVALID_SUBJECT},
      {"", ZPMSG_STRING, 0, "x", ZP_INVALID_SUBJECT},
      {nullptr, ZPMSG_STRING, 0, "x", ZP_INVALID_ARG},
      {"A", ZPMSG_OPAQUE, 0, "x", ZP_INVALID_ARG},
      {"A", ZPMSG_STRING, 0, nullptr, ZP_INVALID_ARG},
      {"A", ZPMSG_MSG, 0, "not a message", ZP_INIT_FAILURE},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.result, zp_Send(s, c.subject, c.type, c.size, c.data))
        << (c.subject ? c.subject : "NULL");
  EXPECT_EQ(ZP_INVALID_SESSION, zp_Send(nullptr, "A", ZPMSG_STRING, 0, "x"));
  // Applications' own advisories and other _ZP subjects go out.
  EXPECT_EQ(ZP_OK, zp_Send(s, "_ZP.WARN.APP.X", ZPMSG_STRING, 0, "x"));
  EXPECT_EQ(ZP_OK, zp_Send(s, "_ZP.NOTE.SYSTEM.X", ZPMSG_STRING, 0, "x"));
  std::vector<FakeMsg> got = sent(2);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("D _ZP.WARN.APP.X", got[0].summary());
  EXPECT_EQ("D _ZP.NOTE.SYSTEM.X", got[1].summary());
}

TEST_F(Send, SendBufferGrowsForALargerValue) {
  EXPECT_EQ(2000u, s->sendBufCapacity);
  std::vector<unsigned char> value(1000, 'v');
  ASSERT_EQ(ZP_OK, zp_Send(s, "BIG", ZPMSG_OPAQUE, 1000, value.data()));
  EXPECT_EQ(2500u, s->sendBufCapacity);
  std::vector<unsigned char> huge(100000, 'h');
  ASSERT_EQ(ZP_OK, zp_Send(s, "BIG", ZPMSG_OPAQUE, (uint32_t)huge.size(), huge.data()));
  std::vector<FakeMsg> got = sent(2);
  ASSERT_EQ(2u, got.size());
  Session scratch{};
  uint32_t type, size;
  void *data;
  ASSERT_EQ(ZP_OK, zpmsg_Get(&scratch, got[1].bytes.data(), "data", &type, &size, &data));
  EXPECT_EQ(huge.size(), size);
}

TEST_F(Send, MessageValueTravelsWholeWhateverSizeTheCallerGives) {
  Bytes nested = MsgBuilder().str("a", std::string(3000, 'a')).i32("n", 5).bytes();
  ASSERT_EQ(ZP_OK, zp_Send(s, "M", ZPMSG_MSG, 10, nested.data()));
  std::vector<FakeMsg> got = sent(1);
  ASSERT_EQ(1u, got.size());
  Session scratch{};
  uint32_t type, size;
  void *data;
  ASSERT_EQ(ZP_OK, zpmsg_Get(&scratch, got[0].bytes.data(), "data", &type, &size, &data));
  EXPECT_EQ(Bytes(static_cast<unsigned char *>(data), static_cast<unsigned char *>(data) + size),
            nested);
}

// A listener callback that works long, or runs a loop of its own, sends
// every 100 ms: each message reaches the daemon while the callback still
// runs, not when it returns.
TEST_F(Send, SendsInsideALongCallbackLeaveAtOnce) {
  const int kSends = 5;
  const auto kLate = std::chrono::milliseconds(500);
  std::vector<bool> arrivedInTime;
  Recorder r;
  r.action = [&](const Delivery &) {
    for (int i = 0; i < kSends; ++i) {
      std::string text = "w" + std::to_string(i);
      ASSERT_EQ(ZP_OK, zp_Send(s, "WORK.OUT", ZPMSG_STRING, 0, text.c_str()));
      arrivedInTime.push_back(fake->waitFor([&](const std::vector<FakeMsg> &got) {
        return !got.empty() && got.back().subject() == "WORK.OUT" && got.back().text("data") == text;
      }, (int)kLate.count()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  Listener *l = nullptr;
  ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &l, "WORK", Recorder::proc, &r));
  settle(6);
  fake->send(dataEnvelope("D", "WORK", MsgBuilder().i32("n", 1).bytes()));
  ASSERT_TRUE(deliveries(r, 1));
  EXPECT_EQ(std::vector<bool>(kSends, true), arrivedInTime);
}

TEST_F(Send, RequestAnswersReachTheCallbackUntilTheInboxIsClosed) {
  Recorder r;
  Listener *inbox = nullptr;
  ASSERT_EQ(ZP_OK, zp_Rpc(s, &inbox, "SVC", ZPMSG_STRING, 0, "ask", Recorder::proc, &r));
  std::string name = ClientTest::inbox(s, 2);
  std::vector<FakeMsg> got = sent(2);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("L " + name, got[0].summary());
  EXPECT_EQ("D SVC return=" + name, got[1].summary());
  Bytes answer = MsgBuilder().i32("n", 1).bytes();
  fake->send(dataEnvelope("D", name, answer));
  fake->send(dataEnvelope("D", name, answer));
  ASSERT_TRUE(deliveries(r, 2));
  EXPECT_EQ(name, r.got[0].subject);
  EXPECT_EQ("(none)", r.got[0].reply);
  ASSERT_EQ(ZP_OK, zp_Close(s, inbox));
  fake->send(dataEnvelope("D", name, answer));
  loop->runFor(50);
  EXPECT_EQ(2u, r.got.size());
  Listener *l = nullptr;
  EXPECT_EQ(ZP_INVALID_SUBJECT, zp_Rpc(s, &l, "A..B", ZPMSG_STRING, 0, "x", Recorder::proc, &r));
  EXPECT_NE(nullptr, l);  // the inbox stays open, in the caller's hands
  EXPECT_EQ(ZP_OK, zp_Close(s, l));
}

TEST_F(Send, CompanionInboxDeliversAnInitialValueToTheSameCallback) {
  Recorder r;
  Listener *l = nullptr;
  ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &l, "PRICE.X", Recorder::proc, &r));
  std::string companion = ClientTest::inbox(s, 2);
  fake->send(dataEnvelope("D", companion, MsgBuilder().i32("last", 9).bytes()));
  ASSERT_TRUE(deliveries(r, 1));
  EXPECT_EQ(companion, r.got[0].subject);
}

TEST_F(Send, AdvisorySending) {
  unsigned char adv[256];
  ASSERT_EQ(ZP_OK, zpadv_Init(s, adv, sizeof adv, "WARN", "APP", "DISK.FULL", nullptr));
  EXPECT_EQ(ZP_OK, zpadv_Send(s, nullptr, adv));
  EXPECT_EQ(ZP_OK, zpadv_Send(s, "MY.ADVICE", adv));
  unsigned char sys[256];
  ASSERT_EQ(ZP_OK, zpadv_InitPrivate(s, sys, sizeof sys, "WARN", "SYSTEM", "X", nullptr));
  EXPECT_EQ(ZP_INVALID_NAME, zpadv_Send(s, nullptr, sys));
  EXPECT_EQ(ZP_INVALID_SUBJECT, zpadv_SendPrivate(s, nullptr, sys));
  EXPECT_EQ(ZP_INVALID_NAME, zpadv_Send(s, "_ZP.INFO.SYSTEM.X", adv));
  EXPECT_EQ(ZP_INVALID_NAME, zpadv_Send(s, "A..B", adv));
  std::string longSubject = "x";
  for (int i = 0; i < 30; i++) longSubject += ".token" + std::to_string(i);  // over 256 bytes
  EXPECT_EQ(ZP_INVALID_NAME, zpadv_Send(s, longSubject.c_str(), adv));
  EXPECT_EQ(ZP_OK, zpadv_SendPrivate(s, longSubject.c_str(), adv));
  unsigned char notAdvisory[64];
  zpmsg_Init(s, notAdvisory, sizeof notAdvisory);
  zpmsg_Append(s, notAdvisory, sizeof notAdvisory, "ADV_SOURCE", ZPMSG_STRING, 0, "APP");
  EXPECT_EQ(ZP_INVALID_ARG, zpadv_Send(s, nullptr, notAdvisory));
  EXPECT_EQ(ZP_INVALID_ARG, zpadv_Send(s, nullptr, nullptr));
  std::vector<FakeMsg> got = sent(3);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ("D _ZP.WARN.APP.DISK.FULL", got[0].summary());
  EXPECT_EQ("D MY.ADVICE", got[1].summary());
  EXPECT_EQ("D " + longSubject, got[2].summary());
}

// ---- the library's own advisories -------------------------------------------

TEST_F(Send, DaemonLostRaisesDisconnectedThenReconnectsAndAnnouncesEveryListener) {
  Recorder adv, data;
  Listener *a = nullptr, *b = nullptr;
  int sendWhileDown = -1;
  adv.action = [&](const Delivery &) {
    sendWhileDown = zp_Send(s, "X", ZPMSG_STRING, 0, "x");
    // A listener made while disconnected is announced by the next exchange.
    EXPECT_EQ(ZP_OK, zp_ListenSubject(s, &b, "NEW", Recorder::proc, &data));
  };
  ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &a, "_ZP.WARN.SYSTEM.>", Recorder::proc, &adv));
  settle(5);
  fake->hangUp();
  ASSERT_TRUE(deliveries(adv, 1));
  const Delivery &d = adv.got[0];
  EXPECT_EQ("_ZP.WARN.SYSTEM.ZPD.DISCONNECTED", d.subject);
  EXPECT_EQ("(none)", d.reply);
  EXPECT_EQ(ZPMSG_MSG, d.type);
  EXPECT_EQ("WARN", field(d.data.data(), "ADV_CLASS"));
  EXPECT_EQ("SYSTEM", field(d.data.data(), "ADV_SOURCE"));
  EXPECT_EQ("ZPD.DISCONNECTED", field(d.data.data(), "ADV_NAME"));
  EXPECT_EQ(ZP_NOT_CONNECTED, sendWhileDown);

  // The 0 ms attempt reconnects at once.
  ASSERT_TRUE(loop->runUntil([&] { return fake->connections() == 2 && s->link != nullptr; }));
  std::vector<std::string> all = settle(5 + 6);
  std::vector<FakeMsg> msgs = fake->received();
  std::vector<std::string> again(all.begin() + 5, all.end());
  std::string control = ClientTest::inbox(s, 1);
  std::string companion = ClientTest::inbox(s, 3);
  ASSERT_EQ(6u, again.size());
  EXPECT_EQ("I control", again[0]);
  EXPECT_EQ("I session control", again[1]);
  EXPECT_EQ(control, msgs[5].text("control"));
  // Then one "L" per listener, in the tree's order.
  std::vector<std::string> listens(again.begin() + 2, again.end());
  std::sort(listens.begin(), listens.end());
  EXPECT_EQ((std::vector<std::string>{"L NEW return=" + companion, "L " + control,
                                      "L " + companion, "L _ZP.WARN.SYSTEM.>"}),
            listens);
  // Listens work again.
  fake->send(dataEnvelope("D", "NEW", MsgBuilder().i32("n", 1).bytes()));
  ASSERT_TRUE(deliveries(data, 1));
}

TEST_F(Send, LostDaemonWithoutAListenerIsReportedAndAFailedAttemptKeepsTheName) {
  std::string name = s->sessionName;
  ::testing::internal::CaptureStderr();
  // The daemon goes, and refuses the session when it is back.
  fake->setAnswer([](const FakeMsg &) { return initRefused(17); });
  fake->hangUp();
  bool failed = loop->runUntil([&] {
    return fake->connections() == 2 && s->link == nullptr && s->reconnectTimer != 0;
  });
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed);
  EXPECT_EQ(
      "Zephyl Error Not Handled by User Program:\n"
      "{ mtype=\"A\" sub=[_ZP.WARN.SYSTEM.ZPD.DISCONNECTED] data={ ADV_CLASS=\"WARN\" "
      "ADV_SOURCE=\"SYSTEM\" ADV_NAME=\"ZPD.DISCONNECTED\"}}\n",
      err);
  // The exchange cleared the name and failed: the name is back, so inboxes
  // can still be made while the session waits for its next attempt.
  EXPECT_EQ(name, s->sessionName);
  Listener *l = nullptr;
  char inboxName[100];
  EXPECT_EQ(ZP_OK, zp_ListenInbox(s, &l, inboxName, sizeof inboxName, Recorder::proc, nullptr));
  EXPECT_EQ(ClientTest::inbox(s, 2), inboxName);
  EXPECT_EQ(ZP_NOT_CONNECTED, zp_Send(s, "X", ZPMSG_STRING, 0, "x"));
}

// Fills the link: the fake stops reading and hands the client a small
// enqueue limit, so that every send beyond it drops the oldest waiting one.
class FastProducer : public Send {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    fake->setClientEnqueueLimit(limit);
    ASSERT_EQ(ZP_OK, open(&s));
    settle(4);
    ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &listener, "_ZP.*.SYSTEM.CLIENT.FASTPRODUCER",
                                      Recorder::proc, &advisories));
    settle(5);
    fake->setReading(false);
    fake->sync();
  }
  // Sends, from a callback of the loop (where messages queue for the
  // socket), until the session has counted n conditions (bounded).
  void sendUntil(uint32_t n) {
    std::vector<unsigned char> value(16000, 'p');
    loop->inLoop([&] {
      for (int i = 0; i < 100000 && s->fastProducerCount < n; i++)
        ASSERT_EQ(ZP_OK, zp_Send(s, "FAST", ZPMSG_OPAQUE, (uint32_t)value.size(), value.data()));
    });
    ASSERT_EQ(n, s->fastProducerCount);
  }
  std::vector<std::string> classes() const {
    std::vector<std::string> out;
    for (const Delivery &d : advisories.got) out.push_back(field(d.data.data(), "ADV_CLASS"));
    return out;
  }
  int16_t limit = 5;
  Recorder advisories;
  Listener *listener = nullptr;
};

TEST_F(FastProducer, FullQueueRaisesErrorForTheFirstOfEveryHundredConditions) {
  sendUntil(250);
  EXPECT_EQ((std::vector<std::string>{"ERROR", "ERROR", "ERROR"}), classes());
  EXPECT_EQ("_ZP.ERROR.SYSTEM.CLIENT.FASTPRODUCER", advisories.got[0].subject);
  EXPECT_EQ("CLIENT.FASTPRODUCER", field(advisories.got[0].data.data(), "ADV_NAME"));
}

class FastProducerDeep : public FastProducer {
 protected:
  void SetUp() override {
    limit = 1001;
    FastProducer::SetUp();
  }
};

TEST_F(FastProducerDeep, ConditionsOfBothClassesShareOneCounter) {
  // Once 1001 wait, every send counts ERROR (dropped one) then WARN (more
  // than 999 wait): the 101st condition is a WARN.
  sendUntil(1);
  std::vector<unsigned char> value(16000, 'p');
  loop->inLoop([&] {
    for (int i = 0; i < 3000 && _zp_ipqNumWaiting(s->link) < 1001; i++)
      zp_Send(s, "FAST", ZPMSG_OPAQUE, (uint32_t)value.size(), value.data());
    advisories.got.clear();
    s->fastProducerCount = 99;
    ASSERT_EQ(ZP_OK, zp_Send(s, "FAST", ZPMSG_OPAQUE, (uint32_t)value.size(), value.data()));
  });
  EXPECT_EQ(101u, s->fastProducerCount);
  EXPECT_EQ((std::vector<std::string>{"WARN"}), classes());
}

TEST_F(FastProducer, AdvisoryRaisedInsideADispatchLeavesTheOuterWalkAlone) {
  sendUntil(1);  // the link is full from here on
  advisories.got.clear();
  // Two listeners on one subject; the first one's send raises the advisory,
  // whose own two listeners run nested. Each of those sends a large value
  // (the send buffer grows); the second must still read the advisory.
  Recorder outer1, outer2, adv2;
  Listener *o1, *o2, *a2;
  std::vector<unsigned char> big(50000, 'b');
  // The send buffer is already large enough: a send rebuilds it in place.
  loop->inLoop([&] {
    ASSERT_EQ(ZP_OK, zp_Send(s, "BIG", ZPMSG_OPAQUE, (uint32_t)big.size(), big.data()));
  });
  auto sendBig = [&](const Delivery &) {
    EXPECT_EQ(ZP_OK, zp_Send(s, "BIG", ZPMSG_OPAQUE, (uint32_t)big.size(), big.data()));
  };
  advisories.action = sendBig;  // whichever runs second reads after the other's send
  adv2.action = sendBig;
  bool sent = false;
  auto raise = [&](const Delivery &) {
    if (sent) return;
    sent = true;
    s->fastProducerCount = 0;  // the next condition raises an advisory
    EXPECT_EQ(ZP_OK, zp_Send(s, "FAST", ZPMSG_STRING, 0, "x"));
  };
  outer1.action = raise;
  outer2.action = raise;
  // The listens queue behind the full link, as the loop's sends do.
  loop->inLoop([&] {
    ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &a2, "_ZP.ERROR.SYSTEM.>", Recorder::proc, &adv2));
    ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &o1, "OUTER", Recorder::proc, &outer1));
    ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &o2, "OUTER", Recorder::proc, &outer2));
  });
  fake->send(dataEnvelope("D", "OUTER", MsgBuilder().i32("n", 77).bytes()));
  ASSERT_TRUE(loop->runUntil([&] { return outer1.got.size() + outer2.got.size() == 2; }));
  for (Recorder *r : {&outer1, &outer2}) {
    Session scratch{};
    int32_t n = 0;
    EXPECT_EQ(ZP_OK, zpmsg_GetConv(&scratch, r->got[0].data.data(), "n", ZPMSG_INT, 4, &n));
    EXPECT_EQ(77, n);
  }
  ASSERT_GE(advisories.got.size(), 1u);
  ASSERT_GE(adv2.got.size(), 1u);
  EXPECT_EQ("CLIENT.FASTPRODUCER", field(advisories.got[0].data.data(), "ADV_NAME"));
  EXPECT_EQ("CLIENT.FASTPRODUCER", field(adv2.got[0].data.data(), "ADV_NAME"));
}

// A program that runs no loop: the fake reads nothing from here on.
class NoLoopSend : public Send {
 protected:
  void SetUp() override {
    Send::SetUp();
    // The refusals' fast-producer advisories are expected: heard, not
    // reported.
    ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &quiet, "_ZP.ERROR.SYSTEM.CLIENT.FASTPRODUCER",
                                      Recorder::proc, &advisories));
    settle(5);
    fake->setReading(false);
    fake->sync();
  }
  Listener *quiet = nullptr;
  Recorder advisories;
  using Clock = std::chrono::steady_clock;
  static double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  }
  // Message i: "s<i>" padded to 1000 bytes.
  static std::string text(int i) {
    std::string t = "s" + std::to_string(i);
    t.resize(1000, '.');
    return t;
  }
  int32_t sendNumbered(int i) { return zp_Send(s, "STALL", ZPMSG_STRING, 0, text(i).c_str()); }
};

// Sends go on while the socket takes them; then one send waits 5 s for
// room, and every later one is refused at once (ZP_ALLOC_FAILED) until the
// daemon reads again. Meanwhile the library holds at most one message; none
// is lost or sent twice.
TEST_F(NoLoopSend, AStalledDaemonCostsOneWaitOfFiveSecondsThenRefusals) {
  const double kWaitS = 5.0;        // the documented wait
  const int32_t kMostHeld = 1;      // the documented bound, in messages
  int next = 0;
  double waited = 0;
  int32_t waitedRc = -1;
  for (; next < 100000 && waited == 0; ++next) {
    auto start = Clock::now();
    int32_t rc = sendNumbered(next);
    double took = since(start);
    ASSERT_LE(_zp_ipqNumWaiting(s->link), kMostHeld);
    if (took > 1.0) {
      waited = took;
      waitedRc = rc;
    } else {
      ASSERT_EQ(ZP_OK, rc) << next;
    }
  }
  EXPECT_GE(waited, kWaitS - 0.1);
  EXPECT_LE(waited, kWaitS + 1.0);
  int accepted = waitedRc == ZP_OK ? next : next - 1;
  for (int i = 0; i < 1000; ++i) {
    auto start = Clock::now();
    ASSERT_EQ(ZP_ALLOC_FAILED, sendNumbered(-1));
    ASSERT_LT(since(start), 0.1) << i;
    ASSERT_LE(_zp_ipqNumWaiting(s->link), kMostHeld);
  }
  // Once the daemon reads again (its first read may take a moment), sends
  // go through.
  fake->setReading(true);
  fake->sync();
  auto start = Clock::now();
  int32_t rc;
  while ((rc = sendNumbered(accepted)) == ZP_ALLOC_FAILED && since(start) < 2.0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(ZP_OK, rc);
  std::vector<std::string> got;
  ASSERT_TRUE(fake->waitFor([&](const std::vector<FakeMsg> &all) {
    got.clear();
    for (const FakeMsg &m : all)
      if (m.subject() == "STALL") got.push_back(m.text("data"));
    return got.size() >= (size_t)accepted + 1;
  }, 10000)) << got.size() << " of " << accepted + 1;
  ASSERT_EQ((size_t)accepted + 1, got.size());
  for (int i = 0; i <= accepted; ++i) ASSERT_EQ(text(i), got[(size_t)i]) << i;
}

// The daemon goes away while a send waits for room: that send gives
// ZP_NOT_CONNECTED as soon as the socket tells, and so does the next one,
// at once; nothing stays queued.
TEST_F(NoLoopSend, ADaemonGoneDuringTheWaitGivesNotConnectedAtOnce) {
  Clock::time_point hungUp;
  std::thread hangUp([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    hungUp = Clock::now();
    fake->hangUp();
  });
  int32_t rc = ZP_OK;
  for (int i = 0; i < 100000 && rc == ZP_OK; ++i) rc = sendNumbered(i);
  auto failed = Clock::now();
  hangUp.join();
  EXPECT_EQ(ZP_NOT_CONNECTED, rc);
  EXPECT_LT(std::chrono::duration<double>(failed - hungUp).count(), 1.0);
  EXPECT_EQ(nullptr, s->link);
  auto start = Clock::now();
  EXPECT_EQ(ZP_NOT_CONNECTED, sendNumbered(0));
  EXPECT_LT(since(start), 0.1);
}

}  // namespace
