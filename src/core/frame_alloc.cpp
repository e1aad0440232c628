#include "core/frame_alloc.h"

#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HT_FRAME_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define HT_FRAME_CACHE 0
#endif
#endif
#ifndef HT_FRAME_CACHE
#define HT_FRAME_CACHE 1
#endif

namespace ht::detail {

void* FrameCache::Alloc(std::size_t size) {
  std::size_t c = classOf(size);
  if (c == 0) return ::operator new(size);
  const std::size_t rounded = c * kGranule;
  if (Block* b = heads_[c - 1]) {
    heads_[c - 1] = b->next;
    bytes_ -= rounded;
    return b;
  }
  return ::operator new(rounded);
}

void FrameCache::Free(void* p, std::size_t size) noexcept {
  std::size_t c = classOf(size);
  if (c == 0 || drained_ || bytes_ + c * kGranule > maxBytes_) {
    ::operator delete(p);
    return;
  }
  auto* b = static_cast<Block*>(p);
  b->next = heads_[c - 1];
  heads_[c - 1] = b;
  bytes_ += c * kGranule;
}

void FrameCache::Drain() noexcept {
  for (Block*& head : heads_) {
    while (Block* b = head) {
      head = b->next;
      ::operator delete(b);
    }
  }
  bytes_ = 0;
  drained_ = true;
}

#if HT_FRAME_CACHE

namespace {

// Enough for the frames of a few dozen calls in flight on one thread; more goes back to the heap.
constexpr std::size_t kMaxCachedBytes = 128 * 1024;

thread_local FrameCache cache(kMaxCachedBytes);

// Its destructor, registered on a thread's first kept frame, drains the thread's cache.
struct Drainer {
  bool armed = false;
  ~Drainer() { cache.Drain(); }
};
thread_local Drainer drainer;
thread_local bool drainerArmed = false;

}  // namespace

void* AllocFrame(std::size_t size) { return cache.Alloc(size); }

void FreeFrame(void* p, std::size_t size) noexcept {
  if (!drainerArmed) {
    drainerArmed = true;
    drainer.armed = true;  // the first use constructs it, which sets its destructor to run at thread exit
  }
  cache.Free(p, size);
}

#else

void* AllocFrame(std::size_t size) { return ::operator new(size); }
void FreeFrame(void* p, std::size_t) noexcept { ::operator delete(p); }

#endif

}  // namespace ht::detail
