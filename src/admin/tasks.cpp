#include "admin/tasks.h"

#include "admin/guard.h"
#include "core/json.h"
#include "core/strings.h"
#include "db/db.h"

namespace ht::admin {
namespace {

// The two validity bounds arrive as "YYYY-MM-DDTHH:MM" from the page's date-and-time pickers.
constexpr const char* kDateExpr = "STR_TO_DATE(NULLIF(?, ''), '%Y-%m-%dT%H:%i')";
// Built once: a new task is always listed (status 1); an update leaves the status alone.
const std::string kInsertTask =
    std::string(
        "INSERT INTO task_definition (task_key, title, subtitle, type, reward_coins, target, "
        "action_label, icon_code, sort_no, repeat_type, status, effective_from, effective_to) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ") +
    kDateExpr + ", " + kDateExpr + ")";
const std::string kUpdateTask =
    std::string(
        "UPDATE task_definition SET task_key = ?, title = ?, subtitle = ?, type = ?, reward_coins = ?, "
        "target = ?, action_label = ?, icon_code = ?, sort_no = ?, repeat_type = ?, effective_from = ") +
    kDateExpr + ", effective_to = " + kDateExpr + " WHERE id = ?";

db::Arg nullIfEmpty(const std::string& s) {
  if (TrimUnicodeSpace(s).empty()) return nullptr;
  return s;
}

db::Arg ptrStr(const std::optional<std::string>& p) {
  if (!p || TrimUnicodeSpace(*p).empty()) return nullptr;
  return *p;
}

http::Response jsonAnswer(std::string body) {
  body.push_back('\n');
  return http::Text(200, std::move(body), "application/json; charset=utf-8");
}

http::Response okAnswer() { return jsonAnswer(R"({"ok":true})"); }

// The guard and the database check every JSON handler starts with; an answer ends the request.
std::optional<http::Response> refuse(const http::Request& r, const appapi::appAPIDeps& d) {
  if (!allowLocalJSON(r)) return http::TextError(403, "Forbidden");
  if (!d.db) return http::TextError(503, "db unavailable");
  return std::nullopt;
}

// Decodes and normalises a create or update form; an answer is the refusal.
std::optional<http::Response> readForm(const http::Request& r, adminTaskDTO* form, bool needID) {
  auto t = decodeTaskDTO(r.body);
  if (r.bodyTooLarge || !t.ok()) return http::TextError(400, "invalid JSON");
  *form = std::move(*t);
  if (needID && form->ID == 0) return http::TextError(400, "id 必填");
  if (std::string msg = normalizeTaskForm(*form); !msg.empty()) return http::TextError(400, msg);
  return std::nullopt;
}

// The values of the editable columns, in the order of the statements below.
std::vector<db::Arg> formArgs(const adminTaskDTO& f) {
  return {f.TaskKey,     f.Title,      nullIfEmpty(f.Subtitle), f.Type,
          f.RewardCoins, f.Target,     f.ActionLabel,           nullIfEmpty(f.IconCode),
          f.SortNo,      f.RepeatType, ptrStr(f.EffectiveFrom), ptrStr(f.EffectiveTo)};
}

}  // namespace

Task<http::Response> handleAdminTasksList(const http::Request& r, Context& ctx, const appapi::appAPIDeps& d) {
  if (auto no = refuse(r, d)) co_return *no;
  auto rows = co_await d.db->QueryAsync(
      ctx,
      "SELECT id, task_key, title, COALESCE(subtitle, ''), type, reward_coins, target, "
      "action_label, COALESCE(icon_code, ''), sort_no, repeat_type, status, "
      "COALESCE(DATE_FORMAT(effective_from, '%Y-%m-%dT%H:%i'), ''), "
      "COALESCE(DATE_FORMAT(effective_to, '%Y-%m-%dT%H:%i'), '') "
      "FROM task_definition ORDER BY sort_no ASC, id ASC");
  if (!rows.ok()) co_return http::TextError(500, "query failed: " + rows.error().message());
  json::Writer w;
  w.BeginArray();
  for (const db::Row& row : *rows) {
    adminTaskDTO t;
    std::string from, to;
    if (row.Scan(t.ID, t.TaskKey, t.Title, t.Subtitle, t.Type, t.RewardCoins, t.Target, t.ActionLabel,
                 t.IconCode, t.SortNo, t.RepeatType, t.Status, from, to)) {
      co_return http::TextError(500, "scan failed");
    }
    if (!from.empty()) t.EffectiveFrom = std::move(from);
    if (!to.empty()) t.EffectiveTo = std::move(to);
    w.Raw(encodeTaskDTO(t));
  }
  w.EndArray();
  co_return jsonAnswer(w.Take());
}

Task<http::Response> handleAdminTaskCreate(const http::Request& r, Context& ctx,
                                           const appapi::appAPIDeps& d) {
  if (auto no = refuse(r, d)) co_return *no;
  adminTaskDTO f;
  if (auto no = readForm(r, &f, false)) co_return *no;
  // A new task is always listed; a given id or status is ignored.
  auto res = co_await d.db->ExecAsync(ctx, kInsertTask, formArgs(f));
  if (!res.ok()) {
    // task_key is the table's only unique key besides the generated id.
    if (Is(res.error(), db::ErrDuplicateKey)) co_return http::TextError(400, "任务标识已存在：" + f.TaskKey);
    co_return http::TextError(500, "create failed: " + res.error().message());
  }
  co_return okAnswer();
}

Task<http::Response> handleAdminTaskUpdate(const http::Request& r, Context& ctx,
                                           const appapi::appAPIDeps& d) {
  if (auto no = refuse(r, d)) co_return *no;
  adminTaskDTO f;
  if (auto no = readForm(r, &f, true)) co_return *no;
  std::vector<db::Arg> args = formArgs(f);
  args.emplace_back(f.ID);
  auto res = co_await d.db->ExecAsync(ctx, kUpdateTask, std::move(args));
  if (!res.ok()) {
    if (Is(res.error(), db::ErrDuplicateKey)) co_return http::TextError(400, "任务标识已存在：" + f.TaskKey);
    co_return http::TextError(500, "update failed: " + res.error().message());
  }
  if (res->RowsAffected == 0) {
    // The server counts changed rows only: a save that changes nothing also reports none, and it
    // is a success as long as the task is there.
    auto found = co_await d.db->QueryRowAsync(ctx, "SELECT 1 FROM task_definition WHERE id = ?", f.ID);
    if (!found.ok()) {
      if (Is(found.error(), db::ErrNoRows)) co_return http::TextError(404, "任务不存在");
      co_return http::TextError(500, "update failed: " + found.error().message());
    }
  }
  co_return okAnswer();
}

Task<http::Response> handleAdminTaskStatus(const http::Request& r, Context& ctx,
                                           const appapi::appAPIDeps& d) {
  if (auto no = refuse(r, d)) co_return *no;
  int64_t id = 0, status = 0;
  json::Fields f;
  f.Int("id", &id).Int("status", &status);
  if (r.bodyTooLarge || f.Decode(r.body, json::Mode::FirstValue) || id == 0) {
    co_return http::TextError(400, "invalid body");
  }
  if (status != 0 && status != 1) co_return http::TextError(400, "status 只能是 0/1");
  auto res = co_await d.db->ExecAsync(ctx, "UPDATE task_definition SET status = ? WHERE id = ?", status, id);
  if (!res.ok()) co_return http::TextError(500, "update failed: " + res.error().message());
  // An unknown id changes nothing and is not reported.
  co_return okAnswer();
}

}  // namespace ht::admin
