// The client library against the real zpd, processes on one host: listening
// with wildcards, inboxes and requests, the last value through the companion
// inbox, ending a session inside a callback, and the daemon that the library
// starts itself when nothing answers, free of the application's signal
// settings.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "client/client_testing.h"
#include "client/zpd_fixture.h"
#include "support/zpd_process.h"
#include "zephyl/zpadv.h"

#include <gtest/gtest.h>

using namespace zptest;

namespace {

class Zpd : public ZpdTest {
 protected:
  void TearDown() override {
    for (Session *s : sessions) zp_Term(s);
    ZpdTest::TearDown();
  }
  Session *open() {
    Session *s = nullptr;
    EXPECT_EQ(ZP_OK, connect(&s));
    if (s != nullptr) sessions.push_back(s);
    return s;
  }
  bool until(const std::function<bool()> &done, int ms = 5000) { return loop->runUntil(done, ms); }
  // Sends a value and waits until a marker sent after it has come back.
  void sync(Session *s) {
    Recorder r;
    Listener *l = nullptr;
    std::string marker = "SYNC." + std::to_string(++syncs);
    ASSERT_EQ(ZP_OK, zp_ListenSubject(s, &l, marker.c_str(), Recorder::proc, &r));
    // The listen must reach the daemon first: retry until one comes back.
    for (int i = 0; i < 50 && r.got.empty(); i++) {
      zp_Send(s, marker.c_str(), ZPMSG_STRING, 0, "sync");
      until([&] { return !r.got.empty(); }, 100);
    }
    ASSERT_FALSE(r.got.empty());
    zp_Close(s, l);
  }

  int syncs = 0;
  std::vector<Session *> sessions;
};

TEST_F(Zpd, ListenAndReceiveWithWildcards) {
  Session *a = open(), *b = open();
  ASSERT_TRUE(a && b);
  Recorder one, many, exact;
  Listener *l1, *l2, *l3;
  ASSERT_EQ(ZP_OK, zp_ListenSubject(a, &l1, "HI.*", Recorder::proc, &one));
  ASSERT_EQ(ZP_OK, zp_ListenSubject(a, &l2, "HI.>", Recorder::proc, &many));
  ASSERT_EQ(ZP_OK, zp_ListenSubject(a, &l3, "HI.World", Recorder::proc, &exact));
  sync(a);
  ASSERT_EQ(ZP_OK, zp_Send(b, "HI.World", ZPMSG_STRING, 0, "hello"));
  ASSERT_EQ(ZP_OK, zp_Send(b, "HI.There.Deep", ZPMSG_STRING, 0, "deep"));
  ASSERT_EQ(ZP_OK, zp_Send(b, "HO.World", ZPMSG_STRING, 0, "no"));
  ASSERT_TRUE(until([&] { return many.got.size() == 2; }));
  sync(b);
  sync(a);
  ASSERT_EQ(1u, one.got.size());
  EXPECT_EQ("HI.World", one.got[0].subject);
  EXPECT_EQ(std::string("hello", 6), one.got[0].text());
  ASSERT_EQ(1u, exact.got.size());
  ASSERT_EQ(2u, many.got.size());
  EXPECT_EQ("HI.There.Deep", many.got[1].subject);
  EXPECT_EQ("(none)", many.got[1].reply);
}

TEST_F(Zpd, RequestIsAnsweredThroughTheInbox) {
  Session *server = open(), *client = open();
  ASSERT_TRUE(server && client);
  Recorder asks, answers;
  asks.action = [&](const Delivery &d) {
    int32_t n = 1000 + (int32_t)asks.got.size() - 1;
    EXPECT_EQ(ZP_OK, zp_Send(d.session, d.reply.c_str(), ZPMSG_INT, 4, &n));
  };
  Listener *service, *inbox;
  ASSERT_EQ(ZP_OK, zp_ListenSubject(server, &service, "RPC.SERVICE", Recorder::proc, &asks));
  sync(server);
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(ZP_OK, zp_Rpc(client, &inbox, "RPC.SERVICE", ZPMSG_STRING, 0, "ask", Recorder::proc,
                            &answers));
  ASSERT_TRUE(until([&] { return answers.got.size() == 3; }));
  for (int i = 0; i < 3; i++) {
    const Delivery &d = answers.got[(size_t)i];
    EXPECT_EQ(0u, d.subject.rfind(std::string("_INBOX.") + client->sessionName, 0));
    ASSERT_EQ(ZPMSG_INT, d.type);
    int32_t n;
    memcpy(&n, d.data.data(), 4);
    EXPECT_EQ(1000 + i, n);
  }
}

TEST_F(Zpd, LastValueArrivesThroughTheCompanionInbox) {
  // A cache-like responder: on every new listen of PRICE.*, the stored value
  // goes to the listen's reply subject, the listener's companion inbox.
  Session *cache = open(), *app = open();
  ASSERT_TRUE(cache && app);
  Recorder starts, prices;
  starts.action = [&](const Delivery &d) {
    if (d.reply != "(none)") {
      EXPECT_EQ(ZP_OK, zp_Send(d.session, d.reply.c_str(), ZPMSG_STRING, 0, "last=42"));
    }
  };
  Listener *adv, *price;
  ASSERT_EQ(ZP_OK, zp_ListenSubject(cache, &adv, "_ZP.INFO.SYSTEM.LISTEN.START.PRICE.>",
                                    Recorder::proc, &starts));
  sync(cache);
  ASSERT_EQ(ZP_OK, zp_ListenSubject(app, &price, "PRICE.X", Recorder::proc, &prices));
  ASSERT_TRUE(until([&] { return prices.got.size() == 1; }));
  std::string companion = std::string("_INBOX.") + app->sessionName + "." +
                          std::to_string(app->inboxSerial - 2);
  EXPECT_EQ(companion, prices.got[0].subject);
  EXPECT_EQ(std::string("last=42", 8), prices.got[0].text());
  ASSERT_EQ(1u, starts.got.size());
  EXPECT_EQ("_ZP.INFO.SYSTEM.LISTEN.START.PRICE.X", starts.got[0].subject);
  EXPECT_EQ(companion, starts.got[0].reply);
  // Later publications reach the listener on its own subject.
  ASSERT_EQ(ZP_OK, zp_Send(cache, "PRICE.X", ZPMSG_STRING, 0, "43"));
  ASSERT_TRUE(until([&] { return prices.got.size() == 2; }));
  EXPECT_EQ("PRICE.X", prices.got[1].subject);
}

TEST_F(Zpd, TermInsideACallbackEndsTheMainLoop) {
  Session *a = open();
  ASSERT_TRUE(a);
  Recorder r;
  r.action = [&](const Delivery &d) { EXPECT_EQ(ZP_OK, zp_Term(d.session)); };
  Listener *l;
  ASSERT_EQ(ZP_OK, zp_ListenSubject(a, &l, "END", Recorder::proc, &r));
  sync(a);
  ASSERT_EQ(ZP_OK, zp_Send(a, "END", ZPMSG_STRING, 0, "bye"));
  std::erase(sessions, a);
  zpevm_AddContextReference(context);  // zp_MainLoop's return releases one
  zp_MainLoop(a);
  EXPECT_EQ(1u, r.got.size());
  // The daemon saw the session go: a new one still works.
  Session *b = open();
  ASSERT_TRUE(b);
  sync(b);
}

TEST_F(Zpd, AdvisorySentByOneSessionReachesAnother) {
  Session *a = open(), *b = open();
  ASSERT_TRUE(a && b);
  Recorder r;
  Listener *l;
  ASSERT_EQ(ZP_OK, zp_ListenSubject(b, &l, "_ZP.WARN.APP.>", Recorder::proc, &r));
  sync(b);
  unsigned char adv[256];
  ASSERT_EQ(ZP_OK, zpadv_Init(a, adv, sizeof adv, "WARN", "APP", "DISK.FULL", "90%"));
  ASSERT_EQ(ZP_OK, zpadv_Send(a, nullptr, adv));
  ASSERT_TRUE(until([&] { return r.got.size() == 1; }));
  EXPECT_EQ("_ZP.WARN.APP.DISK.FULL", r.got[0].subject);
  EXPECT_EQ("90%", field(r.got[0].data.data(), "ADV_DESC"));
}

// No daemon runs: the library starts zpd (found on PATH) for a port of the
// test's own. The daemon detaches itself; it is found by its exact command
// line and killed when the test ends.
class ZpdStart : public ::testing::Test {
 protected:
  void SetUp() override {
    int port = reservePort();
    ASSERT_GT(port, 0);
    service = std::to_string(port);
    spec = "tcp:" + service;
    ASSERT_EQ(ZPEVM_OK, zpevm_Make(&context));
  }
  void TearDown() override {
    for (pid_t pid : started) kill(pid, SIGKILL);
    releaseContext(context);
  }
  int32_t openStarting(Session **s) {
    std::string dir = std::filesystem::path(ZPD_PATH).parent_path();
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
    int32_t rc = zp_InitEvm(s, context, service.c_str(), nullptr, spec.c_str());
    setenv("PATH", oldPath.c_str(), 1);
    started = findProcesses({"zpd", "-listen", spec});
    return rc;
  }

  std::string service, spec;
  void *context = nullptr;
  std::vector<pid_t> started;
};

TEST_F(ZpdStart, LibraryStartsTheDaemonWhenNothingAnswers) {
  Session *s = nullptr;
  EXPECT_EQ(ZP_OK, openStarting(&s));
  EXPECT_EQ(1u, started.size());
  if (s != nullptr) {
    Recorder r;
    Listener *l;
    EXPECT_EQ(ZP_OK, zp_ListenSubject(s, &l, "SELF", Recorder::proc, &r));
    LoopDriver loop(context);
    for (int i = 0; i < 50 && r.got.empty(); i++) {
      zp_Send(s, "SELF", ZPMSG_STRING, 0, "x");
      loop.runUntil([&] { return !r.got.empty(); }, 100);
    }
    EXPECT_FALSE(r.got.empty());
    zp_Term(s);
  }
}

// The set of signals a process ignores, from the kernel's view of it.
uint64_t ignoredSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

// Gone, or a zombie that its new parent has yet to reap.
bool ended(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("State:", 0) == 0) return line.find('Z') != std::string::npos;
  return true;
}

// An application that blocks SIGTERM and ignores SIGINT starts the daemon:
// the daemon still ends on SIGTERM, and does not ignore SIGINT.
TEST_F(ZpdStart, StartedDaemonTakesNoneOfTheApplicationsSignalSettings) {
  sigset_t term, oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(0, sigprocmask(SIG_BLOCK, &term, &oldMask));
  struct sigaction ignore = {}, oldInt = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, sigaction(SIGINT, &ignore, &oldInt));
  Session *s = nullptr;
  int32_t rc = openStarting(&s);
  sigaction(SIGINT, &oldInt, nullptr);
  sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  ASSERT_EQ(ZP_OK, rc);
  zp_Term(s);
  ASSERT_EQ(1u, started.size());
  EXPECT_EQ(0u, ignoredSignals(started[0]) & (1ull << (SIGINT - 1)));
  ASSERT_EQ(0, kill(started[0], SIGTERM));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ended(started[0]) && std::chrono::steady_clock::now() < deadline)
    usleep(20 * 1000);
  EXPECT_TRUE(ended(started[0]));
}

}  // namespace
