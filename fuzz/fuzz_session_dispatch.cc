// The client library's receive path: bytes that arrive from the daemon,
// validated and dispatched to the listeners of a session (one with no link,
// so nothing leaves). Listeners on every kind of subject read what they get;
// one of them closes and opens listeners during the walk.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "client/session.h"

namespace {

FILE *sink;
Listener *churned;

void Read(Session *session, const char *subject, const char *reply, uint32_t type, uint32_t size,
          void *data, void *) {
  fputs(subject, sink);
  if (reply != nullptr) fputs(reply, sink);
  if (type == ZPMSG_STRING) fprintf(sink, "%zu", strlen(static_cast<const char *>(data)));
  zpmsg_PrintItem(session, type, size, data, sink);
}

// Closes its own listener and opens it again: the walk must not call it
// twice nor touch it after it was freed.
void Churn(Session *session, const char *subject, const char *reply, uint32_t type, uint32_t size,
           void *data, void *closure) {
  Read(session, subject, reply, type, size, data, closure);
  zp_Close(session, churned);
  zp_ListenSubject(session, &churned, ">", Churn, nullptr);
}

Session *MakeSession() {
  sink = fopen("/dev/null", "w");
  auto *record = new zpc::ClientSession();
  Session *session = record;
  strcpy(session->sessionName, "0A000001.1.1.1");
  session->inboxSerial = 1;
  session->listeners = subListCreate();
  Listener *l;
  for (const char *subject : {">", "A.*", "_ZP.>", "_ZP.WARN.SYSTEM.>"})
    zp_ListenSubject(session, &l, subject, Read, nullptr);
  zp_ListenInbox(session, &l, nullptr, 0, Read, nullptr);
  zp_ListenSubject(session, &churned, ">", Churn, nullptr);
  return session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Session *session = MakeSession();
  if (zpmsg_Validate(data, size) == ZP_OK) zpc::HandleMessageFromDaemon(session, data);
  return 0;
}
