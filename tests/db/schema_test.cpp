// The keys and defaults the app's idempotent statements rely on, checked on the real schema.
#include <thread>

#include "suite.h"

#ifdef HT_MYSQL_DRIVER

namespace ht::db {
namespace {

// The type argument of DatabaseSuite, the fixture that provides the db and ctx every test below
// uses.
struct SchemaTag {
  static constexpr const char* kName = "schema";
};
using SchemaTest = DatabaseSuite<SchemaTag>;

// Inserting only the account id must create a row the first time and do nothing the second, and
// every other column must take its default.
TEST_F(SchemaTest, WalletRowCreatedWithOnlyTheAccountIdHasDefaults) {
  auto first = db->Exec(ctx, "INSERT IGNORE INTO wallet_account (account_id) VALUES (?)", {1001});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->RowsAffected, 1);
  auto again = db->Exec(ctx, "INSERT IGNORE INTO wallet_account (account_id) VALUES (?)", {1001});
  ASSERT_TRUE(again.ok());
  // 0 rather than an error: the existing account_id key makes INSERT IGNORE skip the row.
  EXPECT_EQ(again->RowsAffected, 0);

  // level is read twice: raw, to prove its default is NULL, and through COALESCE, which shows 1 in
  // its place.
  auto row = db->QueryRow(ctx,
                          "SELECT balance, total_earned, withdrawable_fen, today_income_coins, level, "
                          "COALESCE(level, 1), invite_code FROM wallet_account WHERE account_id = ?",
                          {1001});
  ASSERT_TRUE(row.ok()) << row.error().message();
  int64_t balance = -1, totalEarned = -1, todayIncome = -1;
  // int destinations, so Scan also has to fit these columns into a narrower type.
  int withdrawable = -1, shownLevel = 0;
  // Both start engaged, so only a NULL column can leave them empty.
  std::optional<int> level = 7;
  std::optional<std::string> inviteCode = "x";
  ASSERT_FALSE(row->Scan(balance, totalEarned, withdrawable, todayIncome, level, shownLevel, inviteCode));
  EXPECT_EQ(balance, 0);
  EXPECT_EQ(totalEarned, 0);
  EXPECT_EQ(withdrawable, 0);
  EXPECT_EQ(todayIncome, 0);
  EXPECT_FALSE(level.has_value());
  EXPECT_EQ(shownLevel, 1);
  EXPECT_FALSE(inviteCode.has_value());
}

// biz_no must be unique: the ignoring insert adds nothing the second time, and a plain insert with
// the same number fails as ErrDuplicateKey, naming the value.
TEST_F(SchemaTest, LedgerBusinessNumberIsUnique) {
  const char* ignoreSQL =
      "INSERT IGNORE INTO coin_ledger (account_id, biz_no, type, amount, balance, reward_value, created_at) "
      "VALUES (?, ?, 'signin', 100, 100, 100, NOW())";
  auto first = db->Exec(ctx, ignoreSQL, {2001, "signin:2001:2025-01-15"});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->RowsAffected, 1);
  // An insert that created a row reports its generated id.
  EXPECT_GT(first->LastInsertID, 0);
  auto ignored = db->Exec(ctx, ignoreSQL, {2001, "signin:2001:2025-01-15"});
  ASSERT_TRUE(ignored.ok()) << ignored.error().message();
  EXPECT_EQ(ignored->RowsAffected, 0);

  auto plain = db->Exec(ctx,
                        "INSERT INTO coin_ledger (account_id, biz_no, type, amount, balance, reward_value, "
                        "created_at) VALUES (?, ?, 'exchange', -100, 0, 100, NOW())",
                        {2001, "signin:2001:2025-01-15"});
  ASSERT_FALSE(plain.ok());
  EXPECT_TRUE(Is(plain.error(), ErrDuplicateKey));
  EXPECT_NE(plain.error().message().find("Duplicate entry 'signin:2001:2025-01-15'"), std::string::npos)
      << plain.error().message();

  // The refused exchange row left nothing behind; only the sign-in entry exists.
  auto count = db->QueryRow(ctx, "SELECT COUNT(*) FROM coin_ledger WHERE account_id = ?", {2001});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count->Int(0), 1);
}

// The key is the pair of account and date: repeating both is ignored, while changing either one
// inserts a new row.
TEST_F(SchemaTest, SigninRecordIsOncePerAccountAndDate) {
  const char* sql =
      "INSERT IGNORE INTO signin_record (account_id, signin_date, coins, reward_value, created_at) "
      "VALUES (?, ?, 100, 100, NOW())";
  struct Step {
    int64_t account;
    const char* date;
    int64_t wantAffected;
  };
  const Step steps[] = {
      {3001, "2025-01-15", 1}, {3001, "2025-01-15", 0}, {3001, "2025-01-16", 1}, {3002, "2025-01-15", 1}};
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.account) + " " + s.date);
    auto r = db->Exec(ctx, sql, {s.account, s.date});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->RowsAffected, s.wantAffected);
  }
}

// The completion upsert: a new row is created done, a row not done is raised to the target, a
// done or claimed row stays as it is.
TEST_F(SchemaTest, TaskProgressUpsertMergesOnAccountTaskAndPeriod) {
  // On a duplicate, a row with status 0 takes progress from the new target and becomes 1, and any
  // other status keeps both columns. progress is assigned first, so its IF still sees the old
  // status.
  const char* upsert =
      "INSERT INTO task_progress (account_id, task_id, task_key, period, progress, target, reward_coins, "
      "status) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, 1) "
      "ON DUPLICATE KEY UPDATE progress = IF(status = 0, VALUES(target), progress), "
      "status = IF(status = 0, 1, status)";
  // Reads the row back as (progress, status), or (-1, -1) when the query fails, so the comparison
  // fails visibly.
  auto readBack = [&] {
    auto r = db->QueryRow(
        ctx, "SELECT progress, status FROM task_progress WHERE task_id = ? AND account_id = ? AND period = ?",
        {7, 4001, "20250115"});
    EXPECT_TRUE(r.ok()) << r.error().message();
    return std::pair<int64_t, int64_t>(r.ok() ? r->Int(0) : -1, r.ok() ? r->Int(1) : -1);
  };

  auto created = db->Exec(ctx, upsert, {4001, 7, "daily_walk", "20250115", 3, 3, 50});
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(created->RowsAffected, 1);
  EXPECT_EQ(readBack(), std::make_pair(int64_t{3}, int64_t{1}));

  // Puts the row back to not done, so the next upsert takes the update branch.
  auto reset =
      db->Exec(ctx, "UPDATE task_progress SET progress = 0, status = 0 WHERE account_id = ?", {4001});
  ASSERT_TRUE(reset.ok());
  auto merged = db->Exec(ctx, upsert, {4001, 7, "daily_walk", "20250115", 3, 3, 50});
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  // A duplicate-key update that changes a row reports 2 affected rows.
  EXPECT_EQ(merged->RowsAffected, 2);  // an existing row changed
  EXPECT_EQ(readBack(), std::make_pair(int64_t{3}, int64_t{1}));

  auto claim = db->Exec(
      ctx, "UPDATE task_progress SET status = 2, claimed_at = NOW() WHERE account_id = ? AND status = 1",
      {4001});
  ASSERT_TRUE(claim.ok());
  auto unchanged = db->Exec(ctx, upsert, {4001, 7, "daily_walk", "20250115", 3, 3, 50});
  ASSERT_TRUE(unchanged.ok());
  // With status 2, both IFs keep the old values, so nothing changes and 0 rows are reported.
  EXPECT_EQ(unchanged->RowsAffected, 0);
  EXPECT_EQ(readBack(), std::make_pair(int64_t{3}, int64_t{2}));

  // All three upserts landed on one row for this account, task and period.
  auto rows = db->QueryRow(ctx, "SELECT COUNT(*) FROM task_progress WHERE account_id = ?", {4001});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->Int(0), 1);
}

TEST_F(SchemaTest, DuplicateTaskKeyFailsNamingTheKey) {
  // NULLIF turns an empty string into NULL before STR_TO_DATE, and a null argument binds as NULL,
  // so either date may be left unset.
  const char* sql =
      "INSERT INTO task_definition (task_key, title, subtitle, type, reward_coins, target, action_label, "
      "icon_code, "
      "sort_no, repeat_type, status, effective_from, effective_to) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, "
      "STR_TO_DATE(NULLIF(?, ''), '%Y-%m-%dT%H:%i'), STR_TO_DATE(NULLIF(?, ''), '%Y-%m-%dT%H:%i'))";
  // subtitle, icon_code and effective_to are bound as null; effective_from is written in the
  // minute format the SQL parses.
  auto first = db->Exec(ctx, sql,
                        {"dup_key", "标题", nullptr, "custom", 10, 1, "去完成", nullptr, 100, "daily",
                         "2025-03-01T08:30", nullptr});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_GT(first->LastInsertID, 0);

  auto second = db->Exec(
      ctx, sql,
      {"dup_key", "again", nullptr, "custom", 10, 1, "去完成", nullptr, 100, "daily", nullptr, nullptr});
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), ErrDuplicateKey));
  // The error must quote both the duplicate value and the key name.
  EXPECT_NE(second.error().message().find("Duplicate entry 'dup_key' for key 'uk_task_key'"),
            std::string::npos)
      << second.error().message();

  // DATE_FORMAT with the insert's own pattern gives back the stored text, checking the round trip;
  // effective_to is read raw to prove it stayed NULL.
  auto row = db->QueryRow(
      ctx,
      "SELECT subtitle, COALESCE(DATE_FORMAT(effective_from, '%Y-%m-%dT%H:%i'), ''), effective_to "
      "FROM task_definition WHERE task_key = ?",
      {"dup_key"});
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_FALSE(row->NullString(0).has_value());
  EXPECT_EQ(row->String(1), "2025-03-01T08:30");
  EXPECT_FALSE(row->NullTime(2).has_value());
}

// The daily sign-in's statements, run by many requests of one account at once: one of them
// credits, the others find the day taken, and the ledger row carries the balance after the credit.
TEST_F(SchemaTest, SigninTransactionCreditsOnceUnderConcurrency) {
  // One active signin task, so the winning sign-in has a definition for its task_progress
  // insert-select to copy.
  auto task = db->Exec(
      ctx,
      "INSERT INTO task_definition (task_key, title, type, reward_coins, target, sort_no, repeat_type, "
      "status) VALUES ('signin_conc', '签到', 'signin', 100, 1, 1, 'daily', 1)");
  ASSERT_TRUE(task.ok()) << task.error().message();
  const int64_t account = 5001;
  const std::string date = "2025-01-15", period = "20250115", bizNo = "signin:5001:2025-01-15";

  // One sign-in in its own transaction: true when this call credited, false when the day was
  // already taken, otherwise the error that stopped it.
  auto signin = [&]() -> Result<bool> {
    auto tx = db->Begin(ctx);
    if (!tx) return tx.error();
    // The wallet row has to exist before the ledger subquery locks and reads it.
    if (auto r = tx->Exec(ctx, "INSERT IGNORE INTO wallet_account (account_id) VALUES (?)", {account}); !r)
      return r.error();
    auto rec = tx->Exec(
        ctx,
        "INSERT IGNORE INTO signin_record (account_id, signin_date, coins, reward_value, created_at) "
        "VALUES (?, ?, 100, 100, NOW())",
        {account, date});
    if (!rec) return rec.error();
    // The signin_record key picks the one winner; every other caller returns here, before any
    // credit statement runs.
    if (rec->RowsAffected == 0) return false;
    // The balance is read under FOR UPDATE plus the reward, so the ledger records the balance the
    // following UPDATE produces: 0 + 100 = 100 on a new wallet.
    auto led = tx->Exec(
        ctx,
        "INSERT IGNORE INTO coin_ledger (account_id, biz_no, type, amount, balance, reward_value, "
        "created_at) VALUES (?, ?, 'signin', ?, (SELECT balance FROM wallet_account WHERE account_id = ? "
        "FOR UPDATE) + ?, ?, NOW())",
        {account, bizNo, 100, account, 100, 100});
    if (!led) return led.error();
    auto up = tx->Exec(ctx,
                       "UPDATE wallet_account SET balance = balance + ?, total_earned = total_earned + ?, "
                       "today_income_coins = today_income_coins + ? WHERE account_id = ?",
                       {100, 100, 100, account});
    if (!up) return up.error();
    (void)tx->Exec(
        ctx,
        "INSERT IGNORE INTO task_progress (account_id, task_id, task_key, period, progress, target, "
        "reward_coins, status, claimed_at) SELECT ?, id, task_key, ?, 1, target, reward_coins, 2, NOW() "
        "FROM task_definition WHERE type = 'signin' AND status = 1 ORDER BY sort_no ASC LIMIT 1",
        {account, period});
    // Commit's Error is true on failure and becomes the lambda's result.
    if (auto err = tx->Commit()) return err;
    return true;
  };

  // Sixteen callers at once for the same account and date: one must credit and fifteen must be
  // refused, with no errors.
  constexpr int kCallers = 16;
  std::vector<std::thread> threads;
  // Every thread updates the counters, so they are atomic; firstError is guarded by mu and keeps
  // only the first failure message.
  std::atomic<int> credited{0}, refused{0}, failed{0};
  std::mutex mu;
  std::string firstError;
  for (int i = 0; i < kCallers; i++) {
    threads.emplace_back([&] {
      auto r = signin();
      if (!r) {
        failed++;
        std::lock_guard<std::mutex> lk(mu);
        if (firstError.empty()) firstError = r.error().message();
      } else if (*r) {
        credited++;
      } else {
        refused++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(credited.load(), 1);
  EXPECT_EQ(refused.load(), kCallers - 1);
  EXPECT_EQ(failed.load(), 0) << firstError;

  auto wallet = db->QueryRow(
      ctx, "SELECT balance, total_earned, today_income_coins FROM wallet_account WHERE account_id = ?",
      {account});
  ASSERT_TRUE(wallet.ok()) << wallet.error().message();
  // A single 100 reached each wallet total, not 16 × 100 = 1600.
  EXPECT_EQ(wallet->Int(0), 100);
  EXPECT_EQ(wallet->Int(1), 100);
  EXPECT_EQ(wallet->Int(2), 100);
  auto ledger = db->Query(ctx, "SELECT amount, balance FROM coin_ledger WHERE account_id = ?", {account});
  ASSERT_TRUE(ledger.ok());
  // Exactly one ledger row, whose balance equals the final wallet balance of 100.
  ASSERT_EQ(ledger->size(), 1u);
  EXPECT_EQ((*ledger)[0].Int(0), 100);
  EXPECT_EQ((*ledger)[0].Int(1), 100);
  auto progress =
      db->QueryRow(ctx, "SELECT progress, status FROM task_progress WHERE account_id = ? AND period = ?",
                   {account, period});
  ASSERT_TRUE(progress.ok()) << progress.error().message();
  // The winner's insert-select created the task row already done and claimed, with progress 1 and
  // status 2.
  EXPECT_EQ(progress->Int(0), 1);
  EXPECT_EQ(progress->Int(1), 2);
}

}  // namespace
}  // namespace ht::db

#endif
