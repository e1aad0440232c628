/*
 * Backs the task centre: listing tasks, completing self-reported ones and claiming their coins.
 * Progress lives in task_progress rows per account, task and period key, with status 0 not done, 1
 * done and 2 claimed; completion moves a row from 0 to 1 and the claim moves it from 1 to 2. The
 * list and the claim compute the same period keys through periodsAt and join progress the same
 * way, so the claim finds the row the list showed as done. The claim runs in one transaction:
 * wallet lock, state read, guarded status update, ledger credit, wallet credit, commit.
 */
#include "appapi/tasks.h"

#include <fmt/format.h>

#include "appapi/coins.h"
#include "appapi/handler.h"
#include "appapi/task_types.h"
#include "core/json.h"
#include "core/log.h"

namespace ht::appapi {
namespace {

// One entry of the task list.
struct taskDTO {
  int64_t id = 0;
  std::string taskKey;
  std::string title;
  std::string subtitle;
  std::string type;
  int32_t rewardCoins = 0;
  int32_t target = 0;
  std::string actionLabel;
  std::string iconCode;
  // Progress and status read 0 when the account has no row under the current periods.
  int32_t progress = 0;
  int32_t status = 0;
};

void writeTask(json::Writer& w, const taskDTO& t) {
  w.BeginObject()
      .Field("id", t.id)
      .Field("task_key", t.taskKey)
      .Field("title", t.title)
      .Field("subtitle", t.subtitle)
      .Field("type", t.type)
      .Field("reward_coins", t.rewardCoins)
      .Field("target", t.target)
      .Field("action_label", t.actionLabel)
      .Field("icon_code", t.iconCode)
      .Field("progress", t.progress)
      .Field("status", t.status)
      .EndObject();
}

// The period keys the list and the claim read progress under: today's and "ALL" for every task,
// and this week's for a weekly one. Completion records a weekly task under the week's key, so a
// list or claim that did not read it would show such a task as never done and never let it be
// claimed. Other tasks do not read it: one switched from weekly keeps no claimed week row.
struct currentPeriods {
  std::string today;
  std::string week;
};
// Both keys come from one time point, so they agree even when the call falls near midnight.
currentPeriods periodsAt(SysClock::time_point now) { return {dayKey(now), taskPeriod("weekly", now)}; }

// Active tasks in their window with the account's progress for the current periods; a task with
// rows under more than one key comes once per row.
Task<Result<std::vector<taskDTO>>> listTasks(const Context& ctx, db::DB& db, int64_t accountID,
                                             const currentPeriods& periods) {
  // The account is matched in the join, not in WHERE, so tasks without a progress row still appear
  // with zeros.
  auto rows = co_await db.QueryAsync(
      ctx,
      "SELECT t.id, t.task_key, t.title, COALESCE(t.subtitle, ''), t.type, t.reward_coins, "
      "t.target, t.action_label, COALESCE(t.icon_code, ''), COALESCE(p.progress, 0), "
      "COALESCE(p.status, 0) "
      "FROM task_definition t "
      "LEFT JOIN task_progress p ON p.task_id = t.id AND p.account_id = ? "
      "AND (p.period IN (?, 'ALL') OR (t.repeat_type = 'weekly' AND p.period = ?)) "
      "WHERE t.status = 1 AND (t.effective_from IS NULL OR t.effective_from <= NOW()) "
      "AND (t.effective_to IS NULL OR t.effective_to >= NOW()) "
      "ORDER BY t.sort_no ASC, t.id ASC",
      accountID, periods.today, periods.week);
  if (!rows.ok()) co_return rows.error();
  std::vector<taskDTO> tasks;
  tasks.reserve(rows->size());
  for (const db::Row& row : *rows) {
    taskDTO t;
    // A row that fails to scan is logged and skipped; the rest of the list is still sent.
    if (auto err = row.Scan(t.id, t.taskKey, t.title, t.subtitle, t.type, t.rewardCoins, t.target,
                            t.actionLabel, t.iconCode, t.progress, t.status)) {
      log::Printf("ERROR: task row scan failed err={}", err.message());
      continue;
    }
    // Older stored names are reported under their current ones.
    t.type = normalizeTaskType(t.type);
    tasks.push_back(std::move(t));
  }
  co_return tasks;
}

struct taskDef {
  std::string taskKey;
  std::string type;
  std::string repeatType;
  int32_t target = 0;
  int32_t rewardCoins = 0;
};

// The active definition, whatever its effective window.
Task<Result<taskDef>> activeTask(const Context& ctx, db::DB& db, int64_t taskID) {
  // A missing or inactive id gives db::ErrNoRows, which the handler turns into TaskNotFound.
  auto row = co_await db.QueryRowAsync(
      ctx,
      "SELECT task_key, type, repeat_type, target, reward_coins FROM task_definition "
      "WHERE id = ? AND status = 1",
      taskID);
  if (!row.ok()) co_return row.error();
  taskDef t;
  if (auto err = row->Scan(t.taskKey, t.type, t.repeatType, t.target, t.rewardCoins)) co_return err;
  co_return t;
}

// Marks the period done; a row already done or claimed stays as it is.
Task<Error> upsertDone(const Context& ctx, db::DB& db, int64_t accountID, int64_t taskID, const taskDef& t,
                       const std::string& period) {
  // On a key conflict, progress is assigned before status because MySQL evaluates these
  // assignments left to right; swapped, status would already read 1 and progress would keep its
  // old value. A row at status 1 or 2 keeps both values, so completing again never reopens a
  // claim.
  auto res = co_await db.ExecAsync(
      ctx,
      "INSERT INTO task_progress (account_id, task_id, task_key, period, progress, target, "
      "reward_coins, status) VALUES (?, ?, ?, ?, ?, ?, ?, 1) "
      "ON DUPLICATE KEY UPDATE progress = IF(status = 0, VALUES(target), progress), "
      "status = IF(status = 0, 1, status)",
      accountID, taskID, t.taskKey, period, t.target, t.target, t.rewardCoins);
  co_return res.ok() ? Error() : res.error();
}

Task<Result<int32_t>> progressStatus(const Context& ctx, db::DB& db, int64_t accountID, int64_t taskID,
                                     const std::string& period) {
  // Read back after the upsert so the answer shows 2 when the period was already claimed, not the
  // 1 just asked for.
  auto row = co_await db.QueryRowAsync(
      ctx, "SELECT status FROM task_progress WHERE task_id = ? AND account_id = ? AND period = ?", taskID,
      accountID, period);
  if (!row.ok()) co_return row.error();
  int32_t status = 0;
  if (auto err = row->Scan(status)) co_return err;
  co_return status;
}

struct claimState {
  int32_t rewardCoins = 0;
  int32_t status = 0;
  bool weekly = false;
};

Task<Result<claimState>> claimStateOf(db::Tx& tx, const Context& ctx, int64_t accountID, int64_t taskID,
                                      const currentPeriods& periods) {
  // Joins progress exactly as listTasks does, so the claim sees the row the list showed; the third
  // column is a SQL boolean scanned into weekly.
  auto row = co_await tx.QueryRowAsync(ctx,
                                       "SELECT t.reward_coins, COALESCE(p.status, 0), t.repeat_type = 'weekly' "
                                       "FROM task_definition t "
                                       "LEFT JOIN task_progress p ON p.task_id = t.id AND p.account_id = ? "
                                       "AND (p.period IN (?, 'ALL') OR (t.repeat_type = 'weekly' AND p.period = ?)) "
                                       "WHERE t.id = ? AND t.status = 1",
                                       accountID, periods.today, periods.week, taskID);
  if (!row.ok()) co_return row.error();
  claimState s;
  if (auto err = row->Scan(s.rewardCoins, s.status, s.weekly)) co_return err;
  co_return s;
}

// False when no claimable row was left: a concurrent claim got there first.
Task<Result<bool>> markClaimed(db::Tx& tx, const Context& ctx, int64_t accountID, int64_t taskID,
                               const currentPeriods& periods, bool weekly) {
  // Today's key twice for a task that is not weekly.
  const std::string& ownPeriod = weekly ? periods.week : periods.today;
  // The status = 1 condition makes this update the guard between concurrent claims: only one of
  // them can change the row, and the other sees RowsAffected 0.
  auto res =
      co_await tx.ExecAsync(ctx,
                            "UPDATE task_progress SET status = 2, claimed_at = NOW() "
                            "WHERE task_id = ? AND account_id = ? AND period IN (?, ?, 'ALL') AND status = 1",
                            taskID, accountID, periods.today, ownPeriod);
  if (!res.ok()) co_return res.error();
  co_return res->RowsAffected > 0;
}

}  // namespace

// Tasks go out in the query's order, sort_no then id.
Task<http::Response> handleTasks(const http::Request& r, Context& ctx, const appAPIDeps& d) {
  int64_t accountID = 0;
  if (auto refusal = checkDBAndAccount(r, ctx, d, accountID)) co_return *refusal;

  auto tasks = co_await listTasks(ctx, *d.db, accountID, periodsAt(d.now()));
  if (!tasks.ok()) {
    log::Printf("ERROR: tasks query failed account_id={} err={}", accountID, tasks.error().message());
    co_return answer::writeErr(r, answer::Internal("查询失败"));
  }
  json::Writer w;
  w.BeginObject().Key("tasks").BeginArray();
  for (const taskDTO& t : *tasks) writeTask(w, t);
  w.EndArray().EndObject();
  co_return answer::writeOK(r, w.Take());
}

Task<http::Response> handleTaskComplete(const http::Request& r, Context& ctx, const appAPIDeps& d) {
  int64_t accountID = 0;
  if (auto refusal = checkDBAndAccount(r, ctx, d, accountID)) co_return *refusal;
  auto taskID = decodeIDBody(r, "task_id");
  if (!taskID) co_return answer::writeErr(r, answer::BadParam);

  auto task = co_await activeTask(ctx, *d.db, *taskID);
  if (!task.ok()) {
    if (Is(task.error(), db::ErrNoRows)) co_return answer::writeErr(r, answer::TaskNotFound);
    co_return answer::writeErr(r, answer::Internal("查询失败"));
  }
  // Other kinds are completed by their own flows (videos, invitations, ...), never on request.
  if (normalizeTaskType(task->type) != "custom") {
    co_return answer::writeErr(r, answer::WrongEntry);
  }
  // The key follows the task's own repeat type, so a weekly task is recorded under the week key
  // that the list and the claim also read.
  std::string period = taskPeriod(task->repeatType, d.now());
  // The upsert and the read-back run outside a transaction; the read reports whatever status the
  // row holds by then.
  Error done = co_await upsertDone(ctx, *d.db, accountID, *taskID, *task, period);
  if (done) co_return answer::writeErr(r, answer::Internal("更新进度失败"));
  auto status = co_await progressStatus(ctx, *d.db, accountID, *taskID, period);
  if (!status.ok()) co_return answer::writeErr(r, answer::Internal("查询进度失败"));

  json::Writer w;
  w.BeginObject().Field("task_id", *taskID).Field("status", *status).EndObject();
  co_return answer::writeOK(r, w.Take());
}

Task<http::Response> handleTaskClaim(const http::Request& r, Context& ctx, const appAPIDeps& d) {
  int64_t accountID = 0;
  if (auto refusal = checkDBAndAccount(r, ctx, d, accountID)) co_return *refusal;
  auto taskID = decodeIDBody(r, "task_id");
  if (!taskID) co_return answer::writeErr(r, answer::BadParam);
  // Computed once, before the transaction, so every statement in it uses the same keys even if
  // midnight passes during the claim.
  const currentPeriods periods = periodsAt(d.now());

  co_return co_await inTransaction(r, ctx, *d.db, [&](db::Tx& tx) -> Task<http::Response> {
    Error locked = co_await lockWallet(tx, ctx, accountID);
    if (locked) co_return answer::writeErr(r, answer::Internal("初始化钱包失败"));
    auto state = co_await claimStateOf(tx, ctx, accountID, *taskID, periods);
    if (!state.ok()) {
      if (Is(state.error(), db::ErrNoRows)) co_return answer::writeErr(r, answer::TaskNotFound);
      co_return answer::writeErr(r, answer::Internal("查询失败"));
    }
    // 0 means not done and 2 means already claimed; both answer NotClaimable without writing.
    if (state->status != 1) co_return answer::writeErr(r, answer::NotClaimable);
    auto marked = co_await markClaimed(tx, ctx, accountID, *taskID, periods, state->weekly);
    if (!marked.ok()) co_return answer::writeErr(r, answer::Internal("更新失败"));
    if (!*marked) co_return answer::writeErr(r, answer::NotClaimable);

    int64_t reward = state->rewardCoins;
    // A task with no reward is still marked claimed, with no ledger row and no wallet change.
    if (reward > 0) {
      // Keyed by today's key even for a weekly task: task 7 for account 42 gives task:7:42
      // followed by today's key, and a second insert of the same key reports false.
      std::string bizNo = fmt::format("task:{}:{}:{}", *taskID, accountID, periods.today);
      auto inserted = co_await insertLedgerCredit(tx, ctx, accountID, bizNo, "task", reward);
      if (!inserted.ok()) co_return answer::writeErr(r, answer::Internal("发放失败"));
      // This task was already paid today under another progress row; paying again would credit
      // coins the ledger cannot account for.
      if (!*inserted) co_return answer::writeErr(r, answer::NotClaimable);
      Error credited = co_await creditWallet(tx, ctx, accountID, reward, todayIncome::no);
      if (credited) co_return answer::writeErr(r, answer::Internal("更新余额失败"));
    }
    // Each earlier error return skips this commit.
    Error committed = co_await tx.CommitAsync();
    if (committed) co_return answer::writeErr(r, answer::Internal("提交失败"));

    json::Writer w;
    // reward_coins is 0 for a task without a reward.
    w.BeginObject().Field("reward_coins", reward).Field("task_id", *taskID).EndObject();
    co_return answer::writeOK(r, w.Take());
  });
}

}  // namespace ht::appapi
