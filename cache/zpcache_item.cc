/*
 * Converts a subject's last value between the form a listener receives and the bytes of a store
 * record, and decides which values and records are acceptable. ItemBuild lays out header, subject
 * and value; ItemCheck takes such bytes apart again into a view that points into them;
 * ItemValueToHost then undoes the byte order change on the value. Both directions share Reorder,
 * so they cannot drift apart. Reorder trusts its type and size, so values must pass ItemValueValid
 * first.
 */
#include "cache/zpcache_item.h"

#include <cstring>

#include "foundation/subject.h"
#include "foundation/zppkt.h"
#include "zephyl/zpmsg.h"

namespace {

// Numbers in host form become big-endian in the file, and back.
void Reorder(uint32_t type, uint32_t size, const uint8_t *from, uint8_t *to, bool toFile) {
  // Goes through memcpy because neither buffer need be aligned for a 32-bit access.
  auto word = [&](size_t at) {
    uint32_t v;
    if (toFile) {
      memcpy(&v, from + at, 4);
      zp_set_u32(to + at, v);
    } else {
      v = zp_get_u32(from + at);
      memcpy(to + at, &v, 4);
    }
  };
  switch (type) {
    case ZPMSG_INT:
    case ZPMSG_UINT:
    case ZPMSG_REAL:
      if (size == 1) {
        to[0] = from[0];
      } else if (size == 2) {
        uint16_t v;
        if (toFile) {
          memcpy(&v, from, 2);
          zp_set_u16(to, v);
        } else {
          v = static_cast<uint16_t>(zp_get_u16(from));
          memcpy(to, &v, 2);
        }
      } else if (size == 4) {
        word(0);
      } else {  // a double: its 64-bit pattern
        // Any size other than 1, 2 or 4 lands here and moves 8 bytes, which is right only because
        // ItemValueValid admits no other size for numbers.
        uint64_t v;
        if (toFile) {
          memcpy(&v, from, 8);
          zp_set_u64(to, v);
        } else {
          v = zp_get_u64(from);
          memcpy(to, &v, 8);
        }
      }
      return;
    case ZPMSG_DATETIME:
      word(0), word(4), word(8);
      return;
    default:
      memcpy(to, from, size);
  }
}

}  // namespace

bool ItemValueValid(uint32_t type, uint32_t size, const void *data) {
  switch (type) {
    case ZPMSG_MSG: {
      uint32_t length = 0;
      // The message's own length must equal size, so bytes trailing a valid message are refused.
      return zpmsg_Validate(data, size) == 0 && zpmsg_Length(nullptr, static_cast<const ZpMsg *>(data), &length) == 0 &&
             length == size;
    }
    case ZPMSG_SUBJECT:
      return subjValidate(data, size) == static_cast<int32_t>(size);
    case ZPMSG_ENCRYPTED:
      // The size test comes first so that the four length bytes are there to read; that length
      // counts the whole value, itself included.
      return size >= 9 && zp_get_u32(data) == size;
    case ZPMSG_DATETIME:
      return size == 12;
    case ZPMSG_OPAQUE:
    case ZPMSG_STRING:
      return true;
    case ZPMSG_BOOLEAN:
      return size == 1;
    case ZPMSG_IPDATA:
      return size == 2 || size == 4;
    case ZPMSG_INT:
    case ZPMSG_UINT:
      return size == 1 || size == 2 || size == 4;
    case ZPMSG_REAL:
      return size == 4 || size == 8;
    default:
      return false;
  }
}

// Strictly less, to leave room for the NUL: 499 characters is the longest text.
bool ItemSubjectFits(const char *subject) { return strlen(subject) < kItemMaxSubject; }

void ItemBuild(uint8_t *out, const char *subject, uint32_t type, uint32_t size,
               const void *value, uint32_t sequence) {
  // Clears the whole header, so the bytes behind the subject's NUL are zeros and not leftovers of
  // the buffer.
  memset(out, 0, kItemValueOffset);
  zp_set_u32(out, size);
  zp_set_u32(out + 4, type);
  zp_set_u32(out + 8, sequence);
  memcpy(out + kItemSubjectOffset, subject, strlen(subject) + 1);
  Reorder(type, size, static_cast<const uint8_t *>(value), out + kItemValueOffset, true);
}

bool ItemCheck(const uint8_t *data, size_t length, ItemView *view, const char **why) {
  if (length < kItemValueOffset) {
    *why = "shorter than an item";
    return false;
  }
  view->length = zp_get_u32(data);
  view->type = zp_get_u32(data + 4);
  view->sequence = zp_get_u32(data + 8);
  // Added in 64 bits so a damaged length cannot wrap. A 520-byte record must state a length of 8.
  if (uint64_t{view->length} + kItemValueOffset != length) {
    *why = "value length disagrees with the record";
    return false;
  }
  const char *subject = reinterpret_cast<const char *>(data + kItemSubjectOffset);
  // Must precede subjFromString, which reads up to a NUL and could otherwise run on into the
  // value.
  if (memchr(subject, 0, kItemMaxSubject) == nullptr) {
    *why = "subject not terminated";
    return false;
  }
  uint8_t subj[SUBJ_TEXT_MAX_LENGTH];
  if (subjFromString(subj, sizeof subj, subject, '.') < 0) {
    *why = "subject not valid";
    return false;
  }
  view->subject = subject;
  view->value = data + kItemValueOffset;
  // Checking the file form works because numbers and date-times are judged by size alone, and the
  // types whose content is examined are stored unchanged.
  if (!ItemValueValid(view->type, view->length, view->value)) {
    *why = "value not valid for its type";
    return false;
  }
  return true;
}

void ItemValueToHost(uint32_t type, uint32_t size, const uint8_t *value, void *out) {
  Reorder(type, size, value, static_cast<uint8_t *>(out), false);
}
