/*
 * Keeps items in a tree of subject tokens and finds them by exact subject or by wildcard. A node
 * holds a table of child nodes and a table of items, both keyed by token: all tokens of a subject
 * but the last choose children, and the last is the key of the item. Match goes from a published
 * subject to stored patterns, while FindCovered goes from a pattern to stored subjects; both pass
 * one Search down the recursion, whose level says which token is compared. An insert fills a
 * handle with node and key, from which deletion and the rebuilding of the subject climb the parent
 * links. Nodes left empty are pruned upwards, but the root stays.
 */
#include "foundation/sublist.h"

#include <cstdlib>
#include <cstring>

#include "foundation/subject.h"
#include "foundation/zppkt.h"

namespace {

// The tokens of a Subj, found in one pass; at[1] is the first token.
struct Tokens {
  explicit Tokens(const void *subj) : n(subj == nullptr ? 0 : subjNumTokens(subj)) {
    if (n == 0) return;
    const unsigned char *p = static_cast<const unsigned char *>(subj) + SUBJ_HEADER_SIZE;
    // The pointers lead into the caller's Subj, so they last only as long as it does. For
    // "HI.World" at[1] is byte 4 and at[2] is byte 8; at[0] is never set.
    for (int32_t i = 1; i <= n; i++) {
      at[i] = reinterpret_cast<const char *>(p + 1);
      p += zp_get_u8(p);
    }
  }
  int32_t n;
  const char *at[SUBJ_MAX_TOKENS + 1];
};

// A wildcard must be the whole token: "*a" is an ordinary one.
bool IsToken(const char *token, char wildcard) { return token[0] == wildcard && token[1] == '\0'; }
bool IsAny(const char *token) { return IsToken(token, '*'); }
bool IsRest(const char *token) { return IsToken(token, '>'); }

const char *const kAny = "*";
const char *const kRest = ">";

// The state of one walk, on the entry operation's stack.
struct Search {
  SubListProc proc;
  void *arg;
  bool sorted;
  bool ignoreResults;  // matching visits every entry whatever proc says
  const Tokens *tokens;
  int32_t level;       // 1-based; the token compared at the current node
};

int32_t ReportItem(void *arg, const char *, void *item) {
  Search *s = static_cast<Search *>(arg);
  int32_t r = s->proc(s->arg, item);
  return s->ignoreResults ? 0 : r;
}

// Entries of one token, in probe order.
int32_t ReportUnder(Search *s, const SubList *node, const char *token) {
  return assocLookup(node->items, token, ReportItem, s);
}

int32_t ReportAll(Search *s, const SubList *node) { return assocForAll(node->items, ReportItem, s, s->sorted); }

// Runs walk on every child, one level down.
int32_t WalkChildren(Search *s, const SubList *node, AssocProc walk) {
  // The level is put back even when the walk stops early, so that the caller's next branch
  // compares the right token.
  s->level++;
  int32_t r = assocForAll(node->children, walk, s, s->sorted);
  s->level--;
  return r;
}

template <typename Walk>
int32_t WalkChild(Search *s, const SubList *node, const char *token, Walk walk) {
  // subListInsert looks a token up before it adds a child, so there is one child per token and the
  // first entry is enough.
  const SubList *child = static_cast<const SubList *>(assocGet(node->children, token));
  if (child == nullptr) return 0;
  s->level++;
  int32_t r = walk(s, child);
  s->level--;
  return r;
}

// Pre-order: a node's own entries, then each child's subtree in turn.
int32_t FullWalk(Search *s, const SubList *node) {
  int32_t r = ReportAll(s, node);
  if (r != 0) return r;
  return WalkChildren(s, node, [](void *arg, const char *, void *child) {
    return FullWalk(static_cast<Search *>(arg), static_cast<const SubList *>(child));
  });
}

void Match(Search *s, const SubList *node) {
  const int32_t n = s->tokens->n;
  const char *t = s->tokens->at[s->level];
  // A stored ">" stands for one or more remaining tokens, so it is reported at every node on the
  // way: "a.>" matches "a.b" and "a.b.c", but not "a". When the last token is itself ">", the
  // report of t below covers these entries.
  if (!IsRest(t)) ReportUnder(s, node, kRest);
  if (s->level == n) {
    ReportUnder(s, node, t);
    // Without this test a subject ending in "*" would report the same entries twice; the test
    // before the second descent does the same for whole subtrees.
    if (!IsAny(t)) ReportUnder(s, node, kAny);
    return;
  }
  auto match = [](Search *search, const SubList *child) {
    Match(search, child);
    return 0;
  };
  WalkChild(s, node, t, match);
  if (!IsAny(t)) WalkChild(s, node, kAny, match);
}

int32_t FindCovered(Search *s, const SubList *node);

int32_t FindCoveredInChild(void *arg, const char *, void *child) {
  return FindCovered(static_cast<Search *>(arg), static_cast<const SubList *>(child));
}

// Stored wildcards count as well as the subjects the pattern covers: below node "a", the pattern
// "a.b" reports "a.>", then "a.b", then "a.*". The first nonzero result ends the search.
int32_t FindCovered(Search *s, const SubList *node) {
  const int32_t n = s->tokens->n;
  if (s->level > n) return FullWalk(s, node);  // below a trailing ">" of the pattern
  int32_t r = ReportUnder(s, node, kRest);
  if (r != 0) return r;
  const char *t = s->tokens->at[s->level];
  if (IsRest(t)) {
    r = ReportAll(s, node);
    // For the pattern "a.>" the items of node "a" are its two-token subjects; its children are
    // entered at level 3, past the two tokens, and so are walked whole.
    return r != 0 ? r : WalkChildren(s, node, FindCoveredInChild);
  }
  if (s->level == n) {
    if (IsAny(t)) return ReportAll(s, node);
    r = ReportUnder(s, node, t);
    return r != 0 ? r : ReportUnder(s, node, kAny);
  }
  // A "*" before the end opens every child but still uses up exactly one level.
  if (IsAny(t)) return WalkChildren(s, node, FindCoveredInChild);
  r = WalkChild(s, node, t, FindCovered);
  return r != 0 ? r : WalkChild(s, node, kAny, FindCovered);
}

// Frees node and its empty ancestors, up to but not including the root.
void Prune(SubList *node) {
  // Removing a node may leave its parent empty, hence the loop. The parent is read and the entry
  // removed before the node is freed; passing node as the value limits the deletion to the entry
  // that points to it.
  while (node->parent != nullptr && assocNumItems(node->children) == 0 && assocNumItems(node->items) == 0) {
    SubList *parent = node->parent;
    assocDelete(parent->children, node->key, node);
    subListDestroy(node);
    node = parent;
  }
}

int32_t RebuildSubject(const SubList *node, const char *key, void *buf, int32_t size) {
  // The recursion climbs to the root first and appends tokens on the way back, so they come out in
  // subject order. A negative size becomes 0, which subjCreate refuses, instead of a huge unsigned
  // number. As subjAddToken leaves a byte free, the 14 bytes of "HI.World" need a size of 15.
  int32_t r = node->parent == nullptr ? subjCreate(buf, size < 0 ? 0u : static_cast<uint32_t>(size))
                                      : RebuildSubject(node->parent, node->key, buf, size);
  return r < 0 ? -1 : subjAddToken(buf, size, key);
}

// Writes the text of the subscription (node's prefix, then key) into buf:
// its length, or -1 unless length + 2 is below size.
int32_t RebuildText(const SubList *node, const char *key, char *buf, int64_t size, char sep) {
  int64_t len = static_cast<int64_t>(strlen(key));
  // "HI.World" has 8 characters and needs a size of 11: the parent call gets 11 - 5 - 1 = 5, and 2
  // + 2 is below 5. Every check runs before the first write, so a failure leaves buf untouched.
  if (len + 2 >= size) return -1;
  int32_t at = 0;
  if (node->parent != nullptr) {
    // The parent's text must leave room for the separator and this token.
    int32_t prefix = RebuildText(node->parent, node->key, buf, size - len - 1, sep);
    if (prefix < 0) return -1;
    // Overwrites the NUL that ended the parent's text.
    buf[prefix] = sep;
    at = prefix + 1;
  }
  memcpy(buf + at, key, static_cast<size_t>(len) + 1);
  return at + static_cast<int32_t>(len);
}

}  // namespace

extern "C" SubList *subListCreate(void) {
  // The zeroed node has a null parent, which marks a root until subListInsert links it, and null
  // tables, which subListDestroy skips if creation fails halfway.
  SubList *node = static_cast<SubList *>(calloc(1, sizeof(SubList)));
  if (node == nullptr) return nullptr;
  node->children = assocCreate(10);
  node->items = assocCreate(10);
  if (node->children == nullptr || node->items == nullptr) {
    subListDestroy(node);
    return nullptr;
  }
  return node;
}

extern "C" void subListDestroy(SubList *node) {
  if (node == nullptr) return;
  if (node->children != nullptr) assocDestroy(node->children);
  if (node->items != nullptr) assocDestroy(node->items);
  free(node);
}

extern "C" int32_t subListInsert(SubList *root, SubListHandle *handle, const void *subj, void *item) {
  // Cleared first, so that after a failed insert the other handle functions see a null key and do
  // nothing.
  handle->node = nullptr;
  handle->key = nullptr;
  Tokens tokens(subj);
  if (tokens.n == 0) return 0;
  SubList *node = root;
  for (int32_t level = 1; level < tokens.n; level++) {
    SubList *child = static_cast<SubList *>(assocGet(node->children, tokens.at[level]));
    if (child == nullptr) {
      child = subListCreate();
      const char *key = child == nullptr ? nullptr : assocInsert(node->children, tokens.at[level], child);
      if (key == nullptr) {
        // The child is not linked yet, so Prune would not reach it; it is null here if its
        // creation failed.
        subListDestroy(child);
        Prune(node);  // drops the nodes this call made, which are still empty
        return 0;
      }
      // Keeps the table's own copy of the token, since tokens.at points into the caller's buffer.
      child->key = key;
      child->parent = node;
    }
    node = child;
  }
  const char *key = assocInsert(node->items, tokens.at[tokens.n], item);
  if (key == nullptr) {
    Prune(node);
    return 0;
  }
  handle->node = node;
  handle->key = key;
  return 1;
}

extern "C" void subListDeleteItem(SubListHandle *handle, void *item) {
  if (handle->key == nullptr) return;
  SubList *node = handle->node;
  // The count before and after tells whether an entry was removed.
  uint32_t before = assocNumItems(node->items);
  assocDelete(node->items, handle->key, item);
  if (assocNumItems(node->items) == before) return;  // not this handle's item: the key lives on
  // The key went with the entry; forget it so that the handle cannot reach it.
  handle->node = nullptr;
  handle->key = nullptr;
  Prune(node);
}

extern "C" void subListMatch(SubList *root, const void *subj, SubListProc proc, void *arg) {
  Tokens tokens(subj);
  // Match reads at[1] at once, which is unset for a subject without tokens.
  if (tokens.n == 0) return;
  Search s{proc, arg, false, true, &tokens, 1};
  Match(&s, root);
}

extern "C" int32_t subListFind(SubList *root, const void *subj, SubListProc proc, void *arg, int32_t sorted) {
  Tokens tokens(subj);
  Search s{proc, arg, sorted != 0, false, &tokens, 1};
  // A null subject asks for the whole tree, while an empty Subj finds nothing; both give n = 0, so
  // the pointer itself is tested.
  if (subj == nullptr) return FullWalk(&s, root);
  if (tokens.n == 0) return 0;
  const SubList *node = root;
  for (int32_t level = 1; level < tokens.n && node != nullptr; level++) {
    node = static_cast<const SubList *>(assocGet(node->children, tokens.at[level]));
  }
  // Wildcards are plain text here: "a.*" finds only entries stored as "a.*". They come in probe
  // order, so sorted matters only to the full walk.
  return node == nullptr ? 0 : ReportUnder(&s, node, tokens.at[tokens.n]);
}

extern "C" int32_t subListFindWC(SubList *root, const void *pattern, SubListProc proc, void *arg, int32_t sorted) {
  Tokens tokens(pattern);
  Search s{proc, arg, sorted != 0, false, &tokens, 1};
  return FindCovered(&s, root);  // no tokens: level 1 is already below the pattern
}

extern "C" int32_t subListSubject(const SubListHandle *handle, void *buf, int32_t size) {
  if (handle->key == nullptr) return -1;
  return RebuildSubject(handle->node, handle->key, buf, size);
}

extern "C" int32_t subListSubjectString(const SubListHandle *handle, char *buf, int32_t size, char sep) {
  if (handle->key == nullptr) return -1;
  return RebuildText(handle->node, handle->key, buf, size, sep);
}

extern "C" int32_t subListNumSameItems(const SubListHandle *handle) {
  if (handle->key == nullptr) return 0;
  // Entries with the same node and key have the same full subject, so this handle's own entry is
  // counted too.
  return assocNumItemsOfKey(handle->node->items, handle->key);
}
