// Data envelopes, zp_Send and zp_Rpc.
#include <stdlib.h>
#include <string.h>

#include "client/session.h"
#include "foundation/subject.h"
#include "zephyl/zpmsgcry.h"

namespace zpc {
namespace {

// The size the value travels with: messages and wrappers always carry their
// own length, so the buffer is sized from what will really be appended.
int32_t MeasureValue(Session *session, uint32_t type, uint32_t size, const void *data,
                     uint32_t *measured) {
  // For messages and wrappers the caller's size is ignored. A string given with size 0 is counted
  // with its NUL, so "abc" measures 4, while a size of 3 stays 3 and travels without it. Other
  // types cannot be measured, so 0 is refused.
  switch (type) {
    case ZPMSG_MSG:
      return zpmsg_Length(session, data, measured);
    case ZPMSG_ENCRYPTED:
      return zpmsg_CryptLength(session, data, measured);
    case ZPMSG_STRING:
      *measured = size != 0 ? size : (uint32_t)strlen(static_cast<const char *>(data)) + 1;
      return ZP_OK;
    default:
      if (size == 0) return ZP_INVALID_ARG;
      *measured = size;
      return ZP_OK;
  }
}

}  // namespace

// Token positions start at 1. "_ZP.WARN.SYSTEM" matches with three tokens; "_ZP.WARN.A" does not.
bool IsSystemAdvisorySubject(const void *subj) {
  return subjNumTokens(subj) > 2 && subjTokenIs(subj, 1, "_ZP") &&
         (subjTokenIs(subj, 2, "INFO") || subjTokenIs(subj, 2, "WARN") || subjTokenIs(subj, 2, "ERROR")) &&
         subjTokenIs(subj, 3, "SYSTEM");
}

int32_t BuildDataMessage(Session *session, unsigned char **buf, uint32_t *capacity, bool grow,
                         const char *reply, const void *subj, const char *mtype, uint32_t type,
                         uint32_t size, const void *data) {
  if (data == nullptr) return ZP_INVALID_ARG;
  uint32_t measured = 0;
  int32_t rc = MeasureValue(session, type, size, data, &measured);
  if (rc != ZP_OK) return rc;
  // Added in 64 bits so that a huge value is refused below instead of wrapping to a small buffer.
  // The reply is counted apart from the slack because its length varies with the caller.
  uint64_t needed = (uint64_t)measured + kEnvelopeSlack;
  if (reply != nullptr) needed += strlen(reply);
  if (needed > UINT32_MAX) return ZP_ALLOC_FAILED;
  // A growing buffer is replaced without copying, as the envelope is written from the start. The
  // value, subject and reply must therefore not lie inside *buf. If the allocation fails, pointer
  // and capacity are both zero, so the next call allocates afresh.
  if (needed > *capacity) {
    if (!grow) return ZP_NO_SPACE;
    free(*buf);
    *buf = static_cast<unsigned char *>(malloc((size_t)needed));
    *capacity = *buf != nullptr ? (uint32_t)needed : 0;
    if (*buf == nullptr) return ZP_ALLOC_FAILED;
  }
  // A failed append is returned: an envelope never leaves without its data.
  rc = zpmsg_Init(session, *buf, *capacity);
  if (rc == ZP_OK) rc = zpmsg_Append(session, *buf, *capacity, "mtype", ZPMSG_STRING, 0, mtype);
  if (rc == ZP_OK) rc = zpmsg_Append(session, *buf, *capacity, "sub", ZPMSG_SUBJECT, 0, subj);
  if (rc == ZP_OK && reply != nullptr)
    rc = zpmsg_Append(session, *buf, *capacity, "return", ZPMSG_STRING, 0, reply);
  // Passes the measured length, not size, so the appended value matches what the buffer was sized
  // for.
  if (rc == ZP_OK) rc = zpmsg_Append(session, *buf, *capacity, "data", type, measured, data);
  return rc;
}

int32_t SendDataMessage(Session *session, const char *reply, const char *subject, uint32_t type,
                        uint32_t size, const void *data) {
  unsigned char subj[kSubjBufSize];
  if (subjFromString(subj, sizeof subj, subject, '.') <= 0) return ZP_INVALID_SUBJECT;
  // Applications cannot publish the system's own advisories.
  if (IsSystemAdvisorySubject(subj)) return ZP_INVALID_SUBJECT;
  // The session's buffer grows to the largest envelope so far and is kept for later sends.
  int32_t rc = BuildDataMessage(session, &session->sendBuf, &session->sendBufCapacity, true, reply,
                                subj, "D", type, size, data);
  return rc != ZP_OK ? rc : SendToDaemon(session, session->sendBuf, true);
}

}  // namespace zpc

using namespace zpc;

extern "C" int32_t zp_Send(Session *session, const char *subject, uint32_t type, uint32_t size,
                           const void *data) {
  if (subject == nullptr) return ZP_INVALID_ARG;
  if (session == nullptr) return ZP_INVALID_SESSION;
  SessionScope scope(session);
  if (!alive(session)) return ZP_INVALID_SESSION;
  // An ended session and a live one without a link give different results, so the order of these
  // two checks matters.
  if (session->link == nullptr) return ZP_NOT_CONNECTED;
  return SendDataMessage(session, nullptr, subject, type, size, data);
}

extern "C" int32_t zp_Rpc(Session *session, Listener **listener, const char *subject, uint32_t type,
                          uint32_t size, const void *data, ListenProc callback, void *closure) {
  if (subject == nullptr || listener == nullptr || callback == nullptr) return ZP_INVALID_ARG;
  if (session == nullptr) return ZP_INVALID_SESSION;
  SessionScope scope(session);
  if (!alive(session)) return ZP_INVALID_SESSION;
  if (session->link == nullptr) return ZP_NOT_CONNECTED;
  char inbox[kSubjBufSize];
  // The inbox is listened to before the request goes out, so that a quick reply finds its
  // listener.
  int32_t rc = zp_ListenInbox(session, listener, inbox, sizeof inbox, callback, closure);
  if (rc != ZP_OK) return rc;
  // Setting up the listener sends a message and may run callbacks, so the earlier checks no longer
  // hold.
  if (!alive(session)) return ZP_NOT_CONNECTED;
  if (session->link == nullptr) return ZP_NOT_CONNECTED;
  // When this send fails the listener stays open, and *listener still names it for the caller to
  // close with zp_Close.
  return SendDataMessage(session, inbox, subject, type, size, data);
}
