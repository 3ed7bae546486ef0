// The routing set-up of zprd, 1 ms after the event loop starts: one router
// peer per -neighbor, routing switched on for each peer's network session,
// the subject lists, one subscription management environment per routed
// session, the fixed subjects.
#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/netsession.h"
#include "daemon/zpd.h"
#include "foundation/subject.h"
#include "link/inetaddr.h"
#include "router/route.h"
#include "router/rtdiag.h"
#include "router/zprd_params.h"
#include "router/zprd_seam.h"

namespace {

// The neighbour's addresses: a known host name's, else a dotted address.
// Ends the process with status 1 when there is none.
std::vector<uint32_t> resolveNeighbour(const std::string &host) {
  struct hostent *entry = gethostbyname(host.c_str());
  if (entry != nullptr) {
    if (entry->h_addrtype != AF_INET || entry->h_addr_list[0] == nullptr) {
      derror(zpd.session, "%s: %s has no ip address.\n", getProgName(), host.c_str());
      exit(1);
    }
    std::vector<uint32_t> addresses;
    for (char **a = entry->h_addr_list; *a != nullptr; ++a) {
      uint32_t address;
      memcpy(&address, *a, 4);
      addresses.push_back(address);
    }
    return addresses;
  }
  struct in_addr in;
  if (inet_aton(host.c_str(), &in) == 0 || in.s_addr == INADDR_NONE) {
    derror(zpd.session, "%s: unknown host \"%s\".\n", getProgName(), host.c_str());
    exit(1);
  }
  return {in.s_addr};
}

// Whether a neighbour's address names one host: alives, byes and routed
// copies sent to any other would reach a whole network or none.
bool namesOneHost(uint32_t address, uint32_t broadcast) {
  uint32_t host = ntohl(address);
  return address != INADDR_ANY && address != INADDR_BROADCAST && address != broadcast &&
         !IN_MULTICAST(host);
}

// The peer of one -neighbor specification on its routed session.
RouterPeer *MakeNeighbourPeer(const RouterParams &p, LumoSession **sessionOut) {
  std::vector<uint32_t> addresses = resolveNeighbour(p.host);
  uint32_t address = addresses[0];
  uint16_t port = 0;
  uint32_t interface = 0, broadcast = 0, netmask = 0;
  const char *service = p.hasService ? p.service.c_str() : nullptr;
  const char *network = p.hasNetwork ? p.network.c_str() : nullptr;
  int32_t rc = DetermineNetworkAddresses(service, network, &port, &interface, &broadcast, &netmask);
  if (rc == 16) {
    derror(zpd.session, "%s: invalid service \"%s\"\n", getProgName(), service ? service : "");
    exit(1);
  }
  if (rc == 17) {
    derror(zpd.session, "%s: invalid network \"%s\"\n", getProgName(), network ? network : "");
    exit(1);
  }
  if (rc != 0) {
    derror(zpd.session, "%s: unable to determine service/network\n", getProgName());
    exit(1);
  }
  if (!namesOneHost(address, broadcast)) {
    derror(zpd.session, "%s: unknown host \"%s\".\n", getProgName(), p.host.c_str());
    exit(1);
  }
  LumoSession *session = GetRoutedLumoSession(interface, broadcast, netmask, port);
  RoutedSession *rs = zprdRoutedSession(session);
  bool existed = false;
  RouterPeer *peer = MakeRouterPeer(rs, address, &existed);
  for (uint32_t a : addresses)
    if (std::find(peer->addresses.begin(), peer->addresses.end(), a) == peer->addresses.end())
      peer->addresses.push_back(a);
  if (existed) {
    // One peer per address and session: the lists merge, the flags combine.
    derror(zpd.session, "%s: neighbour %s is named twice on one network; its lists are merged\n",
           getProgName(), p.host.c_str());
  } else {
    idictSet(session->routerPeers, _zp_inetHostKey(address), peer);
  }
  *sessionOut = session;
  return peer;
}

// A list as the DynSet of Subj pointers that AddRouteList takes.
void addList(RoutedSession *rs, const SubjectList &subjects, SubList *list, RouterPeer *peer) {
  std::vector<uintptr_t> elements;
  for (const auto &subject : subjects) elements.push_back(reinterpret_cast<uintptr_t>(subject.data()));
  DynSet set{static_cast<int32_t>(elements.size()), static_cast<int32_t>(elements.size()),
             elements.data()};
  AddRouteList(rs, &set, list, peer);
}

// Exchange, import, export, fixed, in this order; true when fixed subjects came.
bool addLists(RoutedSession *rs, const RouterParams &p, RouterPeer *peer) {
  addList(rs, p.exchangeList, rs->importSubscriptions, peer);
  addList(rs, p.exchangeList, peer->exportList, peer);
  addList(rs, p.importList, rs->importSubscriptions, peer);
  addList(rs, p.exportList, peer->exportList, peer);
  if (p.fixedList.empty()) return false;
  addList(rs, p.fixedList, rs->importSubscriptions, peer);
  addList(rs, p.fixedList, peer->fixedList, peer);
  return true;
}

}  // namespace

void zprd_RouterInit(Session *, void *closure, int32_t, EvmEventId) {
  std::vector<LumoSession *> sessions;  // in the order first seen
  std::vector<RouterPeer *> fixedPeers;
  const RouterParams *global = zpd.zprdGlobalParams;
  for (RouterParams *p = static_cast<RouterParams *>(closure); p != nullptr;) {
    LumoSession *session = nullptr;
    RouterPeer *peer = MakeNeighbourPeer(*p, &session);
    RoutedSession *rs = peer->session;
    if (std::find(sessions.begin(), sessions.end(), session) == sessions.end()) {
      sessions.push_back(session);
    }
    bool fixed = global != nullptr && addLists(rs, *global, peer);
    fixed = addLists(rs, *p, peer) || fixed;
    if (fixed && std::find(fixedPeers.begin(), fixedPeers.end(), peer) == fixedPeers.end()) {
      fixedPeers.push_back(peer);
    }
    peer->proxy = peer->proxy || p->proxy || (global != nullptr && global->proxy);
    RouterParams *next = p->next;
    delete p;
    p = next;
  }
  for (LumoSession *session : sessions) {
    RoutedSession *rs = zprdRoutedSession(session);
    if (rs->env != nullptr) continue;
    int32_t rc = rtStartSubscriptionManagement(rs, zprdSmHost(session));
    if (rc != 0) {
      derror(zpd.session, "%s: Failed to initialize subscription mgmt env--%s\n", getProgName(),
             zpsm_ErrorText(nullptr, rc));
      punt(ZPD_FATAL_INIT);
    }
    session->smEnv = rs->env;
  }
  for (RouterPeer *peer : fixedPeers) {
    std::vector<std::string> texts = rtSubjectTexts(peer->fixedList);
    std::vector<const char *> pointers;
    for (const std::string &text : texts) pointers.push_back(text.c_str());
    SetFixedSubjects(peer, pointers);
  }
}
