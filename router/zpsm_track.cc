// Subscription management: session and subject records, the links between
// them, the daemon's direct calls, the advisory receivers and the subject
// interface that the router uses.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

#include "foundation/subject.h"
#include "router/zpsm_int.h"

void smExpireQuery(SmEnv *env);

namespace {

// The set is consulted before a->self is read, so a pointer to a destroyed record is refused
// without being dereferenced. This lets the public calls and the loops that run callbacks test a
// pointer they have held for a while.
bool validRecord(const SmEnv *env, const SmActiveSubject *a) {
  return a != nullptr && env->records.count(const_cast<SmActiveSubject *>(a)) != 0 &&
         a->self == a;
}

// A session name must convert as a subject to count.
bool validName(const char *name) {
  // The converted subject is thrown away; only the positive result of the conversion matters.
  unsigned char subject[SUBJ_TEXT_MAX_LENGTH];
  return name != nullptr && subjFromString(subject, sizeof subject, name, '.') > 0;
}

// The handle lies inside the record, so the tree entry has to go before the memory does. Callers
// make sure that no callback is running for the record and that no session or lock holds it,
// except smDestroyAllRecords, which ignores locks.
void destroyActiveSubject(SmEnv *env, SmActiveSubject *a) {
  subListDeleteItem(&a->handle, a);
  env->records.erase(a);
  a->self = nullptr;
  delete a;
}

// Runs a user callback for a record; a record whose last lock went inside
// it is destroyed once, afterwards.
template <typename Call>
void withRecord(SmEnv *env, SmActiveSubject *a, Call call) {
  // The depth counts nested callbacks, so only the outermost one may destroy. If a callback drops
  // the last lock of a record without sessions, zpsm_ClearSubjectLock sees depth 1 and merely sets
  // doomed; back here the depth falls to 0 and the record goes. After this call the caller must
  // not touch the record without checking it again.
  a->callbackDepth++;
  call();
  a->callbackDepth--;
  if (a->callbackDepth == 0 && a->doomed) {
    a->doomed = false;
    // The counts are tested again because a lock or a session may have claimed the record since it
    // was doomed.
    if (a->lockCount == 0 && a->sessionCount <= 0) destroyActiveSubject(env, a);
  }
}

void _zpsmRemoveActiveSubject(SmEnv *env, SmActiveSubject *a) {
  // Set before the callback so that zpsm_SetSubjectLock, called inside it, can cancel the
  // destruction. A record locked earlier stays too, as withRecord finds its lockCount above 0.
  a->doomed = true;  // destroyed after the callback unless it is locked then
  if (env->inactive != nullptr) {
    withRecord(env, a, [&] { env->inactive(env->session, env, a->subject.data(), a, env->closure); });
  } else {
    // The empty call still goes through withRecord, so the decision to destroy or keep is the same
    // without a user callback, and still waits if an outer callback is running.
    withRecord(env, a, [] {});
  }
}

// Subject records gathered from the tree before anything acts on them.
struct Gathered {
  std::vector<SmActiveSubject *> records;
  bool noMemory = false;
};

int32_t collectItem(void *arg, void *item) {
  Gathered *gathered = static_cast<Gathered *>(arg);
  try {
    gathered->records.push_back(static_cast<SmActiveSubject *>(item));
  } catch (const std::bad_alloc &) {
    // The exception is kept from passing through the tree walk; the flag tells the caller that the
    // list is incomplete.
    gathered->noMemory = true;
    return 1;
  }
  return 0;
}

// *ok is only ever cleared, so a caller can set it once, read several fields and test it at the
// end.
std::string textField(SmEnv *env, const ZpMsg *msg, const char *name, bool *ok) {
  uint32_t type, size;
  void *data;
  if (zpmsg_Get(env->session, msg, name, &type, &size, &data) != 0 || type != ZPMSG_STRING ||
      data == nullptr) {
    *ok = false;
    return {};
  }
  const char *text = static_cast<const char *>(data);
  // The length is bounded by the field size, so text without a terminator is not read past its
  // end, and bytes after a first NUL are dropped.
  return std::string(text, strnlen(text, size));
}

bool addressField(SmEnv *env, const ZpMsg *msg, uint32_t *address) {
  uint32_t type, size;
  void *data;
  if (zpmsg_Get(env->session, msg, "hostaddr", &type, &size, &data) != 0 ||
      type != ZPMSG_IPDATA || size != 4 || data == nullptr) {
    return false;
  }
  // Copied bytewise, which needs no alignment of the field and leaves the byte order alone.
  // Addresses in this code are in network order, as _zpsmSessionHost returns them.
  memcpy(address, data, 4);
  return true;
}

// The "hostaddr" of a host advisory, taken only from the host it names: a
// client, local or on another host, cannot start or end a host.
bool hostSpeaksForItself(SmEnv *env, const ZpMsg *msg, uint32_t *address) {
  return addressField(env, msg, address) && *address != 0 &&
         *address == env->host->advisorySource();
}

// "id" and "sub" of a listen advisory; the subject must convert.
bool listenFields(SmEnv *env, const ZpMsg *msg, std::string *id, unsigned char *subject,
                  int32_t size) {
  bool ok = true;
  *id = textField(env, msg, "id", &ok);
  std::string sub = textField(env, msg, "sub", &ok);
  return ok && subjFromString(subject, size, sub.c_str(), '.') > 0;
}

void removeSessionTimer(Session *, void *closure, int32_t, EvmEventId) {
  SmRemoval *removal = static_cast<SmRemoval *>(closure);
  SmEnv *env = removal->env;
  // The env and name are taken out first because the erase below frees the removal record.
  std::string name = removal->name;
  auto &list = env->removals;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [removal](const auto &r) { return r.get() == removal; }),
             list.end());
  smRemoveSessionByName(env, name);
}

// Removes a session from the event loop, by name, so that two removals of
// one session remove it once.
void _zpsmDeferSessionRemoval(SmEnv *env, const std::string &name) {
  // The timer gets the raw address of the heap record; moving the unique_ptr into env->removals
  // does not change that address. The list owns the record until removeSessionTimer erases it.
  auto removal = std::make_unique<SmRemoval>();
  removal->env = env;
  removal->name = name;
  removal->timer = env->host->timers()->add(0, removeSessionTimer, removal.get());
  // No timer could be had, so the session is removed at once; callers must therefore not be
  // iterating over env->sessions.
  if (removal->timer == 0) {
    smRemoveSessionByName(env, name);
    return;
  }
  env->removals.push_back(std::move(removal));
}

bool gatheringName(const SmEnv *env, const std::string &name) {
  return env->state == SM_ASKING_SUBSCRIPTIONS && !env->currentName.empty() &&
         env->currentName == name;
}

// A listen stop once synchronisation has nothing to say about it.
void plainListenStop(SmEnv *env, const std::string &name, const void *subject, int32_t refcnt) {
  SmSession *s = _zpsmGetSession(env, name);
  SmActiveSubject *a = _zpsmGetActiveSubject(env, subject);
  // Listeners remain, so this is not an end. If the link is unknown here, the stop serves as news
  // of a subscription: a refcnt of 2 for an unlinked subject creates and links the records as a
  // listen start would.
  if (refcnt > 0) {
    if (s != nullptr && a != nullptr && _zpsmIsLinked(s, a)) return;
    _zpsmi_ListenStart(env, name.c_str(), subject);
    return;
  }
  if (s == nullptr) return;
  if (a != nullptr && _zpsmIsLinked(s, a)) _zpsmUnlinkSubject(env, s, a);
  // Reached even if the subject was not linked, so a session that holds no subjects is dropped by
  // the stop as well.
  if (s->self == s && s->subjects.empty()) _zpsmRemoveSession(env, s);
}

}  // namespace

SubjBytes smCopySubj(const void *subject) {
  const unsigned char *bytes = static_cast<const unsigned char *>(subject);
  return SubjBytes(bytes, bytes + subjLength(subject));
}

// Reads the text before the first dot, or the whole name if it has none, as hexadecimal: "1F.A"
// gives 31, returned as htonl(31). At most 8 digits are taken, so the value fits 32 bits, and the
// digit test keeps out the signs, blanks and "0x" that strtoul would accept.
uint32_t _zpsmSessionHost(const std::string &name) {
  std::string token = name.substr(0, name.find('.'));
  if (token.empty() || token.size() > 8) return 0;
  if (token.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return 0;
  return htonl(static_cast<uint32_t>(strtoul(token.c_str(), nullptr, 16)));
}

SmSession *_zpsmGetSession(SmEnv *env, const std::string &name) {
  auto it = env->sessions.find(name);
  return it == env->sessions.end() ? nullptr : it->second;
}

// Call only after _zpsmGetSession found nothing, since the assignment would replace the map's
// pointer to an existing session. The map holds a plain pointer; _zpsmRemoveSession deletes the
// record.
SmSession *_zpsmNewSession(SmEnv *env, const std::string &name) {
  std::unique_ptr<SmSession> s(new (std::nothrow) SmSession);
  try {
    if (s == nullptr) throw std::bad_alloc();
    s->self = s.get();
    s->name = name;
    s->subjects.reserve(10);
    env->sessions[name] = s.get();
  } catch (const std::bad_alloc &) {
    smReportError(env, ZPSM_NO_MEMORY);
    return nullptr;
  }
  return s.release();
}

SmActiveSubject *_zpsmGetActiveSubject(SmEnv *env, const void *subject) {
  SmActiveSubject *found = nullptr;
  subListFind(
      env->activeSubjects, subject,
      [](void *arg, void *item) {
        *static_cast<SmActiveSubject **>(arg) = static_cast<SmActiveSubject *>(item);
        return int32_t{1};
      },
      &found, 0);
  return found;
}

// The new record has neither session nor lock, so the caller must link or lock it. It is entered
// both in the set, which validates pointers, and in the tree, which finds subjects.
SmActiveSubject *_zpsmNewActiveSubject(SmEnv *env, const void *subject) {
  std::unique_ptr<SmActiveSubject> a(new (std::nothrow) SmActiveSubject);
  try {
    if (a == nullptr) throw std::bad_alloc();
    a->self = a.get();
    a->subject = smCopySubj(subject);
    env->records.insert(a.get());
  } catch (const std::bad_alloc &) {
    smReportError(env, ZPSM_NO_MEMORY);
    return nullptr;
  }
  if (!subListInsert(env->activeSubjects, &a->handle, a->subject.data(), a.get())) {
    // Undone before the unique_ptr frees the record, or the set would keep a dangling address.
    env->records.erase(a.get());
    smReportError(env, ZPSM_NO_MEMORY);
    return nullptr;
  }
  return a.release();
}

bool _zpsmIsLinked(const SmSession *s, const SmActiveSubject *a) {
  return std::binary_search(s->subjects.begin(), s->subjects.end(), a);
}

// Inserting at the lower bound keeps the vector sorted by address, which _zpsmIsLinked depends on.
// A duplicate returns before the count moves, so sessionCount stays equal to the number of
// sessions linked to the record.
void _zpsmLinkSubject(SmEnv *, SmActiveSubject *a, SmSession *s) {
  auto at = std::lower_bound(s->subjects.begin(), s->subjects.end(), a);
  if (at != s->subjects.end() && *at == a) return;
  s->subjects.insert(at, a);
  a->sessionCount++;
}

void smStartListen(SmEnv *env, SmSession *s, SmActiveSubject *a) {
  if (_zpsmIsLinked(s, a)) return;
  // Only the first session triggers the callback: for a second one the count is already 1. It runs
  // before the link, so the user still sees a count of 0.
  if (a->sessionCount == 0 && env->active != nullptr) {
    withRecord(env, a, [&] { env->active(env->session, env, a->subject.data(), a, env->closure); });
    // The callback may lock and unlock the record, which dooms it while it has no session, and
    // withRecord then destroys it.
    if (!validRecord(env, a)) return;
  }
  _zpsmLinkSubject(env, a, s);
}

// The entry leaves the vector before the count drops and before any inactive callback. Going from
// 2 to 1 only counts; going from 1 to 0 hands the record to _zpsmRemoveActiveSubject, after which
// it may be gone.
void _zpsmUnlinkSubject(SmEnv *env, SmSession *s, SmActiveSubject *a) {
  auto at = std::lower_bound(s->subjects.begin(), s->subjects.end(), a);
  if (at == s->subjects.end() || *at != a) return;
  s->subjects.erase(at);
  if (--a->sessionCount <= 0) _zpsmRemoveActiveSubject(env, a);
}

void _zpsmRemoveSession(SmEnv *env, SmSession *s) {
  while (!s->subjects.empty()) _zpsmUnlinkSubject(env, s, s->subjects.front());
  // The name is still needed as the map key, so the entry is erased before the session is deleted.
  env->sessions.erase(s->name);
  s->self = nullptr;
  delete s;
}

void smRemoveSessionByName(SmEnv *env, const std::string &name) {
  SmSession *s = _zpsmGetSession(env, name);
  if (s != nullptr) _zpsmRemoveSession(env, s);
}

// Removing the sessions first gives their subjects the usual inactive callbacks. What is left has
// no session, such as a record held by a lock, and is destroyed without a callback.
void smDestroyAllRecords(SmEnv *env) {
  while (!env->sessions.empty()) _zpsmRemoveSession(env, env->sessions.begin()->second);
  Gathered left;
  subListFind(env->activeSubjects, nullptr, collectItem, &left, 0);
  for (SmActiveSubject *a : left.records) {
    if (validRecord(env, a)) destroyActiveSubject(env, a);
  }
}

void _zpsmi_ListenStart(SmEnv *env, const char *name, const void *subject) {
  if (!smValidEnv(env) || subject == nullptr || !validName(name)) return;
  // A host still waiting its turn will be asked for its subscriptions later, so its listen starts
  // are ignored until then.
  if (env->state != SM_IN_SYNC && smHostStillToAsk(env, _zpsmSessionHost(name)) >= 0) return;
  SmSession *s = _zpsmGetSession(env, name);
  // Existing records are reused, and smStartListen returns at once for a pair already linked, so a
  // repeated start changes nothing.
  if (s == nullptr) s = _zpsmNewSession(env, name);
  if (s == nullptr) return;
  SmActiveSubject *a = _zpsmGetActiveSubject(env, subject);
  if (a == nullptr) a = _zpsmNewActiveSubject(env, subject);
  if (a == nullptr) return;
  smStartListen(env, s, a);
}

void _zpsmi_ListenStop(SmEnv *env, const char *name, const void *subject, int32_t refcnt) {
  if (!smValidEnv(env) || subject == nullptr || !validName(name)) return;
  if (env->state != SM_IN_SYNC && env->haveHosts) {
    uint32_t host = _zpsmSessionHost(name);
    uint32_t asked;
    if (smHostBeingAsked(env, &asked) && asked == host && gatheringName(env, name)) {
      // The session being gathered: the stop must also hold against the
      // reply, which may still bring the subject.
      if (refcnt != 0) return;
      SmSession *s = _zpsmGetSession(env, name);
      SmActiveSubject *a = _zpsmGetActiveSubject(env, subject);
      if (s != nullptr && a != nullptr && _zpsmIsLinked(s, a)) {
        _zpsmUnlinkSubject(env, s, a);
        if (s->self == s && s->subjects.empty()) _zpsmRemoveSession(env, s);
      } else {
        // The reply has not brought this subject yet, so the stop is remembered. The bytes are
        // copied because the caller's buffer may be on its stack, as in _zpsmListenStopRcv.
        env->deferredStops.push_back(smCopySubj(subject));
      }
      return;
    }
    if (smHostStillToAsk(env, host) >= 0) return;
  }
  plainListenStop(env, name, subject, refcnt);
}

void _zpsmi_SessionStop(SmEnv *env, const char *name) {
  if (!smValidEnv(env) || !validName(name)) return;
  if (gatheringName(env, name)) {
    env->currentStopPending = true;  // removed when its query is over
    return;
  }
  smRemoveSessionByName(env, name);
}

// Three cases during synchronisation: the host being asked has its query expired, a host still
// waiting is struck off the list, and any other falls through to the removal of its sessions by
// name.
void _zpsmi_HostStop(SmEnv *env, uint32_t address) {
  if (!smValidEnv(env)) return;
  if (env->haveHosts) {
    uint32_t asked;
    if (smHostBeingAsked(env, &asked) && asked == address) {
      smExpireQuery(env);
      // The state is read after the query has been expired; in this state the function ends
      // without looking for sessions.
      if (env->state == SM_ASKING_SESSIONS) return;
    } else {
      int32_t at = smHostStillToAsk(env, address);
      if (at >= 0) {
        // The last entry fills the gap, which changes only the order of hosts not yet asked.
        // Stopping B in {A, B, C, D} while A is asked leaves {A, D, C}, and the index of A stays
        // right.
        env->hosts[at] = env->hosts.back();
        env->hosts.pop_back();
        return;
      }
    }
  }
  char prefix[16];
  // Eight upper-case digits and a dot make the 9 characters compared below: a host value of 31
  // gives "0000001F.", which matches "0000001F.A". The dot ends the host token, so a longer token
  // does not match.
  snprintf(prefix, sizeof prefix, "%08lX.", static_cast<unsigned long>(ntohl(address)));
  // Names are gathered first because a deferral that gets no timer erases from the map straight
  // away.
  std::vector<std::string> names;
  for (const auto &entry : env->sessions) {
    if (entry.first.compare(0, 9, prefix) == 0) names.push_back(entry.first);
  }
  for (const std::string &name : names) _zpsmDeferSessionRemoval(env, name);
}

void _zpsmHostStopRcv(SmEnv *env, const ZpMsg *advisory) {
  uint32_t address;
  if (hostSpeaksForItself(env, advisory, &address)) _zpsmi_HostStop(env, address);
}

void _zpsmHostStartRcv(SmEnv *env, const ZpMsg *advisory) {
  uint32_t address;
  if (hostSpeaksForItself(env, advisory, &address)) _zpsmi_HostStart(env, address);
}

void _zpsmListenStartRcv(SmEnv *env, const ZpMsg *advisory) {
  std::string id;
  unsigned char subject[SUBJ_TEXT_MAX_LENGTH];
  if (listenFields(env, advisory, &id, subject, sizeof subject)) {
    _zpsmi_ListenStart(env, id.c_str(), subject);
  }
}

void _zpsmListenStopRcv(SmEnv *env, const ZpMsg *advisory) {
  std::string id;
  unsigned char subject[SUBJ_TEXT_MAX_LENGTH];
  int32_t refcnt = 0;
  if (!listenFields(env, advisory, &id, subject, sizeof subject)) return;
  // Without a readable count the advisory is dropped; the initial 0 would otherwise pass for the
  // last listener leaving.
  if (zpmsg_GetConv(env->session, advisory, "refcnt", ZPMSG_INT, 4, &refcnt) != 0) return;
  _zpsmi_ListenStop(env, id.c_str(), subject, refcnt);
}

void _zpsmSessionStopRcv(SmEnv *env, const ZpMsg *advisory) {
  bool ok = true;
  std::string id = textField(env, advisory, "id", &ok);
  if (ok) _zpsmi_SessionStop(env, id.c_str());
}

int32_t zpsm_SetSubjectData(SmEnv *env, SmActiveSubject *a, uintptr_t data) {
  // The environment comes first because validRecord looks into env->records.
  if (!smValidEnv(env)) return ZPSM_INVALID_ENV;
  if (!validRecord(env, a)) return ZPSM_INVALID_SUBJECT_ID;
  a->userData = data;
  return ZPSM_OK;
}

int32_t zpsm_GetSubjectData(SmEnv *env, SmActiveSubject *a, uintptr_t *data) {
  if (!smValidEnv(env)) return ZPSM_INVALID_ENV;
  if (!validRecord(env, a)) return ZPSM_INVALID_SUBJECT_ID;
  if (data == nullptr) return ZPSM_INVALID_ARG;
  *data = a->userData;
  return ZPSM_OK;
}

int32_t zpsm_SubjectName(SmEnv *env, void *buffer, int32_t size, SmActiveSubject *a) {
  if (!smValidEnv(env)) return ZPSM_INVALID_ENV;
  if (!validRecord(env, a)) return ZPSM_INVALID_SUBJECT_ID;
  // A negative size is caught before the cast, which would turn it into a huge one. Nothing is
  // truncated: a 12-byte subject with a size of 10 is refused and the buffer left untouched.
  if (buffer == nullptr || size < 0 || a->subject.size() > static_cast<size_t>(size)) {
    return ZPSM_INVALID_ARG;
  }
  memcpy(buffer, a->subject.data(), a->subject.size());
  return ZPSM_OK;
}

const void *zpsm_Subject(SmEnv *env, SmActiveSubject *a) {
  if (!smValidEnv(env) || !validRecord(env, a)) return nullptr;
  // Points into the record, so it holds only while the record lives; a subject lock keeps the
  // record alive.
  return a->subject.data();
}

// Creates the record if the subject is not active yet, without running the active callback; that
// waits for the first session. Each success needs one zpsm_ClearSubjectLock.
int32_t zpsm_SetSubjectLock(SmEnv *env, SmActiveSubject **out, const void *subject) {
  if (!smValidEnv(env)) return ZPSM_INVALID_ENV;
  if (out == nullptr || subject == nullptr) return ZPSM_INVALID_ARG;
  SmActiveSubject *a = _zpsmGetActiveSubject(env, subject);
  if (a == nullptr) a = _zpsmNewActiveSubject(env, subject);
  // A full counter is refused, since one more lock would wrap it to 0 and the record would look
  // unlocked.
  if (a == nullptr || a->lockCount == UINT16_MAX) return ZPSM_NO_MEMORY;
  a->lockCount++;
  a->doomed = false;
  *out = a;
  return ZPSM_OK;
}

int32_t zpsm_ClearSubjectLock(SmEnv *env, SmActiveSubject *a) {
  if (!smValidEnv(env)) return ZPSM_INVALID_ENV;
  if (!validRecord(env, a)) return ZPSM_INVALID_SUBJECT_ID;
  if (a->lockCount == 0) return ZPSM_OK;
  // The last lock destroys the record only if no session is linked. Inside one of its callbacks
  // the destruction is left to withRecord, which still uses the record.
  if (--a->lockCount == 0 && a->sessionCount <= 0) {
    if (a->callbackDepth > 0) {
      a->doomed = true;
    } else {
      destroyActiveSubject(env, a);
    }
  }
  return ZPSM_OK;
}

// Takes no environment to check against, so a must be null or a live record.
int32_t zpsm_CountSessionsForSubject(SmActiveSubject *a) { return a ? a->sessionCount : 0; }

int32_t zpsm_FindSubject(SmEnv *env, const void *subject, SmActiveSubject **out) {
  if (!smValidEnv(env)) return ZPSM_INVALID_ENV;
  if (subject == nullptr || out == nullptr) return ZPSM_INVALID_ARG;
  *out = _zpsmGetActiveSubject(env, subject);
  return *out ? ZPSM_OK : ZPSM_NOT_FOUND;
}

// Matches are gathered before proc runs, so proc may lock, unlock or destroy records without
// disturbing the tree walk; each one is validated again just before its visit.
int32_t zpsm_MatchSubject(SmEnv *env, const void *subject, SmMatchProc proc, void *closure) {
  if (!smValidEnv(env)) return ZPSM_INVALID_ENV;
  if (proc == nullptr) return ZPSM_INVALID_ARG;
  Gathered found;
  if (subject != nullptr) {
    subListMatch(env->activeSubjects, subject, collectItem, &found);
  } else {
    subListFind(env->activeSubjects, nullptr, collectItem, &found, 0);
  }
  if (found.noMemory) return ZPSM_NO_MEMORY;  // nothing visited
  for (SmActiveSubject *a : found.records) {
    if (!validRecord(env, a)) continue;
    // A nonzero result ends only the walk over all subjects; with a subject given, the remaining
    // matches are still visited.
    if (proc(env, a, closure) != 0 && subject == nullptr) break;
  }
  return ZPSM_OK;
}

// Returns -1 for an unknown session, which differs from 0 for a known session without subjects.
int32_t _zpsmSessionSubjectCount(SmEnv *env, const char *name) {
  if (!smValidEnv(env)) return -1;
  SmSession *s = _zpsmGetSession(env, name);
  return s ? static_cast<int32_t>(s->subjects.size()) : -1;
}

bool _zpsmSessionListens(SmEnv *env, const char *name, const void *subject) {
  if (!smValidEnv(env)) return false;
  SmSession *s = _zpsmGetSession(env, name);
  SmActiveSubject *a = _zpsmGetActiveSubject(env, subject);
  return s != nullptr && a != nullptr && _zpsmIsLinked(s, a);
}

int32_t _zpsmSessionCount(SmEnv *env) {
  return smValidEnv(env) ? static_cast<int32_t>(env->sessions.size()) : -1;
}
