// Pool limits, connection health and transactions against the real server.
#include <atomic>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "suite.h"

#ifdef HT_MYSQL_DRIVER

#include "db/pool.h"

namespace ht::db {
namespace {

struct PoolTag {
  static constexpr const char* kName = "pool";
};
using PoolTest = DatabaseSuite<PoolTag>;

int64_t connectionID(DB& d, const Context& ctx) {
  auto r = d.QueryRow(ctx, "SELECT CONNECTION_ID()");
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r->Int(0) : -1;
}

// Kills a session from the suite's handle and waits until the server has let it go, so the
// next step sees a closed socket rather than racing the kill.
void killSession(DB& admin, const Context& ctx, int64_t id) {
  auto k = admin.Exec(ctx, "KILL CONNECTION ?", {id});
  ASSERT_TRUE(k.ok()) << k.error().message();
  for (int i = 0; i < 500; i++) {
    auto r = admin.QueryRow(ctx, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", {id});
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (r->Int(0) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "session " << id << " still listed after KILL";
}

// 64 concurrent callers: the server never sees more than 20 sessions of the pool, and once they
// are done at most 10 stay open.
TEST_F(PoolTest, LimitsOpenAndIdleConnectionsUnderConcurrentCallers) {
  auto target = testutil::TestDatabase::Create("pool64");
  ASSERT_TRUE(target) << testutil::TestDatabase::SkipReason();
  auto opened = Open(target->config());
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<DB> pool = *opened;

  auto sessions = [&]() -> int64_t {
    auto r = db->QueryRow(ctx, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ?",
                          {target->name()});
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->Int(0) : -1;
  };

  std::atomic<bool> done{false};
  std::atomic<int64_t> maxSessions{0};
  std::atomic<int> maxOpen{0};
  std::thread monitor([&] {
    while (!done.load()) {
      int64_t n = sessions();
      if (n > maxSessions.load()) maxSessions = n;
      int open = pool->Stats().open;
      if (open > maxOpen.load()) maxOpen = open;
    }
  });

  constexpr int kCallers = 64, kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  // All callers start together, so they overlap even where starting a thread is slow (TSan).
  std::latch start(kCallers);
  for (int i = 0; i < kCallers; i++) {
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; r++) {
        if (i % 2 == 0) {
          if (!pool->QueryRow(ctx, "SELECT SLEEP(0.002), ?", {i}).ok()) failures++;
        } else {
          auto tx = pool->Begin(ctx);
          if (!tx || !tx->QueryRow(ctx, "SELECT SLEEP(0.002)").ok() || tx->Commit()) failures++;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  done = true;
  monitor.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(maxSessions.load(), 20);
  EXPECT_GT(maxSessions.load(), 10);  // the load did need more than the idle allowance
  EXPECT_LE(maxOpen.load(), 20);
  PoolStats st = pool->Stats();
  EXPECT_GT(st.waitCount, 0);
  EXPECT_EQ(st.inUse, 0);
  EXPECT_LE(st.idle, 10);
  EXPECT_EQ(st.open, st.idle);

  // Closed sessions leave the server's list shortly after their sockets close.
  int64_t left = sessions();
  for (int i = 0; i < 500 && left > 10; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = sessions();
  }
  EXPECT_LE(left, 10);
  pool.reset();
}

TEST_F(PoolTest, TransactionRolledBackWhenItsScopeEndsWithoutCommit) {
  {
    auto tx = db->Begin(ctx);
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    auto r = tx->Exec(ctx, "INSERT INTO wallet_account (account_id, balance) VALUES (?, ?)", {6001, 500});
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto inside =
        tx->QueryRow(ctx, "SELECT balance FROM wallet_account WHERE account_id = ? FOR UPDATE", {6001});
    ASSERT_TRUE(inside.ok());
    EXPECT_EQ(inside->Int(0), 500);
  }
  auto after = db->QueryRow(ctx, "SELECT balance FROM wallet_account WHERE account_id = ?", {6001});
  EXPECT_TRUE(Is(after.error(), ErrNoRows));
  EXPECT_EQ(db->Stats().inUse, 0);
}

TEST_F(PoolTest, CommittedTransactionIsDoneAndALaterRollbackIsHarmless) {
  auto tx = db->Begin(ctx);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(
      tx->Exec(ctx, "INSERT INTO wallet_account (account_id, balance) VALUES (?, ?)", {6002, 7}).ok());
  ASSERT_FALSE(tx->Commit());
  EXPECT_TRUE(Is(tx->Rollback(), ErrTxDone));
  EXPECT_TRUE(
      Is(tx->Exec(ctx, "DELETE FROM wallet_account WHERE account_id = ?", {6002}).error(), ErrTxDone));
  EXPECT_TRUE(Is(tx->Commit(), ErrTxDone));
  auto row = db->QueryRow(ctx, "SELECT balance FROM wallet_account WHERE account_id = ?", {6002});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Int(0), 7);
}

TEST_F(PoolTest, EndedContextFailsTheCallBeforeItStarts) {
  Context canceled = ctx.WithCancel();
  canceled.Cancel();
  Context expired = ctx.WithDeadline(Context::Clock::now() - std::chrono::seconds(1));
  struct Case {
    const char* name;
    Context c;
    Error want;
  };
  const Case cases[] = {{"canceled", canceled, ErrCanceled}, {"expired", expired, ErrDeadlineExceeded}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(
        Is(db->Exec(c.c, "INSERT INTO wallet_account (account_id) VALUES (?)", {6003}).error(), c.want));
    EXPECT_TRUE(Is(db->QueryRow(c.c, "SELECT 1").error(), c.want));
    EXPECT_TRUE(Is(db->Begin(c.c).error(), c.want));
    auto tx = db->Begin(ctx);
    ASSERT_TRUE(tx.ok());
    EXPECT_TRUE(
        Is(tx->Exec(c.c, "INSERT INTO wallet_account (account_id) VALUES (?)", {6003}).error(), c.want));
  }
  // A transaction whose request ended is not committed.
  Context req = ctx.WithCancel();
  auto tx = db->Begin(req);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO wallet_account (account_id) VALUES (?)", {6004}).ok());
  req.Cancel();
  EXPECT_TRUE(Is(tx->Commit(), ErrCanceled));

  auto rows =
      db->QueryRow(ctx, "SELECT COUNT(*) FROM wallet_account WHERE account_id IN (?, ?)", {6003, 6004});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->Int(0), 0);
}

TEST_F(PoolTest, CallersBeyondTheLimitWaitUntilTheirContextEnds) {
  auto small = openOther(PoolLimits{1, 1, std::chrono::minutes(30)});
  ASSERT_TRUE(small);
  auto holder = small->Begin(ctx);
  ASSERT_TRUE(holder.ok());

  auto timed = small->QueryRow(ctx.WithTimeout(std::chrono::milliseconds(50)), "SELECT 1");
  EXPECT_TRUE(Is(timed.error(), ErrDeadlineExceeded)) << timed.error().message();

  // Each helper acts once the caller has begun to wait (counted by the pool), however late the
  // caller's thread is scheduled.
  auto waitsCounted = [&](int64_t n) {
    for (int i = 0; i < 5000 && small->Stats().waitCount < n; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  Context cancelable = ctx.WithCancel();
  std::thread canceler([&] {
    waitsCounted(2);
    cancelable.Cancel();
  });
  auto canceled = small->QueryRow(cancelable, "SELECT 1");
  canceler.join();
  EXPECT_TRUE(Is(canceled.error(), ErrCanceled)) << canceled.error().message();

  // A waiter gets the connection as soon as it is released.
  std::thread releaser([&] {
    waitsCounted(3);
    EXPECT_FALSE(holder->Commit());
  });
  auto waited = small->QueryRow(ctx, "SELECT 1");
  releaser.join();
  EXPECT_TRUE(waited.ok());
  PoolStats st = small->Stats();
  EXPECT_EQ(st.open, 1);
  EXPECT_GE(st.waitCount, 3);
}

// A statement still running at its context's deadline is cut there (SLEEP(5) would otherwise
// finish and succeed), its connection is closed, and the pool goes on with fresh ones.
TEST_F(PoolTest, StatementPastItsDeadlineIsCutAndItsConnectionClosed) {
  auto p = openOther();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->QueryRow(ctx, "SELECT 1").ok());
  ASSERT_EQ(p->Stats().open, 1);

  auto slow = p->QueryRow(ctx.WithTimeout(std::chrono::milliseconds(300)), "SELECT SLEEP(5)");
  EXPECT_TRUE(Is(slow.error(), ErrDeadlineExceeded)) << slow.error().message();
  EXPECT_EQ(p->Stats().open, 0) << "a cut connection is not pooled";

  // Inside a transaction: the cut ends the transaction, and nothing of it is kept. A connection is
  // made first, so the short deadline covers only the statements.
  ASSERT_FALSE(p->Ping(ctx));
  const Context short_ = ctx.WithTimeout(std::chrono::milliseconds(300));
  auto tx = p->Begin(short_);
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  ASSERT_TRUE(tx->Exec(short_, "INSERT INTO wallet_account (account_id) VALUES (?)", {6020}).ok());
  auto inTx = tx->QueryRow(short_, "SELECT SLEEP(5)");
  EXPECT_TRUE(Is(inTx.error(), ErrDeadlineExceeded)) << inTx.error().message();
  EXPECT_TRUE(tx->Commit());
  EXPECT_EQ(p->Stats().open, 0);

  auto after = p->QueryRow(ctx, "SELECT COUNT(*) FROM wallet_account WHERE account_id = ?", {6020});
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->Int(0), 0);
}

// Every waiter of a saturated pool gets its own deadline's error, and the callers holding the
// connections get theirs too: nothing waits on the pool past its context.
TEST_F(PoolTest, SaturatedPoolEndsEveryCallerAtItsDeadline) {
  auto small = openOther(PoolLimits{2, 2, std::chrono::minutes(30)});
  ASSERT_TRUE(small);
  const Context req = ctx.WithTimeout(std::chrono::milliseconds(400));
  constexpr int kCallers = 8;
  std::vector<Error> results(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; i++) {
    callers.emplace_back([&, i] { results[i] = small->QueryRow(req, "SELECT SLEEP(5)").error(); });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; i++) {
    EXPECT_TRUE(Is(results[i], ErrDeadlineExceeded)) << i << ": " << results[i].message();
  }
  EXPECT_GE(small->Stats().waitCount, kCallers - 2);
  EXPECT_TRUE(small->QueryRow(ctx, "SELECT 1").ok());
}

// A write finds the kill before it sends (the idle check); a read skips that check, meets the
// closed socket and is run again on a fresh connection. Either way the caller sees only success.
TEST_F(PoolTest, ConnectionKilledWhileIdleIsReplaced) {
  auto p = openOther();
  ASSERT_TRUE(p);
  const std::vector<std::pair<const char*, std::function<Error()>>> statements = {
      {"exec",
       [&] {
         auto r = p->Exec(ctx,
                          "INSERT INTO wallet_account (account_id) VALUES (?) ON DUPLICATE KEY UPDATE "
                          "balance = balance + 1",
                          {6010});
         return r.ok() ? Error{} : r.error();
       }},
      {"query row",
       [&] {
         auto r = p->QueryRow(ctx, "SELECT balance FROM wallet_account WHERE account_id = ?", {6010});
         if (r.ok()) {
           EXPECT_EQ(r->Int(0), 1);  // inserted, then raised once: the write after the kill ran once
         }
         return r.ok() ? Error{} : r.error();
       }},
      {"query",
       [&] {
         auto r = p->Query(ctx, "  select account_id FROM wallet_account WHERE account_id >= ?", {6010});
         if (r.ok()) {
           EXPECT_EQ(r->size(), 1u);
         }
         return r.ok() ? Error{} : r.error();
       }},
  };
  for (const auto& [name, run] : statements) {
    SCOPED_TRACE(name);
    // Once before, so that the statement is prepared on the connection and the next run of it
    // sends at once.
    Error warm = run();
    ASSERT_FALSE(warm) << warm.message();
    int64_t first = connectionID(*p, ctx);
    killSession(*db, ctx, first);
    Error err = run();
    ASSERT_FALSE(err) << err.message();
    EXPECT_NE(connectionID(*p, ctx), first);
    EXPECT_EQ(p->Stats().open, 1);
  }
}

// Only a statement whose first word is SELECT counts as a read that may run twice.
TEST(PlainRead, FirstWordIsSelect) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"SELECT 1", true},
      {"select balance FROM wallet_account", true},
      {" \n\t(SELECT 1) UNION (SELECT 2)", true},
      {"SELECT\n1", true},
      {"SELECT*FROM t", true},
      {"INSERT INTO t SELECT 1", false},
      {"UPDATE t SET a = (SELECT 1)", false},
      {"SELECTED", false},
      {"SELECT_x()", false},
      {"SELECT9", false},
      {"SELECT\xc3\xa9", false},
      {"SELEC\x54 1", true},
      {"SELE\x03T 1", false},
      {"\023ELECT 1", false},
      {"SELECT", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(detail::plainRead(sql), want) << sql;
}

TEST_F(PoolTest, ConnectionKilledInsideATransactionIsClosedNotPooled) {
  auto p = openOther();
  ASSERT_TRUE(p);
  auto tx = p->Begin(ctx);
  ASSERT_TRUE(tx.ok());
  auto id = tx->QueryRow(ctx, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO wallet_account (account_id) VALUES (?)", {6011}).ok());
  killSession(*db, ctx, id->Int(0));

  auto lost = tx->Exec(ctx, "UPDATE wallet_account SET balance = 1 WHERE account_id = ?", {6011});
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(tx->Commit());  // the session is gone; nothing was committed
  EXPECT_EQ(p->Stats().open, 0);

  auto again = p->QueryRow(ctx, "SELECT COUNT(*) FROM wallet_account WHERE account_id = ?", {6011});
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->Int(0), 0);
}

TEST_F(PoolTest, ConnectionsAreReusedUntilTheirLifetimeEnds) {
  auto reused = openOther();
  ASSERT_TRUE(reused);
  EXPECT_EQ(connectionID(*reused, ctx), connectionID(*reused, ctx));

  auto retired = openOther(PoolLimits{20, 10, std::chrono::seconds(0)});
  ASSERT_TRUE(retired);
  EXPECT_NE(connectionID(*retired, ctx), connectionID(*retired, ctx));
  EXPECT_EQ(retired->Stats().open, 0);
}

// An idle connection below the top of the stack is retired at its time even while the pool keeps
// reusing the newer one above it.
TEST_F(PoolTest, IdleConnectionsBelowTheTopAreRetiredToo) {
  // A lifetime of 2 s: the older connection is past it at the end, the newer one a second short.
  auto p = openOther(PoolLimits{20, 10, std::chrono::milliseconds(2000)});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Ping(ctx).ok());  // the older connection
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  {
    auto older = p->Begin(ctx);
    auto newer = p->Begin(ctx);
    ASSERT_TRUE(older.ok() && newer.ok());
    ASSERT_FALSE(older->Commit());
    ASSERT_FALSE(newer->Commit());  // the newer one now sits on top
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(p->Ping(ctx).ok());
  EXPECT_EQ(p->Stats().open, 1);
}

// The server rolls a deadlock victim's whole transaction back; its later statements must not
// run on their own outside it.
TEST_F(PoolTest, DeadlockVictimRefusesFurtherStatements) {
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO wallet_account (account_id) VALUES (?), (?)", {6020, 6021}).ok());
  auto a = db->Begin(ctx);
  auto b = db->Begin(ctx);
  ASSERT_TRUE(a.ok() && b.ok());
  const char* lock = "SELECT balance FROM wallet_account WHERE account_id = ? FOR UPDATE";
  ASSERT_TRUE(a->QueryRow(ctx, lock, {6020}).ok());
  ASSERT_TRUE(b->QueryRow(ctx, lock, {6021}).ok());
  Error aErr, bErr;
  std::thread t([&] { aErr = a->QueryRow(ctx, lock, {6021}).error(); });
  // Let a block on b's row before b asks for a's, which closes the cycle. Only waits on this
  // suite's database count: the lock tables are the whole server's, shared with other suites.
  // The lock tables are a copy the server refreshes only after 100 ms without a read: a faster
  // poll would never see the wait.
  for (int i = 0; i < 40; i++) {
    auto w = db->QueryRow(ctx,
                          "SELECT COUNT(*) FROM information_schema.INNODB_LOCK_WAITS w "
                          "JOIN information_schema.INNODB_TRX t ON t.trx_id = w.requesting_trx_id "
                          "JOIN information_schema.PROCESSLIST p ON p.ID = t.trx_mysql_thread_id "
                          "WHERE p.DB = DATABASE()");
    if (w.ok() && w->Int(0) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  bErr = b->QueryRow(ctx, lock, {6020}).error();
  t.join();
  ASSERT_TRUE(static_cast<bool>(aErr) != static_cast<bool>(bErr))
      << aErr.message() << " / " << bErr.message();
  Tx& victim = aErr ? *a : *b;
  Tx& winner = aErr ? *b : *a;
  EXPECT_NE((aErr ? aErr : bErr).message().find("Deadlock"), std::string::npos);
  EXPECT_TRUE(Is(aErr ? aErr : bErr, ErrDeadlock));
  EXPECT_TRUE(Is(aErr ? aErr : bErr, ErrStatementRefused));

  auto after = victim.Exec(ctx, "UPDATE wallet_account SET balance = 99 WHERE account_id = ?", {6020});
  EXPECT_FALSE(after.ok());
  EXPECT_TRUE(victim.Commit());
  ASSERT_FALSE(winner.Commit());
  auto row = db->QueryRow(ctx, "SELECT COUNT(*) FROM wallet_account WHERE balance = 99");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Int(0), 0);
}

// Some refusals other than a deadlock end the whole transaction on the server's side too (here
// a snapshot conflict); the Tx must then refuse what follows, its commit included, or those
// statements would run and stay on their own. A refusal that leaves the transaction open (a
// duplicate key) must not end it.
TEST_F(PoolTest, RefusalThatEndsTheTransactionOnTheServerRefusesFurtherStatements) {
  auto known = db->QueryRow(ctx,
                            "SELECT COUNT(*) FROM information_schema.SESSION_VARIABLES "
                            "WHERE VARIABLE_NAME = 'INNODB_SNAPSHOT_ISOLATION'");
  ASSERT_TRUE(known.ok());
  if (known->Int(0) == 0) GTEST_SKIP() << "this MariaDB has no snapshot isolation to conflict with";
  const char* ledger =
      "INSERT INTO coin_ledger (account_id, biz_no, type, amount, balance) VALUES (?, ?, 'task', 1, 1)";
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO wallet_account (account_id) VALUES (?)", {6040}).ok());

  auto tx = db->Begin(ctx);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Exec(ctx, ledger, {6040, "kept-1"}).ok());
  EXPECT_TRUE(Is(tx->Exec(ctx, ledger, {6040, "kept-1"}).error(), ErrDuplicateKey));
  EXPECT_FALSE(tx->Aborted());
  ASSERT_TRUE(tx->Exec(ctx, ledger, {6040, "kept-2"}).ok());
  EXPECT_FALSE(tx->Commit());

  tx = db->Begin(ctx);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Exec(ctx, ledger, {6040, "lost-1"}).ok());
  // The transaction's snapshot, then a change committed beside it, then a write over that change.
  ASSERT_TRUE(tx->QueryRow(ctx, "SELECT balance FROM wallet_account WHERE account_id = ?", {6040}).ok());
  ASSERT_TRUE(
      db->Exec(ctx, "UPDATE wallet_account SET balance = balance + 1 WHERE account_id = ?", {6040}).ok());
  auto conflict = tx->Exec(ctx,
                           "SET STATEMENT innodb_snapshot_isolation = 1 FOR "
                           "UPDATE wallet_account SET balance = balance + 10 WHERE account_id = ?",
                           {6040});
  ASSERT_FALSE(conflict.ok());
  EXPECT_NE(conflict.error().message().find("1020"), std::string::npos) << conflict.error().message();
  EXPECT_TRUE(tx->Aborted());
  EXPECT_FALSE(tx->DeadlockVictim());
  EXPECT_FALSE(tx->Exec(ctx, ledger, {6040, "lost-2"}).ok());
  EXPECT_TRUE(tx->Commit());

  auto rows = db->Query(ctx, "SELECT biz_no FROM coin_ledger WHERE account_id = ? ORDER BY biz_no", {6040});
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> kept;
  for (const auto& r : *rows) kept.push_back(r.String(0));
  EXPECT_EQ(kept, (std::vector<std::string>{"kept-1", "kept-2"}));
  auto balance = db->QueryRow(ctx, "SELECT balance FROM wallet_account WHERE account_id = ?", {6040});
  ASSERT_TRUE(balance.ok());
  EXPECT_EQ(balance->Int(0), 1);
}

TEST_F(PoolTest, FailedStatementLeavesItsConnectionUsable) {
  auto p = openOther(PoolLimits{1, 1, std::chrono::minutes(30)});
  ASSERT_TRUE(p);
  const char* ins =
      "INSERT INTO coin_ledger (account_id, biz_no, type, amount, balance) VALUES (?, ?, 'task', 1, 1)";
  ASSERT_TRUE(p->Exec(ctx, ins, {6030, "dup"}).ok());
  auto dup = p->Exec(ctx, ins, {6030, "dup"});
  EXPECT_TRUE(Is(dup.error(), ErrDuplicateKey));
  auto next = p->Exec(ctx, ins, {6030, "other"});
  EXPECT_TRUE(next.ok()) << next.error().message();

  auto miscount = p->Exec(ctx, ins, {6030});
  ASSERT_FALSE(miscount.ok());
  EXPECT_EQ(miscount.error().message(), "sql: expected 2 arguments, got 1");
  auto syntax = p->Exec(ctx, "INSERT INTO no_such_table VALUES (?)", {1});
  EXPECT_NE(syntax.error().message().find("Error 1146 (42S02): Table"), std::string::npos)
      << syntax.error().message();
  EXPECT_TRUE(p->Ping(ctx).ok());
  EXPECT_EQ(p->Stats().open, 1);
}

}  // namespace
}  // namespace ht::db

#endif
