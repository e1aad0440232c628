// The daily sign-in against a real database, with the clock moved across local midnight.
#include "appapi/signin.h"

#include "appapi/tasks.h"
#include "support.h"

namespace ht::appapi::testing {
namespace {

// Matches the literal 8001 written into the SQL of the helpers below.
constexpr int64_t kAcct = 8001;

class Signin : public AppAPIDBTest {
 protected:
  Answer signin() { return call(handleSignin, kAcct); }
  int64_t balance() {
    // COALESCE to -1 tells "no wallet row" apart from a zero balance.
    return scalar("SELECT COALESCE(SUM(balance), -1) FROM wallet_account WHERE account_id = 8001");
  }
};

// The first sign-in at 09:30 on 2025-05-20 creates the wallet with balance, total_earned and
// today_income_coins all at 100. It also writes a ledger row keyed "signin:<account>:<local
// date>", whose balance column holds the balance after the credit, and a signin_record for that
// date.
TEST_F(Signin, FirstSigninCreatesTheWalletAndPays100) {
  clock = localTime(2025, 5, 20, 9, 30);
  auto a = signin();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.dataText(), R"({"reward_coins":100,"date":"2025-05-20"})");

  auto w =
      row("SELECT balance, total_earned, today_income_coins FROM wallet_account WHERE account_id = 8001");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Int(0), 100);
  EXPECT_EQ(w->Int(1), 100);
  EXPECT_EQ(w->Int(2), 100);
  auto l = row("SELECT biz_no, type, amount, balance, reward_value FROM coin_ledger WHERE account_id = 8001");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->String(0), "signin:8001:2025-05-20");
  EXPECT_EQ(l->String(1), "signin");
  EXPECT_EQ(l->Int(2), 100);
  EXPECT_EQ(l->Int(3), 100);
  EXPECT_EQ(l->Int(4), 100);
  auto s =
      row("SELECT DATE_FORMAT(signin_date, '%Y-%m-%d'), coins, reward_value FROM signin_record "
          "WHERE account_id = 8001");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->String(0), "2025-05-20");
  EXPECT_EQ(s->Int(1), 100);
  EXPECT_EQ(s->Int(2), 100);
}

// 00:00:00 and 23:59:59 fall on the same local day, so the second call is 400/1006 and adds no
// ledger row or record.
TEST_F(Signin, RepeatOnTheSameDayChangesNothing) {
  clock = localTime(2025, 5, 20, 0, 0, 0);
  ASSERT_EQ(signin().status, 200);
  clock = localTime(2025, 5, 20, 23, 59, 59);
  auto a = signin();
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code, 1006);
  EXPECT_EQ(a.msg, "今日已签到");
  EXPECT_EQ(balance(), 100);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM coin_ledger"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM signin_record"), 1);
}

// Moving one second across local midnight into a new year starts a new sign-in day. The new ledger
// row carries the running balance 200.
TEST_F(Signin, NextLocalDaySignsInAgain) {
  clock = localTime(2025, 12, 31, 23, 59, 59);
  ASSERT_EQ(signin().status, 200);
  clock = localTime(2026, 1, 1, 0, 0, 0);
  auto a = signin();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Str("date"), "2026-01-01");
  EXPECT_EQ(balance(), 200);
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM coin_ledger WHERE biz_no = 'signin:8001:2026-01-01' AND balance = 200"),
      1);
  EXPECT_EQ(scalar("SELECT today_income_coins FROM wallet_account WHERE account_id = 8001"), 200)
      << "nothing in this system resets today's income";
}

// Of the three sign-in tasks, signin_a is marked because it has the lowest sort_no among the
// active ones. signin_off has sort 1 but status 0, and signin_b was inserted first but has sort
// 20.
TEST_F(Signin, MarksTheFirstActiveSigninTaskClaimed) {
  addTask("signin_b", "signin", 50, ", sort_no, target", ", 20, 7");
  int64_t first = addTask("signin_a", "signin", 50, ", sort_no, target", ", 10, 7");
  addTask("signin_off", "signin", 50, ", sort_no, status", ", 1, 0");
  clock = localTime(2025, 5, 20, 8);
  ASSERT_EQ(signin().status, 200);

  auto p =
      row("SELECT task_id, task_key, period, progress, target, reward_coins, status, claimed_at IS NOT NULL "
          "FROM task_progress WHERE account_id = 8001");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Int(0), first);
  EXPECT_EQ(p->String(1), "signin_a");
  // The period is the local date as yyyymmdd. The progress row is written as claimed (status 2,
  // claimed_at set) with progress 1, even though target 7 is copied unreached.
  EXPECT_EQ(p->String(2), "20250520");
  EXPECT_EQ(p->Int(3), 1);
  EXPECT_EQ(p->Int(4), 7);
  EXPECT_EQ(p->Int(5), 50);
  EXPECT_EQ(p->Int(6), 2);
  EXPECT_EQ(p->Int(7), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_progress"), 1);
  EXPECT_EQ(balance(), 100) << "the reward is the fixed 100, not the task's";

  // The task listing shows status 2 only for the marked task and 0 for every other listed task.
  auto l = call(handleTasks, kAcct);
  for (const json::Value& t : l.data.Find("tasks")->items) {
    int64_t id = *json::ToInt(*t.Find("id"));
    EXPECT_EQ(*json::ToInt(*t.Find("status")), id == first ? 2 : 0) << id;
  }
}

// A progress row already present for today, here at status 1, is left as it is and not moved to
// claimed.
TEST_F(Signin, ExistingProgressRowForTodayIsKept) {
  int64_t id = addTask("signin", "signin", 10);
  clock = localTime(2025, 5, 20, 8);
  sql("INSERT INTO task_progress (account_id, task_id, period, progress, status) VALUES (8001, " +
      std::to_string(id) + ", '20250520', 0, 1)");
  ASSERT_EQ(signin().status, 200);
  EXPECT_EQ(scalar("SELECT status FROM task_progress WHERE account_id = 8001"), 1);
}

TEST_F(Signin, WithoutAnActiveSigninTaskStillSucceeds) {
  // Status 0 makes the only sign-in task inactive. Sign-in still pays and writes no progress row;
  // the clock stays at SetUp's real now.
  addTask("signin_off", "signin", 10, ", status", ", 0");
  auto a = signin();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(balance(), 100);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_progress"), 0);
}

// The day's ledger row without its sign-in record (a record removed by hand): paying again would
// leave coins the ledger cannot account for.
TEST_F(Signin, ExistingLedgerRowForTheDayIsNotPaidTwice) {
  // The first sign-in writes the day's ledger row. After the record is deleted by hand, the second
  // attempt finds that row and answers 1006.
  clock = localTime(2025, 5, 20, 8);
  ASSERT_EQ(signin().status, 200);
  sql("DELETE FROM signin_record");
  auto a = signin();
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code, 1006);
  EXPECT_EQ(balance(), 100);
  // The failed attempt leaves no signin_record behind, and the balance stays 100.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM signin_record"), 0) << "rolled back";
}

// A custom task worth 25 is completed and claimed before the sign-in.
TEST_F(Signin, CreditsFollowOneAnotherInTheLedger) {
  int64_t id = addTask("read", "custom", 25);
  clock = localTime(2025, 5, 20, 8);
  ASSERT_EQ(call(handleTaskComplete, kAcct, R"({"task_id":)" + std::to_string(id) + "}").status, 200);
  ASSERT_EQ(call(handleTaskClaim, kAcct, R"({"task_id":)" + std::to_string(id) + "}").status, 200);
  ASSERT_EQ(signin().status, 200);
  // The ledger balances run 25 and then 125, and the wallet's balance and total_earned agree at
  // 125.
  EXPECT_EQ(scalar("SELECT balance FROM coin_ledger WHERE type = 'task'"), 25);
  EXPECT_EQ(scalar("SELECT balance FROM coin_ledger WHERE type = 'signin'"), 125);
  EXPECT_EQ(balance(), 125);
  EXPECT_EQ(scalar("SELECT total_earned FROM wallet_account WHERE account_id = 8001"), 125);
  // today_income_coins is 100: the sign-in added to it but the task claim did not.
  EXPECT_EQ(scalar("SELECT today_income_coins FROM wallet_account WHERE account_id = 8001"), 100);
}

}  // namespace
}  // namespace ht::appapi::testing
