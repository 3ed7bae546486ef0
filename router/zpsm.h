/* Subscription management: who listens to what on one routed network.
 *
 * One environment (SmEnv) per routed network session follows which client
 * sessions, on any host of the network, listen to which subjects. At start
 * it synchronises: it asks its own daemon for the hosts of the network, each
 * host's daemon inbox for its session names and for each session's
 * subscriptions; afterwards it follows the network from the listen, session
 * and host advisories it hears and from the daemon's direct calls for its
 * own clients (the _zpsmi_ calls). Its user (the router) is told when a
 * subject gains its first listening session and when it loses its last, and
 * reads the picture through the subject interface.
 *
 * Callers: the router set-up makes one environment per routed session
 * (zpsm_InitD) and never destroys it; the daemon core calls the _zpsmi_
 * operations; the router's callbacks and forwarding use the subject
 * interface.
 *
 * Ownership: the environment owns its session and subject records and the
 * listens, inboxes and timers it made through its SmHost; zpsm_Destroy
 * closes and cancels them all, so nothing can reach a destroyed
 * environment. The SmHost must outlive the environment. Subjects passed in
 * are the caller's and must be well formed (subjValidate).
 *
 * Callbacks (active, inactive, error, in-sync, match) run inside the
 * operation that causes them. They may send messages and use the subject
 * interface, including zpsm_SetSubjectLock and zpsm_ClearSubjectLock on the
 * subject they are called for: a record whose last lock is released inside
 * its own inactive callback is destroyed once, after the callback returns.
 * A match procedure must not make or remove records; collect and act after
 * the walk. Single-threaded. */
#ifndef ZEPHYL_ROUTER_ZPSM_H
#define ZEPHYL_ROUTER_ZPSM_H

#include <stdint.h>

#include "router/rttimers.h"
#include "zephyl/zpmsg.h"
#include "zephyl/zptypes.h"

struct SmEnv;
struct SmActiveSubject;

// Result codes (zpsm_ErrorText gives their texts).
enum {
  ZPSM_OK = 0,
  ZPSM_INIT_FAILED = 1,
  ZPSM_INVALID_SESSION = 2,
  ZPSM_INVALID_ARG = 3,
  ZPSM_INVALID_SUBJECT = 4,
  ZPSM_NO_MEMORY = 5,
  ZPSM_BAD_REPLY = 6,
  ZPSM_QUERY_FAILED = 7,
  ZPSM_INVALID_ENV = 8,
  ZPSM_INVALID_SUBJECT_ID = 9,
  ZPSM_INVALID_SESSION_ID = 10,
  ZPSM_NOT_FOUND = 11
};

// Synchronisation states.
enum { SM_STARTING = 0, SM_ASKING_SESSIONS = 1, SM_ASKING_SUBSCRIPTIONS = 2, SM_IN_SYNC = 3 };

// Query topics of zpdcm_InitMsg.
enum { ZPDCM_GET = 1, ZPDCM_SET = 2 };
enum {
  ZPDCM_STATISTICS = 1,
  ZPDCM_SESSIONS = 2,
  ZPDCM_SUBSCRIPTIONS = 3,
  ZPDCM_TUNE = 4,
  ZPDCM_HOST_STATS = 5,
  ZPDCM_STATS = 6,
  ZPDCM_HOSTS = 7
};

typedef void (*SmSubjectProc)(Session *session, SmEnv *env, const void *subject,
                              SmActiveSubject *record, void *closure);
typedef void (*SmErrorProc)(Session *session, SmEnv *env, int32_t code, void *closure);
typedef void (*SmInSyncProc)(Session *session, SmEnv *env, void *closure);
typedef int32_t (*SmMatchProc)(SmEnv *env, SmActiveSubject *record, void *closure);

// An internal listen's callback: the published Subj, the envelope's
// "return" text or null, and its "data" field as zpmsg_Get gives it.
typedef void (*SmListenProc)(void *closure, const void *subject, const char *returnText,
                             uint32_t type, uint32_t size, void *data);

/* What an environment needs from its daemon: the network session's internal
 * client, its query answers and its clock. The daemon implements it over a
 * network session; tests implement it by hand. */
class SmHost {
 public:
  virtual ~SmHost() = default;
  // The daemon's static session, for every zpmsg_ call and the callbacks.
  virtual Session *session() = 0;
  // This host's address on the network (network order) and its host id text.
  virtual uint32_t hostAddress() = 0;
  virtual const char *hostIdText() = 0;
  // Internal listens: a subject (wildcards allowed), or a new daemon inbox
  // whose dotted name is written to name (size bytes). Null on failure.
  virtual void *listenSubject(const void *subject, SmListenProc proc, void *closure) = 0;
  virtual void *listenInbox(char *name, int32_t size, SmListenProc proc, void *closure) = 0;
  virtual void closeListen(void *listen) = 0;
  // Publishes message with kind mtype on subject (an inbox of a daemon of
  // this network goes point-to-point), naming replyText as its return.
  virtual void sendMessage(const char *mtype, const ZpMsg *message, const void *subject,
                           const char *replyText) = 0;
  // Appends the other hosts of the network, router peers left out, as
  // unnamed 4-byte IP fields: 0 or the failed append's code.
  virtual int32_t getHosts(ZpMsg *message, uint32_t size) = 0;
  virtual RtTimers *timers() = 0;
  // The host whose packet carried the advisory now being given to a listen;
  // 0 when it did not come from the network (a local client published it).
  virtual uint32_t advisorySource() = 0;
  // Milliseconds from zpsm_InitD to the start of synchronisation.
  virtual uint32_t syncDelay() { return 10; }
};

// Makes and starts an environment: 0, ZPSM_INIT_FAILED or ZPSM_NO_MEMORY.
// texts (count of them) are the configured subjects; with none every
// subject is followed.
int32_t zpsm_InitD(SmEnv **env, SmHost *host, SmSubjectProc active, SmSubjectProc inactive,
                   SmErrorProc error, void *closure, const char *const *texts, int32_t count);
// 0, or ZPSM_INVALID_ARG when env is not a live environment.
int32_t zpsm_Destroy(SmEnv *env);
int32_t zpsm_SetInSyncCB(SmEnv *env, SmInSyncProc proc);
const char *zpsm_ErrorText(SmEnv *env, int32_t code);
// The synchronisation state, or -1 for an invalid environment.
int32_t zpsm_State(SmEnv *env);

// Builds a daemon query {"op", "what"}: 0, ZP_NO_SPACE below 8 bytes,
// ZPSM_INVALID_ARG for an unknown op or topic, or the append's code.
int32_t zpdcm_InitMsg(Session *session, ZpMsg *buffer, uint32_t size, int32_t op, int32_t what);

// Subject interface.
int32_t zpsm_SetSubjectData(SmEnv *env, SmActiveSubject *record, uintptr_t data);
int32_t zpsm_GetSubjectData(SmEnv *env, SmActiveSubject *record, uintptr_t *data);
// Copies the record's Subj into buffer: 0, 8, 9, or 3 when it does not fit.
int32_t zpsm_SubjectName(SmEnv *env, void *buffer, int32_t size, SmActiveSubject *record);
// The record's Subj in place (valid while the record lives), or null.
const void *zpsm_Subject(SmEnv *env, SmActiveSubject *record);
int32_t zpsm_SetSubjectLock(SmEnv *env, SmActiveSubject **record, const void *subject);
int32_t zpsm_ClearSubjectLock(SmEnv *env, SmActiveSubject *record);
int32_t zpsm_CountSessionsForSubject(SmActiveSubject *record);
int32_t zpsm_FindSubject(SmEnv *env, const void *subject, SmActiveSubject **record);
// With a subject: every record whose stored subject matches it as a
// published subject (results ignored). Without: every record, until a
// nonzero result. ZPSM_NO_MEMORY, with nothing visited, when the records
// could not be gathered.
int32_t zpsm_MatchSubject(SmEnv *env, const void *subject, SmMatchProc proc, void *closure);

// Direct calls of the daemon for its own clients and stopped hosts.
void _zpsmi_ListenStart(SmEnv *env, const char *sessionName, const void *subject);
void _zpsmi_ListenStop(SmEnv *env, const char *sessionName, const void *subject, int32_t refcnt);
void _zpsmi_SessionStop(SmEnv *env, const char *sessionName);
void _zpsmi_HostStop(SmEnv *env, uint32_t hostAddress);
// A host that became known while synchronisation runs is asked too.
void _zpsmi_HostStart(SmEnv *env, uint32_t hostAddress);

// Inspection for tests and traces: the number of subjects a session is
// linked to (-1 when the session is not known), and whether it is linked
// to the subject.
int32_t _zpsmSessionSubjectCount(SmEnv *env, const char *sessionName);
bool _zpsmSessionListens(SmEnv *env, const char *sessionName, const void *subject);
int32_t _zpsmSessionCount(SmEnv *env);
int32_t _zpsmHostsToAsk(SmEnv *env);

#endif
