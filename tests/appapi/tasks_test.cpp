// The task centre against a real database: list, completion, claim.
#include "appapi/tasks.h"

#include "core/log.h"
#include "support.h"

namespace ht::appapi::testing {
namespace {

// balance(), ledgerRows() and several SQL strings hard-code 7001 rather than using this constant,
// so the two have to change together.
constexpr int64_t kAcct = 7001;

class TaskCentre : public AppAPIDBTest {
 protected:
  Answer list() { return call(handleTasks, kAcct); }
  Answer complete(int64_t id) {
    // The task id is sent as the JSON body {"task_id":N}; claim below sends the same body to the
    // claim handler.
    return call(handleTaskComplete, kAcct, R"({"task_id":)" + std::to_string(id) + "}");
  }
  Answer claim(int64_t id) {
    return call(handleTaskClaim, kAcct, R"({"task_id":)" + std::to_string(id) + "}");
  }
  // The listed entries of one task id.
  std::vector<json::Value> entries(const Answer& a, int64_t id) {
    std::vector<json::Value> out;
    if (const json::Value* tasks = a.data.Find("tasks")) {
      for (const json::Value& t : tasks->items) {
        // All matches are kept, not just the first, so a test can see the same task listed under
        // more than one progress row.
        if (*json::ToInt(*t.Find("id")) == id) out.push_back(t);
      }
    }
    return out;
  }
  int64_t statusOf(const json::Value& t) { return *json::ToInt(*t.Find("status")); }
  int64_t balance() {
    // SUM over no rows is NULL, so COALESCE to -1 tells "no wallet row" apart from a wallet
    // holding 0 coins.
    return scalar("SELECT COALESCE(SUM(balance), -1) FROM wallet_account WHERE account_id = 7001");
  }
  int64_t ledgerRows() { return scalar("SELECT COUNT(*) FROM coin_ledger WHERE account_id = 7001"); }
};

TEST_F(TaskCentre, SelfServiceTaskFromCompletionToClaim) {
  // The trailing pair adds a target of 3 to the definition. Completing on request sets progress
  // straight to the target, as the list then shows.
  int64_t id = addTask("read_news", "custom", 30, ", target", ", 3");

  auto done = complete(id);
  ASSERT_EQ(done.status, 200) << done.body;
  // Status 1 is completed but not claimed; the list shows 2 once claimed and 0 before completion.
  EXPECT_EQ(done.dataText(), R"({"task_id":)" + std::to_string(id) + R"(,"status":1})");
  auto listed = entries(list(), id);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(statusOf(listed[0]), 1);
  EXPECT_EQ(*json::ToInt(*listed[0].Find("progress")), 3);

  auto claimed = claim(id);
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  EXPECT_EQ(claimed.dataText(), R"({"reward_coins":30,"task_id":)" + std::to_string(id) + "}");
  auto l = row("SELECT biz_no, type, amount, balance, reward_value FROM coin_ledger WHERE account_id = 7001");
  ASSERT_TRUE(l);
  // The business number is task:<task id>:<account>:<local day>. SecondPayoutOfTheSameDayIsRefused
  // relies on this: a second payout on the same day reuses the same number.
  EXPECT_EQ(l->String(0), "task:" + std::to_string(id) + ":7001:" + FormatLocal(clock, "%Y%m%d"));
  EXPECT_EQ(l->String(1), "task");
  // The wallet started empty, so amount, resulting balance and reward_value are all 30.
  EXPECT_EQ(l->Int(2), 30);
  EXPECT_EQ(l->Int(3), 30);
  EXPECT_EQ(l->Int(4), 30);
  auto w =
      row("SELECT balance, total_earned, today_income_coins FROM wallet_account WHERE account_id = 7001");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Int(0), 30);
  EXPECT_EQ(w->Int(1), 30);
  // A claim raises balance and total_earned but leaves today_income_coins untouched.
  EXPECT_EQ(w->Int(2), 0) << "a claim is not today's sign-in income";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_progress WHERE claimed_at IS NOT NULL"), 1);

  EXPECT_EQ(statusOf(entries(list(), id).at(0)), 2);
  auto again = claim(id);
  // A repeated claim gets the same 400 and code 1005 as a claim on a task that was never
  // completed.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.code, 1005);
  EXPECT_EQ(again.msg, "任务不可领取");
  // Completing a claimed task reports it claimed and changes nothing.
  auto redo = complete(id);
  EXPECT_EQ(redo.status, 200);
  EXPECT_EQ(redo.Int("status"), 2);
  // Neither the refused claim nor the repeated completion moved money: still one payout of 30.
  EXPECT_EQ(balance(), 30);
  EXPECT_EQ(ledgerRows(), 1);
}

TEST_F(TaskCentre, OnlySelfServiceTypesCompleteOnRequest) {
  // These six types, with custom and browse, make up the whole allowed set. Each of the six is
  // refused with 1007 and writes no progress row, while browse, normalized to custom, completes.
  for (const char* type : {"watch_video", "ad", "signin", "invite", "withdraw", "bind_phone"}) {
    int64_t id = addTask(std::string("t_") + type, type, 10);
    auto a = complete(id);
    EXPECT_EQ(a.status, 400) << type;
    EXPECT_EQ(a.code, 1007) << type;
    EXPECT_EQ(a.msg, "请通过任务指定的入口完成") << type;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_progress"), 0);

  int64_t browse = addTask("t_browse", "browse", 10);
  EXPECT_EQ(complete(browse).Int("status"), 1);
  auto l = list();
  // Listed types are normalized: browse shows as custom and ad as watch_video.
  EXPECT_EQ(entries(l, browse).at(0).Find("type")->text, "custom");
  EXPECT_EQ(
      entries(l, scalar("SELECT id FROM task_definition WHERE task_key = 't_ad'")).at(0).Find("type")->text,
      "watch_video");
}

TEST_F(TaskCentre, UnknownAndWithdrawnTasksAreNotFound) {
  int64_t withdrawn = addTask("gone", "custom", 10, ", status", ", 0");
  // A task with status 0 and an id never inserted get the same 404 and code 1004 from both
  // complete and claim.
  for (int64_t id : {withdrawn, int64_t{987654}}) {
    for (appHandler h : {handleTaskComplete, handleTaskClaim}) {
      auto a = call(h, kAcct, R"({"task_id":)" + std::to_string(id) + "}");
      EXPECT_EQ(a.status, 404) << id;
      EXPECT_EQ(a.code, 1004);
      EXPECT_EQ(a.msg, "任务不存在");
    }
  }
  // The withdrawn task is absent from the list as well.
  EXPECT_EQ(entries(list(), withdrawn).size(), 0u);
  // The failed claims rolled back their wallet row too.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM wallet_account"), 0);
}

TEST_F(TaskCentre, ClaimNeedsACompletedTask) {
  int64_t id = addTask("not_done", "custom", 10);
  auto a = claim(id);
  // Claiming before completion is refused before any money moves: no ledger row and no wallet row
  // are written.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code, 1005);
  EXPECT_EQ(ledgerRows(), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM wallet_account"), 0);
}

TEST_F(TaskCentre, TaskOutsideItsWindowIsHiddenButStillWorksById) {
  // The effective window only filters the list. Complete and claim by id ignore it, so the expired
  // task is still paid its 5 coins.
  int64_t past = addTask("expired", "custom", 5, ", effective_to", ", NOW() - INTERVAL 1 DAY");
  int64_t future = addTask("later", "custom", 5, ", effective_from", ", NOW() + INTERVAL 1 DAY");
  int64_t open = addTask("open", "custom", 5, ", effective_from, effective_to",
                         ", NOW() - INTERVAL 1 HOUR, NOW() + INTERVAL 1 HOUR");
  auto l = list();
  EXPECT_EQ(entries(l, past).size(), 0u);
  EXPECT_EQ(entries(l, future).size(), 0u);
  EXPECT_EQ(entries(l, open).size(), 1u);
  EXPECT_EQ(complete(past).Int("status"), 1);
  EXPECT_EQ(claim(past).status, 200);
  EXPECT_EQ(balance(), 5);
}

TEST_F(TaskCentre, ListShapeOrderAndNulls) {
  // b and c share sort_no 2, so the order a, b, c shows ascending sort_no with ties going to the
  // task inserted first.
  int64_t b = addTask("b", "custom", 1, ", sort_no, subtitle, icon_code, action_label",
                      ", 2, 'sub <b>', 'ic', '去看看'");
  int64_t a = addTask("a", "custom", 1, ", sort_no", ", 1");
  int64_t c = addTask("c", "custom", 1, ", sort_no", ", 2");
  auto l = list();
  ASSERT_EQ(l.status, 200);
  const json::Value* tasks = l.data.Find("tasks");
  ASSERT_EQ(tasks->items.size(), 3u);
  EXPECT_EQ(*json::ToInt(*tasks->items[0].Find("id")), a);
  EXPECT_EQ(*json::ToInt(*tasks->items[1].Find("id")), b);
  EXPECT_EQ(*json::ToInt(*tasks->items[2].Find("id")), c);
  // A task with no optional columns set shows an empty subtitle and icon_code, target 1, action
  // label 去完成, progress 0 and status 0.
  EXPECT_NE(l.body.find(R"({"id":)" + std::to_string(a) +
                        R"(,"task_key":"a","title":"title a","subtitle":"","type":"custom","reward_coins":1,)"
                        R"("target":1,"action_label":"去完成","icon_code":"","progress":0,"status":0})"),
            std::string::npos)
      << l.body;
  EXPECT_NE(l.body.find(R"("subtitle":"sub \u003cb\u003e")"), std::string::npos);

  sql("DELETE FROM task_definition");
  // With no tasks, the answer holds an empty array rather than null.
  EXPECT_EQ(list().dataText(), R"({"tasks":[]})");
}

TEST_F(TaskCentre, RowsUnderTodayAndAllAreListedOncePerRow) {
  int64_t id = addTask("both", "custom", 10);
  std::string today = FormatLocal(clock, "%Y%m%d");
  // Four rows are written: today's and an ALL row for 7001, a stale day for 7001, and another
  // account's ALL row. Exactly two entries whose statuses sum to 3 means today's row (1) and the
  // ALL row (2) are listed. The stale day and the other account are not.
  sql("INSERT INTO task_progress (account_id, task_id, period, progress, status) VALUES "
      "(7001, " +
      std::to_string(id) + ", '" + today + "', 1, 1), (7001, " + std::to_string(id) +
      ", 'ALL', 1, 2), "
      "(7001, " +
      std::to_string(id) + ", '20000101', 1, 1), (7002, " + std::to_string(id) + ", 'ALL', 1, 1)");
  auto listed = entries(list(), id);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(statusOf(listed[0]) + statusOf(listed[1]), 3);
}

TEST_F(TaskCentre, ZeroRewardClaimMarksClaimedWithoutMoney) {
  int64_t id = addTask("free", "custom", 0);
  ASSERT_EQ(complete(id).status, 200);
  auto a = claim(id);
  ASSERT_EQ(a.status, 200) << a.body;
  // balance() reading 0 rather than -1 shows the claim still created the wallet row, though no
  // ledger row was written.
  EXPECT_EQ(a.Int("reward_coins"), 0);
  EXPECT_EQ(ledgerRows(), 0);
  EXPECT_EQ(balance(), 0);
  EXPECT_EQ(statusOf(entries(list(), id).at(0)), 2);
}

TEST_F(TaskCentre, OnceTaskKeepsItsAllRowAcrossDays) {
  // A once task lives under period ALL, so four days later it still reads as claimed and a further
  // claim gets 1005.
  int64_t id = addTask("first_share", "custom", 8, ", repeat_type", ", 'once'");
  ASSERT_EQ(complete(id).status, 200);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_progress WHERE period = 'ALL'"), 1);
  clock += std::chrono::hours(24 * 3);
  ASSERT_EQ(claim(id).status, 200);
  clock += std::chrono::hours(24);
  EXPECT_EQ(statusOf(entries(list(), id).at(0)), 2);
  EXPECT_EQ(claim(id).code, 1005);
}

TEST_F(TaskCentre, DailyTaskStartsAfreshAfterMidnight) {
  int64_t id = addTask("daily_read", "custom", 4, ", target", ", 2");
  // The completion at 23:59:59 and the listing at 00:00:01 fall on different day keys. The LIKE
  // pattern 2025060_ matches both 20250601 and 20250602, so two rows means one payout per day.
  clock = localTime(2025, 6, 1, 23, 59, 59);
  ASSERT_EQ(complete(id).status, 200);
  ASSERT_EQ(claim(id).status, 200);
  clock = localTime(2025, 6, 2, 0, 0, 1);
  auto listed = entries(list(), id);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(statusOf(listed[0]), 0);
  EXPECT_EQ(*json::ToInt(*listed[0].Find("progress")), 0);
  ASSERT_EQ(complete(id).status, 200);
  ASSERT_EQ(claim(id).status, 200);
  EXPECT_EQ(balance(), 8);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM coin_ledger WHERE biz_no LIKE 'task:%:7001:2025060_'"), 2);
}

// A weekly task is recorded under the week's key, listed and claimed under it, once a week.
TEST_F(TaskCentre, WeeklyTaskIsClaimedOncePerWeek) {
  int64_t id = addTask("weekly", "custom", 4, ", repeat_type", ", 'weekly'");
  clock = localTime(2025, 1, 15);  // a Wednesday of week 3
  ASSERT_EQ(complete(id).Int("status"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_progress WHERE period = '2025-W03'"), 1);
  EXPECT_EQ(statusOf(entries(list(), id).at(0)), 1);
  auto paid = claim(id);
  ASSERT_EQ(paid.status, 200) << paid.body;
  EXPECT_EQ(paid.Int("reward_coins"), 4);
  EXPECT_EQ(statusOf(entries(list(), id).at(0)), 2);

  clock = localTime(2025, 1, 19, 23, 59, 59);  // the same week's Sunday
  EXPECT_EQ(statusOf(entries(list(), id).at(0)), 2);
  // Completing again within the claimed week reports status 2 instead of starting over.
  EXPECT_EQ(complete(id).Int("status"), 2);
  EXPECT_EQ(claim(id).code, 1005);

  clock = localTime(2025, 1, 20);  // Monday: week 4
  EXPECT_EQ(statusOf(entries(list(), id).at(0)), 0);
  ASSERT_EQ(complete(id).Int("status"), 1);
  ASSERT_EQ(claim(id).status, 200);
  EXPECT_EQ(balance(), 8);
  EXPECT_EQ(ledgerRows(), 2);

  // Made daily, the task no longer reads the week's claimed row: the next day it is done afresh.
  sql("UPDATE task_definition SET repeat_type = 'daily' WHERE id = " + std::to_string(id));
  clock = localTime(2025, 1, 21);
  EXPECT_EQ(statusOf(entries(list(), id).at(0)), 0);
  ASSERT_EQ(complete(id).Int("status"), 1);
  ASSERT_EQ(claim(id).status, 200);
  // 12 is three payouts of 4: weeks 3 and 4, then the first daily period.
  EXPECT_EQ(balance(), 12);
}

// A task paid today under one progress row must not be paid again under another (here an "ALL"
// row written later by an outside process): the ledger's business number already exists.
TEST_F(TaskCentre, SecondPayoutOfTheSameDayIsRefused) {
  int64_t id = addTask("dup", "custom", 10);
  ASSERT_EQ(complete(id).status, 200);
  ASSERT_EQ(claim(id).status, 200);
  sql("INSERT INTO task_progress (account_id, task_id, period, progress, status) VALUES (7001, " +
      std::to_string(id) + ", 'ALL', 1, 1)");
  // Only the ALL row remains for the claim to use. Its payout collides with today's business
  // number, so the claim fails with 1005 and its status change is rolled back.
  sql("DELETE FROM task_progress WHERE period <> 'ALL'");
  auto a = claim(id);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code, 1005);
  EXPECT_EQ(balance(), 10);
  EXPECT_EQ(ledgerRows(), 1);
  EXPECT_EQ(scalar("SELECT status FROM task_progress WHERE period = 'ALL'"), 1) << "rolled back";
}

TEST_F(TaskCentre, UnreadableRowIsLoggedAndSkipped) {
  // Making action_label nullable lets one row carry NULL and fail scanning. The definitions are
  // deleted before NOT NULL is restored, so no NULL value remains when the column tightens again.
  sql("ALTER TABLE task_definition MODIFY action_label VARCHAR(128) NULL DEFAULT '去完成'");
  int64_t good = addTask("good", "custom", 1);
  int64_t bad = addTask("bad", "custom", 1, ", action_label", ", NULL");
  std::vector<std::string> lines;
  std::mutex mu;
  // The captured lines are guarded by a mutex in case the sink is called from more than one
  // thread.
  log::SetSinkForTest([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(l);
  });
  auto l = list();
  // The sink is cleared right after the list call, so only that call's lines are counted.
  log::SetSinkForTest(nullptr);
  sql("DELETE FROM task_definition");
  sql("ALTER TABLE task_definition MODIFY action_label VARCHAR(128) NOT NULL DEFAULT '去完成'");
  ASSERT_EQ(l.status, 200);
  EXPECT_EQ(entries(l, good).size(), 1u);
  EXPECT_EQ(entries(l, bad).size(), 0u);
  ASSERT_EQ(lines.size(), 1u);
  // The unreadable row is dropped with one error line, and the list still answers 200 with the
  // good task.
  EXPECT_EQ(lines[0].rfind("ERROR: task row scan failed err=", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace ht::appapi::testing
