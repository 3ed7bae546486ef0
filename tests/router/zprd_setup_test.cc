// zprd's routing set-up from parsed -neighbor and -all-neighbors words: the
// routed sessions, their peers, the lists each subject lands in, the proxy
// flags, and the neighbours that end the process. The sessions are on the
// loopback interface; their alive messages stay on this machine.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/daemon_fixture.h"
#include "daemon/netsession.h"
#include "daemon/routing.h"
#include "router/route.h"
#include "router/zprd_params.h"
#include "router/zprd_seam.h"
#include "support/zpd_process.h"

void zprd_RouterInit(Session *session, void *closure, int32_t kind, EvmEventId id);

// Host names that the name service knows without an address, and with two.
extern "C" struct hostent *gethostbyname(const char *name) {
  using Lookup = struct hostent *(*)(const char *);
  // This definition is found before the C library's, so RTLD_NEXT is needed to reach the real
  // lookup. Calling gethostbyname by name here would recurse.
  static Lookup next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "gethostbyname"));
  if (strcmp(name, "addressless.test") == 0) {
    // One empty list serves as both the aliases and the addresses. All of it is static because the
    // caller reads the entry after the return.
    static char *none[] = {nullptr};
    static char official[] = "addressless.test";
    static struct hostent entry = {official, none, AF_INET, 4, none};
    return &entry;
  }
  if (strcmp(name, "twohomed.test") == 0) {
    static unsigned char first[4] = {10, 9, 0, 1}, second[4] = {10, 9, 1, 1};
    static char *addresses[] = {reinterpret_cast<char *>(first),
                                reinterpret_cast<char *>(second), nullptr};
    static char *none[] = {nullptr};
    static char official[] = "twohomed.test";
    static struct hostent entry = {official, none, AF_INET, 4, addresses};
    return &entry;
  }
  return next(name);
}

namespace {

using Texts = std::vector<std::string>;

// Route lists promise the tests no order, so both sides are compared sorted; expected lists must
// be written in sorted order.
Texts sorted(Texts t) {
  std::sort(t.begin(), t.end());
  return t;
}

// Every item of a route list as "<peer's address> <subject>", sorted.
Texts itemsOf(SubList *list) {
  Texts out;
  // The null subject asks for every item instead of those matching one subject, and the callback
  // returns 0 so that the walk goes on to the next.
  subListFind(
      list, nullptr,
      [](void *arg, void *item) {
        auto *i = static_cast<RouteListItem *>(item);
        char text[SUBJ_TEXT_MAX_LENGTH + 8];
        subListSubjectString(&i->handle, text, sizeof text, '.');
        struct in_addr a = {i->peer->address};
        // inet_ntoa reuses a static buffer, so its text is copied into a string at once.
        static_cast<Texts *>(arg)->push_back(std::string(inet_ntoa(a)) + " " + text);
        return int32_t{0};
      },
      &out, 0);
  return sorted(out);
}

// A test calls option() for each command line option, then setUpRouting() once, then looks at the
// sessions through routed() and peer(). The parsed parameters wait in list_ between the first two
// steps.
class RouterSetUp : public daemontest::DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    daemontest::useLoopbackOnly();
    // Two different services give two separate sessions on the one loopback interface.
    ports_ = {std::to_string(zptest::reservePort()), std::to_string(zptest::reservePort())};
  }
  void TearDown() override {
    // Frees what no set-up took over, such as the list of a test that stopped early.
    while (list_ != nullptr) {
      RouterParams *next = list_->next;
      delete list_;
      list_ = next;
    }
    // Must go back to null, or the next -all-neighbors would be refused as not being first.
    delete zpd.zprdGlobalParams;
    zpd.zprdGlobalParams = nullptr;
    iftab_UseEntriesForTest(nullptr, 0);
  }

  // Parses the words of one option as the command line does; "%0" and "%1"
  // in a word stand for the test's two services.
  void option(std::vector<std::string> words) {
    for (std::string &w : words) {
      for (int i = 0; i < 2; ++i) {
        std::string mark = "%" + std::to_string(i);
        if (size_t at = w.find(mark); at != std::string::npos) w.replace(at, 2, ports_[i]);
      }
    }
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    // The parser answers with the index of the last word it used, so this demands that no word was
    // left over.
    ASSERT_EQ((int)words.size() - 1, ParseNeighbor((int)argv.size(), argv.data(), &list_));
  }
  void setUpRouting() {
    zprd_RouterInit(zpd.session, list_, 0, 0);
    // Keeps TearDown from deleting the entries a second time.
    list_ = nullptr;  // freed by the set-up
  }
  // The routed session of service i, or null.
  RoutedSession *routed(int i) {
    // Finds the session by the loopback interface's address, broadcast address and mask, with the
    // port in network byte order. A service that no neighbour named has no session, and the result
    // is null.
    LumoSession *s = FindLumo(inet_addr("127.0.0.1"), inet_addr("127.255.255.255"),
                              inet_addr("255.0.0.0"), htons((uint16_t)std::stoi(ports_[i])), 0, 0);
    return s != nullptr ? zprdRoutedSession(s) : nullptr;
  }
  RouterPeer *peer(RoutedSession *rs, const char *address) {
    // Peers are keyed by address in network byte order, which is what inet_addr returns.
    auto found = rs->routerPeers.find(inet_addr(address));
    return found != rs->routerPeers.end() ? found->second : nullptr;
  }

  std::vector<std::string> ports_;
  RouterParams *list_ = nullptr;
};

TEST_F(RouterSetUp, ImportOnlyAndExportOnly) {
  option({"-neighbor", "127.0.0.2:%0", "-import", "A.>", "B.*"});
  option({"-neighbor", "127.0.0.3:%0", "-export", "X.Y"});
  setUpRouting();
  RoutedSession *rs = routed(0);
  ASSERT_NE(nullptr, rs);
  ASSERT_EQ(2u, rs->routerPeers.size());
  RouterPeer *importer = peer(rs, "127.0.0.2"), *exporter = peer(rs, "127.0.0.3");
  ASSERT_TRUE(importer && exporter);
  // Only imported subjects are here: X.Y is export-only and shows up in its own peer's export list
  // instead.
  EXPECT_EQ((Texts{"127.0.0.2 A.>", "127.0.0.2 B.*"}), itemsOf(rs->importSubscriptions));
  EXPECT_EQ(Texts{}, itemsOf(importer->exportList));
  EXPECT_EQ((Texts{"127.0.0.3 X.Y"}), itemsOf(exporter->exportList));
  EXPECT_EQ(Texts{}, itemsOf(importer->fixedList));
  EXPECT_EQ(Texts{}, itemsOf(exporter->fixedList));
  EXPECT_FALSE(importer->proxy || exporter->proxy);
  EXPECT_NE(nullptr, rs->env);
  // No option named the second service, so no session was made for it.
  EXPECT_EQ(nullptr, routed(1));
}

TEST_F(RouterSetUp, AllNeighboursListsAndProxyReachEveryNeighbour) {
  // The global -proxy turns the flag on for both neighbours; without it each keeps its own
  // setting. The global subject is exchanged with both in either case.
  struct Case {
    std::vector<std::string> global;
    bool ownProxy[2];
    bool proxy[2];
  } cases[] = {
      {{"-all-neighbors", "G.>", "-proxy"}, {false, true}, {true, true}},
      {{"-all-neighbors", "G.>"}, {false, true}, {false, true}},
  };
  for (const Case &c : cases) {
    // Every case needs new ports and no leftover global parameters, hence the SetUp and TearDown
    // inside the loop.
    SetUp();
    // Has to come before the neighbours, since the parser accepts -all-neighbors only as the first
    // routing option.
    option(c.global);
    const char *hosts[] = {"127.0.0.2", "127.0.0.3"};
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> words = {"-neighbor", std::string(hosts[i]) + ":%0", "-fixed",
                                        "F" + std::to_string(i)};
      if (c.ownProxy[i]) words.push_back("-proxy");
      option(words);
    }
    setUpRouting();
    RoutedSession *rs = routed(0);
    ASSERT_NE(nullptr, rs);
    // A fixed subject is imported too, so F0 and F1 appear here as well as in the fixed lists. G.>
    // appears once for each neighbour.
    EXPECT_EQ((Texts{"127.0.0.2 F0", "127.0.0.2 G.>", "127.0.0.3 F1", "127.0.0.3 G.>"}),
              itemsOf(rs->importSubscriptions));
    for (int i = 0; i < 2; ++i) {
      RouterPeer *p = peer(rs, hosts[i]);
      ASSERT_NE(nullptr, p);
      std::string h = hosts[i];
      // The fixed subject is absent from the export list, which holds just the exchanged one.
      EXPECT_EQ((Texts{h + " G.>"}), itemsOf(p->exportList)) << h;
      EXPECT_EQ((Texts{h + " F" + std::to_string(i)}), itemsOf(p->fixedList)) << h;
      EXPECT_EQ(c.proxy[i], p->proxy) << h << " with global " << c.global.size();
    }
    TearDown();
  }
}

TEST_F(RouterSetUp, TwoRoutedSessionsEachWithItsOwnSubjects) {
  option({"-neighbor", "127.0.0.2:%0", "-fixed", "F.A", "-import", "I.A"});
  option({"-neighbor", "127.0.0.3:%1", "-fixed", "F.B", "-exchange", "E.B"});
  option({"-neighbor", "127.0.0.4:%1", "-import", "I.C"});
  setUpRouting();
  RoutedSession *first = routed(0), *second = routed(1);
  ASSERT_TRUE(first && second && first != second);
  EXPECT_EQ(1u, first->routerPeers.size());
  EXPECT_EQ(2u, second->routerPeers.size());
  // The neighbours on the other port must not leak in: each session lists only subjects of its own
  // peers.
  EXPECT_EQ((Texts{"127.0.0.2 F.A", "127.0.0.2 I.A"}), itemsOf(first->importSubscriptions));
  EXPECT_EQ((Texts{"127.0.0.3 E.B", "127.0.0.3 F.B", "127.0.0.4 I.C"}),
            itemsOf(second->importSubscriptions));
  EXPECT_TRUE(first->env != nullptr && second->env != nullptr && first->env != second->env);
  // Each session's fixed subject is active there, and only there.
  for (auto [rs, subject, fixed] : {std::tuple{first, "F.A", true}, {second, "F.B", true},
                                    {first, "F.B", false}, {second, "F.A", false}}) {
    daemontest::Bytes s = daemontest::subject(subject);
    RouteActive *active = FindRouteActive(rs, s.data());
    // For a subject of the other session, both no active entry and one that isn't fixed will pass.
    EXPECT_EQ(fixed, active != nullptr && active->fixed) << subject;
  }
}

TEST_F(RouterSetUp, NeighboursThatEndTheProcess) {
  struct Case {
    std::vector<std::string> words;
    // Patterns that begin with ^ allow no output before the message. The one for the unknown host
    // has no ^, so other text may come before it.
    const char *message;  // a regular expression of standard error
  } cases[] = {
      {{"-neighbor", "addressless.test:%0", "A.>"}, "^[^\n]*: addressless.test has no ip address\\.\n$"},
      {{"-neighbor", "no-such-host.invalid:%0", "A.>"}, "unknown host \"no-such-host.invalid\"\\.\n$"},
      {{"-neighbor", "127.0.0.2:1024", "A.>"}, "^[^\n]*: invalid service \"1024\"\n$"},
      {{"-neighbor", "127.0.0.2:%0:eth9", "A.>"},
       "^[^\n]*: Unable to determine our network address\\. netname=eth9\n"
       "[^\n]*: invalid network \"eth9\"\n$"},
  };
  for (const Case &c : cases) {
    SetUp();
    option(c.words);
    // The set-up runs in a child process, so its exit leaves the test running. The parent's list_
    // is untouched by it, and TearDown still has the entries to free.
    EXPECT_EXIT(setUpRouting(), testing::ExitedWithCode(1), c.message) << c.words[1];
    TearDown();
  }
}

// A configured neighbour may send from any address of its name, and name
// any of them in its headers; nobody else is taken for it.
TEST_F(RouterSetUp, NeighbourSourcesAreItsOwnAddresses) {
  // The two neighbours sit on different services, so the cases below can also try each one against
  // the wrong session.
  option({"-neighbor", "twohomed.test:%0", "A.>"});
  option({"-neighbor", "127.0.0.3:%1", "B.>"});
  setUpRouting();
  ASSERT_NE(nullptr, routed(0));
  EXPECT_EQ(inet_addr("10.9.0.1"), peer(routed(0), "10.9.0.1")->address);
  LumoSession *first = FindLumo(inet_addr("127.0.0.1"), inet_addr("127.255.255.255"),
                                inet_addr("255.0.0.0"), htons((uint16_t)std::stoi(ports_[0])), 0, 0);
  LumoSession *second = FindLumo(inet_addr("127.0.0.1"), inet_addr("127.255.255.255"),
                                 inet_addr("255.0.0.0"), htons((uint16_t)std::stoi(ports_[1])), 0, 0);
  struct Case {
    LumoSession *session;
    const char *source, *sender;
    bool neighbour;
  } cases[] = {
      {first, "10.9.0.1", "10.9.0.1", true},
      {first, "10.9.0.1", "10.9.1.1", true},
      {first, "10.9.1.1", "10.9.0.1", true},
      {first, "10.9.0.1", "10.9.0.2", false},  // another host sends in its name
      {first, "10.9.0.2", "10.9.0.1", false},  // it names another host
      {first, "127.0.0.3", "127.0.0.3", false},  // the neighbour of another session
      {second, "10.9.0.1", "10.9.1.1", false},
      {second, "127.0.0.3", "127.0.0.3", true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.neighbour ? 1 : 0,
              zprd_NeighbourSource(c.session, inet_addr(c.source), inet_addr(c.sender)))
        << c.source << " from " << c.sender;
  }
  // The door lets the neighbour in from either address, off the network.
  EXPECT_TRUE(DatagramSourceAdmitted(first, inet_addr("10.9.0.1"), inet_addr("10.9.1.1")));
  EXPECT_FALSE(DatagramSourceAdmitted(first, inet_addr("10.9.0.1"), inet_addr("10.9.0.2")));
}

}  // namespace
