// A COMMIT whose answer comes after the request's deadline, against a MariaDB of the test's own
// that is paused (SIGSTOP) while the COMMIT is on its way.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/loop.h"
#include "db/db.h"
#include "testutil/mysql_fixture.h"
#include "testutil/services.h"

#ifdef HT_MYSQL_DRIVER

namespace ht::db {
namespace {

using std::chrono::milliseconds;

// The server commits a COMMIT it received before the client gave up on it. Cut at the deadline,
// the caller heard "failed" of a committed transaction (and a client retrying a sign-in or an order
// would have moved the money twice); the answer that comes a moment after the deadline is waited
// for.
TEST(CommitGrace, CommitAnsweredJustAfterTheDeadlineIsReportedAsCommitted) {
  auto svc = testutil::Services::Start();
  if (!svc) GTEST_SKIP() << testutil::Services::SkipReason();
  auto tdb = svc->Database("commit_grace");
  ASSERT_TRUE(tdb) << testutil::TestDatabase::SkipReason();
  auto opened = Open(tdb->config());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::shared_ptr<DB> d = *opened;

  // Stopping every MariaDB thread can take a while on a busy machine; a try whose stop came too
  // late to leave the COMMIT before the deadline proves nothing and is made again.
  for (int64_t account = 42; account < 45; account++) {
    const Context ctx = Context::Root(Context::Clock::now() + milliseconds(2000));
    auto tx = d->Begin(ctx);
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    auto ins =
        tx->Exec(ctx, "INSERT INTO wallet_account (account_id, balance) VALUES (?, ?)", {account, 100});
    ASSERT_TRUE(ins.ok()) << ins.error().message();
    // The server stops with 700 ms of the request left and answers 300 ms after its deadline.
    std::this_thread::sleep_until(*ctx.Deadline() - milliseconds(700));
    testutil::Services::Pause(svc->MysqlPid());
    if (Context::Clock::now() > *ctx.Deadline() - milliseconds(200)) {
      testutil::Services::Resume(svc->MysqlPid());
      continue;
    }
    std::thread resume([&] {
      std::this_thread::sleep_until(*ctx.Deadline() + milliseconds(300));
      testutil::Services::Resume(svc->MysqlPid());
    });
    Error committed = tx->Commit();
    resume.join();
    EXPECT_FALSE(committed) << committed.message();

    auto row = d->QueryRow(Context::Background(), "SELECT balance FROM wallet_account WHERE account_id = ?",
                           {account});
    ASSERT_TRUE(row.ok()) << row.error().message();
    EXPECT_EQ(row->Int(0), 100);
    return;
  }
  FAIL() << "MariaDB could not be stopped in time before the deadline in three tries";
}

}  // namespace
}  // namespace ht::db

#endif
