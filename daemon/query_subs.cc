// The subscriptions answer, part by part.
#include "daemon/query_subs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "daemon/query_answer.h"
#include "foundation/dynset.h"
#include "foundation/subject.h"

namespace {

// A Subj's length word is 16 bits: any subject rebuilt from the tree fits.
constexpr int32_t kSubjectRoom = 65536;

const void *subjectAt(const SubsReply *reply, int32_t i) {
  return reinterpret_cast<const void *>(reply->subjects.elements[i]);
}

// The room "session", "user" and "end" take in every part.
uint64_t fixedRoom(const SubsReply *reply) {
  return 8 + QueryFieldRoom("session", std::strlen(reply->sessionName) + 1) +
         QueryFieldRoom("user", std::strlen(reply->user) + 1) + QueryFieldRoom("end", 4);
}

// Makes message hold at least need bytes (at least the usual part size).
bool reserve(SubsReply *reply, uint64_t need) {
  need = std::max<uint64_t>(need, SUBS_REPLY_PART_SIZE);
  if (need > UINT32_MAX) return false;
  if (reply->message != nullptr && reply->capacity >= need) return true;
  void *grown = std::realloc(reply->message, need);
  if (grown == nullptr) return false;
  reply->message = static_cast<unsigned char *>(grown);
  reply->capacity = static_cast<uint32_t>(need);
  return true;
}

}  // namespace

SubsReply *SubsReplyCreate(const char *sessionName, const char *user, const char *replySubject,
                           void *networkSession) {
  SubsReply *reply = static_cast<SubsReply *>(std::calloc(1, sizeof(SubsReply)));
  if (reply == nullptr) return nullptr;
  reply->networkSession = networkSession;
  reply->sessionName = strdup(sessionName);
  reply->user = strdup(user != nullptr ? user : "");
  reply->replySubject = strdup(replySubject);
  reply->subjects.elements =
      static_cast<uintptr_t *>(std::malloc(128 * sizeof(uintptr_t)));  // room for 128
  if (reply->subjects.elements != nullptr) reply->subjects.capacity = 128;
  if (reply->sessionName == nullptr || reply->user == nullptr || reply->replySubject == nullptr ||
      reply->subjects.elements == nullptr) {
    FreeSubsReply(reply);
    return nullptr;
  }
  return reply;
}

bool SubsReplyAddSubject(SubsReply *reply, const void *subj) {
  if (subjNumTokens(subj) < 1 || subjTokenIs(subj, 1, "_INBOX")) return true;
  int32_t length = subjLength(subj);
  void *copy = std::malloc(length);
  if (copy == nullptr) return false;
  std::memcpy(copy, subj, length);
  if (DSAdd(&reply->subjects, reinterpret_cast<uintptr_t>(copy)) == 0) {
    std::free(copy);
    return false;
  }
  reply->bytes += static_cast<uint64_t>(length);
  return true;
}

bool SubsReplyAddListen(SubsReply *reply, const SubListHandle *handle) {
  // One thread: the scratch is used and copied before anything else runs.
  static unsigned char subject[kSubjectRoom];
  if (subListSubject(handle, subject, kSubjectRoom) < 0) return false;
  return SubsReplyAddSubject(reply, subject);
}

SubsPart SubsReplyBuildPart(Session *session, SubsReply *reply) {
  // Room for the fixed fields and the next subject, so that every part
  // carries at least one subject or "end".
  uint64_t need = fixedRoom(reply);
  if (reply->nextIndex < reply->subjects.count)
    need += QueryFieldRoom(nullptr, subjLength(subjectAt(reply, reply->nextIndex)));
  if (!reserve(reply, need)) return SUBS_PART_FAILED;

  ZpMsg *msg = reply->message;
  uint32_t size = reply->capacity;
  zpmsg_Init(session, msg, size);
  zpmsg_Append(session, msg, size, "session", ZPMSG_STRING, 0, reply->sessionName);
  zpmsg_Append(session, msg, size, "user", ZPMSG_STRING, 0, reply->user);
  while (reply->nextIndex < reply->subjects.count &&
         zpmsg_Append(session, msg, size, nullptr, ZPMSG_SUBJECT, 0,
                      subjectAt(reply, reply->nextIndex)) == ZP_OK)
    ++reply->nextIndex;
  if (reply->nextIndex < reply->subjects.count) return SUBS_PART_MORE;
  return QueryAppendEnd(session, msg, size) == ZP_OK ? SUBS_PART_LAST : SUBS_PART_MORE;
}

void FreeSubsReply(SubsReply *reply) {
  if (reply == nullptr) return;
  for (int32_t i = 0; i < reply->subjects.count; ++i)
    std::free(reinterpret_cast<void *>(reply->subjects.elements[i]));
  std::free(reply->subjects.elements);
  std::free(reply->sessionName);
  std::free(reply->user);
  std::free(reply->replySubject);
  std::free(reply->message);
  std::free(reply);
}
