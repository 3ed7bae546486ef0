// The client library's private records and the operations its units share.
//
// Units: zp.cc (sessions, the init exchange, the link, loss and reconnection),
// listen.cc (listeners and their "L"/"C" messages), dispatch.cc (incoming
// envelopes to callbacks), send.cc (data envelopes, zp_Send, zp_Rpc),
// zpadv_send.cc (the library's own advisories, zpadv_Send), zpident.cc (the
// user name), mainloop.cc (zp_MainLoop). Nothing outside client/ and
// bindings/ includes this header.
//
// Ownership: the library allocates every ClientSession (the public Session is
// its base, so the application's Session pointer leads back to it) and every
// Listener. A session owns its listener tree, its listeners, its dispatch
// set's array, its send buffer and its three texts.
//
// Ending from inside a callback: every operation that may call out to the
// application (a listener callback, through a dispatch) holds a SessionScope
// for its length; ending the session (zp_Term) tears it down at once but
// frees the record only when the outermost scope closes. After any call that
// may call out, check alive(session) before touching the session again. A
// listener's callback runs under the listener's own Reclaim, so a listener
// closed inside its own callback is freed when that callback returns.
#ifndef ZEPHYL_CLIENT_SESSION_H
#define ZEPHYL_CLIENT_SESSION_H

#include <stdint.h>

#include <unordered_set>

#include "foundation/reclaim.h"
#include "foundation/sublist.h"
#include "zephyl/zp.h"

struct Listener {
  Listener *self;        // the record itself while it lives
  SubListHandle handle;  // its entry in the session's listener tree
  ListenProc callback;
  void *closure;
  Session *session;     // the owner
  Listener *companion;  // inbox opened with an ordinary subject listener
  Reclaim reclaim;      // held while its callback runs
  uint64_t id;          // the handle the application holds (listen.cc)
};

namespace zpc {

// One dispatch walk in progress; a nested walk pushes its own.
struct DispatchFrame {
  DynSet *set;
  DispatchFrame *outer;
};

struct ClientSession : Session {
  Reclaim reclaim;                      // held by every call that may call out
  DispatchFrame *dispatching;           // innermost walk in progress, or null
  std::unordered_set<Listener *> live;  // the listeners that may be named
};

// Sizes of the fixed buffers.
enum {
  kSendBufInitial = 2000,   // the send buffer at creation
  kEnvelopeSlack = 1500,    // room beside the value in a data envelope
  kControlMsgSize = 1000,   // "I", "L" and "C" messages
  kSubjBufSize = 500,       // a subject given by the application, internal form
  kInboxSubjBufSize = 256,  // an inbox subject, internal form
  kAdvisoryMsgSize = 256,   // the library's own advisories
  kTextBufSize = 1024,      // dotted text of a subject that the library made
  kAnswerWaitMs = 5000,     // the daemon's answer to the first "I"
  kSendWaitMs = 5000,       // a send without a loop, for room in the socket
  kSendQueueLimit = 2000    // messages waiting in a session's link queue
};
// What the messages waiting in a session's link queue may hold in all.
constexpr uint64_t kSendQueueBytes = 64ull << 20;

inline ClientSession *cs(Session *session) { return static_cast<ClientSession *>(session); }

// Frees the record and what it still owns (after DestroySession).
void FreeSessionRecord(ClientSession *session);

struct FreeSession {
  ClientSession *session;
  void operator()() const { FreeSessionRecord(session); }
};
using ScopeBase = ReclaimScope<FreeSession>;

class SessionScope : public ScopeBase {
 public:
  explicit SessionScope(Session *session)
      : ScopeBase(cs(session)->reclaim, FreeSession{cs(session)}) {}
};

inline bool alive(Session *session) { return !cs(session)->reclaim.ended; }

// ---- zp.cc ---------------------------------------------------------------
// One envelope onto the link queue; the queue's failures mapped (20, 22) and
// the fast-producer advisories raised. The queue's bound (kSendQueueLimit,
// kSendQueueBytes) refuses only an application's data (a "D"); the
// library's own control messages always go. May call out.
int32_t SendToDaemon(Session *session, const void *msg, bool appData = false);

// ---- listen.cc -----------------------------------------------------------
// Creates a listener on subj (internal form). *out receives the record, or
// its handle when forApplication is set.
int32_t ListenToName(Session *session, Listener **out, const void *subj, ListenProc callback,
                     void *closure, bool forApplication);
// Creates a listener on a fresh inbox, as zp_ListenInbox; *out as above.
int32_t ListenInbox(Session *session, Listener **out, char *name, uint32_t nameSize,
                    ListenProc callback, void *closure, bool forApplication);
// Sends the listener's "L" (subj NULL: read back from the tree). May call out.
int32_t SendListenMessage(Listener *listener, const void *subj);
// Ends a listener known to be live, with its companion, telling the daemon
// when tell is set. May call out.
void CloseListener(Session *session, Listener *listener, bool tell);
// The session's live listeners, in tree order, into set (its array is the
// caller's to free). 0, or ZP_ALLOC_FAILED.
int32_t CollectListeners(Session *session, DynSet *set);
bool IsLive(Session *session, const Listener *listener);

// ---- dispatch.cc ---------------------------------------------------------
// Takes one incoming (validated) envelope. May call out.
void HandleMessageFromDaemon(Session *session, const void *envelope);

// ---- send.cc -------------------------------------------------------------
// Builds a data envelope into *buf (capacity *capacity), growing it when
// grow is set (the send buffer), else failing with ZP_NO_SPACE.
int32_t BuildDataMessage(Session *session, unsigned char **buf, uint32_t *capacity, bool grow,
                         const char *reply, const void *subj, const char *mtype, uint32_t type,
                         uint32_t size, const void *data);
// Checks the subject text and sends a "D". May call out.
int32_t SendDataMessage(Session *session, const char *reply, const char *subject, uint32_t type,
                        uint32_t size, const void *data);
// Whether subj (internal form) is under _ZP.INFO|WARN|ERROR.SYSTEM.
bool IsSystemAdvisorySubject(const void *subj);

// ---- zpadv_send.cc ------------------------------------------------------
void RaiseDisconnectedAdvisory(Session *session);
void RaiseFastProducerAdvisory(Session *session, const char *adv_class);

// ---- zpident.cc ---------------------------------------------------------
// Copies the process's user name (the login name when none was set) into
// out (64 bytes); false when there is none.
bool TakeUserIdent(char *out);

}  // namespace zpc

#endif
