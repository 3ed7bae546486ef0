/* IDict: an integer-keyed open-addressing hash multimap (linear probing).
 *
 * The twin of Assoc (foundation/assoc.h) over signed 32-bit keys: the same
 * probing, rebuild and walk order, a remainder as the hash, so k and -k
 * share a home slot. The key IDICT_EMPTY_KEY (the most negative integer)
 * marks an empty slot and is refused by the stores.
 *
 * Ownership: values are non-null pointers the table never owns or frees.
 *
 * Re-entrancy: a callback of idictLookup or idictForAll must not insert into
 * or delete from the table it is called from; collect first, act after. */
#ifndef ZEPHYL_FOUNDATION_IDICT_H
#define ZEPHYL_FOUNDATION_IDICT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IDICT_EMPTY_KEY INT32_MIN

typedef struct IDictEntry {
  int32_t key; /* IDICT_EMPTY_KEY marks an empty slot */
  void *value;
} IDictEntry;

typedef struct IDict {
  int32_t count; /* entries stored; at most half the slots after a store */
  int32_t size;  /* slots */
  IDictEntry *slots;
} IDict;

/* Nonzero stops the walk. */
typedef int32_t (*IDictProc)(void *arg, int32_t key, void *value);

/* A table of the larger of n and 11 slots, or null when memory runs out. */
IDict *idictCreate(int32_t n);
void idictDestroy(IDict *d);
int32_t idictNumItems(const IDict *d);
/* Adds an entry even when the key is present: the key, or 0 (nothing
 * stored) for IDICT_EMPTY_KEY, a null value or when memory runs out. A
 * stored key 0 also gives 0. */
int32_t idictInsert(IDict *d, int32_t key, void *value);
/* Replaces the value of the key's first entry, or adds one. */
int32_t idictSet(IDict *d, int32_t key, void *value);
/* The value of the key's first entry, or null. */
void *idictGet(const IDict *d, int32_t key);
/* Calls proc for every entry of the key: the first nonzero result, else 0. */
int32_t idictLookup(const IDict *d, int32_t key, IDictProc proc, void *arg);
/* Deletes every entry of the key, or only those holding value when it is not
 * null. */
void idictDelete(IDict *d, int32_t key, void *value);
/* Calls proc for every entry, in ascending key order when sorted is nonzero
 * (slot order otherwise): the first nonzero result, else 0. */
int32_t idictForAll(const IDict *d, IDictProc proc, void *arg, int32_t sorted);

#ifdef __cplusplus
}
#endif

#endif
