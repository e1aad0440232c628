#pragma once
// Memory for coroutine frames. A database call alone creates and destroys about a dozen frames
// (the call, the pool, the connection, each driver step), so each thread keeps the frames it frees,
// by size, and hands them out again: a pop instead of a trip through malloc. What a thread keeps is
// capped, and it is freed when the thread ends. Sanitizer builds go straight to the heap, so that a
// frame used after its end is still caught rather than masked by its reuse.
#include <cstddef>

namespace ht::detail {

void* AllocFrame(std::size_t size);
void FreeFrame(void* p, std::size_t size) noexcept;

// The per-thread cache behind them: blocks in 64-byte size classes up to 2 KiB, at most
// maxBytes kept. Trivially destructible, so a thread-local one stays usable while the thread's other
// thread-locals are destroyed; Drain() gives everything back and turns Free into a pass-through.
class FrameCache {
 public:
  static constexpr std::size_t kGranule = 64;
  static constexpr std::size_t kClasses = 32;

  constexpr explicit FrameCache(std::size_t maxBytes) : heads_{}, maxBytes_(maxBytes) {}

  // A block of at least size bytes: a kept one of its class, or a new one.
  void* Alloc(std::size_t size);
  // Keeps p (from Alloc with the same size) or, when it may not, frees it.
  void Free(void* p, std::size_t size) noexcept;
  // Frees every kept block; later frees go straight to the heap.
  void Drain() noexcept;
  std::size_t Bytes() const noexcept { return bytes_; }

 private:
  struct Block {
    Block* next;
  };
  // 1-based size class, 0 when the size is not cached.
  static std::size_t classOf(std::size_t size) noexcept {
    std::size_t c = (size + kGranule - 1) / kGranule;
    return c <= kClasses ? c : 0;
  }
  Block* heads_[kClasses];
  std::size_t bytes_ = 0;
  std::size_t maxBytes_;
  bool drained_ = false;
};

}  // namespace ht::detail
