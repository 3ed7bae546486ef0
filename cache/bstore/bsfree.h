// The store's index of free space: extents of free blocks, in an array
// sorted by start and in 32 rings by size class, so that the best-fitting
// extent for a size is found without touching the file, and a freed run
// merges with the extents it touches.
//
// The store owns one index per handle and fills it from its walk at open.
// Each extent also remembers how long the free record at its start says it
// is on disk (diskLength): an extent merged in memory from several free
// records covers more than its first header, and the store rewrites that
// header before it writes into the extent, so that the chain of headers on
// disk never breaks. Extents taken out are the caller's until it puts them
// back or frees them.
#ifndef ZEPHYL_CACHE_BSTORE_BSFREE_H
#define ZEPHYL_CACHE_BSTORE_BSFREE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace bs {

struct FreeExtent {
  FreeExtent *next = nullptr;  // ring of its size class
  FreeExtent *prev = nullptr;
  uint64_t startBlock = 0;   // file offset / 512
  uint64_t length = 0;       // bytes, a multiple of 512
  uint64_t diskLength = 0;   // what the free header at the start covers
  uint64_t offset() const;
};

class FreeIndex {
 public:
  static constexpr int kClasses = 32;
  static constexpr size_t kFirstCapacity = 128;

  FreeIndex();
  ~FreeIndex();
  FreeIndex(const FreeIndex &) = delete;
  FreeIndex &operator=(const FreeIndex &) = delete;

  // Size class of a length: min(length / 1024, 31).
  static int ClassOf(uint64_t length);

  // Takes the best-fitting extent of at least size bytes out of the index:
  // the first class from size's own up that has one long enough, the least
  // surplus within it (the first met on a tie, an exact fit at once). Null
  // when none fits.
  std::unique_ptr<FreeExtent> Take(uint64_t size);
  // Adds a free run whose first header covers diskLength bytes, merging it
  // with the extents it touches (as long as the merged extent still fits one
  // header). False when it could not be indexed for lack of memory.
  bool Add(uint64_t offset, uint64_t length, uint64_t diskLength);
  bool Add(uint64_t offset, uint64_t length) { return Add(offset, length, length); }
  void Clear();

  size_t count() const { return sorted_.size(); }
  size_t capacity() const { return sorted_.capacity(); }
  // In start order / in one class ring from its head (for tests).
  std::vector<const FreeExtent *> InOrder() const;
  std::vector<const FreeExtent *> Ring(int cls) const;

 private:
  // Index of the extent starting at startBlock, else ~insertion point.
  ptrdiff_t Find(uint64_t startBlock) const;
  bool Insert(FreeExtent *extent);
  void Remove(FreeExtent *extent);
  void LinkInto(int cls, FreeExtent *extent);
  void Unlink(int cls, FreeExtent *extent);
  void Resize(FreeExtent *extent, uint64_t startBlock, uint64_t length);

  std::vector<FreeExtent *> sorted_;  // owned
  FreeExtent *heads_[kClasses] = {};
};

}  // namespace bs

#endif
