// Route subscriptions and their propagation: per subject, which neighbours
// this router takes it from (import peers), which delivery addresses
// neighbours asked for, and what each import peer is told so that a
// delivery tree forms. With one consumer beyond this router the import
// peers are pointed straight at it; with two, or a listener here, at this
// router; proxy peers are never told a third router's address; fixed
// subjects are subscribed whatever the interest.
#include <algorithm>
#include <new>

#include "foundation/subject.h"
#include "router/route.h"
#include "router/rtdiag.h"

namespace {

RouteActive *stateOf(RoutedSession *rs, SmActiveSubject *record) {
  uintptr_t data = 0;
  if (zpsm_GetSubjectData(rs->env, record, &data) != 0) return nullptr;
  return reinterpret_cast<RouteActive *>(data);
}

uint32_t ownAddress(RoutedSession *rs) { return rs->host->address(); }

int32_t listeners(RouteActive *state) { return zpsm_CountSessionsForSubject(state->subject); }

const void *subjectOf(RoutedSession *rs, RouteActive *state) {
  return zpsm_Subject(rs->env, state->subject);
}

int32_t FindRouteAddress(const RouteActive *state, uint32_t address) {
  for (size_t i = 0; i < state->routeSubs.size(); i++) {
    if (state->routeSubs[i]->address == address) return static_cast<int32_t>(i);
  }
  return -1;
}

RouteSub *firstSub(RouteActive *state) {
  return state->routeSubs.empty() ? nullptr : state->routeSubs.front();
}

// Takes a route subscription out, the last one moving into its place.
void takeOut(RouteActive *state, size_t at) {
  state->routeSubs[at] = state->routeSubs.back();
  state->routeSubs.pop_back();
}

// Frees a route subscription, counted off its peer's.
void dropSub(RouteSub *sub) {
  sub->peer->routeSubCount--;
  delete sub;
}

// Whether the peer may place one more route subscription: a neighbour
// holds at most RT_ROUTE_SUBS_MAX, so what it can make this router keep
// is bounded; the refusal is reported once a minute.
bool roomFor(RouterPeer *peer) {
  if (peer->routeSubCount < RT_ROUTE_SUBS_MAX) return true;
  peer->session->subsLine.print(
      "%s: router at %s holds %u route subscriptions, the most allowed; refusing more\n",
      rtProgName, rtDotted(peer->address).text, unsigned{RT_ROUTE_SUBS_MAX});
  return false;
}

void activeEntryNoMemory() {
  rtError("%s Insufficient memory to create route active entry\n", rtProgName);
}

int32_t AddImportPeer(void *arg, void *item) {
  RouteActive *state = static_cast<RouteActive *>(arg);
  RouterPeer *peer = static_cast<RouteListItem *>(item)->peer;
  if (std::find(state->importPeers.begin(), state->importPeers.end(), peer) ==
      state->importPeers.end()) {
    try {
      state->importPeers.push_back(peer);
    } catch (const std::bad_alloc &) {
      activeEntryNoMemory();
      return 1;
    }
  }
  return 0;
}

// Makes the state of a subject, with the one lock it owns (the subject's
// record is made when missing).
RouteActive *MakeRouteActive(RoutedSession *rs, const void *subject) {
  RouteActive *state = new (std::nothrow) RouteActive;
  if (state == nullptr) {
    rtError("%s: Unable to to allocate memory for route subscription.\n", rtProgName);
    return nullptr;
  }
  int32_t rc = zpsm_SetSubjectLock(rs->env, &state->subject, subject);
  if (rc != 0) {
    zprd_RptSmError(rs->host->session(), rs->env, rc, rs);
    delete state;
    return nullptr;
  }
  zpsm_SetSubjectData(rs->env, state->subject, reinterpret_cast<uintptr_t>(state));
  try {
    state->importPeers.reserve(2);
    state->routeSubs.reserve(2);
  } catch (const std::bad_alloc &) {
    activeEntryNoMemory();  // the lists grow when they are used
  }
  subListFindWC(rs->importSubscriptions, subject, AddImportPeer, state, 0);
  return state;
}

void FreeRouteActive(RoutedSession *rs, RouteActive *state) {
  zpsm_SetSubjectData(rs->env, state->subject, 0);
  for (RouteSub *sub : state->routeSubs) dropSub(sub);
  SmActiveSubject *record = state->subject;
  delete state;
  zpsm_ClearSubjectLock(rs->env, record);  // may end the record
}

// The state of a subject, made (with its record) when missing.
RouteActive *LockRouteActive(RoutedSession *rs, const void *subject) {
  SmActiveSubject *record = nullptr;
  if (zpsm_FindSubject(rs->env, subject, &record) == 0) {
    RouteActive *state = stateOf(rs, record);
    if (state != nullptr) return state;
  }
  return MakeRouteActive(rs, subject);
}

void tell(RouterPeer *peer, const void *subject, uint32_t address) {
  SendRouterSubscription(peer, subject, address);
}

void tellImportPeers(RoutedSession *rs, RouteActive *state, uint32_t address) {
  const void *subject = subjectOf(rs, state);
  for (RouterPeer *peer : state->importPeers) {
    if (peer->alive) tell(peer, subject, address);
  }
}

// With one consumer f left: every alive import peer but f's is pointed at
// f's delivery address (proxies at this router); f's own gets withdraw
// when asked.
void pointAtFirst(RoutedSession *rs, RouteActive *state, bool withdrawFromFirst) {
  const void *subject = subjectOf(rs, state);
  RouteSub *f = firstSub(state);
  for (RouterPeer *peer : state->importPeers) {
    if (!peer->alive) continue;
    if (peer == f->peer || peer->address == f->address) {
      if (withdrawFromFirst) tell(peer, subject, 0);
      continue;
    }
    tell(peer, subject, peer->proxy ? ownAddress(rs) : f->address);
  }
}

void PropagateRouterSubscription(RoutedSession *rs, RouteActive *state) {
  if (listeners(state) > 0 || state->addressCount > 2) return;
  if (state->addressCount == 2) {
    tellImportPeers(rs, state, ownAddress(rs));
  } else if (state->addressCount == 1) {
    pointAtFirst(rs, state, false);
  }
}

void WithdrawRouterSubscription(RoutedSession *rs, RouteActive *state) {
  if (listeners(state) > 0 || state->addressCount > 1 || state->fixed) return;
  if (state->addressCount == 1) {
    pointAtFirst(rs, state, true);
    return;
  }
  tellImportPeers(rs, state, 0);
  FreeRouteActive(rs, state);
}

void addSub(RouteActive *state, RouterPeer *peer, uint32_t address, RoutedSession *rs) {
  RouteSub *sub = new (std::nothrow) RouteSub{peer, address, peer->alivesHeard};
  if (sub == nullptr) {
    rtError("%s Insufficient memory to add router subscriptions\n", rtProgName);
    return;
  }
  bool rose = FindRouteAddress(state, address) < 0;
  try {
    state->routeSubs.push_back(sub);
  } catch (const std::bad_alloc &) {
    delete sub;
    rtError("%s Insufficient memory to add router subscriptions\n", rtProgName);
    return;
  }
  peer->routeSubCount++;
  if (rose) state->addressCount++;
  if (rose) PropagateRouterSubscription(rs, state);
}

struct RemoveClosure {
  RouterPeer *peer;
  bool onlyStale;  // only those not asserted since the peer's alive before last
  std::vector<RouteActive *> changed;
  bool noMemory = false;  // the walk stopped short
};

bool stale(const RouteSub *sub) {
  return sub->peer->alivesHeard - sub->asserted >= RT_ROUTE_SUB_ALIVES;
}

void removeNoMemory() {
  rtError("%s Insufficient memory to remove router subscriptions\n", rtProgName);
}

int32_t RemovePeerSubsCB(SmEnv *, SmActiveSubject *record, void *closure) {
  RemoveClosure *c = static_cast<RemoveClosure *>(closure);
  RouteActive *state = stateOf(c->peer->session, record);
  if (state == nullptr) return 0;
  for (size_t i = 0; i < state->routeSubs.size(); i++) {
    RouteSub *sub = state->routeSubs[i];
    if (sub->peer != c->peer) continue;
    if (c->onlyStale && !stale(sub)) break;
    // Room for the change first: a subscription is only dropped when what
    // follows from it can be announced.
    try {
      c->changed.push_back(state);
    } catch (const std::bad_alloc &) {
      c->noMemory = true;
      return 1;
    }
    takeOut(state, i);
    if (FindRouteAddress(state, sub->address) < 0) {
      state->addressCount--;
    } else {
      c->changed.pop_back();
    }
    dropSub(sub);
    break;
  }
  return 0;
}

int32_t zprd_RefreshRouterSubscriptionsCB(SmEnv *, SmActiveSubject *record, void *closure) {
  RouterPeer *peer = static_cast<RouterPeer *>(closure);
  RoutedSession *rs = peer->session;
  RouteActive *state = stateOf(rs, record);
  if (state == nullptr) return 0;
  if (std::find(state->importPeers.begin(), state->importPeers.end(), peer) ==
      state->importPeers.end()) {
    return 0;
  }
  const void *subject = subjectOf(rs, state);
  if (listeners(state) > 0 || state->addressCount > 1 || peer->proxy ||
      IsFixedSubject(peer, subject)) {
    tell(peer, subject, ownAddress(rs));
    return 0;
  }
  if (state->addressCount < 1) {
    rtError("%s: Ractive accounting error detected in zprd_RefreshRouterSubscriptionsCB\n",
            rtProgName);
    return 0;
  }
  RouteSub *f = firstSub(state);
  if (f->peer == peer || f->address == peer->address) return 0;
  tell(peer, subject, f->address);
  return 0;
}

}  // namespace

RouteActive *FindRouteActive(RoutedSession *rs, const void *subject) {
  SmActiveSubject *record = nullptr;
  if (zpsm_FindSubject(rs->env, subject, &record) != 0) return nullptr;
  RouteActive *state = stateOf(rs, record);
  return state != nullptr ? state : MakeRouteActive(rs, subject);
}

void RouterSubjectActive(Session *, SmEnv *, const void *subject, SmActiveSubject *record,
                         void *closure) {
  RoutedSession *rs = static_cast<RoutedSession *>(closure);
  RouteActive *state = stateOf(rs, record);
  if (state == nullptr) state = MakeRouteActive(rs, subject);
  if (state != nullptr) tellImportPeers(rs, state, ownAddress(rs));
}

void RouterSubjectInactive(Session *, SmEnv *, const void *, SmActiveSubject *record,
                           void *closure) {
  RoutedSession *rs = static_cast<RoutedSession *>(closure);
  RouteActive *state = stateOf(rs, record);
  if (state != nullptr) WithdrawRouterSubscription(rs, state);
}

void zprd_SetRouterSubscription(RouterPeer *peer, const void *subject, uint32_t address) {
  RoutedSession *rs = peer->session;
  RouteActive *state = FindRouteActive(rs, subject);
  if (state != nullptr) {
    for (size_t i = 0; i < state->routeSubs.size(); i++) {
      RouteSub *sub = state->routeSubs[i];
      if (sub->peer != peer) continue;
      sub->asserted = peer->alivesHeard;
      if (sub->address == address) return;  // asserted again, as after each alive
      int32_t old = state->addressCount;
      takeOut(state, i);
      if (FindRouteAddress(state, sub->address) < 0) state->addressCount--;
      if (address != 0) {
        sub->address = address;
        if (FindRouteAddress(state, address) < 0) state->addressCount++;
        state->routeSubs.push_back(sub);
      } else {
        dropSub(sub);
      }
      if (state->addressCount < old) {
        WithdrawRouterSubscription(rs, state);
      } else if (state->addressCount > old) {
        PropagateRouterSubscription(rs, state);
      }
      return;
    }
    if (address != 0 && roomFor(peer)) addSub(state, peer, address, rs);
    return;
  }
  if (address == 0 || !roomFor(peer)) return;
  state = LockRouteActive(rs, subject);
  if (state == nullptr) {
    rtError("%s: Unable to create a new subject in zprd_SetRouterSubscription\n", rtProgName);
    return;
  }
  addSub(state, peer, address, rs);
}

namespace {

// Drops the peer's route subscriptions (only the stale ones, or all) and
// withdraws what follows from that.
void removePeerSubs(RouterPeer *peer, bool onlyStale) {
  RoutedSession *rs = peer->session;
  if (rs->env == nullptr) return;
  RemoveClosure closure{peer, onlyStale, {}};
  try {
    closure.changed.reserve(256);
  } catch (const std::bad_alloc &) {
    removeNoMemory();
    return;
  }
  if (zpsm_MatchSubject(rs->env, nullptr, RemovePeerSubsCB, &closure) == ZPSM_NO_MEMORY ||
      closure.noMemory) {
    removeNoMemory();
  }
  for (RouteActive *state : closure.changed) WithdrawRouterSubscription(rs, state);
}

}  // namespace

void RemoveRouterSubscriptions(RouterPeer *peer) { removePeerSubs(peer, false); }

void AgeRouterSubscriptions(RouterPeer *peer) {
  peer->alivesHeard++;
  if (peer->routeSubCount > 0) removePeerSubs(peer, true);
}

void RefreshRouterSubscriptions(RouterPeer *peer) {
  if (peer->session->env == nullptr) return;
  RoutedSession *rs = peer->session;
  int32_t rc = zpsm_MatchSubject(rs->env, nullptr, zprd_RefreshRouterSubscriptionsCB, peer);
  if (rc != ZPSM_OK) zprd_RptSmError(rs->host->session(), rs->env, rc, rs);
}

void SetFixedSubjects(RouterPeer *peer, const std::vector<const char *> &texts) {
  for (const char *text : texts) {
    unsigned char subject[SUBJ_TEXT_MAX_LENGTH];
    if (subjFromString(subject, sizeof subject, text, '.') < 1) {
      rtError("%s: Unable to convert fixed subject %s to internal\n", rtProgName, text);
      continue;
    }
    RouteActive *state = LockRouteActive(peer->session, subject);
    if (state != nullptr) state->fixed = true;
  }
}

bool IsFixedSubject(RouterPeer *peer, const void *subject) {
  int32_t found = subListFindWC(
      peer->fixedList, subject, [](void *, void *) { return int32_t{1}; }, nullptr, 0);
  return found != 0;
}

void rtFreeRouteStates(RoutedSession *rs) {
  if (rs->env == nullptr) return;
  std::vector<SmActiveSubject *> records;
  zpsm_MatchSubject(
      rs->env, nullptr,
      [](SmEnv *, SmActiveSubject *record, void *closure) {
        static_cast<std::vector<SmActiveSubject *> *>(closure)->push_back(record);
        return int32_t{0};
      },
      &records);
  for (SmActiveSubject *record : records) {
    RouteActive *state = stateOf(rs, record);
    if (state == nullptr) continue;
    zpsm_SetSubjectData(rs->env, record, 0);
    for (RouteSub *sub : state->routeSubs) dropSub(sub);
    delete state;  // its lock goes with the environment
  }
}
