#pragma once
// Concurrent verifications share their audit INSERTs. A caller that finds fewer than kMaxWriters
// inserts running becomes a writer: it takes the rows queued by then (at most kMaxRows) and writes
// them with one statement, then the next batch, until its own row is done; callers arriving while
// every writer is busy wait for a later batch. Two writers keep the database busy while one of
// them waits for its commit to reach the disk. Every caller returns only once its own row is written or
// refused, so an answer never gets ahead of its audit row. MariaDB then commits a batch with one log write
// instead of one per row, which is most of what an audited verification costs it.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>

#include "core/error.h"

namespace ht::advalue {

struct verifyLogRow;

// One row of a batch and its outcome, which the write function sets.
struct BatchItem {
  const verifyLogRow* row = nullptr;
  Error err;
};

class insertBatcher {
 public:
  static constexpr size_t kMaxRows = 32;
  static constexpr int kMaxWriters = 2;
  // Writes every item's row and sets each item's err (rows may succeed or fail one by one).
  using WriteFunc = std::function<void(std::span<BatchItem* const>)>;

  explicit insertBatcher(WriteFunc write) : write_(std::move(write)) {}

  // Queues the row and returns its outcome once it has been written.
  [[nodiscard]] Error Write(const verifyLogRow& row);

 private:
  struct Waiter;
  WriteFunc write_;
  std::mutex mu_;
  std::deque<Waiter*> queue_;
  int writers_ = 0;
};

}  // namespace ht::advalue
