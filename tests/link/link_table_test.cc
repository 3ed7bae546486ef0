// The link table grows with the descriptors it is indexed by: links whose
// sockets sit at each point where it grows complete their handshakes and
// stay findable, and a descriptor at the open-files limit read at start-up
// is refused without touching memory past the table.
//
// Its own program: the limit is lowered before the first link call, which
// reads it once for the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "link/link.h"
#include "link/link_testing.h"

using namespace zptest;

namespace {

constexpr rlim_t kLimit = 200;

const bool limitLowered = [] {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = kLimit;
  return setrlimit(RLIMIT_NOFILE, &r) == 0;
}();

bool raiseLimit(rlim_t to) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = to;
  return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// Occupies every free descriptor below target, so the next one made is
// target; release() frees them again.
class Filler {
 public:
  explicit Filler(int target) {
    for (;;) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      if (fd >= target) {
        close(fd);
        ok_ = fd == target;
        break;
      }
      held_.push_back(fd);
    }
  }
  ~Filler() { release(); }
  bool ok() const { return ok_; }
  void release() {
    for (int fd : held_) close(fd);
    held_.clear();
  }

 private:
  std::vector<int> held_;
  bool ok_ = false;
};

uint32_t myAddress() {
  uint32_t addr = 0;
  EXPECT_EQ(0, getMyAddress(&addr));
  return addr;
}

class LinkTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(limitLowered);
    port = freePort();
    ASSERT_EQ(LINK_OK, _zp_link_create(evm.get(), onConnect, this, specFor(port).c_str()));
  }
  void TearDown() override {
    for (Ipq *q : accepted) _zp_link_close(q);
    for (int fd : clients) close(fd);
  }
  static void onConnect(Session *, Ipq *q, void *closure) {
    static_cast<LinkTable *>(closure)->accepted.push_back(q);
  }

  // Connects a raw client whose connection the daemon accepts on descriptor
  // target; returns the type of the daemon's transport answer (0: none).
  int32_t handshakeAt(int target) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Filler filler(target);
    EXPECT_TRUE(filler.ok()) << target;
    int32_t answerType = 0;
    std::atomic<bool> done{false};
    std::thread client([&] {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = myAddress();
      sa.sin_port = htons((uint16_t)port);
      if (connect(fd, (sockaddr *)&sa, sizeof sa) == 0 && rawRead(fd, 12).size() == 12) {
        rawWrite(fd, cat({versionRecord(0, 3, 1), transportRecord(2, 32768, 32768)}));
        Bytes answer = rawRead(fd, 64);
        if (answer.size() == 64) answerType = zp_get_i32(&answer[0]);
      }
      done = true;
    });
    evm.runUntil([&] { return done.load(); }, 10000);
    client.join();
    clients.push_back(fd);
    return answerType;
  }

  EvmSession evm;
  int port = 0;
  std::vector<Ipq *> accepted;
  std::vector<int> clients;
};

TEST_F(LinkTable, GrowsAtEachEdgeAndRefusesADescriptorBeyondTheLimit) {
  const int edges[] = {63, 64, 65, 127, 128, 129, (int)kLimit - 1};
  for (int target : edges) {
    SCOPED_TRACE(target);
    EXPECT_EQ(PQ_TRANSPORT_SOCKET, handshakeAt(target));
  }
  ASSERT_EQ(std::size(edges), accepted.size());
  // Every entry survived the growth that followed it.
  for (size_t i = 0; i < accepted.size(); ++i) EXPECT_EQ(edges[i], _zp_link_get_fd(accepted[i]));

  // The limit was read once: a descriptor at it has no entry and is refused.
  ASSERT_TRUE(raiseLimit(kLimit + 20));
  EXPECT_EQ(-2, handshakeAt((int)kLimit));
  EXPECT_EQ(std::size(edges), accepted.size());
  ASSERT_TRUE(raiseLimit(kLimit));
}

}  // namespace
