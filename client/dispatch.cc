// Dispatch of incoming "D" and "A" envelopes to the callbacks of every
// matching listener, and the report of advisories that nobody handled.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "client/session.h"
#include "foundation/dynset.h"
#include "foundation/subject.h"
#include "msg/zpfield.h"

namespace zpc {
namespace {

int32_t DistributeCallback(void *set, void *item) {
  DSAdd(static_cast<DynSet *>(set), reinterpret_cast<uintptr_t>(item));
  return 0;
}

// The reply subject: only a text that is a valid subject is handed on.
const char *GetReply(Session *session, const void *envelope) {
  const char *reply = zpFieldText(session, envelope, "return");
  unsigned char subj[SUBJ_TEXT_MAX_LENGTH];
  if (reply == nullptr || reply[0] == '\0' || subjFromString(subj, sizeof subj, reply, '.') < 0)
    return nullptr;
  return reply;
}

// Calls every listener collected in frame->set, each with the value read
// afresh (a callback's own reads overwrite the session's scratch area).
int32_t Walk(Session *session, const char *text, const char *reply, const void *envelope,
             DynSet *set) {
  int32_t called = 0;
  std::string terminated;
  for (int32_t i = 0; alive(session) && i < set->count; i++) {
    Listener *listener = reinterpret_cast<Listener *>(set->elements[i]);
    if (listener == nullptr) continue;
    uint32_t type = 0, size = 0;
    void *data = nullptr;
    if (zpmsg_Get(session, envelope, "data", &type, &size, &data) != ZP_OK) break;
    if (type == ZPMSG_STRING && (size == 0 || static_cast<const char *>(data)[size - 1] != '\0')) {
      // A string sent without its NUL reaches the callback terminated.
      terminated.assign(static_cast<const char *>(data), size);
      data = terminated.data();
    }
    called++;
    ReclaimScope listenerScope(listener->reclaim, [listener] { delete listener; });
    listener->callback(session, text, reply, type, size, data, listener->closure);
  }
  return called;
}

// Calls the matching listeners; how many were called.
int32_t Distribute(Session *session, const void *subj, const void *envelope) {
  // Every valid subject's text is shorter than its internal form.
  int32_t length = subjLength(subj);
  char small[kTextBufSize];
  std::vector<char> large;
  char *text = small;
  if (length > (int32_t)sizeof small) {
    large.resize((size_t)length);
    text = large.data();
  }
  if (subjToString(text, length > (int32_t)sizeof small ? length : (int32_t)sizeof small, subj,
                   '.') == nullptr)
    return 0;
  const char *reply = GetReply(session, envelope);
  uint32_t type = 0, size = 0;
  void *data = nullptr;
  if (zpmsg_Get(session, envelope, "data", &type, &size, &data) != ZP_OK) return 0;

  // The outermost walk uses the session's set; a walk started by a callback
  // (a library advisory raised by a send) uses one of its own.
  ClientSession *record = cs(session);
  DynSet own = {0, 0, nullptr};
  DynSet *set = record->dispatching == nullptr ? &session->dispatchSet : &own;
  set->count = 0;
  subListMatch(session->listeners, subj, DistributeCallback, set);
  DispatchFrame frame = {set, record->dispatching};
  record->dispatching = &frame;
  int32_t called = Walk(session, text, reply, envelope, set);
  record->dispatching = frame.outer;
  free(own.elements);
  return called;
}

bool IsUnhandledWorry(const void *subj) {
  return subjTokenIs(subj, 1, "_ZP") &&
         (subjTokenIs(subj, 2, "WARN") || subjTokenIs(subj, 2, "ERROR"));
}

}  // namespace

void HandleMessageFromDaemon(Session *session, const void *envelope) {
  if (!alive(session)) return;  // ended: its listeners are gone
  uint32_t type = 0, size = 0;
  void *mtype = nullptr;
  if (zpmsg_Get(session, envelope, "mtype", &type, &size, &mtype) != ZP_OK ||
      type != ZPMSG_STRING || size == 0)
    return;
  char kind = static_cast<const char *>(mtype)[0];
  if (kind != 'D' && kind != 'A') return;
  void *subj = nullptr;
  if (zpmsg_Get(session, envelope, "sub", &type, &size, &subj) != ZP_OK || type != ZPMSG_SUBJECT ||
      size == 0 || subjNumTokens(subj) < 1)
    return;
  int32_t called = Distribute(session, subj, envelope);
  if (kind == 'A' && called == 0 && IsUnhandledWorry(subj)) {
    fputs("Zephyl Error Not Handled by User Program:\n", stderr);
    zpmsg_Print(session, envelope, stderr);
    fputs("\n", stderr);
  }
}

}  // namespace zpc
