/*
 * Binds signed 32-bit keys to the shared open-addressing table and exports the result as C
 * functions. IDictTraits tells the table how such a key is hashed, compared and marked empty. Both
 * stores pass through StoreKey and differ only in the compare flag, which decides whether an
 * existing entry of the key is found and overwritten. The entry points do no locking, and those
 * other than create and destroy need a non-null table.
 */
#include "foundation/idict.h"

#include "foundation/hashtable.h"

namespace {

struct IDictTraits {
  using Header = IDict;
  using Entry = IDictEntry;
  using Key = int32_t;

  static bool IsEmpty(const Entry &e) { return e.key == IDICT_EMPTY_KEY; }
  static void MarkEmpty(Entry &e) { e.key = IDICT_EMPTY_KEY, e.value = nullptr; }
  static bool Refused(Key key) { return key == IDICT_EMPTY_KEY; }
  static Key KeyOf(const Entry &e) { return e.key; }
  static bool Equal(const Entry &e, Key key) { return e.key == key; }
  static bool Claim(Entry &e, Key key) { return e.key = key, true; }
  static void Release(Entry &) {}
  // Compares instead of subtracting, since the difference of two distant keys, such as 2000000000
  // and -2000000000, overflows 32 bits.
  static int Order(const Entry &a, const Entry &b) { return a.key < b.key ? -1 : (a.key > b.key ? 1 : 0); }

  // The truncating remainder made positive: k and -k share a home slot.
  static int32_t Home(Key key, int32_t size) {
    // With 11 slots, 14 and -14 leave 3 and -3, so both start at slot 3. Negating cannot overflow
    // because the remainder is smaller than size.
    int32_t r = key % size;
    return r < 0 ? -r : r;
  }
};

using Table = openhash::Table<IDictTraits>;

int32_t StoreKey(IDict *d, int32_t key, void *value, bool compare) {
  int32_t stored = 0;
  return Table::Store(d, key, value, compare, &stored) ? stored : 0;
}

}  // namespace

extern "C" IDict *idictCreate(int32_t n) { return Table::Create(n); }
extern "C" void idictDestroy(IDict *d) { Table::Destroy(d); }
extern "C" int32_t idictNumItems(const IDict *d) { return d->count; }
extern "C" int32_t idictInsert(IDict *d, int32_t key, void *value) { return StoreKey(d, key, value, false); }
extern "C" int32_t idictSet(IDict *d, int32_t key, void *value) { return StoreKey(d, key, value, true); }

extern "C" void *idictGet(const IDict *d, int32_t key) {
  const IDictEntry *e = Table::Find(d, key);
  return e == nullptr ? nullptr : e->value;
}

extern "C" int32_t idictLookup(const IDict *d, int32_t key, IDictProc proc, void *arg) {
  return Table::Lookup(d, key, proc, arg);
}

extern "C" void idictDelete(IDict *d, int32_t key, void *value) {
  if (key != IDICT_EMPTY_KEY) Table::Delete(d, key, value);
}

extern "C" int32_t idictForAll(const IDict *d, IDictProc proc, void *arg, int32_t sorted) {
  return Table::ForAll(d, proc, arg, sorted != 0);
}
