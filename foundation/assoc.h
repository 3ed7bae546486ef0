/* Assoc: a string-keyed open-addressing hash multimap (linear probing).
 *
 * One key may hold several entries: Insert always adds one, Set replaces the
 * first. The first entry of a key is the one a probe from the key's home slot
 * meets first, so the order of entries, and of unsorted walks, follows from
 * the hash and the slot count; callers rely on it being exactly this one.
 *
 * Ownership: the table copies every key it stores and frees the copies; the
 * caller keeps its own strings. Values are non-null pointers the table never
 * owns or frees; destroy frees only the table.
 *
 * Re-entrancy: a callback of assocLookup or assocForAll must not insert into
 * or delete from the table it is called from (entries move between slots and
 * a rebuild replaces the slot array); collect first, act after the walk. */
#ifndef ZEPHYL_FOUNDATION_ASSOC_H
#define ZEPHYL_FOUNDATION_ASSOC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AssocEntry {
  char *key;   /* the table's own copy; null marks an empty slot */
  void *value;
} AssocEntry;

typedef struct Assoc {
  uint32_t count; /* entries stored; at most half the slots after a store */
  int32_t size;   /* slots */
  AssocEntry *slots;
} Assoc;

/* Called with the table's copy of the key; nonzero stops the walk. */
typedef int32_t (*AssocProc)(void *arg, const char *key, void *value);

/* A table of the larger of n and 11 slots, or null when memory runs out. */
Assoc *assocCreate(int32_t n);
void assocDestroy(Assoc *a);
uint32_t assocNumItems(const Assoc *a);
/* Adds an entry even when the key is present: the table's copy of the key,
 * or null (nothing stored) for a null key or value or when memory runs out. */
const char *assocInsert(Assoc *a, const char *key, void *value);
/* Replaces the value of the key's first entry, or adds one. */
const char *assocSet(Assoc *a, const char *key, void *value);
/* The value of the key's first entry, or null. */
void *assocGet(const Assoc *a, const char *key);
/* Calls proc for every entry of the key: the first nonzero result, else 0. */
int32_t assocLookup(const Assoc *a, const char *key, AssocProc proc, void *arg);
/* Deletes every entry of the key, or only those holding value when it is not
 * null. key may be the table's own copy (as a subscription handle holds). */
void assocDelete(Assoc *a, const char *key, void *value);
/* Calls proc for every entry, in byte-wise key order when sorted is nonzero
 * (slot order otherwise): the first nonzero result, else 0. */
int32_t assocForAll(const Assoc *a, AssocProc proc, void *arg, int32_t sorted);
int32_t assocNumItemsOfKey(const Assoc *a, const char *key);

#ifdef __cplusplus
}
#endif

#endif
