// Allocation failures inside the foundation: the tables and the tree must
// stay consistent and usable, and report what was not stored. The test
// target wraps malloc, calloc, realloc and strdup (see CMakeLists.txt), so
// that only the foundation library's own allocations can be made to fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/assoc.h"
#include "foundation/dynset.h"
#include "foundation/subject.h"
#include "foundation/sublist.h"

namespace {

// Allocations left before every further one fails; negative: never fail.
long allowance = -1;
bool keyCopiesFail = true;  // whether strdup counts as well

bool Refuse() {
  if (allowance < 0) return false;
  if (allowance == 0) return true;
  allowance--;
  return false;
}

struct FailingAllocations {
  explicit FailingAllocations(long allowed, bool keys = true) {
    allowance = allowed;
    keyCopiesFail = keys;
  }
  ~FailingAllocations() { allowance = -1; }
};

}  // namespace

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
char *__real_strdup(const char *);
void *__wrap_malloc(size_t n) { return Refuse() ? nullptr : __real_malloc(n); }
void *__wrap_calloc(size_t n, size_t size) { return Refuse() ? nullptr : __real_calloc(n, size); }
void *__wrap_realloc(void *p, size_t n) { return Refuse() ? nullptr : __real_realloc(p, n); }
char *__wrap_strdup(const char *s) { return keyCopiesFail && Refuse() ? nullptr : __real_strdup(s); }
}

namespace {

void *Value(uintptr_t v) { return reinterpret_cast<void *>(v); }

TEST(OutOfMemory, AssocKeepsAnEmptySlotWhenItCannotGrow) {
  Assoc *a = assocCreate(0);
  int stored = 0;
  {
    FailingAllocations noSlots(0, false);  // key copies succeed, rebuilds fail
    for (uintptr_t i = 1; i <= 20; i++) {
      if (assocInsert(a, std::to_string(i).c_str(), Value(i)) != nullptr) stored++;
    }
  }
  EXPECT_EQ(10, stored) << "stores until one empty slot is left, then refuses";
  EXPECT_EQ(11, a->size);
  EXPECT_EQ(10u, assocNumItems(a));
  for (uintptr_t i = 1; i <= 10; i++) EXPECT_EQ(Value(i), assocGet(a, std::to_string(i).c_str()));
  EXPECT_EQ(nullptr, assocGet(a, "11")) << "the probe of a missing key ends";

  {
    FailingAllocations noKeys(0);
    EXPECT_EQ(nullptr, assocInsert(a, "new", Value(99)));
  }
  EXPECT_EQ(10u, assocNumItems(a));
  ASSERT_NE(nullptr, assocInsert(a, "11", Value(11))) << "usable again once memory is back";
  EXPECT_EQ(30, a->size) << "grown to three times the count before storing";
  assocDestroy(a);

  FailingAllocations header(0);
  EXPECT_EQ(nullptr, assocCreate(0));
  allowance = 1;  // the header but not its slots
  EXPECT_EQ(nullptr, assocCreate(0));
}

TEST(OutOfMemory, DynSetUnchangedWhenItCannotGrow) {
  DynSet set{0, 0, nullptr};
  {
    FailingAllocations none(0);
    EXPECT_EQ(0, DSAdd(&set, 5));
    EXPECT_EQ(0, DSAddOrdered(&set, 5, nullptr));
  }
  EXPECT_EQ(0, set.count);
  EXPECT_EQ(nullptr, set.elements);
  for (uintptr_t v = 1; v <= 4; v++) ASSERT_EQ(1, DSAdd(&set, v));
  {
    FailingAllocations none(0);
    EXPECT_EQ(0, DSAddOrdered(&set, 9, nullptr));
  }
  EXPECT_EQ(4, set.count);
  EXPECT_EQ(4, set.capacity);
  free(set.elements);
}

std::string Subscriptions(SubList *root) {
  std::string all;
  subListFind(root, nullptr, [](void *arg, void *item) {
    *static_cast<std::string *>(arg) += static_cast<const char *>(item);
    *static_cast<std::string *>(arg) += " ";
    return 0;
  }, &all, 1);
  return all;
}

// Every allocation of an insert fails in turn: the tree keeps only whole
// subscriptions and prunes the nodes the failed insert made.
TEST(OutOfMemory, FailedInsertLeavesTheTreeConsistent) {
  SubList *root = subListCreate();
  uint8_t kept[100], added[100];
  ASSERT_GT(subjFromString(kept, sizeof kept, "a.b.x", '.'), 0);
  ASSERT_GT(subjFromString(added, sizeof added, "a.b.c.d.e", '.'), 0);
  char keptName[] = "a.b.x", addedName[] = "a.b.c.d.e";
  SubListHandle keptHandle, handle;
  ASSERT_EQ(1, subListInsert(root, &keptHandle, kept, keptName));

  long allowed = 0;
  for (;; allowed++) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
    int32_t r;
    {
      FailingAllocations some(allowed);
      r = subListInsert(root, &handle, added, addedName);
    }
    if (r == 0) {
      EXPECT_EQ(nullptr, handle.key);
      EXPECT_EQ("a.b.x ", Subscriptions(root));
      SubList *a = static_cast<SubList *>(assocGet(root->children, "a"));
      ASSERT_NE(nullptr, a);
      SubList *b = static_cast<SubList *>(assocGet(a->children, "b"));
      ASSERT_NE(nullptr, b);
      EXPECT_EQ(0u, assocNumItems(b->children)) << "new nodes pruned";
      continue;
    }
    EXPECT_EQ("a.b.x a.b.c.d.e ", Subscriptions(root));
    subListDeleteItem(&handle, addedName);
    break;
  }
  EXPECT_GE(allowed, 10) << "each node needs several allocations";
  subListDeleteItem(&keptHandle, keptName);
  EXPECT_EQ(0u, assocNumItems(root->children));
  subListDestroy(root);
}

}  // namespace
