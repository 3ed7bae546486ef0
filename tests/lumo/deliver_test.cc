// Reassembly and ordered delivery: fragments joined into whole messages,
// messages waiting behind missing numbers, messages thrown away whole.

#include <gtest/gtest.h>

#include "lumo/lumotest.h"

using namespace lumotest;
using simnet::AddressOf;
using simnet::SimNet;

namespace {

constexpr int R = 0;

class DeliverTest : public ::testing::Test {
 protected:
  DeliverTest() : net(5) { net.AddEngine(100); }
  const uint32_t S = AddressOf(5);
  // Feeds fragment index (1-based) of message n, which has size bytes and
  // starts at sequence number first.
  void Fragment(uint32_t n, size_t size, uint32_t first, uint32_t index) {
    auto m = Message(5, n, size);
    size_t offset = (index - 1) * LUMO_MAX_FRAGMENT;
    size_t length = std::min<size_t>(LUMO_MAX_FRAGMENT, size - offset);
    std::vector<uint8_t> part(m.begin() + offset, m.begin() + offset + length);
    net.Feed(R, DataPacket(LUMO_BC_DATA, S, 0, first + index - 1, part, index, (uint32_t)size));
  }
  void Whole(uint32_t seq) {
    net.Feed(R, DataPacket(LUMO_BC_DATA, S, 0, seq, Message(5, seq, 30)));
  }
  std::vector<uint32_t> Delivered() {
    std::vector<uint32_t> out;
    for (auto &d : net.deliveries(R)) {
      uint32_t n = zp_get_u32(d.data.data() + 4);
      EXPECT_EQ(d.data, Message(5, n, d.data.size()));
      out.push_back(n);
    }
    return out;
  }
  LumoHost *Sender() { return find_host(net.engine(R), S); }
  SimNet net;
};

TEST_F(DeliverTest, ThreeFragmentsAreDeliveredOnceAsOneMessage) {
  Whole(1001);
  Fragment(7, 3000, 1002, 1);
  Fragment(7, 3000, 1002, 2);
  EXPECT_EQ(Delivered(), (std::vector<uint32_t>{1001}));
  Fragment(7, 3000, 1002, 3);
  EXPECT_EQ(Delivered(), (std::vector<uint32_t>{1001, 7}));
  EXPECT_EQ(net.deliveries(R)[1].data.size(), 3000u);
  EXPECT_EQ(Sender()->bcDelivered, 1004u);
  Fragment(7, 3000, 1002, 3);  // a late duplicate
  EXPECT_EQ(Delivered().size(), 2u);
}

TEST_F(DeliverTest, FragmentsOutOfOrderWaitForTheMissingOne) {
  Whole(1001);
  Fragment(7, 3000, 1002, 3);
  Fragment(7, 3000, 1002, 1);
  EXPECT_EQ(Delivered().size(), 1u);
  Fragment(7, 3000, 1002, 2);
  EXPECT_EQ(Delivered(), (std::vector<uint32_t>{1001, 7}));
}

TEST_F(DeliverTest, MessageWithAFragmentGivenUpIsThrownAwayWhole) {
  Whole(1001);
  Fragment(7, 3000, 1002, 1);
  Fragment(7, 3000, 1002, 3);
  Whole(1005);
  net.Feed(R, Header(LUMO_BC_RET_REJ, S, 0, 1003));
  EXPECT_EQ(Delivered(), (std::vector<uint32_t>{1001, 1005}));
  EXPECT_EQ(ListLength(Sender()->bcRecv), 0u);
}

TEST_F(DeliverTest, WholeMessagesWaitBehindAPlaceholderThenGoInOrder) {
  Whole(1001);
  Whole(1003);
  Whole(1004);
  EXPECT_EQ(Delivered(), (std::vector<uint32_t>{1001}));
  Whole(1002);
  EXPECT_EQ(Delivered(), (std::vector<uint32_t>{1001, 1002, 1003, 1004}));
}

// A message cut short (its sender ran out of memory) costs only itself: the
// whole message after it is delivered.
TEST_F(DeliverTest, PartialMessageDoesNotTakeTheNextOneWithIt) {
  Whole(1001);
  Fragment(7, 5000, 1002, 1);
  Fragment(7, 5000, 1002, 2);
  Whole(1004);
  Fragment(8, 3000, 1005, 1);
  Fragment(8, 3000, 1005, 2);
  Fragment(8, 3000, 1005, 3);
  EXPECT_EQ(Delivered(), (std::vector<uint32_t>{1001, 1004, 8}));
}

// A fragment with the right index but another message's total is not
// joined: the buffer is never overrun, and the message is thrown away.
TEST_F(DeliverTest, FragmentOfAnotherMessageIsNotJoined) {
  Whole(1001);
  Fragment(7, 3000, 1002, 1);
  Fragment(7, 2870, 1002, 2);
  Fragment(7, 2870, 1002, 3);
  EXPECT_EQ(Delivered(), (std::vector<uint32_t>{1001}));
  Whole(1005);
  EXPECT_EQ(Delivered(), (std::vector<uint32_t>{1001, 1005}));
}

// Fragments numbered in a row whose indexes run 1, 1, 3 add up to the
// total but are no message: nothing of them is delivered, and what follows
// is.
TEST_F(DeliverTest, FragmentsOneOneThreeDeliverNothing) {
  Whole(1001);
  auto m = Message(5, 7, 3000);
  auto feed = [&](uint32_t seq, uint32_t index) {
    size_t offset = (index - 1) * LUMO_MAX_FRAGMENT;
    size_t length = std::min<size_t>(LUMO_MAX_FRAGMENT, m.size() - offset);
    std::vector<uint8_t> part(m.begin() + offset, m.begin() + offset + length);
    net.Feed(R, DataPacket(LUMO_BC_DATA, S, 0, seq, part, index, 3000));
  };
  feed(1002, 1);
  feed(1003, 1);
  feed(1004, 3);
  Whole(1005);
  EXPECT_EQ(Delivered(), (std::vector<uint32_t>{1001, 1005}));
  EXPECT_EQ(ListLength(Sender()->bcRecv), 0u);
}

TEST_F(DeliverTest, DeliverCallbackMaySendThroughTheEngine) {
  int peer = net.AddEngine(300);
  int sends = 0;
  net.onDeliver = [&](int at, const simnet::Delivery &) {
    if (at == R) sends += lumo_message_sink(net.engine(R), 0, "x", 1) == 0;
  };
  Whole(1001);
  Whole(1003);
  Whole(1004);
  Whole(1002);
  EXPECT_EQ(Delivered(), (std::vector<uint32_t>{1001, 1002, 1003, 1004}));
  EXPECT_EQ(sends, 4);
  net.RunFor(10);
  EXPECT_EQ(net.deliveries(peer).size(), 4u);
}

// Everything held behind a recovered number leaves a slice per loop pass, so
// that whoever takes the messages can pass them on between slices; the rest
// waits in the engine, in order, and arrivals meanwhile queue behind it.
TEST_F(DeliverTest, BurstBehindARecoveredNumberLeavesInSlices) {
  const uint32_t burst = 3 * LUMO_DELIVERY_SLICE;
  Whole(1001);
  for (uint32_t seq = 1003; seq < 1003 + burst; seq++) Whole(seq);
  EXPECT_EQ(Delivered().size(), 1u);
  Whole(1002);  // the recovered number
  EXPECT_EQ(Delivered().size(), (size_t)LUMO_DELIVERY_SLICE);
  Whole(1003 + burst);
  EXPECT_EQ(Delivered().size(), (size_t)LUMO_DELIVERY_SLICE);
  std::vector<size_t> slices;
  for (size_t before = net.deliveries(R).size(); slices.size() < 10 && net.RunNext();
       before = net.deliveries(R).size())
    slices.push_back(net.deliveries(R).size() - before);
  EXPECT_EQ(slices, (std::vector<size_t>{LUMO_DELIVERY_SLICE, LUMO_DELIVERY_SLICE, 3}));
  std::vector<uint32_t> all;
  for (uint32_t seq = 1001; seq <= 1003 + burst; seq++) all.push_back(seq);
  EXPECT_EQ(Delivered(), all);
}

// A notice raised while a burst waits in slices (a loss the deliverer
// reports) can be kept behind the messages made whole before it: the mark
// taken then is delivered through exactly when the last of them has been
// handed over, and not while one of them still waits.
TEST_F(DeliverTest, MarkIsDeliveredThroughWithTheLastMessageBeforeIt) {
  LumoState *engine = net.engine(R);
  Whole(1001);
  for (uint32_t seq = 1003; seq < 1003 + 2 * LUMO_DELIVERY_SLICE; seq++) Whole(seq);
  Whole(1002);
  ASSERT_EQ(Delivered().size(), (size_t)LUMO_DELIVERY_SLICE);
  const uint32_t mark = lumo_delivery_mark(engine);
  EXPECT_FALSE(lumo_delivered_through(engine, mark));
  const size_t before = 2 + 2 * LUMO_DELIVERY_SLICE;  // messages made whole before the mark
  std::vector<std::pair<size_t, bool>> seen;  // (deliveries so far, through) in each callback
  net.onDeliver = [&](int, const simnet::Delivery &) {
    seen.emplace_back(net.deliveries(R).size(), lumo_delivered_through(engine, mark) != 0);
  };
  Whole(1003 + 2 * LUMO_DELIVERY_SLICE);  // made whole after the mark
  net.RunFor(10);
  ASSERT_EQ(Delivered().size(), before + 1);
  for (auto [count, through] : seen) EXPECT_EQ(through, count >= before) << count;
  EXPECT_TRUE(lumo_delivered_through(engine, mark));
  EXPECT_TRUE(lumo_delivered_through(engine, lumo_delivery_mark(engine)));
}

// Messages of every size around the fragment boundaries, broadcast and
// point-to-point, with loss, arrive whole. A receiver joins a broadcast
// series at the first packet it hears, so the first one goes without loss.
TEST(DeliverSizes, MessagesAcrossFragmentBoundariesArriveIntact) {
  const std::vector<size_t> sizes = {1, 1431, 1432, 1433, 2863, 2864, 2865, 4297, 100000};
  SimNet net(21);
  net.AddEngine(100);
  net.AddEngine(200);
  uint32_t n = 0;
  net.Send(0, -1, Message(0, n++, 100));
  net.RunFor(10);
  net.SetChannel({0.1, 0.05, 2, 4});
  for (size_t size : sizes) {
    net.Send(0, -1, Message(0, n++, size));
    net.Send(0, 1, Message(0, n++, size));
  }
  ASSERT_TRUE(net.RunUntilIdle(600000));
  ASSERT_EQ(net.deliveries(1).size(), 2 * sizes.size() + 1);
  for (size_t i = 0; i < sizes.size(); i++) {
    int bc = 0, pt = 0;
    for (auto &d : net.deliveries(1)) {
      uint32_t k = d.data.size() >= 8 ? zp_get_u32(d.data.data() + 4) : UINT32_MAX;
      bc += d.destination == 0 && k == 2 * i + 1;
      pt += d.destination != 0 && k == 2 * i + 2;
    }
    if (sizes[i] >= 8) {
      EXPECT_EQ(bc, 1) << sizes[i];
      EXPECT_EQ(pt, 1) << sizes[i];
    }
  }
  for (auto &d : net.deliveries(1)) {
    if (d.data.size() >= 8) {
      EXPECT_EQ(d.data, Message(0, zp_get_u32(d.data.data() + 4), d.data.size()));
    }
  }
}

TEST(DeliverSizes, FragmentLayoutOnTheWire) {
  SimNet net(1);
  net.AddEngine(100);
  net.Send(0, -1, Message(0, 1, 1432));
  net.Send(0, -1, Message(0, 2, 1433));
  auto data = Sent(net, LUMO_BC_DATA);
  ASSERT_EQ(data.size(), 3u);
  struct Expect {
    uint32_t index, length, total;
  } expect[] = {{0, 1432, 1432}, {1, 1432, 1433}, {2, 1, 1433}};
  for (int i = 0; i < 3; i++) {
    const uint8_t *p = data[i].bytes.data();
    EXPECT_EQ(zp_get_u16(p + LUMO_OFF_FRAGMENT_INDEX), expect[i].index);
    EXPECT_EQ((uint32_t)zp_get_i16(p + LUMO_OFF_FRAGMENT_LENGTH), expect[i].length);
    EXPECT_EQ(zp_get_u32(p + LUMO_OFF_TOTAL_LENGTH), expect[i].total);
    EXPECT_EQ(data[i].bytes.size(), 32 + expect[i].length);
  }
}

// A callback raised while the fragments of a message go out cannot send: its
// message would be numbered between them and every receiver would throw the
// long message away. It is refused, and the long message arrives whole.
TEST(DeliverSizes, CallbackCannotSendBetweenTheFragmentsOfAMessage) {
  for (int to : {-1, 1}) {
    SCOPED_TRACE(to);
    SimNet net(1);
    net.AddEngine(100);
    net.AddEngine(200);
    net.Send(0, to, Message(0, 1, 10));  // joins B, or opens the series to B
    net.RunFor(10);
    int32_t nested = 1;
    net.SetSendHook([&](int from, const uint8_t *p, int32_t) -> int32_t {
      int16_t type = zp_get_i16(p + LUMO_OFF_TYPE);
      if (from == 0 && nested == 1 && (type == LUMO_BC_DATA || type == LUMO_PT_DATA) &&
          zp_get_u16(p + LUMO_OFF_FRAGMENT_INDEX) == 1) {
        nested = lumo_message_sink(net.engine(0), to < 0 ? 0 : AddressOf(to), "x", 1);
      }
      return 0;
    });
    EXPECT_EQ(net.Send(0, to, Message(0, 2, 5000)), 0);
    EXPECT_EQ(nested, LUMO_BAD_STATE);
    ASSERT_TRUE(net.RunUntilIdle(600000));
    ASSERT_EQ(net.deliveries(1).size(), 2u);
    EXPECT_EQ(net.deliveries(1)[1].data, Message(0, 2, 5000));
  }
}

TEST(DeliverSizes, SenderRefusesMessagesItCannotNumber) {
  SimNet net(1);
  net.AddEngine(100);
  std::vector<uint8_t> big(1);
  EXPECT_EQ(lumo_message_sink(net.engine(0), 0, big.data(), 0), LUMO_BAD_LENGTH);
  EXPECT_EQ(lumo_message_sink(net.engine(0), 0, big.data(), (int32_t)LUMO_MAX_MESSAGE + 1),
            LUMO_BAD_LENGTH);
  EXPECT_EQ(lumo_message_sink(nullptr, 0, big.data(), 1), LUMO_BAD_STATE);
  EXPECT_TRUE(net.capture.empty());
}

}  // namespace
