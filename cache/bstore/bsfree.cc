/*
 * Keeps the free runs of the store file in two structures at once: an array sorted by start block,
 * searched for neighbours to merge, and one circular list per size class, searched for a run to
 * allocate. An indexed extent sits in both, so adding and taking update them together. The index
 * owns its extents until one is taken. Lengths are in bytes, start positions in blocks.
 */
#include "cache/bstore/bsfree.h"

#include <new>

#include "cache/bstore/bsformat.h"

namespace bs {

uint64_t FreeExtent::offset() const { return startBlock * kBlockSize; }

FreeIndex::FreeIndex() { sorted_.reserve(kFirstCapacity); }

FreeIndex::~FreeIndex() { Clear(); }

void FreeIndex::Clear() {
  for (FreeExtent *e : sorted_) delete e;
  sorted_.clear();
  for (FreeExtent *&h : heads_) h = nullptr;
}

// Classes are 1024 bytes wide: 512 falls in class 0, 1536 in class 1. The last class takes
// everything longer.
int FreeIndex::ClassOf(uint64_t length) {
  uint64_t c = length / 1024;
  return c < kClasses - 1 ? static_cast<int>(c) : kClasses - 1;
}

// Larger classes hold only longer extents, so the best fit of the first class that has one is the
// best overall. The extent is returned whole, even when longer than asked; null means none is long
// enough.
std::unique_ptr<FreeExtent> FreeIndex::Take(uint64_t size) {
  for (int c = ClassOf(size); c < kClasses; c++) {
    FreeExtent *head = heads_[c];
    if (head == nullptr) continue;
    FreeExtent *best = nullptr;
    FreeExtent *e = head;
    do {
      if (e->length >= size && (best == nullptr || e->length < best->length)) {
        best = e;
        if (e->length == size) break;
      }
      e = e->next;
    } while (e != head);
    if (best == nullptr) continue;
    Unlink(c, best);
    Remove(best);
    return std::unique_ptr<FreeExtent>(best);
  }
  return nullptr;
}

bool FreeIndex::Add(uint64_t offset, uint64_t length, uint64_t diskLength) {
  uint64_t start = offset / kBlockSize, blocks = length / kBlockSize;
  ptrdiff_t at = Find(start);
  if (at >= 0) return false;  // already free: never index a run twice
  size_t place = static_cast<size_t>(~at);
  FreeExtent *after = place < sorted_.size() ? sorted_[place] : nullptr;
  FreeExtent *before = place > 0 ? sorted_[place - 1] : nullptr;
  if (after != nullptr && after->startBlock != start + blocks) after = nullptr;
  if (before != nullptr && before->startBlock + before->length / kBlockSize != start) before = nullptr;
  // Merge only while the result still fits the header at its start.
  if (after != nullptr && length + after->length > kMaxAllocated) after = nullptr;
  // The following neighbour has priority: if all three together are too long, the preceding one
  // stays separate.
  if (before != nullptr &&
      before->length + length + (after ? after->length : 0) > kMaxAllocated)
    before = nullptr;

  if (before != nullptr) {
    uint64_t grown = before->length + length;
    if (after != nullptr) {
      grown += after->length;
      Unlink(ClassOf(after->length), after);
      Remove(after);
      delete after;
    }
    // The preceding extent keeps its diskLength, as its start does not move.
    Resize(before, before->startBlock, grown);
    return true;
  }
  if (after != nullptr) {
    // The run's own header now starts the extent.
    after->diskLength = diskLength;
    Resize(after, start, after->length + length);
    return true;
  }
  FreeExtent *e = new (std::nothrow) FreeExtent;
  if (e == nullptr) return false;
  e->startBlock = start;
  e->length = length;
  e->diskLength = diskLength;
  // The array insert can fail, so it comes before the linking, which cannot.
  if (!Insert(e)) {
    delete e;
    return false;
  }
  LinkInto(ClassOf(length), e);
  return true;
}

void FreeIndex::Resize(FreeExtent *extent, uint64_t startBlock, uint64_t length) {
  // The old class must be worked out before the length changes, because the extent is still linked
  // there.
  int from = ClassOf(extent->length), to = ClassOf(length);
  extent->startBlock = startBlock;  // keeps its place in the array: neighbours never overlap
  extent->length = length;
  if (from != to) {
    Unlink(from, extent);
    LinkInto(to, extent);
  }
}

ptrdiff_t FreeIndex::Find(uint64_t startBlock) const {
  size_t lo = 0, hi = sorted_.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (sorted_[mid]->startBlock < startBlock) {
      lo = mid + 1;
    } else if (sorted_[mid]->startBlock > startBlock) {
      hi = mid;
    } else {
      return static_cast<ptrdiff_t>(mid);
    }
  }
  // The complement of the insertion place is negative even for place 0. With starts 4, 9 and 20, a
  // search for 12 ends at place 2 and returns -3.
  return ~static_cast<ptrdiff_t>(lo);
}

bool FreeIndex::Insert(FreeExtent *extent) {
  ptrdiff_t at = Find(extent->startBlock);
  if (at >= 0) return false;
  // Grow by a quarter once the array is nearly full: 128, 160, 200, 250...
  if (sorted_.capacity() <= sorted_.size() + 1) {
    try {
      sorted_.reserve(sorted_.capacity() + sorted_.capacity() / 4);
    } catch (const std::bad_alloc &) {
      return false;
    }
  }
  sorted_.insert(sorted_.begin() + ~at, extent);
  return true;
}

void FreeIndex::Remove(FreeExtent *extent) {
  ptrdiff_t at = Find(extent->startBlock);
  if (at >= 0 && sorted_[static_cast<size_t>(at)] == extent) sorted_.erase(sorted_.begin() + at);
}

void FreeIndex::LinkInto(int cls, FreeExtent *extent) {
  FreeExtent *&head = heads_[cls];
  if (head == nullptr) {
    head = extent->next = extent->prev = extent;
    return;
  }
  extent->prev = head;
  extent->next = head->next;
  head->next->prev = extent;
  head->next = extent;
}

// The class must be the one the extent is linked in, or the wrong head would be changed.
void FreeIndex::Unlink(int cls, FreeExtent *extent) {
  FreeExtent *&head = heads_[cls];
  if (extent->next == extent) {
    head = nullptr;
  } else {
    extent->prev->next = extent->next;
    extent->next->prev = extent->prev;
    if (head == extent) head = extent->next;
  }
  extent->next = extent->prev = nullptr;
}

std::vector<const FreeExtent *> FreeIndex::InOrder() const {
  return std::vector<const FreeExtent *>(sorted_.begin(), sorted_.end());
}

std::vector<const FreeExtent *> FreeIndex::Ring(int cls) const {
  std::vector<const FreeExtent *> ring;
  const FreeExtent *head = heads_[cls];
  if (head == nullptr) return ring;
  const FreeExtent *e = head;
  do {
    ring.push_back(e);
    e = e->next;
  } while (e != head);
  return ring;
}

}  // namespace bs
