// The open-addressing multimap shared by Assoc and IDict (C++ only).
//
// Both tables are this one algorithm over a different key: a Traits class
// says how a key is hashed, compared, copied into a slot and released, and
// how an empty slot looks. Probing is linear from the key's home slot; at
// most half the slots are used after a store, and at least one slot is
// always empty, so every probe ends. Stores that compare keys (Set) stop at
// the first entry of the key, Insert at the first empty slot of the run.
//
// Table ownership and the walk rule are those of the C interfaces
// (foundation/assoc.h, foundation/idict.h).
#ifndef ZEPHYL_FOUNDATION_HASHTABLE_H
#define ZEPHYL_FOUNDATION_HASHTABLE_H

#include <cstdint>
#include <cstdlib>

namespace openhash {

constexpr int32_t kMinSlots = 11;

template <typename Traits>
struct Table {
  using Header = typename Traits::Header;
  using Entry = typename Traits::Entry;
  using Key = typename Traits::Key;

  static int32_t Next(const Header *t, int32_t i) { return i + 1 == t->size ? 0 : i + 1; }
  static int64_t Count(const Header *t) { return static_cast<int64_t>(t->count); }

  // A slot array of n empty slots, or null.
  static Entry *NewSlots(int32_t n) {
    Entry *slots = static_cast<Entry *>(malloc(static_cast<size_t>(n) * sizeof(Entry)));
    if (slots != nullptr) {
      for (int32_t i = 0; i < n; i++) Traits::MarkEmpty(slots[i]);
    }
    return slots;
  }

  static Header *Create(int64_t n) {
    if (n < kMinSlots) n = kMinSlots;
    if (n > INT32_MAX) return nullptr;
    Header *t = static_cast<Header *>(malloc(sizeof(Header)));
    if (t == nullptr) return nullptr;
    t->slots = NewSlots(static_cast<int32_t>(n));
    if (t->slots == nullptr) {
      free(t);
      return nullptr;
    }
    t->count = 0;
    t->size = static_cast<int32_t>(n);
    return t;
  }

  static void Destroy(Header *t) {
    if (t == nullptr) return;
    for (int32_t i = 0; i < t->size; i++) {
      if (!Traits::IsEmpty(t->slots[i])) Traits::Release(t->slots[i]);
    }
    free(t->slots);
    free(t);
  }

  // The first empty slot from the key's home slot on or, when compare is
  // set, the first slot holding the key, whichever comes first.
  static int32_t Probe(const Header *t, Key key, bool compare) {
    int32_t i = Traits::Home(key, t->size);
    while (!Traits::IsEmpty(t->slots[i]) && !(compare && Traits::Equal(t->slots[i], key))) i = Next(t, i);
    return i;
  }

  // Moves every entry into a table of three times the count slots (at least
  // the minimum), in slot order, each to the first empty slot of its run.
  // False when the new array cannot be had; the table is unchanged then.
  static bool Rebuild(Header *t) {
    int64_t n = 3 * Count(t);
    if (n < kMinSlots) n = kMinSlots;
    if (n > INT32_MAX) return false;
    Entry *slots = NewSlots(static_cast<int32_t>(n));
    if (slots == nullptr) return false;
    Header grown = *t;
    grown.slots = slots;
    grown.size = static_cast<int32_t>(n);
    for (int32_t i = 0; i < t->size; i++) {
      if (!Traits::IsEmpty(t->slots[i])) slots[Probe(&grown, Traits::KeyOf(t->slots[i]), false)] = t->slots[i];
    }
    free(t->slots);
    t->slots = slots;
    t->size = grown.size;
    return true;
  }

  // Insert (compare false) or Set (compare true). False when nothing was
  // stored; else *stored is the key as the table holds it (a rebuild moves
  // entries but not the Assoc key copies).
  static bool Store(Header *t, Key key, void *value, bool compare, Key *stored) {
    if (Traits::Refused(key) || value == nullptr) return false;
    int32_t i = Probe(t, key, compare);
    if (Traits::IsEmpty(t->slots[i])) {
      // Keep one slot empty so that every probe ends. Only reached after
      // earlier rebuilds failed for want of memory: grow now or refuse.
      if (Count(t) + 2 > t->size) {
        if (!Rebuild(t)) return false;
        i = Probe(t, key, compare);
      }
      if (!Traits::Claim(t->slots[i], key)) return false;
      t->count++;
    }
    t->slots[i].value = value;
    *stored = Traits::KeyOf(t->slots[i]);
    if (2 * Count(t) > t->size) Rebuild(t);  // on failure the table stays as it is
    return true;
  }

  // Empties slot d, then moves each later entry of the run (wrapping) into
  // the first empty slot that its own probe now meets before its position,
  // so that no run is broken.
  static void DeleteSlot(Header *t, int32_t d) {
    Traits::Release(t->slots[d]);
    Traits::MarkEmpty(t->slots[d]);
    t->count--;
    for (int32_t j = Next(t, d); j != d && !Traits::IsEmpty(t->slots[j]); j = Next(t, j)) {
      for (int32_t i = Traits::Home(Traits::KeyOf(t->slots[j]), t->size); i != j; i = Next(t, i)) {
        if (Traits::IsEmpty(t->slots[i])) {
          t->slots[i] = t->slots[j];
          Traits::MarkEmpty(t->slots[j]);
          break;
        }
      }
    }
  }

  // Deletes the entries of key that hold value (any value when null). The
  // key must not be one of the table's own copies (see assocDelete).
  static void Delete(Header *t, Key key, void *value) {
    int32_t i = Probe(t, key, true);
    while (!Traits::IsEmpty(t->slots[i])) {
      if (Traits::Equal(t->slots[i], key) && (value == nullptr || t->slots[i].value == value)) {
        DeleteSlot(t, i);  // examine i again: another entry may have moved in
      } else {
        i = Next(t, i);
      }
    }
  }

  static Entry *Find(const Header *t, Key key) {
    if (Traits::Refused(key)) return nullptr;
    int32_t i = Probe(t, key, true);
    return Traits::IsEmpty(t->slots[i]) ? nullptr : &t->slots[i];
  }

  template <typename Proc>
  static int32_t Lookup(const Header *t, Key key, Proc proc, void *arg) {
    if (Traits::Refused(key)) return 0;
    for (int32_t i = Probe(t, key, true); !Traits::IsEmpty(t->slots[i]); i = Next(t, i)) {
      if (!Traits::Equal(t->slots[i], key)) continue;
      int32_t r = proc(arg, Traits::KeyOf(t->slots[i]), t->slots[i].value);
      if (r != 0) return r;
    }
    return 0;
  }

  static int32_t CountOfKey(const Header *t, Key key) {
    int32_t n = 0;
    auto countOne = [](void *arg, Key, void *) -> int32_t {
      ++*static_cast<int32_t *>(arg);
      return 0;
    };
    Lookup(t, key, countOne, &n);
    return n;
  }

  static int OrderOfSlots(const void *a, const void *b) {
    return Traits::Order(**static_cast<Entry *const *>(a), **static_cast<Entry *const *>(b));
  }

  template <typename Proc>
  static int32_t ForAll(const Header *t, Proc proc, void *arg, bool sorted) {
    if (t->count == 0) return 0;
    Entry **order = sorted ? static_cast<Entry **>(malloc(static_cast<size_t>(Count(t)) * sizeof(Entry *))) : nullptr;
    if (order == nullptr) {
      for (int32_t i = 0; i < t->size; i++) {
        if (Traits::IsEmpty(t->slots[i])) continue;
        int32_t r = proc(arg, Traits::KeyOf(t->slots[i]), t->slots[i].value);
        if (r != 0) return r;
      }
      return 0;
    }
    int64_t collected = 0;
    for (int32_t i = 0; i < t->size && collected < Count(t); i++) {
      if (!Traits::IsEmpty(t->slots[i])) order[collected++] = &t->slots[i];
    }
    qsort(order, static_cast<size_t>(collected), sizeof(Entry *), OrderOfSlots);
    int32_t r = 0;
    for (int64_t i = 0; i < collected && i < Count(t) && r == 0; i++) {
      r = proc(arg, Traits::KeyOf(*order[i]), order[i]->value);
    }
    free(order);
    return r;
  }
};

}  // namespace openhash

#endif
