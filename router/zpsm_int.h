/* Records of subscription management, shared by its two halves:
 * zpsm_env.cc (environment, synchronisation, queries) and zpsm_track.cc
 * (session and subject records, the daemon's calls, the subject interface).
 * Nothing outside router/zpsm_*.cc includes this header. */
#ifndef ZEPHYL_ROUTER_ZPSM_INT_H
#define ZEPHYL_ROUTER_ZPSM_INT_H

#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/sublist.h"
#include "router/zpsm.h"

using SubjBytes = std::vector<unsigned char>;

// Copies a well-formed Subj.
SubjBytes smCopySubj(const void *subject);

struct SmActiveSubject {
  SmActiveSubject *self;   // this record while it lives
  SubListHandle handle;    // its entry in the environment's active subjects
  SubjBytes subject;       // the stored subject (may hold wildcards)
  int32_t sessionCount = 0;
  uintptr_t userData = 0;
  uint16_t lockCount = 0;
  int32_t callbackDepth = 0;  // user callbacks running for this record
  bool doomed = false;        // to be destroyed when they return
};

struct SmSession {
  SmSession *self;
  std::string name;                         // dotted session name
  std::vector<SmActiveSubject *> subjects;  // sorted by address, each once
};

struct SmFilterEntry {
  SubListHandle handle;
};

// A deferred removal of one session by name (after a host stop).
struct SmRemoval {
  SmEnv *env;
  std::string name;
  EvmEventId timer = 0;
};

struct SmEnv {
  SmEnv *self;
  int32_t state = SM_STARTING;
  Session *session = nullptr;
  SmHost *host = nullptr;
  void *closure = nullptr;
  SmSubjectProc active = nullptr;
  SmSubjectProc inactive = nullptr;
  SmInSyncProc inSync = nullptr;
  SmErrorProc error = nullptr;

  SubList *filter = nullptr;  // configured subjects; null: all
  std::vector<std::unique_ptr<SmFilterEntry>> filterEntries;

  // Synchronisation: the hosts to ask (entry 0 is this host's daemon).
  bool haveHosts = false;
  std::vector<uint32_t> hosts;
  int32_t currentHost = 0;
  std::vector<std::string> names;  // session names of the host being asked
  int32_t nameIndex = 0;
  std::string currentName;         // session whose subscriptions are asked
  bool currentStopPending = false; // it stopped meanwhile
  std::vector<SubjBytes> deferredStops;
  void *queryListen = nullptr;
  EvmEventId queryTimer = 0;
  EvmEventId startTimer = 0;

  std::map<std::string, SmSession *> sessions;
  SubList *activeSubjects = nullptr;
  std::unordered_set<SmActiveSubject *> records;
  std::vector<void *> advisoryListens;
  std::vector<std::unique_ptr<SmRemoval>> removals;
};

bool smValidEnv(const SmEnv *env);
void smReportError(SmEnv *env, int32_t code);

// Records (zpsm_track.cc).
SmSession *_zpsmGetSession(SmEnv *env, const std::string &name);
SmSession *_zpsmNewSession(SmEnv *env, const std::string &name);
SmActiveSubject *_zpsmGetActiveSubject(SmEnv *env, const void *subject);
SmActiveSubject *_zpsmNewActiveSubject(SmEnv *env, const void *subject);
// Runs the active callback when the record has no session yet, then links.
void smStartListen(SmEnv *env, SmSession *s, SmActiveSubject *a);
bool _zpsmIsLinked(const SmSession *s, const SmActiveSubject *a);
void _zpsmLinkSubject(SmEnv *env, SmActiveSubject *a, SmSession *s);
void _zpsmUnlinkSubject(SmEnv *env, SmSession *s, SmActiveSubject *a);
void _zpsmRemoveSession(SmEnv *env, SmSession *s);
void smRemoveSessionByName(SmEnv *env, const std::string &name);
void smDestroyAllRecords(SmEnv *env);
void _zpsmHostStopRcv(SmEnv *env, const ZpMsg *advisory);
void _zpsmHostStartRcv(SmEnv *env, const ZpMsg *advisory);
void _zpsmListenStartRcv(SmEnv *env, const ZpMsg *advisory);
void _zpsmListenStopRcv(SmEnv *env, const ZpMsg *advisory);
void _zpsmSessionStopRcv(SmEnv *env, const ZpMsg *advisory);

// Synchronisation (zpsm_env.cc), used by the tracking calls.
// The address of the host being asked, or false when none is.
bool smHostBeingAsked(const SmEnv *env, uint32_t *address);
// Whether address is among the hosts after the one being asked.
int32_t smHostStillToAsk(const SmEnv *env, uint32_t address);
// The address named by the first token of a session name (0 when none).
uint32_t _zpsmSessionHost(const std::string &name);

#endif
