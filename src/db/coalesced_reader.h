#pragma once
// Point reads of one table by an integer key, coalesced: the reads that coroutines on one loop
// start before the loop next turns to its queue go to the server together, as one
// `WHERE key IN (…)` statement. Requests tend to reach their read together (one Redis reply batch
// resumes several of them), and each statement saved is a round trip, a wake-up of the server and
// of this loop, and most of the server's cost of the read.
//
//   db::CoalescedReader wallets(db, "SELECT account_id, balance FROM wallet_account WHERE account_id IN");
//   auto row = co_await wallets.ReadAsync(ctx, accountID);   // the columns after the key
//   if (Is(row.error(), db::ErrNoRows)) ...
//
// A read waits for nothing but its own loop's turn: a batch goes out as soon as the loop has run
// what was ready, under the earliest deadline of its readers, and every reader gets the statement's
// outcome (its row, ErrNoRows, or the statement's error). A statement cut off at that deadline fails
// only the readers whose deadline it was; the others read again in a later batch, so nobody fails by
// another's deadline. One reader's cancellation does not end the others' statement; it is bounded by
// the deadline. A read off a loop (a blocking caller) is a statement of its own.
//
// The reader must outlive its reads. Thread-safe; one is shared by all loops.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/loop.h"
#include "core/result.h"
#include "core/task.h"
#include "db/db.h"

namespace ht::db {

class CoalescedReader {
 public:
  // Keys per statement; more readers in one turn make several statements.
  static constexpr size_t kMaxKeys = 64;

  // select is the statement up to its IN list, with the key as its first column.
  CoalescedReader(std::shared_ptr<DB> db, std::string select);

  // The key's row without its key column; ErrNoRows when the table has none.
  // The task keeps its own copy of the context, as the db calls do.
  [[nodiscard]] Task<Result<Row>> ReadAsync(Context ctx, int64_t key);

  // Statements sent and reads they served, since the reader was made.
  struct Counts {
    uint64_t statements = 0;
    uint64_t reads = 0;
  };
  [[nodiscard]] Counts Stats();

 private:
  struct Read;
  struct Batch;
  class Join;

  // Sends b's statement and resumes its readers; runs on b's loop.
  Task<void> flush(std::shared_ptr<Batch> b);
  // The statement for n keys: IN lists come in powers of two (padded with a repeated key), so a
  // connection prepares at most a handful of them.
  const std::string& sqlFor(size_t n) const;
  [[nodiscard]] Task<Result<Row>> readAlone(Context ctx, int64_t key);

  std::shared_ptr<DB> db_;
  std::vector<std::string> sqls_;  // by log2 of the list's length
  std::mutex mu_;
  std::shared_ptr<const std::vector<std::string>> names_;  // the last batch's column names, key left out
  // Each loop's batch still open to readers. A batch expires when its flush has been dropped
  // unrun (its loop ended), so a later loop at the same address starts afresh.
  std::vector<std::pair<Loop*, std::weak_ptr<Batch>>> open_;
  Counts counts_;
};

}  // namespace ht::db
