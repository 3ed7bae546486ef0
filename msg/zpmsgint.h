// Internal to msg/: small helpers that several units of the message format
// share. Pure functions, no state.
#ifndef ZEPHYL_MSG_ZPMSGINT_H
#define ZEPHYL_MSG_ZPMSGINT_H

#include <cstdint>
#include <cstring>

#include "zephyl/zpmsg.h"

// Integers in host form come in 1, 2 or 4 bytes.
inline bool zpIsIntegerSize(uint32_t size) { return size == 1 || size == 2 || size == 4; }

// A host integer of 1, 2 or 4 bytes, sign- or zero-extended.
inline int64_t zpHostInteger(const void *data, uint32_t size, bool isSigned) {
  if (size == 1) {
    uint8_t v;
    std::memcpy(&v, data, sizeof v);
    return isSigned ? int64_t{static_cast<int8_t>(v)} : int64_t{v};
  }
  if (size == 2) {
    uint16_t v;
    std::memcpy(&v, data, sizeof v);
    return isSigned ? int64_t{static_cast<int16_t>(v)} : int64_t{v};
  }
  uint32_t v;
  std::memcpy(&v, data, sizeof v);
  return isSigned ? int64_t{static_cast<int32_t>(v)} : int64_t{v};
}

// True when type and size describe a whole ZpDatetime and both buffers of a
// date-time conversion are given.
inline bool zpDatetimeUsable(uint32_t type, uint32_t size, const void *datetime,
                             const void *platformValue) {
  return type == ZPMSG_DATETIME && size >= sizeof(ZpDatetime) && datetime != nullptr &&
         platformValue != nullptr;
}

#endif
