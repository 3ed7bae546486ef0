/*
 * Exercises the linked list, the dynamic set of pointer-width values and the handle table,
 * checking both results and resulting contents. List tests link records from the fixture's own
 * array and read the list from both ends. Set tests wrap the plain header in an owner that frees
 * whatever array the set holds when the test ends. Set searches and removals share one convention:
 * the index when found, its bitwise complement, hence a negative number, when not.
 */
#include "foundation/dynset.h"
#include "foundation/handles.h"
#include "foundation/listop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// An element record as callers lay them out: the links first.
struct Item {
  // Must stay the first member: the list hands back ListOpElem pointers, and Forward and Backward
  // cast them straight to Item.
  ListOpElem links;
  int id;
};

std::vector<int> Forward(const ListOpList &list) {
  std::vector<int> ids;
  for (ListOpElem *e = list.head; e != nullptr; e = e->next) ids.push_back(reinterpret_cast<Item *>(e)->id);
  return ids;
}

// Walks from the tail but puts each id in front, so a consistent list gives the same order as
// Forward.
std::vector<int> Backward(const ListOpList &list) {
  std::vector<int> ids;
  for (ListOpElem *e = list.tail; e != nullptr; e = e->prev) ids.insert(ids.begin(), reinterpret_cast<Item *>(e)->id);
  return ids;
}

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listOp_Init(&list);
    for (int i = 0; i < 5; i++) items[i] = Item{{nullptr, nullptr}, i};
  }
  void ExpectOrder(const std::vector<int> &ids) {
    EXPECT_EQ(ids, Forward(list));
    EXPECT_EQ(ids, Backward(list)) << "prev links disagree with next links";
  }
  ListOpList list;
  Item items[5];
};

TEST_F(ListTest, NullPositionOnlyStartsAnEmptyList) {
  listOp_Insert(&list, nullptr, &items[0]);
  EXPECT_EQ(0, listOp_err);
  ExpectOrder({0});
  // With an element present, a null position names no neighbour: both calls set listOp_err to -2
  // and leave the list as it was.
  listOp_Insert(&list, nullptr, &items[1]);
  EXPECT_EQ(-2, listOp_err);
  listOp_Append(&list, nullptr, &items[1]);
  EXPECT_EQ(-2, listOp_err);
  ExpectOrder({0});

  listOp_Remove(&list, &items[0]);
  listOp_Append(&list, nullptr, &items[2]);
  EXPECT_EQ(0, listOp_err);
  ExpectOrder({2});
}

TEST_F(ListTest, LinksAtBothEndsAndInTheMiddle) {
  listOp_Append(&list, list.tail, &items[1]);  // empty list: tail is null
  listOp_Append(&list, list.tail, &items[3]);
  // Insert links before the given position and Append after it, so the list grows from 1 3 to 0 1
  // 3, 0 1 2 3 and 0 1 2 3 4.
  listOp_Insert(&list, list.head, &items[0]);
  listOp_Insert(&list, &items[3], &items[2]);
  listOp_Append(&list, &items[3], &items[4]);
  ExpectOrder({0, 1, 2, 3, 4});
}

TEST_F(ListTest, RemoveFixesNeighboursAndClearsLinks) {
  for (Item &item : items) listOp_Append(&list, list.tail, &item);
  listOp_Remove(&list, &items[0]);
  EXPECT_EQ(&items[1].links, list.head);
  EXPECT_EQ(nullptr, list.head->prev);
  listOp_Remove(&list, &items[4]);
  listOp_Remove(&list, &items[2]);
  ExpectOrder({1, 3});
  EXPECT_EQ(nullptr, items[2].links.next);
  EXPECT_EQ(nullptr, items[2].links.prev);
  listOp_Remove(&list, &items[1]);
  listOp_Remove(&list, &items[3]);
  EXPECT_EQ(nullptr, list.head);
  EXPECT_EQ(nullptr, list.tail);
}

// A set owning its array, freed at the end of each test.
struct Set : DynSet {
  Set() : DynSet{0, 0, nullptr} {}
  // Capacity 0 means just enough slots for the values, so the next add has to grow the array. An
  // explicit capacity must not be below the number of values, since the loop does not check it.
  explicit Set(std::vector<uintptr_t> values, int32_t capacity = 0) : Set() {
    if (capacity == 0) capacity = static_cast<int32_t>(values.size());
    elements = static_cast<uintptr_t *>(malloc(capacity * sizeof(uintptr_t)));
    this->capacity = capacity;
    for (uintptr_t v : values) elements[count++] = v;
  }
  // A copy would share elements, and both destructors would free the same array.
  Set(const Set &) = delete;
  Set &operator=(const Set &) = delete;
  ~Set() { free(elements); }
  std::vector<uintptr_t> Values() const { return std::vector<uintptr_t>(elements, elements + count); }
};

// Growth adds a quarter, rounded down: 18 becomes 22, then 27. For capacities 1 and 2 a quarter is
// nothing, so they double.
TEST(DynSetTest, GrowsByAQuarterAndDoublesSmallCapacities) {
  const struct {
    int32_t start;
    std::vector<int32_t> sequence;
  } cases[] = {
      {4, {5, 6, 7, 8, 10, 12, 15, 18, 22, 27, 33}},
      {1, {2, 4, 5}},
      {32, {40, 50, 62, 77}},
      {0, {4, 5, 6}},  // a zeroed header allocates on the first add
  };
  for (const auto &c : cases) {
    Set set = c.start > 0 ? Set(std::vector<uintptr_t>(c.start, 1)) : Set();
    std::vector<int32_t> seen;
    while (seen.size() < c.sequence.size()) {
      int32_t before = set.capacity;
      ASSERT_EQ(1, DSAdd(&set, 7));
      if (set.capacity != before) seen.push_back(set.capacity);
    }
    EXPECT_EQ(c.sequence, seen) << "from capacity " << c.start;
    EXPECT_EQ(7u, set.elements[set.count - 1]);
  }
}

TEST(DynSetTest, HeaderWithValuesButNoArrayIsRefused) {
  DynSet broken{2, 0, nullptr};
  EXPECT_EQ(0, DSAdd(&broken, 1));
  EXPECT_EQ(0, DSAddOrdered(&broken, 1, nullptr));
  EXPECT_EQ(nullptr, broken.elements);
}

TEST(DynSetTest, SearchesReturnIndexOrComplement) {
  Set empty;
  EXPECT_EQ(-1, DSFindByContent(&empty, 3));
  EXPECT_EQ(-1, DSFindByContentOrdered(&empty, 3, nullptr));
  Set pair({5, 7});
  EXPECT_EQ(1, DSFindByContent(&pair, 7));
  // A miss in an unordered set answers the complement of the count, here ~2 = -3.
  EXPECT_EQ(-3, DSFindByContent(&pair, 9));
  Set sorted({10, 20, 30});
  EXPECT_EQ(1, DSFindByContentOrdered(&sorted, 20, nullptr));
  // In an ordered set the complement tells where the value belongs: 25 would go to index 2, giving
  // ~2 = -3.
  EXPECT_EQ(-3, DSFindByContentOrdered(&sorted, 25, nullptr));
  EXPECT_EQ(-1, DSFindByContentOrdered(&sorted, 5, nullptr));
  EXPECT_EQ(-4, DSFindByContentOrdered(&sorted, 31, nullptr));
}

TEST(DynSetTest, RemovalsAndZeroing) {
  Set unsorted({1, 2, 3});
  // Unordered removal moves the last value into the gap, so 3 takes the place of 1; the ordered
  // removal below shifts instead.
  EXPECT_EQ(0, DSRemoveByContent(&unsorted, 1));
  EXPECT_EQ((std::vector<uintptr_t>{3, 2}), unsorted.Values());
  EXPECT_EQ(-3, DSRemoveByContent(&unsorted, 9));

  Set sorted({1, 2, 3});
  EXPECT_EQ(0, DSRemoveByContentOrdered(&sorted, 1, nullptr));
  EXPECT_EQ((std::vector<uintptr_t>{2, 3}), sorted.Values());
  EXPECT_EQ(-1, DSRemoveByContentOrdered(&sorted, 1, nullptr));

  Set walked({1, 2, 3});
  // Zeroing keeps the count and the other positions, so the later miss answers ~3 = -4.
  EXPECT_EQ(1, DSZeroByContent(&walked, 2));
  EXPECT_EQ((std::vector<uintptr_t>{1, 0, 3}), walked.Values());
  EXPECT_EQ(-4, DSZeroByContent(&walked, 2));
}

int32_t Descending(uintptr_t a, uintptr_t b) { return a > b ? -1 : (a < b ? 1 : 0); }

TEST(DynSetTest, OrderedInsertKeepsOrderWithDuplicatesAndCustomOrder) {
  Set set;
  const uintptr_t kAllBits = ~static_cast<uintptr_t>(0);
  // kAllBits ends up last only under an unsigned comparison; read as signed it would be -1 and
  // come before 0.
  for (uintptr_t v : {uintptr_t{5}, kAllBits, uintptr_t{1}, uintptr_t{5}, uintptr_t{3}, uintptr_t{5}, uintptr_t{0}}) {
    ASSERT_EQ(1, DSAddOrdered(&set, v, nullptr));
  }
  EXPECT_EQ((std::vector<uintptr_t>{0, 1, 3, 5, 5, 5, kAllBits}), set.Values());

  Set reversed;
  for (uintptr_t v : {2, 9, 4, 9, 1}) ASSERT_EQ(1, DSAddOrdered(&reversed, v, Descending));
  EXPECT_EQ((std::vector<uintptr_t>{9, 9, 4, 2, 1}), reversed.Values());
  EXPECT_EQ(2, DSFindByContentOrdered(&reversed, 4, Descending));
  EXPECT_EQ(~3, DSFindByContentOrdered(&reversed, 3, Descending));
}

// Pointer-width values survive unchanged: the set holds pointers.
TEST(DynSetTest, HoldsFullWidthPointers) {
  Set set;
  int anchor = 0;
  // Sets the top bit of a real address. On a 64-bit build, a set that cut values to 32 bits would
  // match the low half searched for below.
  uintptr_t high = reinterpret_cast<uintptr_t>(&anchor) | (uintptr_t{1} << (sizeof(uintptr_t) * 8 - 1));
  ASSERT_EQ(1, DSAdd(&set, high));
  EXPECT_EQ(0, DSFindByContent(&set, high));
  EXPECT_EQ(-2, DSFindByContent(&set, high & 0xffffffffu));
}

// A slot freed and taken again: only the newest handle names the record,
// and a handle is found under its own kind only.
TEST(HandleTable, ReusedSlotRefusesTheOldHandle) {
  HandleTable table;
  int a = 0, b = 0;
  uint64_t first = table.Register(&a, 1);
  ASSERT_NE(0u, first);
  table.Release(first);
  uint64_t second = table.Register(&b, 1);
  ASSERT_NE(0u, second);
  EXPECT_EQ((first & 0xffffffffu), (second & 0xffffffffu));  // the same slot
  EXPECT_NE(first, second);
  EXPECT_EQ(nullptr, table.Lookup(first, 1));
  EXPECT_EQ(&b, table.Lookup(second, 1));
  EXPECT_EQ(nullptr, table.Lookup(second, 2));
  table.Release(first);  // stale: changes nothing
  EXPECT_EQ(&b, table.Lookup(second, 1));
  // Tries zero, a different low half, and the newest handle with its low half cleared.
  for (uint64_t bad : {uint64_t{0}, second + 1, second & ~uint64_t{0xffffffffu}})
    EXPECT_EQ(nullptr, table.Lookup(bad, 1)) << bad;
}

}  // namespace
