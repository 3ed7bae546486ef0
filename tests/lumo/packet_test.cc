// The packet format byte for byte, and received packets that must not be
// trusted: every malformed one is dropped and counted, and changes nothing.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "lumo/lumotest.h"

using namespace lumotest;
using simnet::AddressOf;
using simnet::SimNet;

namespace {

std::string Hex(const std::vector<uint8_t> &bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n && i < bytes.size(); i++) {
    if (i > 0 && i % 4 == 0) s += ' ';
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

// The first packet of each type that engine 0 (10.0.0.1, incarnation 0x64)
// or engine 1 (10.0.0.2, incarnation 0xc8) sent in a short exchange.
TEST(PacketFormat, HeaderOfEveryPacketType) {
  SimNet net(1);
  net.AddEngine(100);
  net.AddEngine(200);
  net.AddDropRule([](int, int to, const uint8_t *p, int32_t) {
    return to == 1 && zp_get_u32(p + 20) == 1002 && zp_get_i16(p + LUMO_OFF_TYPE) <= 6;
  });
  lumo_SetOtBcBuffFlush(net.engine(0), 1.0f);
  net.Send(0, -1, {'h', 'i'});
  net.Send(0, -1, {'y', 'o'});
  net.Send(0, -1, {'!'});
  net.Send(0, 1, {'p'});
  net.Send(0, 1, {'q'});
  net.Send(0, 1, {'r'});
  ASSERT_TRUE(net.RunUntilIdle(300000));
  struct Golden {
    int16_t type;
    const char *hex;
  } golden[] = {
      {LUMO_BC_DATA, "88fa6923 0a000001 00000064 00000000 00010000 000003e9 00000002 00020000 6869"},
      {LUMO_BC_RET_REQ, "88fa6923 0a000002 000000c8 0a000001 00030000 00000004 000003ea"},
      {LUMO_NULL_BC, "88fa6923 0a000001 00000064 00000000 00040000 000003eb"},
      {LUMO_BC_RET_REJ, "88fa6923 0a000001 00000064 00000000 00050000 000003ea"},
      {LUMO_PT_DATA, "88fa6923 0a000001 00000064 0a000002 00060000 000003e9 00000001 00010000 70"},
      {LUMO_ACKME, "88fa6923 0a000001 00000064 0a000002 00070000 000003e8"},
      {LUMO_ACK, "88fa6923 0a000002 000000c8 0a000001 00080000 000003e8"},
      {LUMO_NAK, "88fa6923 0a000002 000000c8 0a000001 00090000 000003ea"},
  };
  for (const Golden &g : golden) {
    auto sent = Sent(net, g.type);
    ASSERT_FALSE(sent.empty()) << g.type;
    EXPECT_EQ(Hex(sent[0].bytes, 64), g.hex) << g.type;
  }
}

TEST(PacketFormat, AccessorsReadTheHeader) {
  auto p = DataPacket(LUMO_BC_DATA, AddressOf(3), 0, 1234, {1, 2, 3}, 0, 0, 77);
  EXPECT_EQ(lumo_valid_pkt(p.data(), 24), 1);
  EXPECT_EQ(lumo_valid_pkt(p.data(), 23), 0);
  EXPECT_EQ(lumo_is_message(p.data()), 1);
  EXPECT_EQ(lumo_source(p.data()), AddressOf(3));
  EXPECT_EQ(lumo_created(p.data()), 77u);
  EXPECT_EQ(lumo_seq_no(p.data()), 1234);
  EXPECT_EQ(lumo_check_broadcast(p.data()), 1);
  EXPECT_EQ(lumo_check_ack(p.data()), 0);
  LumoPacketNode node{};
  EXPECT_EQ(lumo_msg_len(&node), 0);  // a placeholder holds no packet
  EXPECT_EQ(lumo_msg_body(&node), nullptr);
  node.packet = p.data();
  EXPECT_EQ(lumo_msg_len(&node), 3);
  EXPECT_EQ(lumo_msg_body(&node), p.data() + LUMO_DATA_HEADER_SIZE);
}

TEST(SequenceNumbers, SerialOrderAcrossTheWrapSkipsReservedNumbers) {
  EXPECT_TRUE(seq_after(5, 0xfffffff0u));
  EXPECT_TRUE(seq_before(0xfffffff0u, 5));
  EXPECT_EQ(seq_next(0xffffffffu), 1u);
  EXPECT_EQ(seq_next(999), LUMO_SEQ_FIRST);
  EXPECT_EQ(seq_prev(1), 0xffffffffu);
  EXPECT_EQ(seq_prev(LUMO_SEQ_FIRST), LUMO_SEQ_NONE);
}

// ---- Packet lists ---------------------------------------------------------------

// A list driven at random beside a map of what it should hold: every lookup
// agrees, whatever the index does (built, grown, dropped for a sparse list,
// rebuilt), with numbers that wrap past 0 and the reserved numbers.
struct ListCase {
  const char *name;
  uint32_t start;   // the first number
  uint32_t spread;  // new numbers land up to this far past the tail
  int steps;
  bool indexed;     // whether the list must have used its index
};

class PacketList : public ::testing::TestWithParam<ListCase> {};

TEST_P(PacketList, LookupsAgreeWithTheNumbersHeld) {
  const ListCase &c = GetParam();
  LumoState engine{};
  LumoPacketList list;
  list_init(&list);
  std::map<int64_t, LumoPacketNode *> held;  // serial distance from start -> node
  std::mt19937 random(7);
  auto number = [&](int64_t at) { return (uint32_t)(c.start + (uint64_t)at); };
  int64_t tail = 0;
  bool usedIndex = false;
  auto expect = [&](int64_t at, int step) {
    auto it = held.find(at);
    ASSERT_EQ(it == held.end() ? nullptr : it->second, find_packet(&list, number(at)))
        << "step " << step << ", number " << number(at);
  };
  // The ends and some numbers anywhere in the span at every step; every
  // number held and its neighbours every 64th step.
  auto check = [&](int step) {
    ASSERT_EQ(held.size(), list.count) << "step " << step;
    int64_t first = held.empty() ? tail : held.begin()->first;
    expect(first, step);
    expect(tail, step);
    for (int i = 0; i < 16; i++) expect(first - 2 + (int64_t)(random() % (tail - first + 5)), step);
    if (step % 64 != 0) return;
    for (auto &[at, node] : held) {
      expect(at - 1, step);
      expect(at, step);
      expect(at + 1, step);
    }
    uint32_t previous = 0;
    for (LumoPacketNode *n = list_head(&list); n != nullptr; previous = n->seq, n = node_next(n)) {
      if (n != list_head(&list)) {
        ASSERT_TRUE(seq_after(n->seq, previous)) << "step " << step;
      }
    }
  };
  for (int step = 0; step < c.steps; step++) {
    int op = (int)(random() % 10);
    if (op < 6 || held.empty()) {  // a new number, mostly at the tail
      int64_t at = tail + 1 + (int64_t)(random() % c.spread);
      if (random() % 4 == 0 && !held.empty())  // or into a gap
        at = held.begin()->first + (int64_t)(random() % (tail - held.begin()->first + 1));
      else if (random() % 8 == 0 && !held.empty())  // or before the head
        at = held.begin()->first - 1 - (int64_t)(random() % c.spread);
      if (held.count(at) == 0) {
        LumoPacketNode *node = add_packet(&engine, &list, nullptr, number(at));
        ASSERT_NE(nullptr, node);
        held[at] = node;
        if (at > tail) tail = at;
      }
    } else if (op < 8) {  // the head goes, as delivery and purge take it
      free_packet(&list, list_head(&list));
      held.erase(held.begin());
    } else if (op < 9) {  // any node goes
      auto it = std::next(held.begin(), (long)(random() % held.size()));
      free_packet(&list, it->second);
      held.erase(it);
    } else {  // a node takes the number before its successor, as reassembly does
      auto it = std::next(held.begin(), (long)(random() % held.size()));
      auto after = std::next(it);
      int64_t to = after == held.end() ? it->first + 1 : after->first - 1;
      if (to != it->first && held.count(to) == 0) {
        renumber_packet(&list, it->second, number(to));
        held[to] = it->second;
        held.erase(it);
        if (to > tail) tail = to;
      }
    }
    check(step);
    if (HasFatalFailure()) break;
    usedIndex = usedIndex || list.ring != nullptr;
  }
  EXPECT_EQ(c.indexed, usedIndex);
  free_packet_list(&list);
  EXPECT_EQ(0u, list.count);
  EXPECT_EQ(nullptr, list.ring);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, PacketList,
    ::testing::Values(ListCase{"dense", LUMO_SEQ_FIRST, 2, 4000, true},
                      ListCase{"dense_across_the_wrap", 0xfffff000u, 2, 12000, true},
                      ListCase{"gaps", 5000, 8, 3000, true},
                      ListCase{"sparse", 0x7ffff000u, 5000, 2000, false}),
    [](const ::testing::TestParamInfo<ListCase> &info) { return std::string(info.param.name); });

// ---- Hostile packets ----------------------------------------------------------

const uint32_t kPeer = AddressOf(5);

std::vector<uint8_t> Fragment(uint32_t index, int32_t length, uint32_t total,
                              uint32_t seq = 1001) {
  std::vector<uint8_t> payload(length > 0 ? length : 0, 0xab);
  auto p = DataPacket(LUMO_PT_DATA, kPeer, AddressOf(0), seq, payload, index, total);
  zp_set_i16(&p[LUMO_OFF_FRAGMENT_LENGTH], length);
  return p;
}

std::vector<uint8_t> Request(int32_t count, size_t numbers) {
  auto p = Header(LUMO_BC_RET_REQ, kPeer, AddressOf(0), (uint32_t)count);
  p.resize(24 + 4 * numbers, 0);
  return p;
}

struct Hostile {
  const char *name;
  std::vector<uint8_t> packet;
};

std::vector<Hostile> HostilePackets() {
  std::vector<Hostile> cases;
  auto header = Header(LUMO_ACKME, kPeer, AddressOf(0), 1000);
  cases.push_back({"empty", {}});
  cases.push_back({"19 bytes", std::vector<uint8_t>(header.begin(), header.begin() + 19)});
  cases.push_back({"23 bytes", std::vector<uint8_t>(header.begin(), header.begin() + 23)});
  auto zeroSource = header;
  zp_set_ipaddr(&zeroSource[LUMO_OFF_SOURCE], 0);
  cases.push_back({"source 0", zeroSource});
  auto badType = header;
  zp_set_i16(&badType[LUMO_OFF_TYPE], 10);
  cases.push_back({"type 10", badType});
  zp_set_i16(&badType[LUMO_OFF_TYPE], -1);
  cases.push_back({"type -1", badType});
  auto bcToHost = DataPacket(LUMO_BC_DATA, kPeer, AddressOf(0), 1001, {1});
  cases.push_back({"broadcast data with a destination", bcToHost});
  auto shortData = Fragment(0, 100, 100);
  shortData.resize(32 + 50);
  cases.push_back({"data shorter than its fragment", shortData});
  auto longData = Fragment(0, 100, 100);
  longData.push_back(0);
  cases.push_back({"data longer than its fragment", longData});
  auto noPayload = Fragment(0, 100, 100);
  noPayload.resize(31);
  cases.push_back({"data shorter than its header", noPayload});
  cases.push_back({"negative fragment length", Fragment(0, -1, 100)});
  cases.push_back({"fragment length 0", Fragment(0, 0, 0)});
  cases.push_back({"fragment length above 1432", Fragment(0, 1433, 1433)});
  cases.push_back({"whole message, total above fragment", Fragment(0, 100, 5000)});
  cases.push_back({"fragment of a message that fits", Fragment(1, 1000, 1000)});
  cases.push_back({"fragment index beyond the count", Fragment(4, 1432, 3000)});
  cases.push_back({"index beyond the count, last fragment's length", Fragment(4, 136, 3000)});
  cases.push_back({"short middle fragment", Fragment(2, 1000, 5000)});
  cases.push_back({"last fragment of the wrong length", Fragment(3, 100, 3000)});
  cases.push_back({"total beyond any message", Fragment(1, 1432, 0xffffffffu)});
  cases.push_back({"data numbered 0", Fragment(0, 10, 10, 0)});
  cases.push_back({"data numbered 1000", Fragment(0, 10, 10, LUMO_SEQ_NONE)});
  cases.push_back({"request count negative", Request(-4, 1)});
  cases.push_back({"request count not a multiple of 4", Request(6, 2)});
  cases.push_back({"request of 201 numbers", Request(804, 201)});
  cases.push_back({"request count beyond the datagram", Request(8, 1)});
  return cases;
}

TEST(HostilePackets, AreDroppedCountedAndChangeNothing) {
  for (const Hostile &h : HostilePackets()) {
    SCOPED_TRACE(h.name);
    SimNet net(1);
    net.AddEngine(100);
    EXPECT_EQ(net.Feed(0, h.packet), 0);
    EXPECT_EQ(lumo_DroppedPackets(net.engine(0)), 1);
    EXPECT_TRUE(net.deliveries(0).empty());
    EXPECT_TRUE(net.capture.empty());
    EXPECT_EQ(net.TimersArmed(), 0u);
    LumoHost *host = HostOf(net, 0, 5);
    if (host != nullptr) {
      EXPECT_EQ(ListLength(host->ptRecv) + ListLength(host->bcRecv), 0u);
    }
  }
}

TEST(HostilePackets, LargestTotalNeedsOnlyTheBytesReceived) {
  SimNet net(1);
  net.AddEngine(100);
  uint32_t total = LUMO_MAX_MESSAGE;
  net.Feed(0, Fragment(1, 1432, total));
  net.Feed(0, Fragment(2, 1432, total, 1002));
  LumoHost *host = HostOf(net, 0, 5);
  ASSERT_NE(host, nullptr);
  ASSERT_EQ(ListLength(host->ptRecv), 1u);
  EXPECT_LE(((LumoPacketNode *)host->ptRecv.nodes.head)->capacity, 32u + 4 * 1432);
  EXPECT_EQ(lumo_DroppedPackets(net.engine(0)), 0);
}

TEST(HostilePackets, OwnPacketsAndTypeTwoAreIgnoredWithoutCounting) {
  SimNet net(1);
  net.AddEngine(100);
  net.Feed(0, Header(LUMO_NULL_BC, AddressOf(0), 0, 1005));
  net.Feed(0, Header(2, kPeer, 0, 1005));
  EXPECT_EQ(lumo_DroppedPackets(net.engine(0)), 0);
  EXPECT_EQ(HostOf(net, 0, 0), nullptr);
}

TEST(HostilePackets, WrongMagicIsReportedTwoHundredTimesThenEveryHundredth) {
  SimNet net(1);
  net.AddEngine(100);
  auto p = Header(LUMO_NULL_BC, kPeer, 0, 1005);
  zp_set_u32(&p[0], 0x12345678);
  for (int i = 0; i < 250; i++) net.Feed(0, p);
  EXPECT_EQ(CountEvents(net, 0, LUMO_BAD_VERSION), 200u);
  EXPECT_EQ(net.events(0)[0].a, kPeer);
  EXPECT_EQ(net.events(0)[0].b, 0x12345678u);
  for (int i = 0; i < 50; i++) net.Feed(0, p);
  EXPECT_EQ(CountEvents(net, 0, LUMO_BAD_VERSION), 201u);
  // The count belongs to the engine: another one starts afresh.
  int other = net.AddEngine(300);
  net.Feed(other, p);
  EXPECT_EQ(CountEvents(net, other, LUMO_BAD_VERSION), 1u);
}

// Once its old incarnation has fallen silent, a peer heard with a new one
// has restarted: its record starts afresh, and what the old one held (a
// number missing and one waiting behind it) is reported lost.
TEST(HostilePackets, RestartedPeerReplacesItsRecord) {
  SimNet net(1);
  net.AddEngine(100);
  net.Feed(0, DataPacket(LUMO_BC_DATA, kPeer, 0, 1001, {1}, 0, 0, 1));
  net.Feed(0, DataPacket(LUMO_BC_DATA, kPeer, 0, 1003, {3}, 0, 0, 1));
  EXPECT_EQ(ListLength(HostOf(net, 0, 5)->bcRecv), 2u);
  EXPECT_EQ(net.TimersArmed(), 2u);  // the request timer, the engine's stall look
  net.RunFor(3000);
  net.Feed(0, DataPacket(LUMO_BC_DATA, kPeer, 0, 1001, {1}, 0, 0, 2));
  LumoHost *host = HostOf(net, 0, 5);
  EXPECT_EQ(host->incarnation, 2u);
  EXPECT_EQ(host->stats[kIbbcRecvd], 1);
  EXPECT_EQ(ListLength(host->bcRecv), 0u);
  EXPECT_EQ(host->requestTimer.id, 0u);
  EXPECT_EQ(net.TimersArmed(), 1u);  // the stall look, which finds nothing
  EXPECT_EQ(net.deliveries(0).size(), 2u);
  ASSERT_EQ(CountEvents(net, 0, LUMO_BCAST_LOST), 1u);
  EXPECT_EQ(net.events(0).back().b, 2u);
}

TEST(EngineLife, DestroyLeavesNoTimerAndRefusesAMissingEngine) {
  SimNet net(1);
  net.AddEngine(100);
  net.AddEngine(200);
  net.Send(0, -1, Message(0, 1, 5000));
  net.Send(0, 1, Message(0, 2, 5000));
  net.RunFor(5);
  EXPECT_GT(net.TimersArmed(), 0u);
  net.Restart(0, 101);
  net.Restart(1, 201);
  EXPECT_EQ(net.TimersArmed(), 0u);
  EXPECT_EQ(lumo_packet_sink(nullptr, "x", 1), LUMO_BAD_STATE);
  EXPECT_EQ(lumo_client_data(nullptr), nullptr);
}

// A clock that refuses every timer: each refusal is reported, and the engine
// still sends what it was given.
int32_t RefuseArm(void *, uintptr_t *, uint32_t, LumoTimer *) { return 8; }
int32_t RefuseOther(void *, uintptr_t, uint32_t) { return 2; }
int32_t RefuseCancel(void *, uintptr_t) { return 2; }
uint32_t NoSeconds(void *) { return 0; }
const LumoClock kRefusingClock = {RefuseArm, RefuseOther, RefuseCancel, NoSeconds};

TEST(EngineLife, TimerFailuresAreReportedAndTheEngineCarriesOn) {
  static std::vector<simnet::Event> events;
  static int sent;
  events.clear();
  sent = 0;
  Session session{};
  LumoState *engine = lumo_init_with_clock(
      AddressOf(0), 1, &session,
      [](LumoState *, uint32_t, const void *, int32_t) -> int32_t { return sent++, 0; }, nullptr,
      nullptr,
      [](LumoState *, int32_t code, uint32_t a, uint32_t b) -> int32_t {
        events.push_back({code, a, b});
        return 0;
      },
      &kRefusingClock, nullptr);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(lumo_message_sink(engine, 0, "x", 1), 0);
  EXPECT_EQ(sent, 1);
  ASSERT_EQ(events.size(), 2u);  // the purge and the null broadcast timer
  for (auto &e : events) {
    EXPECT_EQ(e.code, LUMO_TIMER_FAILED);
    EXPECT_EQ(e.a, 1u);
  }
  EXPECT_EQ(lumo_message_sink(engine, 0, "y", 1), 0);
  EXPECT_EQ(sent, 2);
  lumo_destroy(engine);
}

}  // namespace

TEST(HostilePackets, ForgedSourcesFillTheHostTableOnlyToItsBound) {
  SimNet net(1);
  net.AddEngine(100);
  const uint32_t limit = LUMO_HOST_LIMIT_DEFAULT;
  ASSERT_EQ(limit, 1024u);
  for (uint32_t i = 1; i <= limit + 50; i++)
    net.Feed(0, DataPacket(LUMO_BC_DATA, Forged(i), 0, 1001, {1}));
  net.RunFor(1);  // deliveries leave in slices, one a pass
  EXPECT_EQ((uint32_t)idictNumItems(net.engine(0)->hosts), limit);
  EXPECT_EQ(net.deliveries(0).size(), limit) << "nothing from a host past the bound";
  EXPECT_EQ(find_host(net.engine(0), Forged(limit + 1)), nullptr);
  ASSERT_EQ(CountEvents(net, 0, LUMO_HOST_LIMIT), 50u);
  EXPECT_EQ(net.events(0).back().a, Forged(limit + 50));
  EXPECT_EQ(net.events(0).back().b, limit);
  // Nothing is answered to a host that is not recorded, nor sent to one.
  net.capture.clear();
  net.Feed(0, Header(LUMO_ACKME, Forged(limit + 7), AddressOf(0), 1000));
  EXPECT_TRUE(net.capture.empty());
  EXPECT_EQ(lumo_message_sink(net.engine(0), Forged(limit + 7), "x", 1), LUMO_NO_MEMORY);
  EXPECT_TRUE(net.capture.empty());
  // A host already known keeps its record and its traffic, also when it
  // restarts.
  net.Feed(0, DataPacket(LUMO_BC_DATA, Forged(3), 0, 1002, {2}));
  net.RunFor(3000);  // the first incarnation of Forged(4) falls silent
  net.Feed(0, DataPacket(LUMO_BC_DATA, Forged(4), 0, 1001, {1}, 0, 0, 9));
  net.RunFor(1);
  EXPECT_EQ(net.deliveries(0).size(), limit + 2);
}
