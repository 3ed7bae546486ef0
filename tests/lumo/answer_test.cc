// What an engine sends in answer to other hosts' requests and ackmes stays
// bounded whoever asks: retransmission requests are answered only for hosts
// heard from, a number is resent at most once per resend period however
// many ask, rejects are rate-limited and never sent for numbers not yet
// sent, and an ackme from a host that sent no data costs one nak.

#include <gtest/gtest.h>

#include <random>

#include "lumo/lumotest.h"

using namespace lumotest;
using simnet::AddressOf;
using simnet::SimNet;

namespace {

constexpr int A = 0, B = 1, C = 2;  // a sender and receivers it has heard from
constexpr uint64_t kResendPeriodMs = 2500;  // BcRetGap

// A request for numbers, as host source (incarnation 7) would send it to A.
std::vector<uint8_t> Request(uint32_t source, const std::vector<uint32_t> &numbers,
                             uint32_t incarnation = 7) {
  auto p = Header(LUMO_BC_RET_REQ, source, AddressOf(A), 4 * (uint32_t)numbers.size(), incarnation);
  for (uint32_t n : numbers) {
    p.resize(p.size() + 4);
    zp_set_u32(&p[p.size() - 4], n);
  }
  return p;
}

class Answers : public ::testing::Test {
 protected:
  Answers() : net(9) {
    net.AddEngine(100);
    net.AddEngine(200);
    net.AddEngine(300);
    net.Send(B, -1, Message(B, 0, 10));  // A hears from B and C
    net.Send(C, -1, Message(C, 0, 10));
    for (uint32_t n = 1; n <= 200; n++) net.Send(A, -1, Message(A, n, 1000));
    net.RunFor(100);
    held.clear();
    for (uint32_t n = 1001; n <= 1200; n++) held.push_back(n);
  }
  // Bytes A sent in answer (resends, rejects) from capture entry from on.
  uint64_t SentBytes(size_t from) {
    uint64_t bytes = 0;
    for (size_t i = from; i < net.capture.size(); i++) {
      const simnet::Captured &c = net.capture[i];
      bool answer = c.type() == LUMO_BC_DATA || c.type() == LUMO_BC_RET_REJ;
      if (c.from == A && answer) bytes += c.bytes.size();
    }
    return bytes;
  }
  SimNet net;
  std::vector<uint32_t> held;
};

// The attack: requests for 200 held numbers, 100 a second for 10 s. From
// made-up sources nothing is resent; from one source heard before (forged
// as well, say) each number goes once per resend period: under 10 bytes
// sent per byte of request either way.
TEST_F(Answers, RequestsAreAnsweredOnlyForHostsHeardFromAtOneResendANumberAPeriod) {
  struct Row {
    const char *what;
    bool heardSource;
    double maxRatio;
  } rows[] = {{"made-up sources", false, 0.0}, {"a host heard from", true, 10.0}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    size_t start = net.capture.size();
    uint64_t attack = 0;
    for (int i = 0; i < 1000; i++) {
      auto r = row.heardSource ? Request(AddressOf(B), held, 200) : Request(Forged(1 + i), held);
      attack += r.size();
      net.Feed(A, r);
      net.RunFor(10);
    }
    net.RunFor(kResendPeriodMs * 2);
    double ratio = (double)SentBytes(start) / (double)attack;
    EXPECT_LE(ratio, row.maxRatio);
    if (!row.heardSource) {
      EXPECT_EQ(SentBytes(start), 0u);
    }
  }
}

// Requests for a few numbers at a time, from several hosts heard from, at
// random moments: no number is resent twice within a resend period, and
// every number asked for is resent.
TEST_F(Answers, NoNumberIsResentTwiceWithinAResendPeriod) {
  std::mt19937 random(4);
  size_t start = net.capture.size();
  std::set<uint32_t> asked;
  for (int i = 0; i < 400; i++) {
    std::vector<uint32_t> numbers;
    for (int k = 0; k < 3; k++) numbers.push_back(1001 + random() % 20);
    asked.insert(numbers.begin(), numbers.end());
    bool fromB = random() % 2 == 0;
    net.Feed(A, Request(AddressOf(fromB ? B : C), numbers, fromB ? 200 : 300));
    net.RunFor(random() % 100);
  }
  net.RunFor(3 * kResendPeriodMs);
  std::map<uint32_t, std::vector<uint64_t>> resent;
  for (size_t i = start; i < net.capture.size(); i++) {
    const auto &c = net.capture[i];
    if (c.from == A && c.type() == LUMO_BC_DATA) resent[c.seq()].push_back(c.time);
  }
  EXPECT_EQ(resent.size(), asked.size());
  for (auto &[seq, times] : resent) {
    for (size_t k = 1; k < times.size(); k++) {
      EXPECT_GE(times[k] - times[k - 1], kResendPeriodMs) << seq;
    }
  }
}

// Rejects, 24 bytes broadcast per number asked for: at most 100 a second,
// and none for a number not sent yet (it would make receivers give up a
// number still to come).
TEST_F(Answers, RejectsAreRateLimitedAndNeverForNumbersNotSentYet) {
  lumo_SetOtBcBuffFlush(net.engine(A), 1.0f);
  net.RunFor(10000);  // the history is purged
  ASSERT_EQ(ListLength(net.engine(A)->bcSendWindow), 0u);
  size_t start = net.capture.size();
  for (int i = 0; i < 100; i++) net.Feed(A, Request(AddressOf(B), held, 200));
  EXPECT_EQ(Sent(net, LUMO_BC_RET_REJ, A).size(), 100u);
  net.RunFor(1000);
  net.Feed(A, Request(AddressOf(B), {1001, 1002}, 200));
  EXPECT_EQ(Sent(net, LUMO_BC_RET_REJ, A).size(), 102u);
  net.RunFor(1000);
  net.Feed(A, Request(AddressOf(B), {1201, 1300, 5000}, 200));
  EXPECT_EQ(Sent(net, LUMO_BC_RET_REJ, A).size(), 102u);
  (void)start;
}

// The attack: 1,500 ackmes from 150 made-up addresses, each announcing a
// number of a series never heard (some after an ackme that starts one). An
// ackme from a host that sent no data is answered by one nak (or the ack
// that starts a series), and nothing is kept that would send more later.
TEST(AckmeAnswers, AckmesFromHostsThatSentNoDataCostOneAnswerEach) {
  SimNet net(2);
  net.AddEngine(100);
  std::mt19937 random(8);
  uint32_t ackmes = 0;
  for (int round = 0; round < 10; round++) {
    for (uint32_t h = 1; h <= 150; h++) {
      uint32_t announced = round == 0 && h % 2 == 0 ? LUMO_SEQ_NONE : 1001 + random() % 5000;
      net.Feed(0, Header(LUMO_ACKME, Forged(h), AddressOf(0), announced, 7));
      ackmes++;
    }
    net.RunFor(100);
  }
  net.RunFor(60000);
  size_t answers = Sent(net, LUMO_NAK).size() + Sent(net, LUMO_ACK).size();
  EXPECT_LE(answers, ackmes);
  for (uint32_t h = 1; h <= 150; h++) {
    LumoHost *host = find_host(net.engine(0), Forged(h));
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->ptRecv.count, 0u);
    EXPECT_EQ(host->nakTimer.id, 0u);
  }
}

// A gap in a host's point-to-point numbers, however wide the window lets it
// be, is asked for by at most PtPtWindow + 1 naks a round, each number at
// most NakRetries + 1 times.
TEST(AckmeAnswers, AWideGapCostsAWindowOfNaks) {
  for (bool byAckme : {true, false}) {
    SCOPED_TRACE(byAckme ? "ackme" : "data packet");
    SimNet net(2);
    net.AddEngine(100);
    const uint32_t peer = Forged(1);
    net.Feed(0, DataPacket(LUMO_PT_DATA, peer, AddressOf(0), 1001, Message(5, 1, 10), 0, 0, 7));
    if (byAckme) {
      net.Feed(0, Header(LUMO_ACKME, peer, AddressOf(0), 1001 + 2000, 7));
    } else {
      net.Feed(0, DataPacket(LUMO_PT_DATA, peer, AddressOf(0), 1001 + 2000, Message(5, 2, 10), 0, 0, 7));
    }
    EXPECT_EQ(Sent(net, LUMO_NAK).size(), 26u);  // PtPtWindow 25
    net.RunFor(120000);
    EXPECT_EQ(Sent(net, LUMO_NAK).size(), 26u * 11);  // NakRetries 10
  }
}

}  // namespace
