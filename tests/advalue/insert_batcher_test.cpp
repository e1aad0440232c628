// The insert batcher with a stand-in writer: who writes which rows, and what each caller gets back.
// Callers here run it through RunBlocking on threads of their own, where the stand-in may block.
#include "advalue/insert_batcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "advalue/repo.h"
#include "core/loop.h"

namespace ht::advalue {
namespace {

TEST(InsertBatcher, ConcurrentRowsShareStatementsAndEachCallerGetsItsOwnOutcome) {
  const Error refused = NewError("refused");
  std::mutex mu;
  std::vector<size_t> batchSizes;
  std::vector<uint64_t> written;
  std::atomic<int> writing{0};
  std::atomic<int> mostWriting{0};
  insertBatcher batcher([&](const Context&, std::span<BatchItem* const> items) -> Task<void> {
    int now = ++writing;
    int seen = mostWriting.load();
    while (now > seen && !mostWriting.compare_exchange_weak(seen, now)) {
    }
    // A slow statement, so that callers pile up behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    {
      std::lock_guard<std::mutex> lock(mu);
      batchSizes.push_back(items.size());
      for (BatchItem* item : items) {
        written.push_back(item->row->AccountID);
        if (item->row->AccountID % 7 == 0) item->err = refused;
      }
    }
    --writing;
    co_return;
  });

  constexpr uint64_t kCallers = 100;
  std::vector<Error> results(kCallers + 1);
  std::vector<std::thread> threads;
  for (uint64_t id = 1; id <= kCallers; id++) {
    threads.emplace_back([&, id] {
      verifyLogRow row;
      row.AccountID = id;
      results[id] = RunBlocking(batcher.WriteAsync(Context::Background(), row));
    });
  }
  for (auto& t : threads) t.join();

  for (uint64_t id = 1; id <= kCallers; id++) {
    EXPECT_EQ(static_cast<bool>(results[id]), id % 7 == 0) << "caller " << id;
  }
  std::sort(written.begin(), written.end());
  std::vector<uint64_t> want(kCallers);
  for (uint64_t i = 0; i < kCallers; i++) want[i] = i + 1;
  EXPECT_EQ(written, want) << "every row written exactly once";
  EXPECT_LT(batchSizes.size(), kCallers) << "rows that waited were written together";
  EXPECT_LE(*std::max_element(batchSizes.begin(), batchSizes.end()), insertBatcher::kMaxRows);
  EXPECT_LE(mostWriting.load(), insertBatcher::kMaxWriters);
}

TEST(InsertBatcher, LoneCallerWritesAtOnce) {
  int batches = 0;
  insertBatcher batcher([&](const Context&, std::span<BatchItem* const> items) -> Task<void> {
    batches++;
    EXPECT_EQ(items.size(), 1u);
    co_return;
  });
  verifyLogRow row;
  for (int i = 0; i < 3; i++) EXPECT_FALSE(RunBlocking(batcher.WriteAsync(Context::Background(), row)));
  EXPECT_EQ(batches, 3);
}

TEST(InsertBatcher, AWriterThatThrowsFailsItsRowsInsteadOfStrandingThem) {
  insertBatcher batcher([](const Context&, std::span<BatchItem* const>) -> Task<void> {
    throw std::runtime_error("out of memory");
    co_return;
  });
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      verifyLogRow row;
      Error err = RunBlocking(batcher.WriteAsync(Context::Background(), row));
      if (err && err.message() == "advalue: audit insert failed: out of memory") failed++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 8);
}

// Eventually true, or false after five seconds.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 500 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

// A caller arriving while a writer is busy waits for a later batch, unless a full batch is waiting
// already: then it starts the second writer, on its own row and the oldest waiting ones. With both
// stuck on a database that does not answer, a further caller's wait ends at its own deadline.
TEST(InsertBatcher, ASecondWriterStartsForAFullBatchAndAWaiterLeavesAtItsDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  std::vector<std::optional<Context::Clock::time_point>> batchDeadlines;
  std::vector<std::vector<uint64_t>> batches;
  insertBatcher batcher([&](const Context& ctx, std::span<BatchItem* const> items) -> Task<void> {
    std::unique_lock<std::mutex> lock(mu);
    batchDeadlines.push_back(ctx.Deadline());
    batches.emplace_back();
    for (BatchItem* item : items) batches.back().push_back(item->row->AccountID);
    entered++;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });  // a database that does not answer
    co_return;
  });
  auto stuckWriters = [&](int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered == n; });
  };

  const Context writerCtx = Context::Background().WithTimeout(std::chrono::hours(1));
  std::vector<std::thread> callers;
  std::vector<Error> results(200);
  auto call = [&](uint64_t id) {
    callers.emplace_back([&, id] {
      verifyLogRow row;
      row.AccountID = id;
      results[id] = RunBlocking(batcher.WriteAsync(writerCtx, row));
    });
  };
  call(1);
  ASSERT_TRUE(stuckWriters(1));
  // Rows piling up behind the busy writer wait, up to a full batch.
  for (uint64_t id = 100; id < 100 + insertBatcher::kMaxRows; id++) call(id);
  ASSERT_TRUE(eventually([&] { return batcher.Snapshot().queued == insertBatcher::kMaxRows; }));
  EXPECT_EQ(batcher.Snapshot().writers, 1);
  call(2);
  ASSERT_TRUE(stuckWriters(2));
  EXPECT_EQ(batcher.Snapshot().writers, insertBatcher::kMaxWriters);

  // Every writer is stuck; this caller's wait ends at its own deadline, not theirs.
  verifyLogRow late;
  late.AccountID = 99;
  Error err = RunBlocking(
      batcher.WriteAsync(Context::Background().WithTimeout(std::chrono::milliseconds(200)), late));
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.message();

  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : callers) t.join();
  for (uint64_t id : {uint64_t{1}, uint64_t{2}}) EXPECT_FALSE(results[id]) << results[id].message();
  for (uint64_t id = 100; id < 100 + insertBatcher::kMaxRows; id++) EXPECT_FALSE(results[id]) << id;

  std::lock_guard<std::mutex> lock(mu);
  ASSERT_GE(batches.size(), 2u);
  EXPECT_EQ(batches[0], std::vector<uint64_t>{1});
  ASSERT_EQ(batches[1].size(), insertBatcher::kMaxRows);
  EXPECT_EQ(batches[1][0], 2u) << "the second writer starts on its own row";
  std::vector<uint64_t> written;
  for (const auto& b : batches) written.insert(written.end(), b.begin(), b.end());
  std::sort(written.begin(), written.end());
  EXPECT_EQ(std::adjacent_find(written.begin(), written.end()), written.end()) << "no row written twice";
  EXPECT_EQ(written.size(), 2 + insertBatcher::kMaxRows) << "every row but the late one";
  EXPECT_EQ(std::count(written.begin(), written.end(), 99u), 0)
      << "a row given up before it was taken is dropped";
  for (const auto& d : batchDeadlines) {
    ASSERT_TRUE(d) << "a batch is written under its callers' deadline";
    EXPECT_LE(*d, *writerCtx.Deadline());
  }
}

// A stand-in database for a cut statement. Its first batch is a busy writer held until Release(),
// so the rows queued meanwhile share the second batch. The second batch answers `overrun` after
// its deadline with every row failed, as a statement cut off there. Later batches are written.
class CutSecondBatch {
 public:
  explicit CutSecondBatch(std::chrono::milliseconds overrun)
      : batcher([this, overrun](const Context& ctx, std::span<BatchItem* const> items) -> Task<void> {
          std::unique_lock<std::mutex> lock(mu_);
          batches.emplace_back();
          for (BatchItem* item : items) batches.back().push_back(item->row->AccountID);
          if (batches.size() == 2) {
            cv_.wait_until(lock, *ctx.Deadline() + overrun, [] { return false; });
            for (BatchItem* item : items) item->err = ErrDeadlineExceeded;
            co_return;
          }
          if (batches.size() == 1) cv_.wait(lock, [&] { return release_; });
          for (BatchItem* item : items) written.push_back(item->row->AccountID);
          co_return;
        }) {}
  ~CutSecondBatch() {
    Release();
    Join();
  }

  // Caller 1 (20 s) becomes the busy writer; callers 2 and 3 queue behind it in that order.
  void QueueBehindABusyWriter(const Context& second, const Context& third) {
    Call(1, Context::Background().WithTimeout(std::chrono::seconds(20)));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(mu_);
      return batches.size() == 1;
    }));
    Call(2, second);
    ASSERT_TRUE(eventually([&] { return batcher.Snapshot().queued == 1; }));
    Call(3, third);
    ASSERT_TRUE(eventually([&] { return batcher.Snapshot().queued == 2; }));
  }
  void Call(uint64_t id, const Context& ctx) {
    callers_.emplace_back([this, id, ctx] {
      verifyLogRow row;
      row.AccountID = id;
      results[id] = RunBlocking(batcher.WriteAsync(ctx, row));
    });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      release_ = true;
    }
    cv_.notify_all();
  }
  void Join() {
    for (auto& t : callers_) t.join();
    callers_.clear();
  }

  insertBatcher batcher;
  std::vector<Error> results = std::vector<Error>(5);
  // Read once the callers are joined.
  std::vector<std::vector<uint64_t>> batches;
  std::vector<uint64_t> written;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool release_ = false;
  std::vector<std::thread> callers_;
};

// A batch whose statement is cut off at its earliest caller's deadline fails that caller only: the
// rows of the callers with time left go into the next batch and are written, each exactly once.
TEST(InsertBatcher, ACutStatementFailsOnlyTheCallerWhoseDeadlineItWas) {
  CutSecondBatch db(std::chrono::milliseconds(5));
  db.QueueBehindABusyWriter(Context::Background().WithTimeout(std::chrono::milliseconds(1500)),
                            Context::Background().WithTimeout(std::chrono::seconds(20)));
  ASSERT_FALSE(HasFatalFailure());
  db.Release();
  db.Join();

  EXPECT_FALSE(db.results[1]) << db.results[1].message();
  EXPECT_TRUE(Is(db.results[2], ErrDeadlineExceeded)) << db.results[2].message();
  EXPECT_FALSE(db.results[3]) << "a caller with time left is not failed by another's deadline: "
                              << db.results[3].message();
  ASSERT_GE(db.batches.size(), 3u);
  EXPECT_EQ(db.batches[1], (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(db.written, (std::vector<uint64_t>{1, 3}));
}

// A statement cut at its earliest deadline that answers only after a later caller of the batch has
// left: that caller's row is not put back in the queue. Put back, it would be handed the writer's
// place on nobody's behalf, and every later row would wait for a writer that never comes.
TEST(InsertBatcher, ARowWhoseCallerLeftIsNotPutBackForTheNextBatch) {
  CutSecondBatch db(std::chrono::milliseconds(400));
  // The third caller's deadline is 100 ms after the second one's, however late its thread starts;
  // both pass well before the statement answers.
  const Context second = Context::Background().WithTimeout(std::chrono::milliseconds(1000));
  db.QueueBehindABusyWriter(
      second, Context::Background().WithDeadline(*second.Deadline() + std::chrono::milliseconds(100)));
  ASSERT_FALSE(HasFatalFailure());
  db.Release();
  db.Join();
  EXPECT_FALSE(db.results[1]) << db.results[1].message();
  EXPECT_TRUE(Is(db.results[2], ErrDeadlineExceeded)) << db.results[2].message();
  EXPECT_TRUE(Is(db.results[3], ErrDeadlineExceeded)) << db.results[3].message();
  EXPECT_EQ(db.batcher.Snapshot().writers, 0) << "no writer's place is left held";
  EXPECT_EQ(db.batcher.Snapshot().queued, 0u);

  // The next caller writes at once.
  db.Call(4, Context::Background().WithTimeout(std::chrono::seconds(2)));
  db.Join();
  EXPECT_FALSE(db.results[4]) << db.results[4].message();
  ASSERT_EQ(db.batches.size(), 3u);
  EXPECT_EQ(db.batches[1], (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(db.batches[2], std::vector<uint64_t>{4});
}

// While rows are on their way, a writer with room waits for them (up to its window) and writes them
// with its own; a full batch, or a deadline too near for waiting, is written at once.
TEST(InsertBatcher, AWriterGathersRowsOnTheirWay) {
  using namespace std::chrono_literals;
  std::mutex mu;
  std::vector<std::vector<uint64_t>> batches;
  std::atomic<int> onTheWay{0};
  insertBatcher batcher(
      [&](const Context&, std::span<BatchItem* const> items) -> Task<void> {
        std::lock_guard<std::mutex> lock(mu);
        batches.emplace_back();
        for (BatchItem* item : items) batches.back().push_back(item->row->AccountID);
        co_return;
      },
      [&] { return onTheWay.load(); }, 1500ms);
  using Batches = std::vector<std::vector<uint64_t>>;
  auto run = [&](const std::vector<uint64_t>& ids, const Context& ctx) -> Batches {
    std::vector<std::thread> callers;
    for (uint64_t id : ids) {
      callers.emplace_back([&, id] {
        verifyLogRow row;
        row.AccountID = id;
        EXPECT_FALSE(RunBlocking(batcher.WriteAsync(ctx, row))) << id;
      });
      // The first caller becomes the writer, the others find it gathering.
      if (callers.size() == 1 && ids.size() > 1) {
        EXPECT_TRUE(eventually([&] { return batcher.Snapshot().writers == 1; }));
      }
    }
    for (auto& t : callers) t.join();
    std::lock_guard<std::mutex> lock(mu);
    auto got = std::move(batches);
    batches.clear();
    for (auto& b : got) std::sort(b.begin(), b.end());
    return got;
  };
  const Context ctx = Context::Background().WithTimeout(1h);

  // Rows still on their way keep the writer waiting after these four arrive: one statement at the
  // window's end.
  onTheWay = 10;
  EXPECT_EQ(run({1, 2, 3, 4, 5}, ctx), (Batches{{1, 2, 3, 4, 5}}));

  // A full batch is written without waiting out the window.
  std::vector<uint64_t> full;
  for (uint64_t id = 100; id < 100 + insertBatcher::kMaxRows; id++) full.push_back(id);
  auto started = Context::Clock::now();
  EXPECT_EQ(run(full, ctx), (Batches{full}));
  EXPECT_LT(Context::Clock::now() - started, 1s) << "waited although the batch was full";

  // Nothing on its way, or a deadline too near to wait: a lone row goes at once.
  for (auto [rows, deadline] : {std::pair<int, std::chrono::seconds>{0, 1h}, {10, 1s}}) {
    onTheWay = rows;
    started = Context::Clock::now();
    EXPECT_EQ(run({7}, Context::Background().WithTimeout(deadline)), (Batches{{7}}));
    EXPECT_LT(Context::Clock::now() - started, 1s) << rows << " on their way";
  }
}

}  // namespace
}  // namespace ht::advalue
