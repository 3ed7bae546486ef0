/*
 * Runs one set of behaviour tests over two open-addressing multimaps, one keyed by strings and one
 * by 32-bit integers. An adapter for each table gives both the same static interface, and the
 * typed fixture and its tests call only that. Walks turns the C callbacks into vectors of pairs,
 * which the tests compare with expected pairs or with a std::multimap given the same operations.
 * The plain tests at the end go to the C functions directly and pin exact slots, because slot
 * order decides the order of an unsorted walk.
 */
#include "foundation/assoc.h"
#include "foundation/idict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

void *Value(uintptr_t v) { return reinterpret_cast<void *>(v); }

// The walks of both tables, collected as (key, value) pairs; CKey is the key
// type of the C callback, Api::CForAll and Api::CLookup call the C walks.
template <typename Api, typename Header, typename CKey, typename Key>
struct Walks {
  using Pairs = std::vector<std::pair<Key, void *>>;
  struct Seen {
    Pairs pairs;
    int stopAfter;  // calls before a result of 5; none when not positive
  };
  static int32_t Collect(void *arg, CKey key, void *value) {
    Seen *seen = static_cast<Seen *>(arg);
    // For the string table this copies the key into a std::string, so the collected pairs stay
    // valid after the entry is deleted.
    seen->pairs.emplace_back(key, value);
    // Counts down before testing: with stopAfter 2 the second call reaches 0 and returns 5, after
    // its pair was stored. A start of 0 goes to -1 and onwards, so the walk is not stopped.
    return --seen->stopAfter == 0 ? 5 : 0;
  }
  static std::pair<Pairs, int32_t> ForAll(Header *t, bool sorted, int stopAfter = 0) {
    Seen seen{{}, stopAfter};
    int32_t r = Api::CForAll(t, Collect, &seen, sorted);
    return {seen.pairs, r};
  }
  // The callback returns 0 throughout here, so any other result from the lookup would come from
  // the table itself.
  static Pairs Lookup(Header *t, const Key &k) {
    Seen seen{{}, 0};
    EXPECT_EQ(0, Api::CLookup(t, k, Collect, &seen));
    return seen.pairs;
  }
};

// One interface over both tables, so that each behaviour is tested once.
struct AssocApi : Walks<AssocApi, Assoc, const char *, std::string> {
  using Table = Assoc;
  using Key = std::string;
  static Table *Create(int32_t n) { return assocCreate(n); }
  static void Destroy(Table *t) { assocDestroy(t); }
  static bool Insert(Table *t, const Key &k, void *v) { return assocInsert(t, k.c_str(), v) != nullptr; }
  static bool Set(Table *t, const Key &k, void *v) { return assocSet(t, k.c_str(), v) != nullptr; }
  static void *Get(Table *t, const Key &k) { return assocGet(t, k.c_str()); }
  static void Delete(Table *t, const Key &k, void *v) { assocDelete(t, k.c_str(), v); }
  static int64_t Count(Table *t) { return assocNumItems(t); }
  // A null key marks a free slot, which is why the empty string can still be a real key.
  static bool IsEmpty(const AssocEntry &e) { return e.key == nullptr; }
  static Key KeyOf(const AssocEntry &e) { return e.key; }

  static int32_t CForAll(Assoc *t, AssocProc proc, void *arg, bool sorted) { return assocForAll(t, proc, arg, sorted); }
  static int32_t CLookup(Assoc *t, const Key &k, AssocProc proc, void *arg) { return assocLookup(t, k.c_str(), proc, arg); }
  static Key RandomKey(std::mt19937 &rng) {
    static const char *const keys[] = {"", "a", "b", "ab", "ba", "HI", "World", "*", ">", "_INBOX", "a.b", "zz",
                                       "abcdefghijklmnopqrstuvwxyz0123456789", "\xff\x80"};
    return keys[rng() % (sizeof keys / sizeof keys[0])];
  }
};

struct IDictApi : Walks<IDictApi, IDict, int32_t, int32_t> {
  using Table = IDict;
  using Key = int32_t;
  static Table *Create(int32_t n) { return idictCreate(n); }
  static void Destroy(Table *t) { idictDestroy(t); }
  // A successful insert answers the key and a refused one 0, which for key 0 look alike. Only then
  // is Get asked whether a value is there, so a refusal under key 0 shows only while that key
  // holds no other value.
  static bool Insert(Table *t, Key k, void *v) { return idictInsert(t, k, v) == k && (k != 0 || Get(t, k)); }
  static bool Set(Table *t, Key k, void *v) { return idictSet(t, k, v) == k && (k != 0 || Get(t, k)); }
  static void *Get(Table *t, Key k) { return idictGet(t, k); }
  static void Delete(Table *t, Key k, void *v) { idictDelete(t, k, v); }
  static int64_t Count(Table *t) { return idictNumItems(t); }
  static bool IsEmpty(const IDictEntry &e) { return e.key == IDICT_EMPTY_KEY; }
  static Key KeyOf(const IDictEntry &e) { return e.key; }

  static int32_t CForAll(IDict *t, IDictProc proc, void *arg, bool sorted) { return idictForAll(t, proc, arg, sorted); }
  static int32_t CLookup(IDict *t, Key k, IDictProc proc, void *arg) { return idictLookup(t, k, proc, arg); }
  static Key RandomKey(std::mt19937 &rng) {
    // Chosen to collide: in 11 slots 0, 11, -11 and 22 share home slot 0, and 7 and -7 share slot
    // 7. IDICT_EMPTY_KEY must stay out of this pool, since the table stores nothing under it.
    static const Key keys[] = {0, 1, -1, 7, -7, 11, -11, 22, 30, 31, 1000, INT32_MAX, INT32_MIN + 1, 123456789};
    return keys[rng() % (sizeof keys / sizeof keys[0])];
  }
};

template <typename Api>
class HashTableTest : public ::testing::Test {
 protected:
  using Key = typename Api::Key;
  using Model = std::multimap<Key, void *>;

  // Destroys whatever table points to at the end, so a test that replaces the table must destroy
  // the old one itself.
  void TearDown() override { Api::Destroy(table); }

  // Every entry is reachable: no empty slot between its home and its slot,
  // at most half the slots used, and the count matches the slots.
  void ExpectInvariants() {
    // Recounts the used slots instead of relying on the table's own counter, which is compared
    // with the result below.
    int64_t used = 0;
    for (int32_t i = 0; i < table->size; i++) {
      if (Api::IsEmpty(table->slots[i])) continue;
      used++;
      // Null can stand for "not found" because the tables refuse null values. The value identifies
      // the entry, so tests that call this must store distinct values.
      void *seen = nullptr;
      for (auto &p : Api::Lookup(table, Api::KeyOf(table->slots[i]))) {
        if (p.second == table->slots[i].value) seen = p.second;
      }
      ASSERT_NE(nullptr, seen) << "slot " << i << " unreachable";
    }
    ASSERT_EQ(used, Api::Count(table));
    // With 11 slots, five entries pass (10 <= 11) and a sixth would not (12 > 11), so the table
    // must have grown by then.
    ASSERT_LE(2 * used, table->size);
  }

  // Orders by key and then by value: entries of one key come in slot order from the table but in
  // insertion order from the multimap.
  static std::vector<std::pair<Key, void *>> Sorted(std::vector<std::pair<Key, void *>> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  void ExpectSameAs(const Model &model) {
    std::vector<std::pair<Key, void *>> expected(model.begin(), model.end());
    ASSERT_EQ(Sorted(expected), Sorted(Api::ForAll(table, false).first));
    auto inKeyOrder = Api::ForAll(table, true).first;
    // Compares keys only, because a sorted walk is not expected to order the values of one key.
    ASSERT_TRUE(std::is_sorted(inKeyOrder.begin(), inKeyOrder.end(),
                               [](const auto &a, const auto &b) { return a.first < b.first; }));
    ASSERT_EQ(Sorted(expected), Sorted(inKeyOrder));
  }

  typename Api::Table *table = Api::Create(0);
};

using Tables = ::testing::Types<AssocApi, IDictApi>;
// Each TYPED_TEST below is run once with AssocApi and once with IDictApi as TypeParam.
TYPED_TEST_SUITE(HashTableTest, Tables);

TYPED_TEST(HashTableTest, CreateAndGrowthSizes) {
  using Api = TypeParam;
  EXPECT_EQ(11, this->table->size);
  // Requests below 11, negative ones included, get 11 slots; larger ones are taken as given.
  for (auto [n, slots] : {std::pair{10, 11}, {20, 20}, {-4, 11}}) {
    auto *t = Api::Create(n);
    EXPECT_EQ(slots, t->size) << "create(" << n << ")";
    Api::Destroy(t);
  }
  std::mt19937 rng(1);
  std::vector<int32_t> sizes;
  for (uintptr_t v = 1; v <= 10; v++) {
    ASSERT_TRUE(Api::Insert(this->table, Api::RandomKey(rng), Value(v)));
    sizes.push_back(this->table->size);
  }
  // Once more than half the slots would be used, the table gets three times its count: the sixth
  // entry gives 18 slots, the tenth 30. Nine entries still fit in 18, since 2 * 9 = 18.
  EXPECT_EQ((std::vector<int32_t>{11, 11, 11, 11, 11, 18, 18, 18, 18, 30}), sizes);
  this->ExpectInvariants();
}

TYPED_TEST(HashTableTest, MultimapSemanticsOfOneKey) {
  using Api = TypeParam;
  std::mt19937 rng(2);
  auto key = Api::RandomKey(rng);
  auto *t = this->table;
  ASSERT_TRUE(Api::Insert(t, key, Value(1)));
  ASSERT_TRUE(Api::Insert(t, key, Value(2)));
  EXPECT_EQ(2u, Api::Lookup(t, key).size());
  EXPECT_EQ(Value(1), Api::Get(t, key));
  // Set replaces the entry that Get answers, here value 1, and leaves the key's other entry alone.
  // The new value takes over its place, so Lookup meets 3 before 2.
  ASSERT_TRUE(Api::Set(t, key, Value(3)));
  EXPECT_EQ((typename Api::Pairs{{key, Value(3)}, {key, Value(2)}}), Api::Lookup(t, key));
  Api::Delete(t, key, Value(2));
  EXPECT_EQ((typename Api::Pairs{{key, Value(3)}}), Api::Lookup(t, key));
  ASSERT_TRUE(Api::Insert(t, key, Value(4)));
  // A null value asks for all entries of the key to go, whereas a given value takes out just its
  // own entry.
  Api::Delete(t, key, nullptr);
  EXPECT_EQ(0, Api::Count(t));
  EXPECT_EQ(nullptr, Api::Get(t, key));

  // The key has no entries at this point, so a value stored by mistake would show in the count.
  EXPECT_FALSE(Api::Insert(t, key, nullptr));
  EXPECT_FALSE(Api::Set(t, key, nullptr));
  EXPECT_EQ(0, Api::Count(t));
}

TYPED_TEST(HashTableTest, WalkStopsAtFirstNonzeroResult) {
  using Api = TypeParam;
  EXPECT_EQ(0, Api::ForAll(this->table, true).second) << "empty table";
  std::mt19937 rng(3);
  for (uintptr_t v = 1; v <= 6; v++) Api::Insert(this->table, Api::RandomKey(rng), Value(v));
  for (bool sorted : {false, true}) {
    // Two of the six entries are visited: the callback's own 5 must come back, and no third call
    // may follow, in slot order as in key order.
    auto [seen, r] = Api::ForAll(this->table, sorted, 2);
    EXPECT_EQ(5, r);
    EXPECT_EQ(2u, seen.size());
  }
}

// Seeded random operations, compared after each step with std::multimap.
TYPED_TEST(HashTableTest, RandomOperationsMatchMultimap) {
  using Api = TypeParam;
  using Model = typename TestFixture::Model;
  for (unsigned seed = 1; seed <= 20; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Model model;
    Api::Destroy(this->table);
    // Each seed starts with an empty table of the smallest size, so a failure can be repeated from
    // its seed alone.
    this->table = Api::Create(0);
    // Values count up from 1 and so are distinct and not null; the search and erase steps below
    // identify entries by value and depend on that.
    uintptr_t next = 1;
    for (int step = 0; step < 400; step++) {
      auto key = Api::RandomKey(rng);
      void *value = Value(next++);
      switch (rng() % 6) {
        case 0:
        case 1:
          ASSERT_TRUE(Api::Insert(this->table, key, value));
          model.emplace(key, value);
          break;
        case 2: {
          // Must be read before Set, which overwrites this entry. The multimap cannot tell which
          // entry comes first in slot order, so the table is asked and the model then drops the
          // same value.
          void *first = Api::Get(this->table, key);
          ASSERT_TRUE(Api::Set(this->table, key, value));
          auto range = model.equal_range(key);
          auto it = std::find_if(range.first, range.second, [&](const auto &p) { return p.second == first; });
          // Get answers null exactly when the key has no entry, and in that case Set adds one
          // instead of replacing.
          ASSERT_EQ(first == nullptr, it == range.second);
          if (it != range.second) model.erase(it);
          model.emplace(key, value);
          break;
        }
        case 3: {  // delete one value of the key, if it has any
          auto range = model.equal_range(key);
          std::vector<void *> values;
          for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
          if (values.empty()) break;
          void *victim = values[rng() % values.size()];
          Api::Delete(this->table, key, victim);
          // Removes exactly one pair, since no value is used twice within a seed.
          std::erase_if(model, [&](const auto &p) { return p.first == key && p.second == victim; });
          break;
        }
        case 4:
          // Clears a whole key in only about one step of 24 (1/6 * 1/4), so that keys can gather
          // several values and the table can grow.
          if (rng() % 4 != 0) break;
          Api::Delete(this->table, key, nullptr);
          model.erase(key);
          break;
        default: {
          auto found = Api::Lookup(this->table, key);
          ASSERT_EQ(model.count(key), found.size());
          void *first = Api::Get(this->table, key);
          if (found.empty()) {
            ASSERT_EQ(nullptr, first);
          } else {
            ASSERT_EQ(found.front().second, first) << "Get answers the first entry Lookup meets";
          }
        }
      }
      ASSERT_EQ(static_cast<int64_t>(model.size()), Api::Count(this->table));
      this->ExpectInvariants();
      // Both full walks and their sorting are done every 20th step only; the count and the
      // reachability of each entry are checked at each step.
      if (step % 20 == 0) this->ExpectSameAs(model);
    }
    this->ExpectSameAs(model);
  }
}

// Exact slots: the walk order of the daemon's answers depends on them.
TEST(Assoc, HomeSlotsAndSortedWalk) {
  Assoc *a = assocCreate(0);
  assocInsert(a, "a", Value(1));
  assocInsert(a, "ab", Value(2));
  assocInsert(a, "HI", Value(3));
  assocInsert(a, "", Value(4));
  EXPECT_STREQ("a", a->slots[9].key);
  EXPECT_STREQ("ab", a->slots[3].key);
  EXPECT_STREQ("HI", a->slots[10].key);
  EXPECT_STREQ("", a->slots[0].key);
  EXPECT_EQ(1, assocNumItemsOfKey(a, "a"));
  // A null key is accepted by each of these calls and matches nothing: the count is 0, insert and
  // get answer null, and delete leaves the four items in place.
  EXPECT_EQ(0, assocNumItemsOfKey(a, nullptr));
  EXPECT_EQ(nullptr, assocInsert(a, nullptr, Value(9)));
  EXPECT_EQ(nullptr, assocGet(a, nullptr));
  assocDelete(a, nullptr, nullptr);
  EXPECT_EQ(4u, assocNumItems(a));
  assocDestroy(a);

  a = assocCreate(0);
  for (const char *k : {"c", "a", "b"}) assocInsert(a, k, Value(1));
  std::vector<std::string> order;
  for (const auto &p : AssocApi::ForAll(a, true).first) order.push_back(p.first);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), order);
  order.clear();
  for (const auto &p : AssocApi::ForAll(a, false).first) order.push_back(p.first);
  // 'a' 97 % 11 = 9, 'b' 98 % 11 = 10, 'c' 99 % 11 = 0.
  EXPECT_EQ((std::vector<std::string>{"c", "a", "b"}), order);
  assocDestroy(a);
}

TEST(Assoc, KeysAreCopiedAndDeletableThroughTheTablesCopy) {
  Assoc *a = assocCreate(0);
  std::string key = "token";
  const char *copy = assocInsert(a, key.c_str(), Value(1));
  assocInsert(a, key.c_str(), Value(2));
  // Compares addresses, not text: the table must hold its own copy, or the change to key below
  // would alter the stored key.
  ASSERT_NE(key.c_str(), copy);
  key[0] = 'X';
  EXPECT_EQ(2, assocNumItemsOfKey(a, "token"));
  // The first entry deleted frees copy; the rest must still be compared.
  assocDelete(a, copy, nullptr);
  EXPECT_EQ(0u, assocNumItems(a));
  assocDestroy(a);
}

TEST(IDict, SharedHomeSlotsRunsAndWrappingDeletion) {
  IDict *d = idictCreate(0);
  // The key that marks free slots cannot be stored; otherwise the entry would look like an empty
  // slot.
  EXPECT_EQ(0, idictSet(d, IDICT_EMPTY_KEY, Value(1)));
  EXPECT_EQ(nullptr, idictGet(d, IDICT_EMPTY_KEY));
  EXPECT_EQ(0, idictNumItems(d));

  // The home slot comes from the absolute value, 7 % 11 for both keys, so the second one moves on
  // to slot 8.
  idictInsert(d, 7, Value(1));
  idictInsert(d, -7, Value(2));
  EXPECT_EQ(7, d->slots[7].key);
  EXPECT_EQ(-7, d->slots[8].key);
  idictDelete(d, 7, nullptr);
  EXPECT_EQ(-7, d->slots[7].key) << "moved back to its home slot";
  EXPECT_EQ(Value(2), idictGet(d, -7));
  idictDelete(d, -7, nullptr);

  // A run that wraps past the last slot: 10, 21, 32 all have home slot 10.
  for (int32_t k : {10, 21, 32}) idictInsert(d, k, Value(k));
  EXPECT_EQ(10, d->slots[10].key);
  EXPECT_EQ(21, d->slots[0].key);
  EXPECT_EQ(32, d->slots[1].key);
  // Closing the gap has to cross the array's end: 21 returns from slot 0 to 10 and 32 from 1 to 0.
  // If slot 10 just stayed empty, a search for 21 or 32 would stop there at once.
  idictDelete(d, 10, nullptr);
  EXPECT_EQ(21, d->slots[10].key);
  EXPECT_EQ(32, d->slots[0].key);
  EXPECT_EQ(IDICT_EMPTY_KEY, d->slots[1].key);
  EXPECT_EQ(Value(32), idictGet(d, 32));
  std::vector<int32_t> order;
  for (const auto &p : IDictApi::ForAll(d, false).first) order.push_back(p.first);
  EXPECT_EQ((std::vector<int32_t>{32, 21}), order);
  idictDestroy(d);
}

// Rebuild moves the entries in slot order to the first empty slot of their
// run in the new array.
TEST(IDict, RebuildKeepsSlotOrderOfCollidingKeys) {
  IDict *d = idictCreate(0);
  // 4, 15 and 26 share home 4 of 11; after the sixth entry the table has 18
  // slots, where 4 and 22 share home 4 and 15 lands at home 15.
  for (int32_t k : {22, 4, 15, 26, 5, 1}) idictInsert(d, k, Value(k + 100));
  ASSERT_EQ(18, d->size);
  // Old slots in order: 1 (slot 1), 22 (home 0, slot 0)... walk them all.
  std::vector<int32_t> slotKeys;
  // Order matters for 22 and 4, which share home 4 in the new array: 22 is moved first and takes
  // slot 4. Moving 4 first would swap them.
  for (int32_t i = 0; i < d->size; i++) slotKeys.push_back(d->slots[i].key);
  const int32_t E = IDICT_EMPTY_KEY;
  // Old layout: 0:22 1:1 4:4 5:15 6:26 7:5. Moved in that order:
  // 22 -> 4, 1 -> 1, 4 -> 5 (4 taken), 15 -> 15, 26 -> 8, 5 -> 6.
  EXPECT_EQ((std::vector<int32_t>{E, 1, E, E, 22, 4, 5, E, 26, E, E, E, E, E, E, 15, E, E}), slotKeys);
  idictDestroy(d);
}

}  // namespace
