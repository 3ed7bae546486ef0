// zpcache's item record: the data of the store record that keeps one
// subject's last value (record key 34, value 0). Integers big-endian:
//
//   offset 0    u32 value length L
//   offset 4    u32 value type (a ZPMSG_ type code)
//   offset 8    u32 sequence number
//   offset 12   the subject's dotted text and its NUL (at most 500 bytes);
//               zeros behind it up to offset 511
//   offset 512  L bytes of value, in file form
//
// File form: integers, reals and the three words of a date-time are
// big-endian, so that a store file reads the same on any host; every other
// value is kept as received. Building and checking are pure; a record read
// back from the file is checked in full before any of it is used.
#ifndef ZEPHYL_CACHE_ZPCACHE_ITEM_H
#define ZEPHYL_CACHE_ZPCACHE_ITEM_H

#include <cstddef>
#include <cstdint>

constexpr int16_t kItemKey = 34;
constexpr uint32_t kItemValueOffset = 512;
constexpr uint32_t kItemSubjectOffset = 12;
constexpr uint32_t kItemMaxSubject = kItemValueOffset - kItemSubjectOffset;  // NUL included

// One item as found in a record; pointers into the record's bytes.
struct ItemView {
  uint32_t length;
  uint32_t type;
  uint32_t sequence;
  const char *subject;
  const uint8_t *value;  // file form
};

// True when a value of this type and host-form size can be kept: the types
// a listener receives, with the sizes the message format gives them, and for
// whole nested messages, subjects and wrappers a well-formed value of
// exactly that size.
bool ItemValueValid(uint32_t type, uint32_t size, const void *data);

// Writes the item into out, which holds kItemValueOffset + size bytes; the
// value is given in host form (as a listener receives it). The subject's
// text must fit (ItemSubjectFits).
void ItemBuild(uint8_t *out, const char *subject, uint32_t type, uint32_t size,
               const void *value, uint32_t sequence);
bool ItemSubjectFits(const char *subject);

// Checks a record's bytes as an item: its length fields agree with the
// record, the subject is NUL-terminated in its room and valid, the value is
// valid for its type. On failure *why says what is wrong.
bool ItemCheck(const uint8_t *data, size_t length, ItemView *view, const char **why);

// Puts a file-form value back into host form (as zp_Send takes it) in out,
// which holds size bytes. Values that need no conversion are copied.
void ItemValueToHost(uint32_t type, uint32_t size, const uint8_t *value, void *out);

#endif
