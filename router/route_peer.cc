// Routed sessions and router peers: making them, their subject lists, and
// each peer's liveness (alive every 90 s, dead after 300 s of silence).
#include <string.h>

#include <algorithm>
#include <string>

#include "foundation/subject.h"
#include "router/route.h"
#include "router/rtdiag.h"

namespace {

// Never returns null: running out of memory here ends the process, so callers use the list
// unchecked.
SubList *makeList() {
  SubList *list = subListCreate();
  if (list == nullptr) {
    rtError("%s: Out of Memory\n", rtProgName);
    exit(1);
  }
  return list;
}

// Items belong to rs->items, not to the list, and one vector serves the import list and every
// peer's lists. Those of this list are unhooked first, so that no handle is left pointing into a
// destroyed tree. A null list is accepted.
void destroyList(SubList *list, RoutedSession *rs) {
  if (list == nullptr) return;
  for (auto &item : rs->items) {
    if (item->handle.key != nullptr && item->handle.node != nullptr) {
      // A handle knows only its own node, so the list it sits in is found by climbing to the root.
      SubList *root = item->handle.node;
      while (root->parent != nullptr) root = root->parent;
      if (root == list) subListDeleteItem(&item->handle, item.get());
    }
  }
  subListDestroy(list);
}

}  // namespace

RoutedSession *rtMakeRoutedSession(RouteNetHost *host, uint32_t routeInstance) {
  RoutedSession *rs = new RoutedSession;
  rs->host = host;
  rs->routeInstance = routeInstance;
  rs->importSubscriptions = makeList();
  return rs;
}

void rtDestroyRoutedSession(RoutedSession *rs) {
  if (rs == nullptr) return;
  // Route states hang on the subjects of env as their data, so they go while env still exists.
  rtFreeRouteStates(rs);
  if (rs->env != nullptr) zpsm_Destroy(rs->env);
  RtTimers *timers = rs->host->timers();
  for (auto &peer : rs->peers) {
    // Both timers carry the bare peer pointer as closure, so they must be gone before the delete
    // below frees the peers.
    timers->remove(peer->aliveTimer);
    timers->remove(peer->deadTimer);
    destroyList(peer->exportList, rs);
    destroyList(peer->fixedList, rs);
  }
  destroyList(rs->importSubscriptions, rs);
  delete rs;
}

// Returns the peer already registered under this main address, with *existed true and nothing
// sent. A new one is owned by rs->peers; the map holds a plain pointer, which stays good when the
// vector grows because only the unique_ptr moves.
RouterPeer *MakeRouterPeer(RoutedSession *rs, uint32_t address, bool *existed) {
  auto found = rs->routerPeers.find(address);
  *existed = found != rs->routerPeers.end();
  if (*existed) return found->second;
  auto peer = std::make_unique<RouterPeer>();
  peer->session = rs;
  peer->address = address;
  peer->addresses = {address};
  peer->exportList = makeList();
  peer->fixedList = makeList();
  RouterPeer *p = peer.get();
  rs->peers.push_back(std::move(peer));
  rs->routerPeers[address] = p;
  p->aliveTimer = rs->host->timers()->addRepeating(RT_ALIVE_INTERVAL_MS, RouterAliveTimer, p);
  // The repeating timer first fires after 90 s; this alive lets the neighbour answer at once. No
  // dead timer runs until RouterPeerAlive adds one.
  SendRouterAlive(rs->host->session(), p, ZPEVM_TIMER, 0);
  return p;
}

// Tries the main address first, then every peer's further addresses; null means no neighbour has
// it.
RouterPeer *rtNeighbourAt(RoutedSession *rs, uint32_t address) {
  auto found = rs->routerPeers.find(address);
  if (found != rs->routerPeers.end()) return found->second;
  for (auto &peer : rs->peers) {
    if (std::find(peer->addresses.begin(), peer->addresses.end(), address) !=
        peer->addresses.end()) {
      return peer.get();
    }
  }
  return nullptr;
}

void AddRouteList(RoutedSession *rs, const DynSet *subjects, SubList *list, RouterPeer *peer) {
  for (int32_t i = 0; i < subjects->count; i++) {
    auto item = std::make_unique<RouteListItem>();
    item->peer = peer;
    const void *subject = reinterpret_cast<const void *>(subjects->elements[i]);
    // The list keeps the bare item pointer, so the item must live on in rs->items for as long as
    // it is listed.
    if (!subListInsert(list, &item->handle, subject, item.get())) {
      rtError("%s: Out of Memory\n", rtProgName);
      exit(1);
    }
    rs->items.push_back(std::move(item));
  }
}

std::vector<std::string> rtSubjectTexts(SubList *list) {
  std::vector<std::string> texts;
  subListFind(
      list, nullptr,
      [](void *arg, void *item) {
        char text[SUBJ_TEXT_MAX_LENGTH + 8];
        if (subListSubjectString(&static_cast<RouteListItem *>(item)->handle, text, sizeof text,
                                 '.') < 0) {
          rtError("%s: subject of a route list does not fit; skipped\n", rtProgName);
        } else {
          static_cast<std::vector<std::string> *>(arg)->emplace_back(text);
        }
        return int32_t{0};
      },
      &texts, 0);
  return texts;
}

int32_t rtStartSubscriptionManagement(RoutedSession *rs, SmHost *smHost) {
  std::vector<std::string> texts = rtSubjectTexts(rs->importSubscriptions);
  std::vector<const char *> pointers;
  // Taken only once texts is complete, since a growing vector could move the strings and leave
  // these pointers dangling.
  for (const std::string &text : texts) pointers.push_back(text.c_str());
  return zpsm_InitD(&rs->env, smHost, RouterSubjectActive, RouterSubjectInactive,
                    zprd_RptSmError, rs, pointers.data(), static_cast<int32_t>(pointers.size()));
}

// Alives also go to a peer taken for dead, which is how the two find each other again;
// subscriptions go only to a live one.
void RouterAliveTimer(Session *session, void *closure, int32_t kind, EvmEventId id) {
  RouterPeer *peer = static_cast<RouterPeer *>(closure);
  SendRouterAlive(session, peer, kind, id);
  if (peer->alive) RefreshRouterSubscriptions(peer);
}

void RouterPeerAlive(RouterPeer *peer) {
  peer->alive = true;
  peer->lostInstance = 0;
  RtTimers *timers = peer->session->host->timers();
  // Removing any earlier timer first keeps it to one dead timer per peer.
  timers->remove(peer->deadTimer);
  peer->deadTimer = timers->add(RT_DEAD_INTERVAL_MS, RouterPeerDead, peer);
  RefreshRouterSubscriptions(peer);
}

// The dead timer's callback (id nonzero), also called directly (id 0).
void RouterPeerDead(Session *, void *closure, int32_t, EvmEventId id) {
  RouterPeer *peer = static_cast<RouterPeer *>(closure);
  if (id != 0 && id == peer->deadTimer) peer->deadTimer = 0;  // it has fired
  // Only a live peer's instance is saved: with instance 7, the first call leaves lostInstance 7
  // and peerInstance 0, and a second call must not overwrite the 7 with 0.
  if (peer->alive) peer->lostInstance = peer->peerInstance;
  peer->alive = false;
  peer->peerInstance = 0;
  // What was accepted from it goes with it: when it is heard again, its
  // numbering starts afresh.
  peer->session->routeSources.erase(peer->address);
  RemoveRouterSubscriptions(peer);
  peer->session->host->timers()->remove(peer->deadTimer);
  peer->deadTimer = 0;
}

// The order matters: the first call zeroes peerInstance, so the alive carries "di" 0, which tells
// the neighbour to send its subscriptions again. Both callees ignore the null session.
void ResetRouterPeer(RouterPeer *peer) {
  RouterPeerDead(nullptr, peer, ZPEVM_TIMER, 0);
  SendRouterAlive(nullptr, peer, ZPEVM_TIMER, 0);
}

void zprd_RptSmError(Session *, SmEnv *env, int32_t code, void *) {
  rtError("%s: Subscription management error %s\n", rtProgName, zpsm_ErrorText(env, code));
}
