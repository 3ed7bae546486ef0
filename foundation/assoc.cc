/*
 * Adapts the generic open-addressing table to C-string keys: the traits supply hashing, comparison
 * and key ownership, and the exported C functions forward to it. Insert and set share one store
 * path, differing only in whether an existing key is looked for first. Deletion alone does work of
 * its own, shielding its search key from the frees it causes.
 */
#include "foundation/assoc.h"

#include <cstdlib>
#include <cstring>

#include "foundation/hashtable.h"

namespace {

struct AssocTraits {
  using Header = Assoc;
  using Entry = AssocEntry;
  using Key = const char *;

  static bool IsEmpty(const Entry &e) { return e.key == nullptr; }
  static void MarkEmpty(Entry &e) { e.key = nullptr, e.value = nullptr; }
  static bool Refused(Key key) { return key == nullptr; }
  static Key KeyOf(const Entry &e) { return e.key; }
  static bool Equal(const Entry &e, Key key) { return strcmp(e.key, key) == 0; }
  // When strdup fails, e.key becomes null, which is also the empty mark, so a failed claim leaves
  // no half-filled entry.
  static bool Claim(Entry &e, Key key) { return (e.key = strdup(key)) != nullptr; }
  static void Release(Entry &e) { free(e.key); }
  static int Order(const Entry &a, const Entry &b) { return strcmp(a.key, b.key); }

  // Shift-and-XOR over every byte; the shift steps by 5 and folds back by 23
  // once it passes 23, so no bit of a byte lands above bit 30.
  static int32_t Home(Key key, int32_t size) {
    uint32_t h = 0;
    // Shifts run 0, 5, 10, 15, 20, 2, 7 and so on. For "ab", 97 ^ (98 << 5) gives 3105, so with 11
    // slots the home is 3105 % 11 = 3.
    unsigned shift = 0;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(key); *c != 0; c++) {
      h ^= static_cast<uint32_t>(*c) << shift;
      shift += 5;
      if (shift > 23) shift -= 23;
    }
    return static_cast<int32_t>(h % static_cast<uint32_t>(size));
  }
};

using Table = openhash::Table<AssocTraits>;

const char *StoreKey(Assoc *a, const char *key, void *value, bool compare) {
  const char *stored = nullptr;
  return Table::Store(a, key, value, compare, &stored) ? stored : nullptr;
}

}  // namespace

extern "C" Assoc *assocCreate(int32_t n) { return Table::Create(n); }
extern "C" void assocDestroy(Assoc *a) { Table::Destroy(a); }
extern "C" uint32_t assocNumItems(const Assoc *a) { return a->count; }

extern "C" const char *assocInsert(Assoc *a, const char *key, void *value) {
  return StoreKey(a, key, value, false);
}

extern "C" const char *assocSet(Assoc *a, const char *key, void *value) {
  return StoreKey(a, key, value, true);
}

extern "C" void *assocGet(const Assoc *a, const char *key) {
  const AssocEntry *e = Table::Find(a, key);
  // Stored values are never null, so null can only mean that the key is absent.
  return e == nullptr ? nullptr : e->value;
}

extern "C" int32_t assocLookup(const Assoc *a, const char *key, AssocProc proc, void *arg) {
  return Table::Lookup(a, key, proc, arg);
}

extern "C" void assocDelete(Assoc *a, const char *key, void *value) {
  if (key == nullptr) return;
  // The key may be one of the table's own copies, which the first deletion
  // frees: compare against a private copy (on the stack for usual tokens).
  char small[256];
  size_t len = strlen(key);
  // Keys up to 255 bytes fit beside their terminator; longer ones go to the heap, and if that
  // allocation fails nothing is deleted.
  char *own = len < sizeof small ? small : static_cast<char *>(malloc(len + 1));
  if (own == nullptr) return;
  memcpy(own, key, len + 1);
  Table::Delete(a, own, value);
  if (own != small) free(own);
}

extern "C" int32_t assocForAll(const Assoc *a, AssocProc proc, void *arg, int32_t sorted) {
  return Table::ForAll(a, proc, arg, sorted != 0);
}

extern "C" int32_t assocNumItemsOfKey(const Assoc *a, const char *key) { return Table::CountOfKey(a, key); }
