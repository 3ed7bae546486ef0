#include "foundation/dynset.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Capacity given to a set that has no array yet.
constexpr int32_t kFirstCapacity = 4;

int32_t Compare(DSCompareProc cmp, uintptr_t a, uintptr_t b) {
  if (cmp != nullptr) return cmp(a, b);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Makes room for one more value: grows by a quarter (doubling the smallest
// capacities, where a quarter is nothing). False when the set cannot grow;
// it is unchanged then.
bool MakeRoom(DynSet *set) {
  if (set->elements == nullptr) {
    if (set->count != 0) return false;  // values without an array: not a set
    set->capacity = 0;
  }
  if (set->count < set->capacity) return true;
  int64_t old = set->capacity;
  int64_t grown = old == 0 ? kFirstCapacity : old + old / 4;
  if (grown <= old) grown = 2 * old;
  if (grown > INT32_MAX) grown = INT32_MAX;
  if (grown <= old) return false;
  void *array = realloc(set->elements, static_cast<size_t>(grown) * sizeof(uintptr_t));
  if (array == nullptr) return false;
  set->elements = static_cast<uintptr_t *>(array);
  set->capacity = static_cast<int32_t>(grown);
  return true;
}

// Closes the gap at index, keeping the order of the elements behind it.
void RemoveAt(DynSet *set, int32_t index) {
  memmove(&set->elements[index], &set->elements[index + 1],
          static_cast<size_t>(set->count - index - 1) * sizeof(uintptr_t));
  set->count--;
}

}  // namespace

extern "C" int32_t DSAdd(DynSet *set, uintptr_t value) {
  if (!MakeRoom(set)) return 0;
  set->elements[set->count++] = value;
  return 1;
}

extern "C" int32_t DSFindByContent(const DynSet *set, uintptr_t value) {
  for (int32_t i = 0; i < set->count; i++) {
    if (set->elements[i] == value) return i;
  }
  return ~set->count;
}

extern "C" int32_t DSFindByContentOrdered(const DynSet *set, uintptr_t value, DSCompareProc cmp) {
  int32_t low = 0;
  int32_t high = set->count - 1;
  while (low <= high) {
    int32_t middle = low + (high - low) / 2;
    int32_t order = Compare(cmp, value, set->elements[middle]);
    if (order == 0) return middle;
    if (order > 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return ~low;
}

extern "C" int32_t DSAddOrdered(DynSet *set, uintptr_t value, DSCompareProc cmp) {
  if (!MakeRoom(set)) return 0;
  int32_t at = DSFindByContentOrdered(set, value, cmp);
  if (at < 0) {
    at = ~at;
  } else {
    // Behind the run of equal elements, so the set stays ascending.
    at++;
    while (at < set->count && Compare(cmp, set->elements[at], value) <= 0) at++;
  }
  memmove(&set->elements[at + 1], &set->elements[at],
          static_cast<size_t>(set->count - at) * sizeof(uintptr_t));
  set->elements[at] = value;
  set->count++;
  return 1;
}

extern "C" int32_t DSZeroByContent(DynSet *set, uintptr_t value) {
  int32_t at = DSFindByContent(set, value);
  if (at >= 0) set->elements[at] = 0;
  return at;
}

extern "C" int32_t DSRemoveByContentOrdered(DynSet *set, uintptr_t value, DSCompareProc cmp) {
  int32_t at = DSFindByContentOrdered(set, value, cmp);
  if (at >= 0) RemoveAt(set, at);
  return at;
}

extern "C" int32_t DSRemoveByContent(DynSet *set, uintptr_t value) {
  int32_t at = DSFindByContent(set, value);
  if (at >= 0) {
    set->elements[at] = set->elements[set->count - 1];
    set->count--;
  }
  return at;
}
