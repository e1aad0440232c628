#pragma once
// Concurrent verifications share their audit INSERTs. A caller that finds no insert running
// becomes the writer: it writes its row and the rows queued by then (at most kMaxRows) with one
// statement, then the next batch, until its own row is done; callers arriving meanwhile wait for a
// later batch. A second writer starts only when a full batch is already waiting, that is when one
// writer cannot keep up (a disk slow to commit): the two then keep the database busy while one of
// them waits for its commit. Below that, one writer makes the batches larger, and MariaDB's cost
// per row smaller. Every caller returns only once its own row is written or refused, so an answer
// never gets ahead of its audit row. MariaDB commits a batch with one log write instead of one per
// row, which is most of what an audited verification costs it.
//
// Nobody holds a thread while waiting: a writer awaits its statement, and a waiting caller is
// suspended on its own loop (callers come from every I/O thread) until a writer wakes it there.
//
// Rows on their way: the batcher may be told how many rows are still being produced (the
// verifications decrypting now). While some are, a writer with room in its batch waits for them,
// at most kGather, before it writes: under load, when every insert would otherwise carry only the
// few rows that came during the last one, a statement then carries several times as many, and
// MariaDB's cost per row (its commit and log flush above all) falls with it. A lone row, or one
// whose deadline is near, is written at once.
//
// Waiting is bounded by the caller's context: a batch is written under the earliest deadline of
// its callers, and a caller whose deadline passes while it waits returns ErrDeadlineExceeded (its
// row may still be written later, which the audit tolerates: a row too many, never an answer
// ahead of a row it claims was written). A statement cut off at that deadline fails only the
// callers whose deadline it was; the others' rows go into the next batch.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "core/context.h"
#include "core/error.h"
#include "core/task.h"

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
  static constexpr std::chrono::microseconds kGather{1000};
  // A batch whose earliest deadline is nearer than this is written without gathering.
  static constexpr std::chrono::milliseconds kGatherHeadroom{100};
  // Writes every item's row under ctx and sets each item's err (rows may succeed or fail one by
  // one). The context and the items outlive the task.
  using WriteFunc = std::function<Task<void>(const Context& ctx, std::span<BatchItem* const>)>;

  // How many rows are on their way now; callable from any thread.
  using OnTheWayFunc = std::function<int()>;

  // onTheWay: rows still being produced (none when empty); gatherFor: kGather, or a test's window.
  explicit insertBatcher(WriteFunc write, OnTheWayFunc onTheWay = {},
                         std::chrono::microseconds gatherFor = kGather)
      : write_(std::move(write)), onTheWay_(std::move(onTheWay)), gatherFor_(gatherFor) {}

  // Queues a copy of the row and gives its outcome once it has been written, or the context's
  // error once its deadline has passed.
  [[nodiscard]] Task<Error> WriteAsync(const Context& ctx, const verifyLogRow& row);

  // Writers running and rows waiting for one, as of now.
  struct Load {
    int writers = 0;
    size_t queued = 0;
  };
  [[nodiscard]] Load Snapshot();

 private:
  struct Waiter;
  struct Batch;
  // Moves the oldest queued rows (at most kMaxRows) into b; under mu_.
  void takeLocked(Batch& b);
  // Suspends until pred holds (looked at under mu_) or me's deadline passes; false on the deadline,
  // decided under mu_ together with onLate.
  template <class Pred, class OnLate>
  Task<bool> waitFor(Waiter& me, Pred pred, OnLate onLate);
  // Writes first (taken as me's row was queued, so that a new writer starts on its own row rather
  // than leave it to the other), then further batches until me's row is done, then hands the
  // writer's place on. False when me's deadline passed while the other writer held its row: that
  // writer still owns the row's outcome, so me's err is not touched and not to be read.
  Task<bool> writeUntilDone(std::shared_ptr<Waiter> me, Batch first);
  // Adds queued rows to batch while rows are on their way and there is room, for at most gatherFor_.
  Task<void> gather(const std::shared_ptr<Waiter>& me, Batch& batch);

  WriteFunc write_;
  OnTheWayFunc onTheWay_;
  std::chrono::microseconds gatherFor_;
  std::shared_ptr<Waiter> gathering_;  // the writer waiting for rows, woken by each new one
  std::mutex mu_;
  // Shared with the writer that takes them, so a caller may leave at its deadline.
  std::deque<std::shared_ptr<Waiter>> queue_;
  int writers_ = 0;
};

}  // namespace ht::advalue
