// The frame cache's keeping rules: reuse within a size class, its byte cap, what it never keeps,
// and that a drained cache keeps nothing more.
#include "core/frame_alloc.h"

#include <gtest/gtest.h>

#include <vector>

namespace ht::detail {
namespace {

TEST(FrameCache, ReusesABlockOfTheSameSizeClassOnly) {
  FrameCache cache(64 * 1024);
  void* a = cache.Alloc(100);  // class 65..128
  cache.Free(a, 100);
  EXPECT_EQ(cache.Bytes(), 128u);
  void* other = cache.Alloc(200);  // another class: a stays kept
  EXPECT_NE(other, a);
  EXPECT_EQ(cache.Alloc(128), a);  // any size of a's class gets a back
  EXPECT_EQ(cache.Bytes(), 0u);
  // The most recently freed block of a class comes out first.
  void* b = cache.Alloc(70);
  cache.Free(a, 128);
  cache.Free(b, 70);
  EXPECT_EQ(cache.Alloc(90), b);
  EXPECT_EQ(cache.Alloc(90), a);
  for (void* p : {a, b}) cache.Free(p, 100);
  cache.Free(other, 200);
  cache.Drain();
}

TEST(FrameCache, KeepsNoMoreThanItsCapAndNothingLarge) {
  FrameCache cache(256);
  std::vector<void*> blocks;
  for (int i = 0; i < 5; i++) blocks.push_back(cache.Alloc(64));
  for (void* p : blocks) cache.Free(p, 64);  // the fifth goes back to the heap
  EXPECT_EQ(cache.Bytes(), 256u);

  void* big = cache.Alloc(FrameCache::kGranule * FrameCache::kClasses + 1);
  cache.Free(big, FrameCache::kGranule * FrameCache::kClasses + 1);
  EXPECT_EQ(cache.Bytes(), 256u);
  cache.Drain();
}

TEST(FrameCache, ADrainedCacheGivesEverythingBackAndKeepsNothingMore) {
  FrameCache cache(64 * 1024);
  void* a = cache.Alloc(64);
  void* b = cache.Alloc(1000);
  cache.Free(a, 64);
  cache.Free(b, 1000);
  cache.Drain();
  EXPECT_EQ(cache.Bytes(), 0u);
  void* c = cache.Alloc(64);  // from the heap; freed there too (a leak check would see it otherwise)
  cache.Free(c, 64);
  EXPECT_EQ(cache.Bytes(), 0u);
}

}  // namespace
}  // namespace ht::detail
