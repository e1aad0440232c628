// Coalesced point reads against the real server: who shares a statement, what each reader gets
// back, how a failure reaches every reader of a batch, and how a deadline reaches only its own.
#include "db/coalesced_reader.h"

#include <chrono>
#include <coroutine>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/loop.h"
#include "core/task.h"
#include "http/event_loop.h"
#include "suite.h"

#ifdef HT_MYSQL_DRIVER

namespace ht::db {
namespace {

struct ReaderTag {
  static constexpr const char* kName = "coalesced";
};
using CoalescedReaderTest = DatabaseSuite<ReaderTag>;

using std::chrono::milliseconds;

constexpr const char* kWallets =
    "SELECT account_id, balance, total_earned FROM wallet_account WHERE account_id IN";

// Starts read(i) for i in [0, n) in one turn of the current loop and resumes once all have ended.
template <class Read>
Task<void> allInOneTurn(int n, Read read) {
  struct Latch {
    int left;
    std::coroutine_handle<> waiter;
    bool await_ready() const { return left == 0; }
    void await_suspend(std::coroutine_handle<> h) { waiter = h; }
    void await_resume() {}
  } latch{n, {}};
  auto done = [&latch] {
    if (--latch.left == 0 && latch.waiter) std::exchange(latch.waiter, {}).resume();
  };
  for (int i = 0; i < n; i++) Spawn(read(i), done, [done](std::exception_ptr) { done(); });
  co_await latch;
}

// 150 readers in one turn: keys present, absent and repeated. They take three statements (64 keys
// each at most), and each gets the row of its own key, or ErrNoRows. A blocking caller's read and
// a read on another loop take statements of their own and get the same rows.
TEST_F(CoalescedReaderTest, ReadersOfOneTurnShareStatementsAndEachGetsItsOwnRow) {
  ASSERT_TRUE(db->Exec(ctx,
                       "INSERT INTO wallet_account (account_id, balance, total_earned) "
                       "SELECT seq, seq * 10, seq * 100 FROM seq_8001_to_8100",
                       {})
                  .ok());
  CoalescedReader reader(db, kWallets);
  // Keys 8001..8120 (the last 20 have no row), then 30 repeats of 8005.
  auto keyOf = [](int i) -> int64_t { return i < 120 ? 8001 + i : 8005; };
  std::vector<std::string> wrong;
  auto check = [&](int64_t key, const Result<Row>& row) {
    if (key > 8100) {
      if (!Is(row.error(), ErrNoRows)) wrong.push_back(fmt::format("{}: {}", key, row.error().message()));
      return;
    }
    int64_t balance = 0, earned = 0;
    Error err = row.ok() ? row->Scan(balance, earned) : row.error();
    if (err || balance != key * 10 || earned != key * 100) {
      wrong.push_back(fmt::format("{}: {} {} {}", key, err.message(), balance, earned));
    }
  };
  auto one = [&](int i) -> Task<void> {
    auto row = co_await reader.ReadAsync(ctx, keyOf(i));
    check(keyOf(i), row);
  };

  http::EventLoop loop;
  loop.Run(allInOneTurn(150, one));
  EXPECT_TRUE(wrong.empty()) << fmt::format("{}", fmt::join(wrong, "; "));
  auto counts = reader.Stats();
  EXPECT_EQ(counts.reads, 150u);
  EXPECT_EQ(counts.statements, 3u);

  check(8042, RunBlocking(reader.ReadAsync(ctx, 8042)));
  check(8200, RunBlocking(reader.ReadAsync(ctx, 8200)));
  http::EventLoop other;
  std::thread t([&] { other.Run(allInOneTurn(10, one)); });
  t.join();
  EXPECT_TRUE(wrong.empty()) << fmt::format("{}", fmt::join(wrong, "; "));
  counts = reader.Stats();
  EXPECT_EQ(counts.reads, 162u);
  EXPECT_EQ(counts.statements, 6u);
}

// A statement the server refuses fails every reader of its batch with the server's error; a reader
// whose context has already ended is refused before it joins one.
TEST_F(CoalescedReaderTest, ARefusedStatementFailsEveryReaderOfItsBatch) {
  CoalescedReader bad(db, "SELECT account_id, no_such_column FROM wallet_account WHERE account_id IN");
  int refused = 0;
  auto one = [&](int i) -> Task<void> {
    auto row = co_await bad.ReadAsync(ctx, 9000 + i);
    if (Is(row.error(), ErrStatementRefused) && row.error().message().find("no_such_column") != std::string::npos) {
      refused++;
    }
  };
  http::EventLoop loop;
  loop.Run(allInOneTurn(5, one));
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(bad.Stats().statements, 1u);

  Context cancelled = ctx.WithCancel();
  cancelled.Cancel();
  auto early = loop.Run(bad.ReadAsync(cancelled, 9000));
  EXPECT_TRUE(Is(early.error(), ErrCanceled)) << early.error().message();
  EXPECT_EQ(bad.Stats().statements, 1u);
}

// A batch runs under its earliest reader's deadline, and that deadline fails only its own reader:
// a statement that takes a second ends for the 200 ms reader at its deadline, while the two readers
// with time left read again and get their rows.
TEST_F(CoalescedReaderTest, AnEarlyDeadlineFailsOnlyItsOwnReader) {
  auto own = openOther();
  ASSERT_TRUE(own);
  CoalescedReader slow(own, "SELECT 1, SLEEP(1) FROM DUAL WHERE 1 IN");
  std::vector<std::string> ended;  // in the order the readers ended
  auto one = [&](int i) -> Task<void> {
    const Context c = i == 0 ? ctx.WithTimeout(milliseconds(200)) : ctx.WithTimeout(std::chrono::seconds(20));
    auto row = co_await slow.ReadAsync(c, 1);
    if (row.ok()) {
      ended.push_back(fmt::format("{}:row", i));
    } else {
      ended.push_back(
          fmt::format("{}:{}", i, Is(row.error(), ErrDeadlineExceeded) ? "late" : row.error().message()));
    }
  };
  http::EventLoop loop;
  loop.Run(allInOneTurn(3, one));
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_EQ(ended[0], "0:late");
  EXPECT_EQ(std::vector<std::string>(ended.begin() + 1, ended.end()),
            (std::vector<std::string>{"1:row", "2:row"}));
  // The first statement, cut off, and the second that served the two readers with time left.
  EXPECT_EQ(slow.Stats().statements, 2u);
}

}  // namespace
}  // namespace ht::db

#endif  // HT_MYSQL_DRIVER
