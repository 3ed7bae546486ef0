/* Growable set: an array of pointer-width values (pointers or integers),
 * kept unsorted or sorted as its owner chooses.
 *
 * The DynSet header (include/zephyl/zptypes.h) is embedded in or allocated
 * by its owner. A zeroed header (count 0, capacity 0, no array) is a valid
 * empty set: the first add allocates. The operations only ever grow the
 * array, by reallocation, and never free it or the header; the owner frees
 * elements when it is done with the set.
 *
 * A sorted set is changed only through the Ordered operations and
 * DSZeroByContent, an unsorted one only through the others. Searches that
 * miss return the one's complement of a position (always negative).
 *
 * Walks that call out per element must tolerate DSZeroByContent on the set
 * being walked (the slot keeps its place and holds 0, so the walk skips
 * zeros); nothing else may change a set while it is walked.
 * Single-threaded. */
#ifndef ZEPHYL_FOUNDATION_DYNSET_H
#define ZEPHYL_FOUNDATION_DYNSET_H

#include <stdint.h>

#include "zephyl/zptypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Negative when a sorts before b, 0 when equal, positive after. Called both
 * ways round, so it must order consistently. A null procedure compares the
 * values as unsigned integers. */
typedef int32_t (*DSCompareProc)(uintptr_t a, uintptr_t b);

/* Appends value: 1, or 0 when the array cannot grow (set unchanged). */
int32_t DSAdd(DynSet *set, uintptr_t value);
/* Index of the first element equal to value, else ~count. */
int32_t DSFindByContent(const DynSet *set, uintptr_t value);
/* Binary search of a sorted set: an index of an equal element, else the
 * complement of the insertion point. */
int32_t DSFindByContentOrdered(const DynSet *set, uintptr_t value, DSCompareProc cmp);
/* Inserts value among its equals in a sorted set: 1, or 0 when the array
 * cannot grow (set unchanged). */
int32_t DSAddOrdered(DynSet *set, uintptr_t value, DSCompareProc cmp);
/* Overwrites the first element equal to value with 0, count unchanged: the
 * index, or the negative search result. */
int32_t DSZeroByContent(DynSet *set, uintptr_t value);
/* Removes an equal element from a sorted set, keeping the order: the index,
 * or the negative search result. */
int32_t DSRemoveByContentOrdered(DynSet *set, uintptr_t value, DSCompareProc cmp);
/* Removes the first equal element of an unsorted set, moving the last one
 * into its place: the index, or the negative search result. */
int32_t DSRemoveByContent(DynSet *set, uintptr_t value);

#ifdef __cplusplus
}
#endif

#endif
