/* Intrusive doubly linked list.
 *
 * Every element record starts with a ListOpElem (its links), so linking and
 * unlinking never allocate; the list header is embedded in the owner's
 * record. The element parameters take the caller's record pointers as they
 * are (void *), which must point at that leading ListOpElem.
 *
 * Ownership: the list neither allocates nor frees elements. An element is in
 * at most one list at a time; putting it into a second list, or removing it
 * from a list it is not in, is the caller's error and goes undetected.
 *
 * Every operation stores its outcome in listOp_err: 0, or -2 when a null
 * position was given for a non-empty list (nothing changes then). No walk
 * is provided: a caller walking head to tail must fetch next before it
 * unlinks the current element. Single-threaded. */
#ifndef ZEPHYL_FOUNDATION_LISTOP_H
#define ZEPHYL_FOUNDATION_LISTOP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ListOpElem {
  struct ListOpElem *next; /* null for the last element */
  struct ListOpElem *prev; /* null for the first element */
} ListOpElem;

typedef struct ListOpList {
  ListOpElem *head; /* null when empty */
  ListOpElem *tail; /* null when empty */
} ListOpList;

extern int32_t listOp_err;

void listOp_Init(ListOpList *list);
/* Links elem in front of before; a null before is valid only on an empty list. */
void listOp_Insert(ListOpList *list, void *before, void *elem);
/* Links elem behind after; a null after is valid only on an empty list. */
void listOp_Append(ListOpList *list, void *after, void *elem);
/* Unlinks elem, which must be in list, and clears its links. */
void listOp_Remove(ListOpList *list, void *elem);

#ifdef __cplusplus
}
#endif

#endif
