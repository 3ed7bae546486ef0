// A client whose queue stands above half its limit asks the network
// sessions to hold what their engines release, for a bounded time from when
// it rose; a client that stays backed up longer holds nobody back.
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
  // Sends until the client's queue holds `waiting` messages (the peer reads
  // nothing); true when any send marked a backlog.
  bool fillTo(int32_t waiting) {
    bool marked = false;
    while (_zp_ipqNumWaiting(link_) < waiting) {
      SendToClient(client_, envelope_.data());
      marked = TakeClientBacklog() || marked;
    }
    return marked;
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

TEST_F(ClientBacklog, MarkedAboveHalfTheLimitForABoundedTime) {
  EXPECT_FALSE(fillTo(ZPD_CLIENT_ENQUEUE_LIMIT / 2)) << "marked at half or below";
  SendToClient(client_, envelope_.data());
  EXPECT_TRUE(TakeClientBacklog()) << "not marked above half";
  EXPECT_FALSE(TakeClientBacklog()) << "the mark is not cleared when taken";
  // Backed up for the whole bound: the client no longer holds anyone back,
  // its queue fills and it is told it is slow.
  client_->backlogSince -= ZPD_BACKLOG_HOLD_MS;
  EXPECT_FALSE(fillTo(ZPD_CLIENT_ENQUEUE_LIMIT));
  SendToClient(client_, envelope_.data());
  EXPECT_EQ(client_->slowConsumer, 1);
  // Drained, the client starts afresh: a new rise above half marks again.
  drain();
  EXPECT_FALSE(fillTo(ZPD_CLIENT_ENQUEUE_LIMIT / 2));
  EXPECT_TRUE(fillTo(ZPD_CLIENT_ENQUEUE_LIMIT / 2 + 1));
}

}  // namespace
