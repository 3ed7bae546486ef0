// Building and parsing advisories. Building goes through the ordinary
// message append, so its room and argument checks apply unchanged.
#include "zephyl/zpadv.h"

#include <cstdio>
#include <cstring>

#include "foundation/subject.h"

namespace {

constexpr const char kSubjectRoot[] = "_ZP";
constexpr const char kReservedSource[] = "SYSTEM";
// Tied by index to values in zpadv_InitPrivate and out in zpadv_Get, so the order must change in
// all three together.
constexpr const char *kFieldNames[] = {"ADV_CLASS", "ADV_SOURCE", "ADV_NAME"};
constexpr const char kDescField[] = "ADV_DESC";
// "_ZP", the three separators and the NUL on top of class, source and name.
constexpr size_t kSubjectOverhead = 11;
constexpr size_t kSubjectTextRoom = ZPADV_MAX_TEXT + kSubjectOverhead;

int32_t appendString(Session *session, ZpMsg *msg, uint32_t size, const char *name,
                     const char *text) {
  // A size of 0 makes the append measure the text and store its NUL with it, which getString needs
  // to find later.
  return zpmsg_Append(session, msg, size, name, ZPMSG_STRING, 0, text);
}

// A usable advisory string: non-empty and ending with its NUL inside the
// field, so that it can be handed out as a C string.
int32_t getString(Session *session, const ZpMsg *msg, const char *field, const char **text) {
  uint32_t type;
  uint32_t size;
  void *data;
  int32_t rc = zpmsg_Get(session, msg, field, &type, &size, &data);
  if (rc != ZP_OK) return rc;
  if (type != ZPMSG_STRING || size == 0 || std::memchr(data, '\0', size) == nullptr)
    return ZP_INVALID_DATA;
  *text = static_cast<const char *>(data);
  return ZP_OK;
}

}  // namespace

extern "C" {

// Starts the message afresh, so earlier content is lost; size is the capacity of the whole buffer,
// not the space left. A failing append returns at once and leaves the fields added before it in
// place.
int32_t zpadv_InitPrivate(Session *session, ZpMsg *msg, uint32_t size, const char *adv_class,
                          const char *source, const char *name, const char *desc) {
  if (adv_class == nullptr || source == nullptr || name == nullptr) return ZP_INVALID_ARG;
  // The class fills one element of the dotted subject, and a dot would split it in two. Source and
  // name may hold dots.
  if (std::strchr(adv_class, '.') != nullptr) return ZP_INVALID_NAME;
  if (msg == nullptr) return ZP_INVALID_ARG;
  int32_t rc = zpmsg_Init(session, msg, size);
  if (rc != ZP_OK) return rc;
  const char *values[] = {adv_class, source, name};
  for (size_t i = 0; i < 3; ++i) {
    rc = appendString(session, msg, size, kFieldNames[i], values[i]);
    if (rc != ZP_OK) return rc;
  }
  return desc ? appendString(session, msg, size, kDescField, desc) : ZP_OK;
}

int32_t zpadv_InitPrivateSubj(Session *session, ZpMsg *msg, uint32_t size, const char *adv_class,
                              const char *source, const char *name, const char *desc,
                              void *subj, uint32_t subjSize) {
  if (adv_class == nullptr || source == nullptr || name == nullptr || subj == nullptr)
    return ZP_INVALID_ARG;
  size_t length = std::strlen(adv_class) + std::strlen(source) + std::strlen(name);
  // The overhead stands on both sides, so the three lengths together may reach ZPADV_MAX_TEXT. The
  // text takes length + 7 bytes, so snprintf below never cuts it.
  if (length + kSubjectOverhead > kSubjectTextRoom) return ZP_INVALID_ARG;
  char text[kSubjectTextRoom];
  std::snprintf(text, sizeof text, "%s.%s.%s.%s", kSubjectRoot, adv_class, source, name);
  // The room is passed as a signed number; without the clamp a subjSize above INT32_MAX would turn
  // negative.
  int32_t room = subjSize > INT32_MAX ? INT32_MAX : static_cast<int32_t>(subjSize);
  if (subjFromString(subj, room, text, '.') < 1) return ZP_INVALID_ARG;
  return zpadv_InitPrivate(session, msg, size, adv_class, source, name, desc);
}

int32_t zpdadv_InitPrivateSubj(Session *session, ZpMsg *msg, uint32_t size,
                               const char *adv_class, const char *source, const char *name,
                               const char *desc, void *subj, uint32_t subjSize) {
  return zpadv_InitPrivateSubj(session, msg, size, adv_class, source, name, desc, subj,
                               subjSize);
}

int32_t zpadv_Init(Session *session, ZpMsg *msg, uint32_t size, const char *adv_class,
                   const char *source, const char *name, const char *desc) {
  // The comparison is case-sensitive and is made only here: zpadv_InitPrivate and the Subj
  // variants accept the reserved source.
  if (source == nullptr || std::strcmp(source, kReservedSource) == 0) return ZP_INVALID_ARG;
  return zpadv_InitPrivate(session, msg, size, adv_class, source, name, desc);
}

int32_t zpadv_Get(Session *session, const ZpMsg *msg, const char **adv_class,
                  const char **source, const char **name, const char **desc) {
  if (adv_class == nullptr || source == nullptr || name == nullptr) return ZP_INVALID_ARG;
  const char **out[] = {adv_class, source, name};
  for (size_t i = 0; i < 3; ++i) {
    // Strings are handed out in place, not through the session's scratch, so a later lookup does
    // not overwrite an earlier result. The texts live as long as the message.
    int32_t rc = getString(session, msg, kFieldNames[i], out[i]);
    if (rc != ZP_OK) return rc;
  }
  // The description is optional: a missing or unusable one gives NULL and the call still succeeds.
  if (desc && getString(session, msg, kDescField, desc) != ZP_OK) *desc = nullptr;
  return ZP_OK;
}

}  // extern "C"
