#include "cache/bstore/bscache.h"

#include <new>

namespace bs {
namespace {
// Hash chains kept for any cache size up to twice as many blocks; a larger
// cache gets one chain per two blocks.
constexpr size_t kMinChains = 1023;
}  // namespace

bool BlockCache::Grow(size_t blocks) {
  if (blocks == 0) return true;
  std::unique_ptr<Block[]> arena(new (std::nothrow) Block[blocks]);
  if (!arena) return false;
  size_t chains = (size_ + blocks) / 2 | 1;
  if (chains < kMinChains) chains = kMinChains;
  if (chains > chains_.size()) {
    try {
      Rehash(chains);
    } catch (const std::bad_alloc &) {
      if (chains_.empty()) return false;
    }
  }
  try {
    arenas_.push_back(nullptr);
  } catch (const std::bad_alloc &) {
    return false;
  }
  Block *row = arena.get();
  arenas_.back() = std::move(arena);
  // The new blocks go in a row right after the head, so that they are
  // reused first; in an empty ring the first becomes the head.
  size_t i = 0;
  if (head_ == nullptr) {
    head_ = &row[0];
    head_->next = head_->prev = head_;
    i = 1;
  }
  for (size_t j = blocks; j-- > i;) LinkAfterHead(&row[j]);
  size_ += blocks;
  return true;
}

BlockCache::Block *BlockCache::Find(uint64_t offset) {
  if (chains_.empty()) return nullptr;
  for (Block *b = chains_[Chain(offset)]; b != nullptr; b = b->hashNext) {
    if (b->offset != offset) continue;
    if (b != head_) {
      Unlink(b);
      LinkAfterHead(b);
      head_ = b;
    }
    return b;
  }
  return nullptr;
}

BlockCache::Block *BlockCache::Claim(uint64_t offset) {
  if (head_ == nullptr) return nullptr;
  Block *b = head_->next;  // least recently used (the head itself in a ring of one)
  if (!b->empty) Unhash(b);
  head_ = b;
  b->offset = offset;
  b->empty = false;
  Hash(b);
  return b;
}

void BlockCache::Drop(Block *block) {
  if (block->empty) return;
  Unhash(block);
  block->empty = true;
  if (block == head_) {
    if (head_->prev == head_) return;
    head_ = head_->prev;
  }
  Unlink(block);
  LinkAfterHead(block);
}

std::vector<const BlockCache::Block *> BlockCache::InReuseOrder() const {
  std::vector<const Block *> order;
  if (head_ == nullptr) return order;
  for (const Block *b = head_->next;; b = b->next) {
    order.push_back(b);
    if (b == head_) break;
  }
  return order;
}

void BlockCache::Unhash(Block *block) {
  for (Block **p = &chains_[Chain(block->offset)]; *p != nullptr; p = &(*p)->hashNext) {
    if (*p == block) {
      *p = block->hashNext;
      block->hashNext = nullptr;
      return;
    }
  }
}

void BlockCache::Hash(Block *block) {
  Block *&chain = chains_[Chain(block->offset)];
  block->hashNext = chain;
  chain = block;
}

void BlockCache::Unlink(Block *block) {
  block->prev->next = block->next;
  block->next->prev = block->prev;
}

void BlockCache::LinkAfterHead(Block *block) {
  block->prev = head_;
  block->next = head_->next;
  head_->next->prev = block;
  head_->next = block;
}

void BlockCache::Rehash(size_t chains) {
  std::vector<Block *> fresh(chains, nullptr);
  for (Block *&chain : chains_) {
    while (chain != nullptr) {
      Block *b = chain;
      chain = b->hashNext;
      Block *&to = fresh[(b->offset / kBlockSize) % chains];
      b->hashNext = to;
      to = b;
    }
  }
  chains_.swap(fresh);
}

}  // namespace bs
