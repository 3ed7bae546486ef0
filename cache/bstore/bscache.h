// The store's block cache: 512-byte blocks of the file, found by offset
// through a hash table, reused least recently used first.
//
// The cache only holds copies: the store writes every block through to the
// file before an operation goes on, and drops a block whose transfer failed,
// so a cached block always equals the file's. The store owns one cache per
// handle; blocks handed out stay valid until the next Find or Claim.
#ifndef ZEPHYL_CACHE_BSTORE_BSCACHE_H
#define ZEPHYL_CACHE_BSTORE_BSCACHE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cache/bstore/bsformat.h"

namespace bs {

class BlockCache {
 public:
  struct Block {
    Block *next = nullptr;  // ring: from the head on, least recently used first
    Block *prev = nullptr;
    Block *hashNext = nullptr;
    uint64_t offset = 0;
    bool empty = true;  // holds no file block and is in no hash chain
    uint8_t data[kBlockSize] = {};
  };

  static constexpr size_t kDefaultBlocks = 2048;

  // Adds blocks empty blocks, reused before any that holds data. False when
  // they could not be allocated (the cache stays as it was).
  bool Grow(size_t blocks);
  size_t size() const { return size_; }

  // The block holding offset, made the most recently used; null on a miss.
  Block *Find(uint64_t offset);
  // Reuses the least recently used block for offset (which must not be
  // cached) and makes it the most recently used. Its bytes are left as they
  // were: the caller fills them. Null when the cache has no block.
  Block *Claim(uint64_t offset);
  // Forgets a block's contents; it is the next to be reused.
  void Drop(Block *block);

  // The blocks in reuse order, least recently used first (for tests).
  std::vector<const Block *> InReuseOrder() const;

 private:
  size_t Chain(uint64_t offset) const { return (offset / kBlockSize) % chains_.size(); }
  void Unhash(Block *block);
  void Hash(Block *block);
  void Unlink(Block *block);
  void LinkAfterHead(Block *block);
  void Rehash(size_t chains);

  std::vector<std::unique_ptr<Block[]>> arenas_;
  size_t size_ = 0;
  Block *head_ = nullptr;  // most recently used
  std::vector<Block *> chains_;
};

}  // namespace bs

#endif
