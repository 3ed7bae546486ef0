// Subscription management: the environment, its advisory listens, and the
// synchronisation that asks every daemon of the network what its sessions
// listen to. One query is outstanding at a time; replies and time-outs
// drive the walk host by host, session by session.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "foundation/subject.h"
#include "router/zpsm_int.h"

namespace {

// zpsm_InitD builds an SmEnv, puts up its advisory listens and arms a start timer; when that
// fires, _zpsmStartSync gathers the hosts, and control then passes between queryNextHost,
// queryNextSession and the two reply callbacks until endSync. The place in the walk is kept in
// currentHost and nameIndex, and state decides which kind of reply is accepted. The listens must
// be up before the first query, so that changes made during the walk are heard too. Timers and
// listens carry the environment as a bare pointer, so their callbacks check it with smValidEnv
// before using it.
enum : uint32_t { QUERY_TIMEOUT_MS = 15000, HOST_LIST_START = 2048, HOST_LIST_MAX = 1u << 20 };

// The addresses of environments not yet destroyed. Looking a pointer up here needs no read through
// it, so a stale one can be refused.
std::unordered_set<SmEnv *> &liveEnvs() {
  static std::unordered_set<SmEnv *> envs;
  return envs;
}

// Indexed directly by the ZPSM_ codes, so the order must follow that enum: code 11,
// ZPSM_NOT_FOUND, is the last text.
const char *const errorTexts[] = {
    "no error",
    "Unable to initialize a subscription management environment",
    "The Zephyl session parameter was invalid",
    "One or more arguments were invalid",
    "The subject was not valid",
    "There was not enough memory available",
    "The response message from a query was not the proper type",
    "A query to gather information fro a daemon failed",
    "A routine was passed an invalid environment handle",
    "A routine was passed an invalid subject id",
    "A routine was passed an invalid session id",
    "The requested subject was not found",
};

// Indexed by topic minus one, in the order of the ZPDCM_ topics: ZPDCM_SESSIONS is 2 and takes
// whatTexts[1], "sessions".
const char *const whatTexts[] = {"statistics", "sessions",  "subscriptions", "tune",
                                 "host-stats", "stats",     "hosts"};

void queryNextHost(SmEnv *env);
void queryNextSession(SmEnv *env);

// Advisory listens: the data must be a message; anything else is ignored.
template <void (*Receiver)(SmEnv *, const ZpMsg *)>
void advisoryCB(void *closure, const void *, const char *, uint32_t type, uint32_t, void *data) {
  // The receiver is a template argument, so that an SmListenProc can be made for it while closure
  // stays free for the environment.
  SmEnv *env = static_cast<SmEnv *>(closure);
  if (!smValidEnv(env) || type != ZPMSG_MSG || data == nullptr) return;
  Receiver(env, data);
}

// False when the text is no valid subject or the listen is refused. A listen that was made is kept
// in advisoryListens, from where _zpsmDestroyCommon closes it.
bool addListen(SmEnv *env, const std::string &text, SmListenProc proc) {
  unsigned char subject[SUBJ_TEXT_MAX_LENGTH];
  if (subjFromString(subject, sizeof subject, text.c_str(), '.') < 1) return false;
  void *listen = env->host->listenSubject(subject, proc, env);
  if (listen == nullptr) return false;
  env->advisoryListens.push_back(listen);
  return true;
}

// Zero means no timer is running; setting it here lets this be called again without removing a
// timer twice.
void removeQueryTimer(SmEnv *env) {
  if (env->queryTimer != 0) env->host->timers()->remove(env->queryTimer);
  env->queryTimer = 0;
}

// Also called when no query is open. Closing the inbox keeps a late answer to an abandoned query
// from being taken for an answer to the next one.
void closeQuery(SmEnv *env) {
  removeQueryTimer(env);
  if (env->queryListen != nullptr) env->host->closeListen(env->queryListen);
  env->queryListen = nullptr;
}

// The session whose subscriptions were being gathered is done: a stop that
// came meanwhile removes it now.
void finishCurrentSession(SmEnv *env) {
  if (env->currentStopPending) smRemoveSessionByName(env, env->currentName);
  // Stops belong to one session name; left in place they would be applied to the session asked
  // next.
  env->currentStopPending = false;
  env->currentName.clear();
  env->deferredStops.clear();
}

// A host that stays silent is given up as a whole: its remaining session names are dropped and the
// walk goes on with the next host. Subscriptions already recorded for it stay.
void queryTimeout(Session *, void *closure, int32_t, EvmEventId) {
  SmEnv *env = static_cast<SmEnv *>(closure);
  if (!smValidEnv(env)) return;
  // This timer has just fired, so its handle is forgotten before closeQuery could try to remove
  // it.
  env->queryTimer = 0;
  if (env->state != SM_ASKING_SESSIONS && env->state != SM_ASKING_SUBSCRIPTIONS) return;
  closeQuery(env);
  finishCurrentSession(env);
  env->names.clear();
  env->currentHost++;
  queryNextHost(env);
}

// Overwrites queryTimer, so a timer still running must be removed first; otherwise its handle is
// lost and it could later cut short another query.
void armQueryTimer(SmEnv *env) {
  env->queryTimer = env->host->timers()->add(QUERY_TIMEOUT_MS, queryTimeout, env);
}

// Sends one query to the daemon inbox of host (0: this host), with a fresh
// inbox for its replies. The inbox listen, or null.
void *_zpsmSendQuery(SmEnv *env, const ZpMsg *query, uint32_t host, SmListenProc proc) {
  char inbox[SUBJ_TEXT_MAX_LENGTH];
  // The reply inbox is opened before the query goes out, so that no answer can arrive ahead of its
  // listen.
  void *listen = env->host->listenInbox(inbox, sizeof inbox, proc, env);
  if (listen == nullptr) return nullptr;
  char hostId[16];
  if (host == 0) {
    snprintf(hostId, sizeof hostId, "%s", env->host->hostIdText());
  } else {
    snprintf(hostId, sizeof hostId, "%08lX", static_cast<unsigned long>(ntohl(host)));
  }
  std::string text = std::string("_INBOX.") + hostId + ".DAEMON";
  unsigned char subject[SUBJ_TEXT_MAX_LENGTH];
  if (subjFromString(subject, sizeof subject, text.c_str(), '.') < 1) {
    // The caller gets only null and could not close this listen itself.
    env->host->closeListen(listen);
    return nullptr;
  }
  env->host->sendMessage("A", query, subject, inbox);
  return listen;
}

// Takes string fields whatever their names. strnlen keeps the copy within the field even when no
// terminator is found there.
void collectSessionName(SmEnv *env, const ZpMsg *reply) {
  zpmsg_Apply(
      env->session, reply, nullptr,
      [](Session *, const char *, uint32_t type, uint32_t size, void *data, void *closure) {
        if (type == ZPMSG_STRING && data != nullptr) {
          const char *text = static_cast<const char *>(data);
          static_cast<SmEnv *>(closure)->names.emplace_back(text, strnlen(text, size));
        }
        return int32_t{0};
      },
      env, nullptr);
}

void sessionsReplyRcv(void *closure, const void *, const char *, uint32_t type, uint32_t,
                      void *data) {
  SmEnv *env = static_cast<SmEnv *>(closure);
  if (!smValidEnv(env) || env->state != SM_ASKING_SESSIONS) return;
  // A bad reply leaves the inbox and timer in place, so a proper reply can still be accepted until
  // the time-out.
  if (type != ZPMSG_MSG || data == nullptr) {
    smReportError(env, ZPSM_BAD_REPLY);
    return;  // the time-out moves on
  }
  // One good reply holds the host's whole list, so the query ends here. With an empty list
  // queryNextSession goes straight on to the next host.
  closeQuery(env);
  env->names.clear();
  collectSessionName(env, data);
  env->nameIndex = 0;
  queryNextSession(env);
}

// Only the presence of the field counts; its type and value are ignored.
bool replyHas(SmEnv *env, const ZpMsg *reply, const char *name) {
  uint32_t type, size;
  void *data;
  return zpmsg_Get(env->session, reply, name, &type, &size, &data) == 0;
}

// A match uses up one deferred stop: with two stops held for a subject, its first two listings are
// skipped and a third one counts. Subjects are compared byte for byte, so wildcards have no
// meaning here.
bool takeDeferredStop(SmEnv *env, const void *subject, uint32_t length) {
  for (auto it = env->deferredStops.begin(); it != env->deferredStops.end(); ++it) {
    if (it->size() == length && memcmp(it->data(), subject, length) == 0) {
      env->deferredStops.erase(it);
      return true;
    }
  }
  return false;
}

// One field of a subscriptions reply: only unnamed, well-formed subjects
// that the filter lets through count.
int32_t collectSubscription(Session *, const char *name, uint32_t type, uint32_t size, void *data,
                            void *closure) {
  SmEnv *env = static_cast<SmEnv *>(closure);
  if (name != nullptr || type != ZPMSG_SUBJECT || data == nullptr) return 0;
  int32_t length = subjValidate(data, size);
  if (length < 0) return 0;
  if (env->filter != nullptr) {
    bool matched = false;
    // The callback ignores which entry matched and only raises the flag, so one matching filter
    // entry is enough.
    subListMatch(
        env->filter, data,
        [](void *arg, void *) {
          *static_cast<bool *>(arg) = true;
          return int32_t{0};
        },
        &matched);
    if (!matched) return 0;
  }
  // The session has already stopped this listen while its reply was awaited; recording the listing
  // would show a listener that is gone.
  if (takeDeferredStop(env, data, static_cast<uint32_t>(length))) return 0;
  // The session record is made only once a subject counts, so a session whose listings are all
  // skipped gets none from this reply.
  SmSession *s = _zpsmGetSession(env, env->currentName);
  if (s == nullptr) s = _zpsmNewSession(env, env->currentName);
  if (s == nullptr) return 0;
  SmActiveSubject *a = _zpsmGetActiveSubject(env, data);
  if (a == nullptr) a = _zpsmNewActiveSubject(env, data);
  if (a == nullptr) return 0;
  smStartListen(env, s, a);
  return 0;
}

void subscriptionsReplyRcv(void *closure, const void *, const char *, uint32_t type, uint32_t,
                           void *data) {
  SmEnv *env = static_cast<SmEnv *>(closure);
  if (!smValidEnv(env) || env->state != SM_ASKING_SUBSCRIPTIONS) return;
  if (type != ZPMSG_MSG || data == nullptr) {
    smReportError(env, ZPSM_BAD_REPLY);
    return;
  }
  // An answer may come in several parts, and the time-out is restarted after a part without "end".
  // It therefore limits the gap between parts: parts at 10, 20 and 30 seconds all arrive in time.
  removeQueryTimer(env);
  if (!replyHas(env, data, "not-active")) {
    zpmsg_Apply(env->session, data, nullptr, collectSubscription, env, nullptr);
  }
  // Recording subscriptions can run the user's callbacks, so the environment is checked again
  // before it is used further.
  if (!smValidEnv(env)) return;
  if (replyHas(env, data, "end")) {
    closeQuery(env);
    finishCurrentSession(env);
    env->nameIndex++;
    queryNextSession(env);
  } else {
    armQueryTimer(env);
  }
}

void endSync(SmEnv *env) {
  closeQuery(env);
  // From here on smHostBeingAsked and smHostStillToAsk find no host, and _zpsmi_HostStart adds
  // none.
  env->haveHosts = false;
  env->hosts.clear();
  env->names.clear();
  finishCurrentSession(env);
  env->state = SM_IN_SYNC;
  // The filter sifts query replies, and there are no more of them. The listen advisories were
  // already narrowed to the configured texts by zpsm_InitD.
  if (env->filter != nullptr) {
    for (auto &entry : env->filterEntries) subListDeleteItem(&entry->handle, entry.get());
    env->filterEntries.clear();
    subListDestroy(env->filter);
    env->filter = nullptr;
  }
  // Comes last, with state already set: the callback sees SM_IN_SYNC, and nothing here touches the
  // environment after it returns.
  if (env->inSync != nullptr) env->inSync(env->session, env, env->closure);
}

void queryNextHost(SmEnv *env) {
  // The size is read afresh on each call, so hosts that _zpsmi_HostStart appended during the walk
  // are reached before it ends.
  if (env->currentHost >= static_cast<int32_t>(env->hosts.size())) {
    endSync(env);
    return;
  }
  unsigned char query[128];
  void *listen = nullptr;
  if (zpdcm_InitMsg(env->session, query, sizeof query, ZPDCM_GET, ZPDCM_SESSIONS) == 0) {
    listen = _zpsmSendQuery(env, query, env->hosts[env->currentHost], sessionsReplyRcv);
  }
  if (listen == nullptr) {
    smReportError(env, ZPSM_QUERY_FAILED);  // synchronisation stops here
    return;
  }
  env->state = SM_ASKING_SESSIONS;
  env->queryListen = listen;
  armQueryTimer(env);
}

// Asks for the subscriptions of the next session name of the current host;
// a name whose query cannot be sent is reported and skipped.
void queryNextSession(SmEnv *env) {
  while (env->nameIndex < static_cast<int32_t>(env->names.size())) {
    const std::string &name = env->names[env->nameIndex];
    // The name has no fixed limit here, so the buffer grows with it: a name of 200 characters gets
    // 328 bytes, 128 of them for the other fields and the framing.
    std::vector<unsigned char> query(128 + name.size());
    uint32_t size = static_cast<uint32_t>(query.size());
    void *listen = nullptr;
    if (zpdcm_InitMsg(env->session, query.data(), size, ZPDCM_GET, ZPDCM_SUBSCRIPTIONS) == 0 &&
        zpmsg_Append(env->session, query.data(), size, "session", ZPMSG_STRING, 0,
                     name.c_str()) == 0) {
      // Set before the query is sent, because collectSubscription files the subjects of the reply
      // under this name.
      env->currentName = name;
      env->currentStopPending = false;
      env->deferredStops.clear();
      listen = _zpsmSendQuery(env, query.data(), env->hosts[env->currentHost],
                              subscriptionsReplyRcv);
    }
    if (listen != nullptr) {
      env->state = SM_ASKING_SUBSCRIPTIONS;
      env->queryListen = listen;
      armQueryTimer(env);
      return;
    }
    smReportError(env, ZPSM_QUERY_FAILED);
    finishCurrentSession(env);
    env->nameIndex++;
  }
  env->names.clear();
  env->currentHost++;
  queryNextHost(env);
}

// Reads the host list from this host's own daemon, growing the buffer
// until it fits.
bool gatherHosts(SmEnv *env) {
  std::vector<unsigned char> reply;
  // Tries 2048, 4096 and so on up to 1048576 bytes. Only ZP_NO_SPACE leads to another try; other
  // failures end the search at once.
  for (uint32_t size = HOST_LIST_START;; size *= 2) {
    // Started afresh for each size, since getHosts appends and a partial list from the last try
    // would otherwise remain.
    reply.assign(size, 0);
    if (zpmsg_Init(env->session, reply.data(), size) != 0) return false;
    int32_t rc = env->host->getHosts(reply.data(), size);
    if (rc == 0) break;
    if (rc != ZP_NO_SPACE || size >= HOST_LIST_MAX) return false;
  }
  // The first entry, 0, stands for this host: its own daemon is asked first, and the list is not
  // empty even on a network without other hosts.
  env->hosts.assign(1, 0);
  zpmsg_Apply(
      env->session, reply.data(), nullptr,
      [](Session *, const char *, uint32_t type, uint32_t size, void *data, void *closure) {
        if (type == ZPMSG_IPDATA && size == 4 && data != nullptr) {
          uint32_t address;
          memcpy(&address, data, 4);
          auto &hosts = *static_cast<std::vector<uint32_t> *>(closure);
          // Zero is reserved for this host, and a repeated address would have its sessions asked
          // for twice.
          if (address != 0 && std::find(hosts.begin(), hosts.end(), address) == hosts.end()) {
            hosts.push_back(address);
          }
        }
        return int32_t{0};
      },
      &env->hosts, nullptr);
  return true;
}

void _zpsmStartSync(Session *, void *closure, int32_t, EvmEventId) {
  SmEnv *env = static_cast<SmEnv *>(closure);
  if (!smValidEnv(env)) return;
  env->startTimer = 0;
  if (!gatherHosts(env)) {
    smReportError(env, ZPSM_QUERY_FAILED);
    return;
  }
  // Set only once the list is complete, as _zpsmi_HostStart appends to it from now on.
  env->haveHosts = true;
  env->currentHost = 0;
  queryNextHost(env);
}

// Also clears up after a failed start, so members that were not yet made are allowed for. Listens
// and timers go first, then the records, then the subject lists that hold them.
void _zpsmDestroyCommon(SmEnv *env) {
  if (!smValidEnv(env)) return;
  RtTimers *timers = env->host->timers();
  timers->remove(env->startTimer);
  for (auto &removal : env->removals) timers->remove(removal->timer);
  env->removals.clear();
  closeQuery(env);
  for (void *listen : env->advisoryListens) env->host->closeListen(listen);
  env->advisoryListens.clear();
  env->inSync = nullptr;
  smDestroyAllRecords(env);
  for (auto &entry : env->filterEntries) subListDeleteItem(&entry->handle, entry.get());
  env->filterEntries.clear();
  if (env->filter != nullptr) subListDestroy(env->filter);
  if (env->activeSubjects != nullptr) subListDestroy(env->activeSubjects);
  // The address leaves the set before the memory is freed, so later calls with this pointer are
  // refused by smValidEnv.
  liveEnvs().erase(env);
  env->self = nullptr;
  delete env;
}

int32_t _zpsmInitCommon(SmEnv **out, SmHost *host, SmSubjectProc active, SmSubjectProc inactive,
                        SmErrorProc error, void *closure, const char *const *texts,
                        int32_t count) {
  SmEnv *env = new (std::nothrow) SmEnv;
  if (env == nullptr) return ZPSM_NO_MEMORY;
  env->self = env;
  env->host = host;
  env->session = host->session();
  env->active = active;
  env->inactive = inactive;
  env->error = error;
  env->closure = closure;
  // Must come before the first failure exit: _zpsmDestroyCommon returns at once for an environment
  // not in the set, which would then leak.
  liveEnvs().insert(env);
  env->activeSubjects = subListCreate();
  if (env->activeSubjects == nullptr) {
    _zpsmDestroyCommon(env);
    return ZPSM_NO_MEMORY;
  }
  // Without texts the filter stays null, which collectSubscription takes as letting every subject
  // through.
  if (count > 0) {
    env->filter = subListCreate();
    if (env->filter == nullptr) {
      _zpsmDestroyCommon(env);
      return ZPSM_NO_MEMORY;
    }
    for (int32_t i = 0; i < count; i++) {
      unsigned char subject[SUBJ_TEXT_MAX_LENGTH];
      if (subjFromString(subject, sizeof subject, texts[i], '.') < 1) continue;
      // Allocated singly, so the handle and the entry keep their addresses when filterEntries
      // grows; the filter list was given both.
      auto entry = std::make_unique<SmFilterEntry>();
      if (!subListInsert(env->filter, &entry->handle, subject, entry.get())) {
        _zpsmDestroyCommon(env);
        return ZPSM_NO_MEMORY;
      }
      env->filterEntries.push_back(std::move(entry));
    }
  }
  *out = env;
  return ZPSM_OK;
}

}  // namespace

bool smValidEnv(const SmEnv *env) {
  // The set is searched before self is read, so the pointer is followed only when it is known to
  // be live.
  return env != nullptr && liveEnvs().count(const_cast<SmEnv *>(env)) != 0 && env->self == env;
}

void smReportError(SmEnv *env, int32_t code) {
  if (env->error != nullptr) env->error(env->session, env, code, env->closure);
}

// Gives the real address even for this host, which the list holds as 0. On false, *address is left
// unchanged.
bool smHostBeingAsked(const SmEnv *env, uint32_t *address) {
  if (!env->haveHosts || env->currentHost >= static_cast<int32_t>(env->hosts.size())) {
    return false;
  }
  uint32_t host = env->hosts[env->currentHost];
  *address = host == 0 ? env->host->hostAddress() : host;
  return true;
}

// The index in hosts, or -1 when the host is absent, already asked or being asked now. With hosts
// {0, A, B} and currentHost 1, A gives -1 and B gives 2.
int32_t smHostStillToAsk(const SmEnv *env, uint32_t address) {
  if (!env->haveHosts) return -1;
  for (size_t i = env->currentHost + 1; i < env->hosts.size(); i++) {
    if (env->hosts[i] == address) return static_cast<int32_t>(i);
  }
  return -1;
}

// *out is written only on success. The listens are made in a chain that stops at the first
// failure, and those already up are then closed by _zpsmDestroyCommon.
int32_t zpsm_InitD(SmEnv **out, SmHost *host, SmSubjectProc active, SmSubjectProc inactive,
                   SmErrorProc error, void *closure, const char *const *texts, int32_t count) {
  if (out == nullptr || host == nullptr) return ZPSM_INIT_FAILED;
  SmEnv *env = nullptr;
  int32_t rc = _zpsmInitCommon(&env, host, active, inactive, error, closure, texts, count);
  if (rc != ZPSM_OK) return rc;
  const std::string start = "_ZP.INFO.SYSTEM.LISTEN.START.";
  const std::string stop = "_ZP.INFO.SYSTEM.LISTEN.STOP.";
  bool ok = addListen(env, "_ZP.INFO.SYSTEM.HOST.STOP.*", advisoryCB<_zpsmHostStopRcv>);
  if (count <= 0) {
    ok = ok && addListen(env, start + ">", advisoryCB<_zpsmListenStartRcv>) &&
         addListen(env, stop + ">", advisoryCB<_zpsmListenStopRcv>);
  } else {
    // Each text needs a start and a stop listen, so two texts make four here.
    for (int32_t i = 0; ok && i < count; i++) {
      ok = addListen(env, start + texts[i], advisoryCB<_zpsmListenStartRcv>) &&
           addListen(env, stop + texts[i], advisoryCB<_zpsmListenStopRcv>);
    }
  }
  ok = ok && addListen(env, "_ZP.INFO.SYSTEM.SESSION.STOP.>", advisoryCB<_zpsmSessionStopRcv>);
  // Hosts heard while synchronisation runs are asked too.
  ok = ok && addListen(env, "_ZP.INFO.SYSTEM.HOST.START.*", advisoryCB<_zpsmHostStartRcv>) &&
       addListen(env, "_ZP.INFO.SYSTEM.HOST.STATUS.*", advisoryCB<_zpsmHostStartRcv>);
  if (ok) env->startTimer = host->timers()->add(host->syncDelay(), _zpsmStartSync, env);
  if (!ok || env->startTimer == 0) {
    _zpsmDestroyCommon(env);
    return ZPSM_INIT_FAILED;
  }
  *out = env;
  return ZPSM_OK;
}

int32_t zpsm_Destroy(SmEnv *env) {
  if (!smValidEnv(env)) return ZPSM_INVALID_ARG;
  _zpsmDestroyCommon(env);
  return ZPSM_OK;
}

// Only stores the procedure: set after synchronisation has ended, it is not called for that.
int32_t zpsm_SetInSyncCB(SmEnv *env, SmInSyncProc proc) {
  if (!smValidEnv(env)) return ZPSM_INVALID_ENV;
  env->inSync = proc;
  return ZPSM_OK;
}

// The environment is not used, so a text can be had even when making one failed.
const char *zpsm_ErrorText(SmEnv *, int32_t code) {
  if (code < 0 || code >= static_cast<int32_t>(sizeof errorTexts / sizeof *errorTexts)) {
    return "*** unknown error ***";
  }
  return errorTexts[code];
}

int32_t zpsm_State(SmEnv *env) { return smValidEnv(env) ? env->state : -1; }

// The buffer is initialised before op and what are checked, so after an error it may hold an
// incomplete query and must not be sent. ZPDCM_GET with ZPDCM_SESSIONS gives op "get", what
// "sessions".
int32_t zpdcm_InitMsg(Session *session, ZpMsg *buffer, uint32_t size, int32_t op, int32_t what) {
  int32_t rc = zpmsg_Init(session, buffer, size);
  if (rc != 0) return rc;
  if (op != ZPDCM_GET && op != ZPDCM_SET) return ZPSM_INVALID_ARG;
  rc = zpmsg_Append(session, buffer, size, "op", ZPMSG_STRING, 0, op == ZPDCM_GET ? "get" : "set");
  if (rc != 0) return rc;
  if (what < ZPDCM_STATISTICS || what > ZPDCM_HOSTS) return ZPSM_INVALID_ARG;
  return zpmsg_Append(session, buffer, size, "what", ZPMSG_STRING, 0, whatTexts[what - 1]);
}

void _zpsmi_HostStart(SmEnv *env, uint32_t address) {
  if (!smValidEnv(env) || !env->haveHosts || address == 0) return;
  if (address == env->host->hostAddress()) return;
  if (std::find(env->hosts.begin(), env->hosts.end(), address) != env->hosts.end()) return;
  // Appending leaves the indexes of the running walk valid. A host already in the list is not
  // added again, even when its turn has passed.
  env->hosts.push_back(address);
}

// Includes the host being asked now: three hosts with currentHost 1 give 2.
int32_t _zpsmHostsToAsk(SmEnv *env) {
  if (!smValidEnv(env) || !env->haveHosts) return 0;
  return static_cast<int32_t>(env->hosts.size()) - env->currentHost;
}

// Called by the host-stop rules of the tracking half: the query of the host
// being asked times out at once.
void smExpireQuery(SmEnv *env) {
  // The timer is made due instead of calling queryTimeout here, so the walk moves on from the
  // timer and not in the middle of the caller's work. With no query timer running nothing happens.
  if (env->queryTimer != 0) env->host->timers()->reset(env->queryTimer, 0);
}
