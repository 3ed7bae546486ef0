// One field of a message from outside read as a C value: a field that is
// missing, or of another type or size than the reader needs, reads as absent.
//
// Callers: code that takes fields out of received messages (the client
// library's init answer, zpcache's advisories, the daemon's host advisories
// and queries). Header only, on zpmsg_Get; a text points into the message
// and lives as long as it does. Nothing here keeps state or calls out.
#ifndef ZEPHYL_MSG_ZPFIELD_H
#define ZEPHYL_MSG_ZPFIELD_H

#include <cstdint>
#include <cstring>

#include "zephyl/zpmsg.h"

// A string field as a C text: present, non-empty and ending with its NUL
// inside the field; else NULL.
inline const char *zpFieldText(Session *session, const ZpMsg *msg, const char *name) {
  uint32_t type = 0, size = 0;
  void *data = nullptr;
  if (zpmsg_Get(session, msg, name, &type, &size, &data) != ZP_OK || type != ZPMSG_STRING ||
      size == 0 || std::memchr(data, '\0', size) == nullptr)
    return nullptr;
  return static_cast<const char *>(data);
}

// Copies the value of a field of exactly this type and size to out: true, or
// false (out untouched) for any other field or none.
inline bool zpFieldCopy(Session *session, const ZpMsg *msg, const char *name, uint32_t type,
                        void *out, uint32_t size) {
  uint32_t foundType = 0, foundSize = 0;
  void *data = nullptr;
  if (zpmsg_Get(session, msg, name, &foundType, &foundSize, &data) != ZP_OK ||
      foundType != type || foundSize != size)
    return false;
  std::memcpy(out, data, size);
  return true;
}

#endif
