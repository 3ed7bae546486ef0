// Listeners: creation on subjects and inboxes, the "L" and "C" messages, and
// closing.
#include <stdio.h>
#include <string.h>

#include <new>

#include "client/session.h"
#include "foundation/dynset.h"
#include "foundation/handles.h"
#include "foundation/subject.h"

namespace zpc {
namespace {

// The handles given to the application name a slot of this table and its
// generation, so zp_Close of a listener already closed is refused even when
// a new listener now lives at the old one's address, and the check never
// reads the freed record.
static_assert(sizeof(Listener *) >= sizeof(uint64_t), "listener handles need 64 bits");
constexpr int32_t kListenerHandle = 1;
// One table serves all sessions, which is why ListenerOf also compares the session.
HandleTable handles;

// The result is the id dressed as a pointer, not an address. It must never be dereferenced, only
// turned back through ListenerOf.
Listener *HandleOf(const Listener *listener) {
  return reinterpret_cast<Listener *>(static_cast<uintptr_t>(listener->id));
}

// The session's live listener that handle names, else nullptr.
Listener *ListenerOf(Session *session, const Listener *handle) {
  auto *listener = static_cast<Listener *>(
      handles.Lookup(reinterpret_cast<uintptr_t>(handle), kListenerHandle));
  return listener != nullptr && listener->session == session ? listener : nullptr;
}

// Builds the listener's "L" or "C" into msg (kControlMsgSize bytes).
int32_t BuildListenerMessage(Listener *listener, const char *mtype, const void *subj,
                             unsigned char *msg) {
  Session *session = listener->session;
  unsigned char stored[kSubjBufSize];
  // Without a subject it is read back from the tree, so the listener must still be in it.
  // CloseListener therefore builds its "C" before removing the listener.
  if (subj == nullptr) {
    if (subListSubject(&listener->handle, stored, sizeof stored) < 0) return ZP_INVALID_SUBJECT;
    subj = stored;
  }
  int32_t rc = zpmsg_Init(session, msg, kControlMsgSize);
  if (rc == ZP_OK)
    rc = zpmsg_Append(session, msg, kControlMsgSize, "mtype", ZPMSG_STRING, 0, mtype);
  if (rc == ZP_OK) rc = zpmsg_Append(session, msg, kControlMsgSize, "sub", ZPMSG_SUBJECT, 0, subj);
  // Only an "L" names a reply subject: the companion's inbox, as text.
  if (rc == ZP_OK && mtype[0] == 'L' && listener->companion != nullptr) {
    char reply[kSubjBufSize];
    if (subListSubjectString(&listener->companion->handle, reply, sizeof reply, '.') < 0)
      return ZP_INVALID_SUBJECT;
    rc = zpmsg_Append(session, msg, kControlMsgSize, "return", ZPMSG_STRING, 0, reply);
  }
  return rc;
}

// The 1 reports a failed add, which CollectListeners turns into ZP_ALLOC_FAILED.
int32_t AddToSet(void *set, void *item) {
  return DSAdd(static_cast<DynSet *>(set), reinterpret_cast<uintptr_t>(item)) ? 0 : 1;
}

// Takes a listener out of every walk in progress.
void ZeroInDispatches(Session *session, Listener *listener) {
  // Slots are zeroed rather than removed, so the index of a running walk stays right and Walk
  // skips the null. The outer frames are covered too, as a callback may close a listener that an
  // enclosing walk has yet to reach.
  for (DispatchFrame *f = cs(session)->dispatching; f != nullptr; f = f->outer)
    while (DSZeroByContent(f->set, reinterpret_cast<uintptr_t>(listener)) >= 0) {
    }
}

void FreeListener(Listener *listener) { delete listener; }

// Undoes a listener that was never handed out.
void DiscardListener(Session *session, Listener *listener) {
  handles.Release(listener->id);
  cs(session)->live.erase(listener);
  subListDeleteItem(&listener->handle, listener);
  FreeListener(listener);
}

}  // namespace

// Compares the address without reading the listener, so it can be asked about one already freed.
bool IsLive(Session *session, const Listener *listener) {
  return cs(session)->live.count(const_cast<Listener *>(listener)) != 0;
}

int32_t CollectListeners(Session *session, DynSet *set) {
  return subListFind(session->listeners, nullptr, AddToSet, set, 0) == 0 ? ZP_OK : ZP_ALLOC_FAILED;
}

int32_t SendListenMessage(Listener *listener, const void *subj) {
  unsigned char msg[kControlMsgSize];
  int32_t rc = BuildListenerMessage(listener, "L", subj, msg);
  return rc != ZP_OK ? rc : SendToDaemon(listener->session, msg);
}

int32_t ListenToName(Session *session, Listener **out, const void *subj, ListenProc callback,
                     void *closure, bool forApplication) {
  if (subjLength(subj) < 0) return ZP_INVALID_SUBJECT;
  Listener *listener = new (std::nothrow) Listener();
  if (listener == nullptr) return ZP_ALLOC_FAILED;
  listener->self = listener;
  listener->callback = callback;
  listener->closure = closure;
  listener->session = session;
  // From here each failure must undo the steps already done: tree, live set, then handle.
  // DiscardListener undoes all three.
  if (!subListInsert(session->listeners, &listener->handle, subj, listener)) {
    FreeListener(listener);
    return ZP_ALLOC_FAILED;
  }
  try {
    cs(session)->live.insert(listener);
  } catch (const std::bad_alloc &) {
    subListDeleteItem(&listener->handle, listener);
    FreeListener(listener);
    return ZP_ALLOC_FAILED;
  }
  listener->id = handles.Register(listener, kListenerHandle);
  if (listener->id == 0) {
    DiscardListener(session, listener);
    return ZP_ALLOC_FAILED;
  }
  // Other subjects get a companion inbox with the same callback and closure. The recursion stops
  // there, because the companion's own first token is "_INBOX". It is asked for as a plain record,
  // not a handle, since this code reads its fields.
  if (!subjTokenIs(subj, 1, "_INBOX") && !subjTokenIs(subj, 1, "_ZP")) {
    int32_t rc =
        ListenInbox(session, &listener->companion, nullptr, 0, callback, closure, false);
    if (!alive(session)) return ZP_NOT_CONNECTED;  // ended by a callback: nothing is left
    if (rc != ZP_OK) {
      DiscardListener(session, listener);
      return rc;
    }
  }
  // Each listener uses up a number, so the next inbox name differs. At serial 4, a listen on "A.B"
  // names its companion with 4; the companion raises the serial to 5 and this line to 6.
  session->inboxSerial++;
  *out = forApplication ? HandleOf(listener) : listener;
  // Sent last, when the listener is complete and handed out, because sending can run callbacks.
  if (session->link != nullptr) SendListenMessage(listener, subj);
  return ZP_OK;
}

void CloseListener(Session *session, Listener *listener, bool tell) {
  // The listener leaves the tree and every walk before anything can call
  // out; only then go its companion's "C" and its own.
  unsigned char msg[kControlMsgSize];
  bool sendClose = tell && session->link != nullptr &&
                   BuildListenerMessage(listener, "C", nullptr, msg) == ZP_OK;
  handles.Release(listener->id);
  cs(session)->live.erase(listener);
  listener->self = nullptr;
  ZeroInDispatches(session, listener);
  subListDeleteItem(&listener->handle, listener);
  // Saved now because the listener may be freed two lines below.
  Listener *companion = listener->companion;
  listener->companion = nullptr;
  // When one of this listener's callbacks is running, the ReclaimScope in Walk does the delete
  // after it returns.
  if (reclaimEnd(listener->reclaim)) FreeListener(listener);
  if (companion != nullptr && IsLive(session, companion)) CloseListener(session, companion, tell);
  // The companion's "C" may have run callbacks that ended the session or dropped the link, so both
  // are checked again. The message was built beforehand and needs nothing from the listener.
  if (sendClose && alive(session) && session->link != nullptr) SendToDaemon(session, msg);
}

int32_t ListenInbox(Session *session, Listener **listener, char *name, uint32_t nameSize,
                    ListenProc callback, void *closure, bool forApplication) {
  char text[kTextBufSize];
  int length = snprintf(text, sizeof text, "_INBOX.%s.%ld", session->sessionName,
                        (long)session->inboxSerial);
  // snprintf returns the length the full text would have, so a value at or above the buffer size
  // means it was cut.
  if (length < 0 || (size_t)length >= sizeof text) return ZP_INVALID_SUBJECT;
  if (name != nullptr) {
    // Room for the closing NUL is required: "_INBOX.S.12" has 11 characters and needs 12 bytes. A
    // companion passes a null name and skips the copy.
    if (nameSize < (uint32_t)length + 1) return ZP_INVALID_ARG;
    memcpy(name, text, (size_t)length + 1);
  }
  unsigned char subj[kInboxSubjBufSize];
  if (subjFromString(subj, sizeof subj, text, '.') < 0) return ZP_INVALID_SUBJECT;
  SessionScope scope(session);
  if (!alive(session)) return ZP_INVALID_SESSION;
  return ListenToName(session, listener, subj, callback, closure, forApplication);
}

}  // namespace zpc

using namespace zpc;

extern "C" int32_t zp_ListenSubject(Session *session, Listener **listener, const char *subject,
                                    ListenProc callback, void *closure) {
  if (subject == nullptr) return ZP_INVALID_ARG;
  if (session == nullptr) return ZP_INVALID_SESSION;
  if (listener == nullptr || callback == nullptr) return ZP_INVALID_ARG;
  unsigned char subj[kSubjBufSize];
  if (subjFromString(subj, sizeof subj, subject, '.') < 0) return ZP_INVALID_SUBJECT;
  // Inboxes are made through zp_ListenInbox, which picks the name itself.
  if (subjTokenIs(subj, 1, "_INBOX")) return ZP_INVALID_SUBJECT;
  SessionScope scope(session);
  if (!alive(session)) return ZP_INVALID_SESSION;
  return ListenToName(session, listener, subj, callback, closure, true);
}

extern "C" int32_t zp_ListenInbox(Session *session, Listener **listener, char *name,
                                  uint32_t nameSize, ListenProc callback, void *closure) {
  if (session == nullptr) return ZP_INVALID_SESSION;
  if (listener == nullptr || callback == nullptr) return ZP_INVALID_ARG;
  return ListenInbox(session, listener, name, nameSize, callback, closure, true);
}

extern "C" int32_t zp_Close(Session *session, Listener *listener) {
  if (session == nullptr) return ZP_INVALID_SESSION;
  // Looked up by handle before any record is read. Closing releases the handle, so a second close
  // of the same one gets ZP_INVALID_LISTENER.
  Listener *record = ListenerOf(session, listener);
  if (record == nullptr) return ZP_INVALID_LISTENER;
  SessionScope scope(session);
  CloseListener(session, record, true);
  return ZP_OK;
}
