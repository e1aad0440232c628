// The coroutine API against the real server: on an event loop, where waits suspend, and through
// RunBlocking, where they poll in place.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <thread>

#include "core/loop.h"
#include "core/task.h"
#include "http/event_loop.h"
#include "suite.h"

#ifdef HT_MYSQL_DRIVER

namespace ht::db {
namespace {

struct AsyncTag {
  static constexpr const char* kName = "async";
};
using AsyncTest = DatabaseSuite<AsyncTag>;

using std::chrono::milliseconds;

// Resumes its awaiter once done() has been called n times; everything on one loop's thread.
struct Latch {
  int left;
  std::coroutine_handle<> waiter;
  void done() {
    if (--left == 0 && waiter) std::exchange(waiter, {}).resume();
  }
  bool await_ready() const { return left == 0; }
  void await_suspend(std::coroutine_handle<> h) { waiter = h; }
  void await_resume() {}
};

// Polls until cond holds, for at most five seconds.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 500; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return cond();
}

// Statements, refusals and both ends of a transaction, each awaited; returns where it resumed.
Task<bool> basics(std::shared_ptr<DB> d, Context ctx, int64_t id) {
  Loop* home = CurrentLoop();
  const char* balanceOf = "SELECT balance FROM wallet_account WHERE account_id = ?";
  auto ins =
      co_await d->ExecAsync(ctx, "INSERT INTO wallet_account (account_id, balance) VALUES (?, ?)", id, 10);
  EXPECT_TRUE(ins.ok()) << ins.error().message();
  if (ins.ok()) {
    EXPECT_EQ(ins->RowsAffected, 1);
  }
  auto dup = co_await d->ExecAsync(ctx, "INSERT INTO wallet_account (account_id) VALUES (?)", id);
  EXPECT_TRUE(Is(dup.error(), ErrDuplicateKey)) << dup.error().message();
  auto none = co_await d->QueryRowAsync(ctx, balanceOf, id + 1);
  EXPECT_TRUE(Is(none.error(), ErrNoRows));
  auto rows = co_await d->QueryAsync(ctx, "SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT ?", 3);
  EXPECT_TRUE(rows.ok()) << rows.error().message();
  if (rows.ok()) {
    EXPECT_EQ(rows->size(), 3u);
    for (size_t i = 0; i < rows->size(); i++) EXPECT_EQ((*rows)[i].Int(0), static_cast<int64_t>(i + 1));
  }

  const char* credit = "UPDATE wallet_account SET balance = balance + ? WHERE account_id = ?";
  auto kept = co_await d->BeginAsync(ctx);
  EXPECT_TRUE(kept.ok()) << kept.error().message();
  if (!kept.ok()) co_return false;
  auto up = co_await kept->ExecAsync(ctx, credit, 5, id);
  EXPECT_TRUE(up.ok() && up->RowsAffected == 1) << up.error().message();
  Error committed = co_await kept->CommitAsync();
  EXPECT_FALSE(committed) << committed.message();
  Error again = co_await kept->CommitAsync();
  EXPECT_TRUE(Is(again, ErrTxDone));

  auto undone = co_await d->BeginAsync(ctx);
  EXPECT_TRUE(undone.ok()) << undone.error().message();
  if (!undone.ok()) co_return false;
  auto up2 = co_await undone->ExecAsync(ctx, credit, 100, id);
  EXPECT_TRUE(up2.ok()) << up2.error().message();
  const std::string locked = balanceOf + std::string(" FOR UPDATE");
  auto inside = co_await undone->QueryRowAsync(ctx, locked, id);
  EXPECT_TRUE(inside.ok() && inside->Int(0) == 115) << inside.error().message();
  Error rolledBack = co_await undone->RollbackAsync();
  EXPECT_FALSE(rolledBack) << rolledBack.message();
  auto stale = co_await undone->QueryAsync(ctx, balanceOf, id);
  EXPECT_TRUE(Is(stale.error(), ErrTxDone));

  auto balance = co_await d->QueryRowAsync(ctx, balanceOf, id);
  EXPECT_TRUE(balance.ok() && balance->Int(0) == 15) << balance.error().message();
  Error ping = co_await d->PingAsync(ctx);
  EXPECT_FALSE(ping) << ping.message();
  co_return CurrentLoop() == home;
}

TEST_F(AsyncTest, StatementsAndTransactionsOnAnEventLoopAndThroughRunBlocking) {
  http::EventLoop loop;
  EXPECT_TRUE(loop.Run(basics(db, ctx, 7001)));
  EXPECT_TRUE(RunBlocking(basics(db, ctx, 7003)));
  EXPECT_EQ(db->Stats().inUse, 0);
}

// A host given by name is looked up off the loop and each of its addresses tried in turn:
// "localhost" may name ::1 first, where the test server does not listen.
// Descriptors this process has open now.
int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) n++;
    closedir(d);
  }
  return n;
}

// A server that never completes a TCP handshake (its accept queue is full, so the kernel drops
// further connection attempts): each dial is still connecting when its deadline ends it, and
// gives back everything it opened.
TEST_F(AsyncTest, DialCutWhileConnectingLeavesNoDescriptorBehind) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; i++) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(milliseconds(100));

  config::Config cfg = tdb->config();
  cfg.DBHost = "127.0.0.1";
  cfg.DBPort = std::to_string(ntohs(a.sin_port));
  auto silent = Open(cfg);
  ASSERT_TRUE(silent.ok()) << silent.error().message();
  auto ping = [&] {
    Error err = RunBlocking((*silent)->PingAsync(Context::Background().WithTimeout(milliseconds(150))));
    EXPECT_TRUE(err) << "a server that never answers cannot be reached";
  };
  ping();  // whatever the first dial sets up once for good
  const int before = openDescriptors();
  for (int i = 0; i < 10; i++) ping();
  EXPECT_LE(openDescriptors(), before + 1) << "descriptors left by 10 dials cut while connecting";

  silent->reset();
  for (int f : fillers) close(f);
  close(listener);
}

TEST_F(AsyncTest, HostGivenByNameIsLookedUp) {
  if (tdb->config().DBHost != "127.0.0.1") GTEST_SKIP() << "the test server is not on 127.0.0.1";
  config::Config byName = tdb->config();
  byName.DBHost = "localhost";
  auto named = Open(byName);
  ASSERT_TRUE(named.ok()) << named.error().message();
  http::EventLoop loop;
  auto ping = [](std::shared_ptr<DB> d) -> Task<Error> {
    const Context bg = Context::Background();
    co_return co_await d->PingAsync(bg);
  };
  Error err = loop.Run(ping(*named));
  EXPECT_FALSE(err) << err.message();
}

// 200 coroutines on one loop thread and a pool of five: every one is started before the first
// ends, which only happens if no wait (for a connection or for the server) holds the thread; each
// gets its own answer, and every transaction's credit lands once.
TEST_F(AsyncTest, TwoHundredCoroutinesOnOneLoopShareFiveConnections) {
  auto small = openOther(PoolLimits{5, 5, std::chrono::minutes(30)});
  ASSERT_TRUE(small);
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO wallet_account (account_id, balance) VALUES (?, 0)", {7100}).ok());

  constexpr int kCoroutines = 200;
  int started = 0, finished = 0, startedAtFirstEnd = -1, wrong = 0, failed = 0, maxOpen = 0;
  auto one = [&](int i) -> Task<void> {
    started++;
    if (i % 4 == 0) {
      auto tx = co_await small->BeginAsync(ctx);
      if (tx.ok()) {
        auto up = co_await tx->ExecAsync(
            ctx, "UPDATE wallet_account SET balance = balance + 1 WHERE account_id = ?", 7100);
        Error err = co_await tx->CommitAsync();
        if (!up.ok() || up->RowsAffected != 1 || err) failed++;
      } else {
        failed++;
      }
    } else {
      auto r = co_await small->QueryRowAsync(ctx, "SELECT ?, SLEEP(0.005)", i);
      if (!r.ok()) {
        failed++;
      } else if (r->Int(0) != i) {
        wrong++;
      }
    }
    maxOpen = std::max(maxOpen, small->Stats().open);
    if (finished++ == 0) startedAtFirstEnd = started;
  };
  auto all = [&]() -> Task<void> {
    Latch latch{kCoroutines, {}};
    for (int i = 0; i < kCoroutines; i++) {
      Spawn(
          one(i), [&] { latch.done(); },
          [&](std::exception_ptr) {
            failed++;
            latch.done();
          });
    }
    co_await latch;
  };
  http::EventLoop loop;
  loop.Run(all());

  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(finished, kCoroutines);
  EXPECT_EQ(startedAtFirstEnd, kCoroutines);
  EXPECT_LE(maxOpen, 5);
  PoolStats st = small->Stats();
  EXPECT_EQ(st.waitCount, kCoroutines - 5);
  EXPECT_EQ(st.inUse, 0);
  auto total = db->QueryRow(ctx, "SELECT balance FROM wallet_account WHERE account_id = ?", {7100});
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(total->Int(0), kCoroutines / 4);
}

// A queued caller is answered at its deadline though nothing is released, leaves the queue, and a
// queued caller still waiting when a connection comes back gets it.
TEST_F(AsyncTest, PoolWaitEndsAtItsDeadlineOrWithTheReleasedConnection) {
  auto small = openOther(PoolLimits{1, 1, std::chrono::minutes(30)});
  ASSERT_TRUE(small);
  http::EventLoop loop;
  auto holder = small->Begin(ctx);
  ASSERT_TRUE(holder.ok());

  auto timed = loop.Run(small->QueryRowAsync(ctx.WithTimeout(milliseconds(100)), "SELECT 1"));
  EXPECT_TRUE(Is(timed.error(), ErrDeadlineExceeded)) << timed.error().message();
  EXPECT_EQ(small->Stats().waitCount, 1);

  Result<Row> waited = ErrNoRows;
  std::thread waiter([&] { waited = loop.Run(small->QueryRowAsync(ctx, "SELECT 2")); });
  ASSERT_TRUE(eventually([&] { return small->Stats().waitCount == 2; }));
  EXPECT_FALSE(holder->Commit());
  waiter.join();
  ASSERT_TRUE(waited.ok()) << waited.error().message();
  EXPECT_EQ(waited->Int(0), 2);
  PoolStats st = small->Stats();
  EXPECT_EQ(st.open, 1);
  EXPECT_EQ(st.inUse, 0);
}

// SLEEP(5) would finish and succeed; at the deadline the statement is given up, its connection
// closed, and the next call gets a fresh session. In a transaction nothing of it is kept.
TEST_F(AsyncTest, StatementPastItsDeadlineEndsThereAndItsConnectionIsNotReused) {
  auto p = openOther();
  ASSERT_TRUE(p);
  http::EventLoop loop;
  const char* sessionID = "SELECT CONNECTION_ID()";
  auto before = loop.Run(p->QueryRowAsync(ctx, sessionID));
  ASSERT_TRUE(before.ok()) << before.error().message();

  auto slow = loop.Run(p->QueryRowAsync(ctx.WithTimeout(milliseconds(200)), "SELECT SLEEP(5)"));
  EXPECT_TRUE(Is(slow.error(), ErrDeadlineExceeded)) << slow.error().message();
  EXPECT_EQ(p->Stats().open, 0);
  auto after = loop.Run(p->QueryRowAsync(ctx, sessionID));
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_NE(after->Int(0), before->Int(0));

  auto inTx = [&]() -> Task<Error> {
    const Context short_ = ctx.WithTimeout(milliseconds(300));
    auto tx = co_await p->BeginAsync(short_);
    if (!tx.ok()) co_return tx.error();
    auto ins = co_await tx->ExecAsync(short_, "INSERT INTO wallet_account (account_id) VALUES (?)", 7020);
    EXPECT_TRUE(ins.ok()) << ins.error().message();
    auto sleep = co_await tx->QueryRowAsync(short_, "SELECT SLEEP(5)");
    EXPECT_TRUE(Is(sleep.error(), ErrDeadlineExceeded)) << sleep.error().message();
    co_return co_await tx->CommitAsync();
  };
  EXPECT_TRUE(loop.Run(inTx()));
  EXPECT_EQ(p->Stats().open, 0);
  auto kept =
      loop.Run(p->QueryRowAsync(ctx, "SELECT COUNT(*) FROM wallet_account WHERE account_id = ?", 7020));
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(kept->Int(0), 0);
}

// A Tx dropped on the loop without an await rolls back there and its connection goes back to the
// pool with no transaction open.
TEST_F(AsyncTest, TransactionDroppedOnTheLoopIsRolledBackAndItsConnectionPooled) {
  auto p = openOther(PoolLimits{1, 1, std::chrono::minutes(30)});
  ASSERT_TRUE(p);
  http::EventLoop loop;
  auto drop = [&]() -> Task<int64_t> {
    auto tx = co_await p->BeginAsync(ctx);
    if (!tx.ok()) co_return -1;
    auto ins = co_await tx->ExecAsync(ctx, "INSERT INTO wallet_account (account_id) VALUES (?)", 7200);
    EXPECT_TRUE(ins.ok()) << ins.error().message();
    auto id = co_await tx->QueryRowAsync(ctx, "SELECT CONNECTION_ID()");
    co_return id.ok() ? id->Int(0) : -1;
  };
  int64_t id = loop.Run(drop());
  ASSERT_GT(id, 0);
  ASSERT_TRUE(eventually([&] { return p->Stats().inUse == 0; }));
  EXPECT_EQ(p->Stats().open, 1);
  auto again = loop.Run(p->QueryRowAsync(ctx, "SELECT CONNECTION_ID(), @@in_transaction"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->Int(0), id);
  EXPECT_EQ(again->Int(1), 0);
  auto row = db->QueryRow(ctx, "SELECT COUNT(*) FROM wallet_account WHERE account_id = ?", {7200});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Int(0), 0);
}

// One connection (a pool of one) serves callers on two loops, a blocking caller and a loop that
// ends before the pool does; its socket's registration follows whoever waits. A session killed
// while idle is replaced, its successor likely on the same descriptor number: no wait may hang on
// a registration left from the old socket.
TEST_F(AsyncTest, OneConnectionServesLoopsInTurnAndOutlivesOne) {
  auto p = openOther(PoolLimits{1, 1, std::chrono::minutes(30)});
  ASSERT_TRUE(p);
  const Context bounded = ctx.WithTimeout(std::chrono::seconds(5));
  auto session = [&](Result<Row> r) -> int64_t {
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->Int(0) : -1;
  };
  const char* sessionID = "SELECT CONNECTION_ID()";
  http::EventLoop a;
  int64_t id = -1;
  {
    http::EventLoop b;
    id = session(a.Run(p->QueryRowAsync(bounded, sessionID)));
    EXPECT_EQ(session(b.Run(p->QueryRowAsync(bounded, sessionID))), id);
    EXPECT_EQ(session(p->QueryRow(bounded, sessionID)), id);
    EXPECT_EQ(session(a.Run(p->QueryRowAsync(bounded, sessionID))), id);
    EXPECT_EQ(session(b.Run(p->QueryRowAsync(bounded, sessionID))), id);
  }  // b ends while the connection it waited on last sits in the pool
  EXPECT_EQ(session(a.Run(p->QueryRowAsync(bounded, sessionID))), id);

  ASSERT_TRUE(db->Exec(ctx, "KILL " + std::to_string(id)).ok());
  // The kill lands in its own time; a statement caught by it fails, and the next gets a new session.
  ASSERT_TRUE(eventually([&] {
    auto r = a.Run(p->QueryRowAsync(bounded, sessionID));
    return r.ok() && r->Int(0) != id;
  }));
  const int64_t next = session(a.Run(p->QueryRowAsync(bounded, sessionID)));
  EXPECT_NE(next, id);
  EXPECT_EQ(session(a.Run(p->QueryRowAsync(bounded, "SELECT 7"))), 7);
}

}  // namespace
}  // namespace ht::db

#endif
