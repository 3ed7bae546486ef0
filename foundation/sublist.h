/* The subscription tree: subscriptions (Subj, possibly with wildcards) and
 * the caller's items stored under them, matched against published subjects.
 *
 * Wildcards in a stored subscription: "*" as a whole token matches exactly
 * one token; ">" as the last token matches one or more further tokens (a ">"
 * elsewhere is an ordinary token).
 *
 * Shape: a node per subscription prefix. A subscription t1..tn is stored in
 * the items table of the node reached through t1..tn-1, under tn; children
 * tables lead from a token to the next node. Each node's (parent, key) pair
 * names its entry in the parent, which is how subjects are rebuilt.
 *
 * Ownership: the tree owns its nodes and token copies; items are the
 * caller's non-null pointers, never freed here. A SubListHandle, filled by
 * subListInsert and kept by the caller, stays valid while its entry is
 * stored; subListDeleteItem frees its key (and so every handle of the same
 * subscription and item). To destroy a tree, collect its items with a full
 * subListFind, delete each through its handle, then destroy the root.
 *
 * Subjects given here must be well formed (see subjValidate).
 *
 * Re-entrancy: a callback must not insert into or delete from the tree it
 * is called from; collect what to remove (DynSet) and remove it afterwards. */
#ifndef ZEPHYL_FOUNDATION_SUBLIST_H
#define ZEPHYL_FOUNDATION_SUBLIST_H

#include <stdint.h>

#include "foundation/assoc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SubList {
  Assoc *children;         /* token -> child SubList */
  Assoc *items;            /* last token -> items of subscriptions ending here */
  struct SubList *parent;  /* null for the root */
  const char *key;         /* the parent's copy of this node's token; null for the root */
} SubList;

typedef struct SubListHandle {
  SubList *node;    /* node whose items table holds the entry */
  const char *key;  /* the items table's copy of the last token; null: nothing stored */
} SubListHandle;

/* Called per reported item. subListFind and subListFindWC stop at the first
 * nonzero result and return it; subListMatch ignores results. */
typedef int32_t (*SubListProc)(void *arg, void *item);

/* A new empty tree, or null when memory runs out. */
SubList *subListCreate(void);
/* Frees this one node and its tables, not its children or items. */
void subListDestroy(SubList *node);
/* Stores item under subj and fills *handle: 1, or 0 when memory ran out or
 * subj has no tokens (then nothing is stored and handle->key is null). */
int32_t subListInsert(SubList *root, SubListHandle *handle, const void *subj, void *item);
/* Removes every entry of the handle's subscription holding item, then frees
 * the nodes left empty up to (not including) the root. The handle is
 * cleared when entries went, so a second delete through it does nothing. */
void subListDeleteItem(SubListHandle *handle, void *item);
/* Calls proc for every entry whose subscription matches subj, once per
 * entry (an item under two matching subscriptions comes twice). */
void subListMatch(SubList *root, const void *subj, SubListProc proc, void *arg);
/* The entries stored under exactly subj (wildcards as plain tokens), or all
 * entries, node by node in pre-order, when subj is null. */
int32_t subListFind(SubList *root, const void *subj, SubListProc proc, void *arg, int32_t sorted);
/* The entries whose subscription the pattern covers, the pattern's "*" and
 * ">" acting as wildcards too; ">" entries met on the way may come twice. A
 * null pattern or one without tokens walks the whole tree. */
int32_t subListFindWC(SubList *root, const void *pattern, SubListProc proc, void *arg, int32_t sorted);
/* Rebuilds the handle's subscription as a Subj: its length (below size), or -1. */
int32_t subListSubject(const SubListHandle *handle, void *buf, int32_t size);
/* Writes the subscription as text with its NUL: the text length (at most
 * size - 3), or -1 with nothing written outside buf. */
int32_t subListSubjectString(const SubListHandle *handle, char *buf, int32_t size, char sep);
/* The number of entries stored under exactly the handle's subscription. */
int32_t subListNumSameItems(const SubListHandle *handle);

#ifdef __cplusplus
}
#endif

#endif
