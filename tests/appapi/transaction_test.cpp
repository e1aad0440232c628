// A money handler's transaction against a real database when the server ends it on its own: run
// again after a deadlock, answered as it stands after a lost connection.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "appapi/signin.h"
#include "support.h"

namespace ht::appapi::testing {
namespace {

constexpr int64_t kAcct = 8101;

class Transaction : public AppAPIDBTest {
 protected:
  void SetUp() override {
    AppAPIDBTest::SetUp();
    if (IsSkipped()) return;
    clock = localTime(2025, 5, 20, 9);
    sql("INSERT INTO wallet_account (account_id) VALUES (" + std::to_string(kAcct) + ")");
  }

  // The other transaction: it writes many rows, so the server picks the sign-in as the victim of a
  // deadlock between them, then holds today's sign-in row, where the sign-in waits after it has
  // taken the wallet row.
  db::Tx holdSigninRow() {
    auto tx = dbh->Begin(bg);
    EXPECT_TRUE(tx.ok());
    std::string rows;
    for (int i = 0; i < 100; i++) {
      if (i > 0) rows += ',';
      rows += "(9990, 'heavy-" + std::to_string(i) + "', 'task', 1, 1)";
    }
    EXPECT_TRUE(
        tx->Exec(bg, "INSERT INTO coin_ledger (account_id, biz_no, type, amount, balance) VALUES " + rows)
            .ok());
    EXPECT_TRUE(
        tx->Exec(bg,
                 "INSERT INTO signin_record (account_id, signin_date, coins, reward_value, created_at) "
                 "VALUES (?, '2025-05-20', 100, 100, NOW())",
                 {kAcct})
            .ok());
    return std::move(*tx);
  }

  // The lock waits of sessions on this suite's database, by the waiting session's id. The lock
  // tables are the whole server's: other suites running at the same time have waits of their own,
  // and a session of theirs must never be taken for the sign-in's.
  static constexpr const char* kOurWaiters =
      "FROM information_schema.INNODB_LOCK_WAITS w "
      "JOIN information_schema.INNODB_TRX t ON t.trx_id = w.requesting_trx_id "
      "JOIN information_schema.PROCESSLIST p ON p.ID = t.trx_mysql_thread_id WHERE p.DB = DATABASE()";

  // Waits until some transaction of ours waits for a lock; false if none does within about ten
  // seconds. The server refreshes its lock tables only when they were not read in the last 100 ms,
  // so the polls are further apart than that.
  bool someoneWaits() {
    for (int i = 0; i < 50; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (scalar(std::string("SELECT COUNT(*) ") + kOurWaiters) > 0) return true;
    }
    return false;
  }

  // The sign-in's money, checked after every case: paid exactly `times` times.
  void expectPaid(int times) {
    EXPECT_EQ(scalar("SELECT balance FROM wallet_account WHERE account_id = 8101"), 100 * times);
    EXPECT_EQ(scalar("SELECT total_earned FROM wallet_account WHERE account_id = 8101"), 100 * times);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM coin_ledger WHERE account_id = 8101"), times);
    EXPECT_EQ(scalar("SELECT COALESCE(SUM(amount), 0) FROM coin_ledger WHERE account_id = 8101"),
              100 * times);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM signin_record WHERE account_id = 8101"), times);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM coin_ledger WHERE account_id = 9990"), 0);
  }

  Context bg = Context::Background();
};

TEST_F(Transaction, DeadlockVictimRunsAgainAndPaysOnce) {
  db::Tx other = holdSigninRow();
  Answer a;
  std::jthread signin([&] { a = call(handleSignin, kAcct); });
  // First run: it holds the wallet row and waits for the sign-in row. Asking for the wallet row
  // closes the cycle; the server rolls the lighter sign-in back, and this lock is granted.
  ASSERT_TRUE(someoneWaits());
  auto locked =
      other.QueryRow(bg, "SELECT balance FROM wallet_account WHERE account_id = ? FOR UPDATE", {kAcct});
  ASSERT_TRUE(locked.ok()) << locked.error().message();
  // Second run: it now waits for the wallet row this transaction holds.
  EXPECT_TRUE(someoneWaits()) << "the sign-in did not run again";
  ASSERT_FALSE(other.Rollback());
  signin.join();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.dataText(), R"({"reward_coins":100,"date":"2025-05-20"})");
  expectPaid(1);
}

TEST_F(Transaction, LostConnectionIsAnsweredWithTheStepsOwnMessage) {
  db::Tx other = holdSigninRow();
  Answer a;
  std::jthread signin([&] { a = call(handleSignin, kAcct); });
  ASSERT_TRUE(someoneWaits());
  int64_t waiting = scalar(std::string("SELECT t.trx_mysql_thread_id ") + kOurWaiters);
  ASSERT_GT(waiting, 0);
  sql("KILL CONNECTION " + std::to_string(waiting));
  // Released before the answer is awaited: a second run would now go through and pay.
  Error rolledBack = other.Rollback();
  ASSERT_FALSE(rolledBack) << rolledBack.message();
  signin.join();
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(a.msg, "签到失败");
  expectPaid(0);
}

}  // namespace
}  // namespace ht::appapi::testing
