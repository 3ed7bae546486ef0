// A client whose queue stands above half its limit asks the network
// sessions to hold what their engines release, while it drains and for a
// bounded time from when it rose; a client that stopped reading, or stays
// backed up longer, holds nobody back.
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "daemon_fixture.h"
#include "link/ipq.h"
#include "link/pq_sock.h"

using namespace daemontest;

namespace {

class ClientBacklog : public DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    unsigned char transport[PQ_TRANSPORT_SIZE];
    _zp_ipqDescribeTransport(transport);
    ASSERT_EQ(0, _zp_ipqInit(&link_, zpd.session, transport, IPQ_ROLE_DAEMON, &sv[0]));
    peer_ = sv[1];
    _zp_ipqSetEnqueueLimit(link_, ZPD_CLIENT_ENQUEUE_LIMIT);
    client_ = NewClient(zpd.session, link_);
    ASSERT_NE(client_, nullptr);
    envelope_.str("subject", "B.Q").str("data", "x");
    TakeClientBacklog();
  }
  void TearDown() override {
    _zp_ipqShutdown(link_);
    free(client_);
    close(peer_);
    TakeClientBacklog();
  }
  void send() { SendToClient(client_, envelope_.data()); }
  // Sends until the client's queue holds `waiting` messages (the peer reads
  // nothing); true when any send marked a backlog.
  bool fillTo(int32_t waiting) {
    bool marked = false;
    while (_zp_ipqNumWaiting(link_) < waiting) {
      send();
      marked = TakeClientBacklog() || marked;
    }
    return marked;
  }
  // More messages, then the peer reads what the queue had sent and the
  // queue sends more; it stays above half.
  void readSome() {
    fillTo(ZPD_CLIENT_ENQUEUE_LIMIT - 100);
    int32_t before = _zp_ipqNumWaiting(link_);
    std::vector<unsigned char> buf(1 << 16);
    for (int i = 0; i < 50 && _zp_ipqNumWaiting(link_) == before; i++) {
      while (recv(peer_, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
      }
      runLoop(1);
    }
    ASSERT_LT(_zp_ipqNumWaiting(link_), before);
    ASSERT_GT(2 * _zp_ipqNumWaiting(link_), ZPD_CLIENT_ENQUEUE_LIMIT);
  }
  // The peer reads until the queue is empty.
  void drain() {
    std::vector<unsigned char> buf(1 << 16);
    for (int i = 0; i < 500 && _zp_ipqNumWaiting(link_) > 0; i++) {
      while (recv(peer_, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
      }
      runLoop(1);
    }
    ASSERT_EQ(_zp_ipqNumWaiting(link_), 0);
  }
  Ipq *link_ = nullptr;
  Client *client_ = nullptr;
  int peer_ = -1;
  Msg envelope_;
};

TEST_F(ClientBacklog, MarkedAboveHalfTheLimitWhileDrainingForABoundedTime) {
  struct Case {
    const char *what;
    int64_t above, drained;  // ms since it rose above half, since it last drained
    bool reads;              // the client reads some before the next message
    bool marked;
  } cases[] = {
      {"just above half", 0, 0, false, true},
      {"above half almost for the bound", ZPD_BACKLOG_HOLD_MS - 200, 0, false, true},
      {"above half for the bound", ZPD_BACKLOG_HOLD_MS, 0, false, false},
      {"above half for the bound, reading", ZPD_BACKLOG_HOLD_MS, 0, true, false},
      {"not drained almost for the stall", 0, ZPD_BACKLOG_STALL_MS - 200, false, true},
      {"not drained for the stall", 0, ZPD_BACKLOG_STALL_MS, false, false},
      {"reading again after the stall", 0, ZPD_BACKLOG_STALL_MS, true, true},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(fillTo(ZPD_CLIENT_ENQUEUE_LIMIT / 2)) << c.what << ": marked at half";
    EXPECT_TRUE(fillTo(ZPD_CLIENT_ENQUEUE_LIMIT / 2 + 1)) << c.what << ": not marked above";
    EXPECT_FALSE(TakeClientBacklog()) << c.what << ": the mark is not cleared when taken";
    client_->backlogSince -= c.above;
    client_->backlogProgress -= c.drained;
    if (c.reads) readSome();
    send();
    EXPECT_EQ(TakeClientBacklog(), c.marked) << c.what;
    drain();  // the client starts afresh
  }
}

// A client that holds nobody back any more fills its queue and is told.
TEST_F(ClientBacklog, ClientNoLongerWaitedForBecomesASlowConsumer) {
  fillTo(ZPD_CLIENT_ENQUEUE_LIMIT / 2 + 1);
  client_->backlogProgress -= ZPD_BACKLOG_STALL_MS;
  EXPECT_FALSE(fillTo(ZPD_CLIENT_ENQUEUE_LIMIT));
  send();
  EXPECT_EQ(client_->slowConsumer, 1);
}

}  // namespace
