// The advisories that the library raises itself (daemon lost, fast
// producer), dispatched to the session's own listeners only, and the
// application's advisory sending (zpadv_Send, zpadv_SendPrivate).
#include <stdio.h>
#include <string.h>

#include "client/session.h"
#include "foundation/subject.h"
#include "zephyl/zpadv.h"

namespace zpc {
namespace {

constexpr uint32_t kFastProducerEvery = 100;
constexpr uint32_t kAdvisorySubjectMax = 500;  // built subject text, with "_ZP" and dots
constexpr uint32_t kGivenSubjectSize = 256;    // an explicit subject, internal form

// Builds an "A" envelope in a buffer of its own (never the send buffer, which
// a callback's own sends reuse while this envelope is walked) and dispatches
// it as if the daemon had sent it.
int32_t GenerateAdvisoryMessage(Session *session, const void *subj, const void *advisory) {
  unsigned char envelope[kAdvisoryMsgSize + kEnvelopeSlack + kSubjBufSize];
  unsigned char *buf = envelope;
  uint32_t capacity = sizeof envelope;
  int32_t rc =
      BuildDataMessage(session, &buf, &capacity, false, nullptr, subj, "A", ZPMSG_MSG, 0, advisory);
  if (rc == ZP_OK) HandleMessageFromDaemon(session, envelope);
  return rc;
}

int32_t BuildLibraryAdvisory(Session *session, const char *adv_class, const char *name,
                             unsigned char *advisory, unsigned char *subj) {
  return zpadv_InitPrivateSubj(session, advisory, kAdvisoryMsgSize, adv_class, "SYSTEM", name,
                               nullptr, subj, kSubjBufSize);
}

}  // namespace

void RaiseDisconnectedAdvisory(Session *session) {
  unsigned char advisory[kAdvisoryMsgSize];
  unsigned char subj[kSubjBufSize];
  int32_t rc = BuildLibraryAdvisory(session, "WARN", "ZPD.DISCONNECTED", advisory, subj);
  if (rc != ZP_OK) {
    fprintf(stderr, "Zephyl unable to build disconnected message (err = %d).\n", rc);
    return;
  }
  GenerateAdvisoryMessage(session, subj, advisory);
}

void RaiseFastProducerAdvisory(Session *session, const char *adv_class) {
  // Only the 1st, 101st, 201st... condition of the session raises one.
  if (++session->fastProducerCount % kFastProducerEvery != 1) return;
  unsigned char advisory[kAdvisoryMsgSize];
  unsigned char subj[kSubjBufSize];
  int32_t rc = BuildLibraryAdvisory(session, adv_class, "CLIENT.FASTPRODUCER", advisory, subj);
  if (rc != ZP_OK) {
    fprintf(stderr, "Failed to build fast producer advisory (%s).\n", zpadv_ErrorText(session, rc));
    return;
  }
  rc = GenerateAdvisoryMessage(session, subj, advisory);
  if (rc != ZP_OK)
    fprintf(stderr, "Failed to deliver fast producer adivsory^ (%s)\n", zp_ErrorText(session, rc));
}

namespace {

// Both sending operations; checked adds zpadv_Send's checks of the source
// and of a given subject.
int32_t SendAdvisory(Session *session, const char *subject, const ZpMsg *advisory, bool checked) {
  const char *adv_class = nullptr, *source = nullptr, *name = nullptr;
  if (advisory == nullptr || zpadv_Get(session, advisory, &adv_class, &source, &name, nullptr) != 0)
    return ZP_INVALID_ARG;
  if (checked && strcmp(source, "SYSTEM") == 0) return ZP_INVALID_NAME;
  char built[kAdvisorySubjectMax + 1];
  if (subject == nullptr) {
    if (strlen(adv_class) + strlen(source) + strlen(name) + 11 > kAdvisorySubjectMax)
      return ZP_INVALID_ARG;
    snprintf(built, sizeof built, "_ZP.%s.%s.%s", adv_class, source, name);
    subject = built;
  } else if (checked) {
    unsigned char subj[kGivenSubjectSize];
    if (subjFromString(subj, sizeof subj, subject, '.') <= 0 || IsSystemAdvisorySubject(subj))
      return ZP_INVALID_NAME;
  }
  uint32_t length = 0;
  if (zpmsg_Length(session, advisory, &length) != ZP_OK) return ZP_INVALID_ARG;
  return zp_Send(session, subject, ZPMSG_MSG, length, advisory);
}

}  // namespace
}  // namespace zpc

extern "C" int32_t zpadv_SendPrivate(Session *session, const char *subject, const ZpMsg *advisory) {
  return zpc::SendAdvisory(session, subject, advisory, false);
}

extern "C" int32_t zpadv_Send(Session *session, const char *subject, const ZpMsg *advisory) {
  return zpc::SendAdvisory(session, subject, advisory, true);
}
