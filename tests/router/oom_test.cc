// Allocation failures in the router: each operation is run again and again
// with one more allocation allowed each time, so that every allocation it
// makes fails once. None may end the process; each run drops what it was
// doing with its diagnostic, and the texts the operation is known for
// appear among them. The test replaces the global operator new, which only
// refuses while a run has it armed.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "daemon/zpd.h"
#include "router/routenet.h"
#include "router/zprd_params.h"

namespace {

long allowance = -1;  // allocations left before every further one fails; -1: never
long refusals = 0;

bool Refuse() {
  if (allowance < 0) return false;
  if (allowance == 0) {
    refusals++;
    return true;
  }
  allowance--;
  return false;
}

__attribute__((noinline)) void *Allocate(std::size_t n) {
  return Refuse() ? nullptr : malloc(n != 0 ? n : 1);
}

}  // namespace

// Out of line, every one: the compiler would otherwise see a malloc inlined
// into one and a free into another and warn of a mismatch that is not one.
#define REPLACED __attribute__((noinline))
REPLACED void *operator new(std::size_t n) {
  void *p = Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
REPLACED void *operator new[](std::size_t n) { return operator new(n); }
REPLACED void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return Allocate(n); }
REPLACED void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return Allocate(n); }
REPLACED void operator delete(void *p) noexcept { free(p); }
REPLACED void operator delete[](void *p) noexcept { free(p); }
REPLACED void operator delete(void *p, std::size_t) noexcept { free(p); }
REPLACED void operator delete[](void *p, std::size_t) noexcept { free(p); }
REPLACED void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
REPLACED void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }
#undef REPLACED

namespace {

// Router 1 with neighbour 2, which has subscribed to A.> there.
struct Scene {
  Scene() {
    net.link(1, 2, "A.>");
    net.link(2, 1, "A.>");
    net.start();
    net.listen(2, "l2", "A.>");
    rs = net.routers[0]->rs;
  }
  // A message on A.x from origin 9, with room for what routing appends.
  void message(uint32_t sequence) {
    auto bytes = Envelope("D", "A.x", "x");
    bytes.resize(bytes.size() + 100);
    uint32_t cap = static_cast<uint32_t>(bytes.size());
    Session s{};
    uint32_t address = Addr(9);
    int32_t instance = 5;
    zpmsg_Append(&s, bytes.data(), cap, "ro", ZPMSG_IPDATA, 4, &address);
    zpmsg_Append(&s, bytes.data(), cap, "ri", ZPMSG_INT, 4, &instance);
    zpmsg_Append(&s, bytes.data(), cap, "rq", ZPMSG_INT, 4, &sequence);
    buffer = std::make_unique<VecBuffer>(bytes);
  }
  int32_t route() { return zprd_RouteMessage(rs, Addr(9), 0, subject.data(), buffer.get()); }
  RouterPeer *peer() { return net.routers[0]->peer(2); }
  RouteNet net{2};
  RoutedSession *rs;
  std::vector<unsigned char> subject = S("A.x");
  std::unique_ptr<VecBuffer> buffer;
};

// What the runs of op printed, from no allocation allowed up to as many as
// it needs.
std::string Sweep(const std::function<void(Scene &)> &prepare,
                  const std::function<void(Scene &)> &op) {
  std::string printed;
  for (long allowed = 0; allowed < 5000; allowed++) {
    Scene scene;
    prepare(scene);
    testing::internal::CaptureStderr();
    refusals = 0;
    allowance = allowed;
    try {
      op(scene);
    } catch (const std::bad_alloc &) {
      allowance = -1;
      ADD_FAILURE() << "an allocation failure escaped with " << allowed << " allowed";
    }
    allowance = -1;
    printed += testing::internal::GetCapturedStderr();
    if (refusals == 0) return printed;
  }
  ADD_FAILURE() << "the operation never completed";
  return printed;
}

TEST(RouterOutOfMemory, EachOperationDropsWhatItCannotStoreWithItsText) {
  struct Case {
    const char *what;
    std::function<void(Scene &)> prepare, op;
    std::vector<const char *> texts;
  } cases[] = {
      {"a message from a new origin", [](Scene &s) { s.message(1); },
       [](Scene &s) { s.route(); },
       {"zprd: Unable to allocate memory for rsrc 10.0.0.9\n"}},
      {"a message from a known origin",
       [](Scene &s) {
         s.message(1);
         s.route();
         s.message(2);
       },
       [](Scene &s) { s.route(); },
       {"zprd: Insufficient memory to process route packet\n"}},
      {"a route subscription on a new subject", [](Scene &s) { s.subject = S("A.new"); },
       [](Scene &s) { zprd_SetRouterSubscription(s.peer(), s.subject.data(), Addr(2)); },
       {"zprd Insufficient memory to create route active entry\n",
        "zprd Insufficient memory to add router subscriptions\n"}},
      {"a neighbour's death", [](Scene &) {},
       [](Scene &s) { RouterPeerDead(nullptr, s.peer(), ZPEVM_TIMER, 0); },
       {"zprd Insufficient memory to remove router subscriptions\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string printed = Sweep(c.prepare, c.op);
    for (const char *text : c.texts) EXPECT_NE(std::string::npos, printed.find(text)) << printed;
  }
}

TEST(RouterOutOfMemory, AParameterFileThatCannotBeHeldIsRefusedWithItsText) {
  zpd.progname = "zprd";
  char path[] = "/tmp/zprd_oom_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text;
  for (int i = 0; i < 40; i++) text += "-neighbor host-with-a-long-name-" + std::to_string(i) + " ";
  ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
  close(fd);
  std::string printed;
  for (long allowed = 0;; allowed++) {
    testing::internal::CaptureStderr();
    refusals = 0;
    allowance = allowed;
    bool ok = false;
    std::vector<std::string> words = ReadParamFile(path, &ok);
    size_t count = words.size();
    words = {};
    allowance = -1;
    printed += testing::internal::GetCapturedStderr();
    if (refusals == 0) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(80u, count);
      break;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(0u, count) << "a failed read hands back no words";
  }
  unlink(path);
  for (const char *text : {"zprd: Unable to allocate space for file parameters\n",
                           "zprd: Unable to expand argument vector\n",
                           "zprd: Unable to duplicate argument\n"}) {
    EXPECT_NE(std::string::npos, printed.find(text)) << printed;
  }
}

}  // namespace
