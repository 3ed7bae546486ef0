// The block cache's reuse order and growth, and the free index's choices.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "cache/bstore/bscache.h"
#include "cache/bstore/bsfree.h"

namespace {

using bs::BlockCache;
using bs::FreeIndex;

std::vector<uint64_t> Offsets(const BlockCache &cache) {
  std::vector<uint64_t> out;
  for (const BlockCache::Block *b : cache.InReuseOrder()) out.push_back(b->empty ? ~0ull : b->offset);
  return out;
}

TEST(BlockCache, LeastRecentlyUsedBlockIsReusedFirst) {
  BlockCache cache;
  ASSERT_TRUE(cache.Grow(BlockCache::kDefaultBlocks));
  for (uint64_t i = 0; i < 2048; i++) ASSERT_NE(nullptr, cache.Claim(i * 512));
  ASSERT_NE(nullptr, cache.Find(0));  // fetched again: now the most recent
  BlockCache::Block *b = cache.Claim(2048 * 512);  // the 2049th distinct block
  EXPECT_EQ(2048u * 512, b->offset);
  EXPECT_NE(nullptr, cache.Find(0));
  EXPECT_EQ(nullptr, cache.Find(512));  // the least recently used went
  EXPECT_NE(nullptr, cache.Find(1024));
  EXPECT_EQ(nullptr, cache.Find(100 * 512 + 1));
}

TEST(BlockCache, GrownBlocksAreReusedBeforeAnyHoldingData) {
  BlockCache cache;
  ASSERT_TRUE(cache.Grow(3));
  for (uint64_t i = 0; i < 3; i++) cache.Claim(i * 512);
  EXPECT_EQ((std::vector<uint64_t>{0, 512, 1024}), Offsets(cache));
  ASSERT_TRUE(cache.Grow(2));
  EXPECT_EQ(5u, cache.size());
  EXPECT_EQ((std::vector<uint64_t>{~0ull, ~0ull, 0, 512, 1024}), Offsets(cache));
  cache.Claim(4096);
  cache.Claim(4608);
  EXPECT_NE(nullptr, cache.Find(0));  // nothing with data was reused
  EXPECT_EQ((std::vector<uint64_t>{512, 1024, 4096, 4608, 0}), Offsets(cache));
  // A dropped block is forgotten and reused next.
  cache.Drop(cache.Find(4096));
  EXPECT_EQ(nullptr, cache.Find(4096));
  EXPECT_EQ((std::vector<uint64_t>{~0ull, 512, 1024, 4608, 0}), Offsets(cache));
}

TEST(BlockCache, ManyBlocksStayFindable) {
  BlockCache cache;
  ASSERT_TRUE(cache.Grow(5000));
  for (uint64_t i = 0; i < 5000; i++) cache.Claim(i * 7 * 512)->data[0] = uint8_t(i);
  for (uint64_t i = 0; i < 5000; i++) {
    BlockCache::Block *b = cache.Find(i * 7 * 512);
    ASSERT_NE(nullptr, b) << i;
    EXPECT_EQ(uint8_t(i), b->data[0]);
  }
}

// Free extents, in KiB; requests, in bytes.
struct TakeCase {
  const char *name;
  std::vector<uint64_t> extents;  // lengths in bytes, placed apart from each other
  uint64_t request;
  uint64_t taken;  // 0: none fits
};

class FreeIndexTake : public ::testing::TestWithParam<TakeCase> {};

TEST_P(FreeIndexTake, BestFitBySizeClass) {
  const TakeCase &c = GetParam();
  FreeIndex index;
  uint64_t offset = 512;
  for (uint64_t length : c.extents) {
    ASSERT_TRUE(index.Add(offset, length));
    offset += length + 512;  // a record in use between extents
  }
  auto extent = index.Take(c.request);
  if (c.taken == 0) {
    EXPECT_EQ(nullptr, extent);
    EXPECT_EQ(c.extents.size(), index.count());
  } else {
    ASSERT_NE(nullptr, extent);
    EXPECT_EQ(c.taken, extent->length);
    EXPECT_EQ(c.extents.size() - 1, index.count());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FreeIndexTake,
    ::testing::Values(TakeCase{"OnlyASmallerExtentInTheClass", {1024}, 1536, 0},
                      TakeCase{"NextClassServes", {1024, 2048}, 1536, 2048},
                      TakeCase{"SmallestSurplusWins", {2560, 2048}, 1536, 2048},
                      TakeCase{"ExactFit", {2048, 2560}, 2560, 2560},
                      TakeCase{"ExactFitEndsTheSearch", {2560, 2048}, 2048, 2048},
                      TakeCase{"EmptyIndex", {}, 512, 0},
                      TakeCase{"LargeRequestsLookInTheLastClass", {40 * 1024, 33 * 1024, 64 * 1024}, 33 * 1024 + 512, 40 * 1024},
                      TakeCase{"LargerClassWhenOwnClassFails", {3072 + 512, 9 * 1024}, 3584 + 512, 9 * 1024}),
    [](const ::testing::TestParamInfo<TakeCase> &info) { return info.param.name; });

TEST(FreeIndex, FirstClassWithAFitWinsOverABetterFitHigherUp) {
  FreeIndex index;
  index.Add(512, 8 * 1024 + 512);    // class 8
  index.Add(20 * 1024, 6 * 1024);    // class 6
  auto e = index.Take(5 * 1024);     // class 5 is empty; class 6 serves
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(6u * 1024, e->length);
}

TEST(FreeIndex, RunTouchingBothSidesMergesIntoOneExtentInItsNewClass) {
  FreeIndex index;
  ASSERT_TRUE(index.Add(512, 1024));
  ASSERT_TRUE(index.Add(512 + 1024 + 512, 1024));
  ASSERT_TRUE(index.Add(512 + 1024, 512));  // the block between them
  ASSERT_EQ(1u, index.count());
  const bs::FreeExtent *e = index.InOrder()[0];
  EXPECT_EQ(1u, e->startBlock);
  EXPECT_EQ(2560u, e->length);
  EXPECT_EQ(1024u, e->diskLength);  // the first free record on disk still says 1024
  EXPECT_TRUE(index.Ring(1).empty());
  ASSERT_EQ(1u, index.Ring(2).size());
  EXPECT_EQ(e, index.Ring(2)[0]);
}

TEST(FreeIndex, RunTouchingOnlyTheExtentBeforeLengthensIt) {
  FreeIndex index;
  ASSERT_TRUE(index.Add(512, 1024));
  ASSERT_TRUE(index.Add(4096, 512));
  ASSERT_TRUE(index.Add(1536, 512));
  ASSERT_EQ(2u, index.count());
  EXPECT_EQ(1536u, index.InOrder()[0]->length);
  // Touching only the extent after it: that one starts earlier, and its
  // first header is now the run's own.
  ASSERT_TRUE(index.Add(3584, 512));
  ASSERT_EQ(2u, index.count());
  EXPECT_EQ(7u, index.InOrder()[1]->startBlock);
  EXPECT_EQ(1024u, index.InOrder()[1]->length);
  EXPECT_EQ(512u, index.InOrder()[1]->diskLength);
  EXPECT_FALSE(index.Add(3584, 512));  // never indexed twice
}

TEST(FreeIndex, ArrayGrowsByAQuarterWhenNearlyFull) {
  FreeIndex index;
  EXPECT_EQ(128u, index.capacity());
  for (uint64_t i = 0; i < 127; i++) ASSERT_TRUE(index.Add((1 + 2 * i) * 512, 512));
  EXPECT_EQ(128u, index.capacity());
  ASSERT_TRUE(index.Add((1 + 2 * 127) * 512, 512));  // the 128th
  EXPECT_EQ(160u, index.capacity());
  EXPECT_EQ(128u, index.count());
}

// A large extent and a small run that touch, the run freed after or before
// the extent: together they would pass what one header can cover, so the
// index keeps them apart; a further small run still merges with the small one.
TEST(FreeIndex, MergesStopWhereOneHeaderCouldNotCoverTheExtent) {
  uint64_t big = bs::kMaxAllocated - 512;
  struct Case {
    const char *what;
    uint64_t bigAt, smallAt, nextAt;  // the next small run touches the small one
    size_t smallIndex;                // the small extent's place in start order
  } cases[] = {
      {"run after the extent", 512, 512 + big, 512 + big + 1024, 1},
      {"run before the extent", 512 + 1536, 512 + 512, 512, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FreeIndex index;
    ASSERT_TRUE(index.Add(c.bigAt, big));
    ASSERT_TRUE(index.Add(c.smallAt, 1024));  // would pass the limit: stays apart
    ASSERT_EQ(2u, index.count());
    EXPECT_EQ(big, index.InOrder()[1 - c.smallIndex]->length);
    EXPECT_EQ(c.bigAt / 512, index.InOrder()[1 - c.smallIndex]->startBlock);
    EXPECT_EQ(1024u, index.InOrder()[c.smallIndex]->length);
    ASSERT_TRUE(index.Add(c.nextAt, 512));  // merges with the small one
    ASSERT_EQ(2u, index.count());
    EXPECT_EQ(1536u, index.InOrder()[c.smallIndex]->length);
    EXPECT_EQ(std::min(c.smallAt, c.nextAt) / 512, index.InOrder()[c.smallIndex]->startBlock);
    EXPECT_EQ(big, index.InOrder()[1 - c.smallIndex]->length);
  }
}

}  // namespace
