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

// Active tasks in their window with the account's progress for today and for "ALL"; a task with
// rows under both keys comes once per row.
Result<std::vector<taskDTO>> listTasks(const Context& ctx, db::DB& db, int64_t accountID,
                                       const std::string& today) {
  auto rows = db.Query(ctx,
                       "SELECT t.id, t.task_key, t.title, COALESCE(t.subtitle, ''), t.type, t.reward_coins, "
                       "t.target, t.action_label, COALESCE(t.icon_code, ''), COALESCE(p.progress, 0), "
                       "COALESCE(p.status, 0) "
                       "FROM task_definition t "
                       "LEFT JOIN task_progress p ON p.task_id = t.id AND p.account_id = ? "
                       "AND p.period IN (?, 'ALL') "
                       "WHERE t.status = 1 AND (t.effective_from IS NULL OR t.effective_from <= NOW()) "
                       "AND (t.effective_to IS NULL OR t.effective_to >= NOW()) "
                       "ORDER BY t.sort_no ASC, t.id ASC",
                       {accountID, today});
  if (!rows.ok()) return rows.error();
  std::vector<taskDTO> tasks;
  tasks.reserve(rows->size());
  for (const db::Row& row : *rows) {
    taskDTO t;
    if (auto err = row.Scan(t.id, t.taskKey, t.title, t.subtitle, t.type, t.rewardCoins, t.target,
                            t.actionLabel, t.iconCode, t.progress, t.status)) {
      log::Printf("ERROR: task row scan failed err={}", err.message());
      continue;
    }
    t.type = normalizeTaskType(t.type);
    tasks.push_back(std::move(t));
  }
  return tasks;
}

struct taskDef {
  std::string taskKey;
  std::string type;
  std::string repeatType;
  int32_t target = 0;
  int32_t rewardCoins = 0;
};

// The active definition, whatever its effective window.
Result<taskDef> activeTask(const Context& ctx, db::DB& db, int64_t taskID) {
  auto row = db.QueryRow(ctx,
                         "SELECT task_key, type, repeat_type, target, reward_coins FROM task_definition "
                         "WHERE id = ? AND status = 1",
                         {taskID});
  if (!row.ok()) return row.error();
  taskDef t;
  if (auto err = row->Scan(t.taskKey, t.type, t.repeatType, t.target, t.rewardCoins)) return err;
  return t;
}

// Marks the period done; a row already done or claimed stays as it is.
Error upsertDone(const Context& ctx, db::DB& db, int64_t accountID, int64_t taskID, const taskDef& t,
                 const std::string& period) {
  auto res = db.Exec(ctx,
                     "INSERT INTO task_progress (account_id, task_id, task_key, period, progress, target, "
                     "reward_coins, status) VALUES (?, ?, ?, ?, ?, ?, ?, 1) "
                     "ON DUPLICATE KEY UPDATE progress = IF(status = 0, VALUES(target), progress), "
                     "status = IF(status = 0, 1, status)",
                     {accountID, taskID, t.taskKey, period, t.target, t.target, t.rewardCoins});
  return res.ok() ? Error() : res.error();
}

Result<int32_t> progressStatus(const Context& ctx, db::DB& db, int64_t accountID, int64_t taskID,
                               const std::string& period) {
  auto row =
      db.QueryRow(ctx, "SELECT status FROM task_progress WHERE task_id = ? AND account_id = ? AND period = ?",
                  {taskID, accountID, period});
  if (!row.ok()) return row.error();
  int32_t status = 0;
  if (auto err = row->Scan(status)) return err;
  return status;
}

struct claimState {
  int32_t rewardCoins = 0;
  int32_t status = 0;
};

Result<claimState> claimStateOf(db::Tx& tx, const Context& ctx, int64_t accountID, int64_t taskID,
                                const std::string& today) {
  auto row = tx.QueryRow(ctx,
                         "SELECT t.reward_coins, COALESCE(p.status, 0) FROM task_definition t "
                         "LEFT JOIN task_progress p ON p.task_id = t.id AND p.account_id = ? "
                         "AND p.period IN (?, 'ALL') "
                         "WHERE t.id = ? AND t.status = 1",
                         {accountID, today, taskID});
  if (!row.ok()) return row.error();
  claimState s;
  if (auto err = row->Scan(s.rewardCoins, s.status)) return err;
  return s;
}

// False when no claimable row was left: a concurrent claim got there first.
Result<bool> markClaimed(db::Tx& tx, const Context& ctx, int64_t accountID, int64_t taskID,
                         const std::string& today) {
  auto res = tx.Exec(ctx,
                     "UPDATE task_progress SET status = 2, claimed_at = NOW() "
                     "WHERE task_id = ? AND account_id = ? AND period IN (?, 'ALL') AND status = 1",
                     {taskID, accountID, today});
  if (!res.ok()) return res.error();
  return res->RowsAffected > 0;
}

}  // namespace

http::Response handleTasks(const http::Request& r, Context& ctx, const appAPIDeps& d) {
  int64_t accountID = 0;
  if (auto refusal = checkDBAndAccount(r, ctx, d, accountID)) return *refusal;

  auto tasks = listTasks(ctx, *d.db, accountID, dayKey(d.now()));
  if (!tasks.ok()) {
    log::Printf("ERROR: tasks query failed account_id={} err={}", accountID, tasks.error().message());
    return answer::writeErr(r, answer::Internal("查询失败"));
  }
  json::Writer w;
  w.BeginObject().Key("tasks").BeginArray();
  for (const taskDTO& t : *tasks) writeTask(w, t);
  w.EndArray().EndObject();
  return answer::writeOK(r, w.Take());
}

http::Response handleTaskComplete(const http::Request& r, Context& ctx, const appAPIDeps& d) {
  int64_t accountID = 0;
  if (auto refusal = checkDBAndAccount(r, ctx, d, accountID)) return *refusal;
  auto taskID = decodeIDBody(r, "task_id");
  if (!taskID) return answer::writeErr(r, answer::BadParam);

  auto task = activeTask(ctx, *d.db, *taskID);
  if (!task.ok()) {
    if (Is(task.error(), db::ErrNoRows)) return answer::writeErr(r, answer::TaskNotFound);
    return answer::writeErr(r, answer::Internal("查询失败"));
  }
  // Other kinds are completed by their own flows (videos, invitations, ...), never on request.
  if (normalizeTaskType(task->type) != "custom") {
    return answer::writeErr(r, answer::WrongEntry);
  }
  std::string period = taskPeriod(task->repeatType, d.now());
  if (upsertDone(ctx, *d.db, accountID, *taskID, *task, period))
    return answer::writeErr(r, answer::Internal("更新进度失败"));
  auto status = progressStatus(ctx, *d.db, accountID, *taskID, period);
  if (!status.ok()) return answer::writeErr(r, answer::Internal("查询进度失败"));

  json::Writer w;
  w.BeginObject().Field("task_id", *taskID).Field("status", *status).EndObject();
  return answer::writeOK(r, w.Take());
}

http::Response handleTaskClaim(const http::Request& r, Context& ctx, const appAPIDeps& d) {
  int64_t accountID = 0;
  if (auto refusal = checkDBAndAccount(r, ctx, d, accountID)) return *refusal;
  auto taskID = decodeIDBody(r, "task_id");
  if (!taskID) return answer::writeErr(r, answer::BadParam);
  std::string today = dayKey(d.now());

  return inTransaction(r, ctx, *d.db, [&](db::Tx& tx) -> http::Response {
    if (lockWallet(tx, ctx, accountID)) return answer::writeErr(r, answer::Internal("初始化钱包失败"));
    auto state = claimStateOf(tx, ctx, accountID, *taskID, today);
    if (!state.ok()) {
      if (Is(state.error(), db::ErrNoRows)) return answer::writeErr(r, answer::TaskNotFound);
      return answer::writeErr(r, answer::Internal("查询失败"));
    }
    if (state->status != 1) return answer::writeErr(r, answer::NotClaimable);
    auto marked = markClaimed(tx, ctx, accountID, *taskID, today);
    if (!marked.ok()) return answer::writeErr(r, answer::Internal("更新失败"));
    if (!*marked) return answer::writeErr(r, answer::NotClaimable);

    int64_t reward = state->rewardCoins;
    if (reward > 0) {
      std::string bizNo = fmt::format("task:{}:{}:{}", *taskID, accountID, today);
      auto inserted = insertLedgerCredit(tx, ctx, accountID, bizNo, "task", reward);
      if (!inserted.ok()) return answer::writeErr(r, answer::Internal("发放失败"));
      // This task was already paid today under another progress row; paying again would credit
      // coins the ledger cannot account for.
      if (!*inserted) return answer::writeErr(r, answer::NotClaimable);
      if (creditWallet(tx, ctx, accountID, reward, todayIncome::no))
        return answer::writeErr(r, answer::Internal("更新余额失败"));
    }
    if (tx.Commit()) return answer::writeErr(r, answer::Internal("提交失败"));

    json::Writer w;
    w.BeginObject().Field("reward_coins", reward).Field("task_id", *taskID).EndObject();
    return answer::writeOK(r, w.Take());
  });
}

}  // namespace ht::appapi
