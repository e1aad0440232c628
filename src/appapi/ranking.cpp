/*
 * Serves three read-only views for the logged-in account. The ranking handler turns the period
 * into a local-time window through rankingWindow, which builds its midnights with localtime_r and
 * mktime. It then sums each account's positive ledger amounts in that window, numbers the top rows
 * and flags the caller's own. The levels and promotion handlers read wallet and relation figures
 * one query at a time and keep a default for any that is missing or fails, so both still answer
 * without a database handle.
 */
#include "appapi/ranking.h"

#include <fmt/format.h>

#include <ctime>

#include "appapi/handler.h"
#include "auth/middleware.h"
#include "core/json.h"
#include "core/log.h"

namespace ht::appapi {
namespace {

// Local midnight of the day days after t's day (negative: before), DST-safe through mktime.
SysClock::time_point localMidnight(SysClock::time_point t, int days = 0) {
  time_t tt = SysClock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  // The day may leave the month's range as 0 or negative, and mktime folds it back: on the 2nd
  // with days -3, tm_mday becomes -1, which is the last-but-one day of the month before.
  tm.tm_mday += days;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // Left to mktime so the zone's rule for that date picks the offset; a flag copied from t would
  // put a midnight across a DST change at 23:00 or 01:00.
  tm.tm_isdst = -1;
  return SysClock::from_time_t(mktime(&tm));
}

struct rankDTO {
  int64_t accountID = 0;
  std::string name;
  std::string avatar;
  int64_t coins = 0;
};

// Credits only: shop orders and withdrawals do not lower a total.
Task<Result<std::vector<rankDTO>>> topEarners(const Context& ctx, db::DB& db, const rankWindow& w) {
  // The identities are joined one row per account: an account with two active identities of role
  // 1 joined row by row would have every ledger row counted twice. Aggregated, the statement also
  // runs where the server enforces full group-by; with one such identity it is the same value.
  auto rows = co_await db.QueryAsync(
      ctx,
      "SELECT cl.account_id, COALESCE(MAX(i.nickname), '用户'), COALESCE(MAX(i.avatar), ''), "
      "SUM(cl.amount) AS total_coins FROM coin_ledger cl "
      "LEFT JOIN (SELECT account_id, MAX(nickname) AS nickname, MAX(avatar) AS avatar FROM identity "
      "WHERE role = 1 AND status = 1 GROUP BY account_id) i ON i.account_id = cl.account_id "
      "WHERE cl.amount > 0 AND cl.created_at >= ? AND cl.created_at <= ? "
      "GROUP BY cl.account_id ORDER BY total_coins DESC LIMIT 50",
      w.start, w.end);
  if (!rows.ok()) co_return rows.error();
  std::vector<rankDTO> list;
  list.reserve(rows->size());
  for (const db::Row& row : *rows) {
    rankDTO e;
    // A row that does not scan is dropped rather than failing the query, so the list can hold
    // fewer than 50 and the ranks below it close up.
    if (row.Scan(e.accountID, e.name, e.avatar, e.coins)) continue;
    list.push_back(std::move(e));
  }
  co_return list;
}

struct levelDef {
  int Level;
  const char* Name;
  int64_t MinCoins;
  const char* Benefit;
};

// Ordered by level. A level counts as reached from the wallet's stored level alone; MinCoins is
// only shown.
constexpr levelDef kLevels[] = {
    {1, "青铜", 0, "基础收益"},     {2, "白银", 5000, "金币 +2%"},       {3, "黄金", 10000, "金币 +5%"},
    {4, "铂金", 50000, "专属客服"}, {5, "钻石", 100000, "高额任务优先"},
};

constexpr const char* kPromotionRole = "普通推广员";
constexpr const char* kPromotionRules[] = {
    "邀请好友注册并产生广告收益，你可持续获得分成",
    "好友产生广告收益，你可获持续分成（比例以活动页公示为准，分佣深度 ≤2）",
    "佣金 T+1 结算至金币账户，可提现",
};

// A read whose failure leaves the default: these views answer even without the database.
template <class T>
void readInto(const Result<db::Row>& row, T& dst) {
  if (!row.ok()) return;
  T v{};
  // Scanned into a fresh value first, so a failed scan leaves dst at its default rather than
  // half-set.
  if (!row->Scan(v)) dst = std::move(v);
}

}  // namespace

rankWindow rankingWindow(std::string_view period, SysClock::time_point now) {
  SysClock::time_point today = localMidnight(now);
  if (period == "week") {
    time_t tt = SysClock::to_time_t(now);
    struct tm tm {};
    localtime_r(&tt, &tm);
    // tm_wday counts from Sunday as 0, and this shifts it to days since Monday: Monday gives 0,
    // Wednesday 2, Sunday 6.
    int sinceMonday = (tm.tm_wday + 6) % 7;
    SysClock::time_point monday = localMidnight(now, -sinceMonday);
    // The end is one second before this Monday's midnight because the query compares with <=. On a
    // Wednesday the window runs from the Monday nine days back at 00:00:00 to the Sunday three
    // days back at 23:59:59.
    return {localMidnight(now, -sinceMonday - 7), monday - std::chrono::seconds(1)};
  }
  if (period == "year") {
    time_t tt = SysClock::to_time_t(now);
    struct tm tm {};
    localtime_r(&tt, &tm);
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return {SysClock::from_time_t(mktime(&tm)), now};
  }
  return {today, now};
}

Task<http::Response> handleRanking(const http::Request& r, Context& ctx, const appAPIDeps& d) {
  int64_t accountID = 0;
  if (auto refusal = checkDBAndAccount(r, ctx, d, accountID)) co_return *refusal;
  std::string period = r.QueryValue("period");
  // Any other value is echoed back in the answer's period, while the window falls back to today's.
  if (period.empty()) period = "today";

  auto list = co_await topEarners(ctx, *d.db, rankingWindow(period, d.now()));
  if (!list.ok()) {
    log::Printf("ERROR: ranking query failed err={}", list.error().message());
    co_return answer::writeErr(r, answer::Internal("查询失败"));
  }
  json::Writer w;
  w.BeginObject().Key("list").BeginArray();
  // Ranks follow the query's order, one per kept row, so equal totals still get distinct ranks.
  int rank = 0;
  for (const rankDTO& e : *list) {
    w.BeginObject()
        .Field("rank", ++rank)
        .Field("name", e.name)
        .Field("avatar", e.avatar)
        .Field("coins", e.coins)
        .Field("is_me", e.accountID == accountID)
        .EndObject();
  }
  w.EndArray().Field("period", period).EndObject();
  co_return answer::writeOK(r, w.Take());
}

Task<http::Response> handleLevels(const http::Request& r, Context& ctx, const appAPIDeps& d) {
  auto accountID = auth::accountIDFrom(ctx);
  if (!accountID) co_return answer::writeErr(r, answer::NotLoggedIn);
  // Zero, not the query's COALESCE default of 1, when there is no database or no wallet row, so
  // then no level shows as reached.
  int64_t level = 0, totalEarned = 0;
  if (d.db) {
    auto row = co_await d.db->QueryRowAsync(
        ctx, "SELECT COALESCE(level, 1), COALESCE(total_earned, 0) FROM wallet_account WHERE account_id = ?",
        *accountID);
    if (row.ok()) {
      int64_t l = 0, t = 0;
      // Both values change together, and only on a successful scan.
      if (!row->Scan(l, t)) level = l, totalEarned = t;
    }
  }
  json::Writer w;
  w.BeginObject().Field("current_level", level).Field("total_earned", totalEarned).Key("list").BeginArray();
  for (const levelDef& l : kLevels) {
    w.BeginObject()
        .Field("level", l.Level)
        .Field("name", l.Name)
        .Field("min_coins", l.MinCoins)
        .Field("benefit", l.Benefit)
        .Field("reached", level >= l.Level)
        .EndObject();
  }
  w.EndArray().EndObject();
  co_return answer::writeOK(r, w.Take());
}

Task<http::Response> handlePromotion(const http::Request& r, Context& ctx, const appAPIDeps& d) {
  auto accountID = auth::accountIDFrom(ctx);
  if (!accountID) co_return answer::writeErr(r, answer::NotLoggedIn);
  int64_t inviteCount = 0, inviteEarnings = 0;
  std::optional<std::string> stored;
  if (d.db) {
    auto invites = co_await d.db->QueryRowAsync(
        ctx, "SELECT COUNT(*) FROM relation WHERE upline_account_id = ?", *accountID);
    readInto(invites, inviteCount);
    // BINARY makes the type match byte for byte, case included; only positive amounts count.
    auto earnings =
        co_await d.db->QueryRowAsync(ctx,
                                     "SELECT COALESCE(SUM(amount), 0) FROM coin_ledger WHERE account_id = ? "
                                     "AND BINARY type = 'commission' AND amount > 0",
                                     *accountID);
    readInto(earnings, inviteEarnings);
    auto invite = co_await d.db->QueryRowAsync(
        ctx, "SELECT invite_code FROM wallet_account WHERE account_id = ?", *accountID);
    readInto(invite, stored);
  }
  std::string code = stored.value_or("");
  // A missing or empty stored code becomes HT plus the account number, as HT42 for account 42, and
  // the invite link is built from that code.
  if (code.empty()) code = fmt::format("HT{}", *accountID);

  json::Writer w;
  w.BeginObject()
      .Field("role", kPromotionRole)
      .Field("invite_count", inviteCount)
      .Field("invite_earnings", inviteEarnings)
      .Field("invite_code", code)
      .Field("invite_link", d.inviteBaseURL + "/i/" + code)
      .Key("rules")
      .BeginArray();
  for (const char* rule : kPromotionRules) w.String(rule);
  w.EndArray().EndObject();
  co_return answer::writeOK(r, w.Take());
}

}  // namespace ht::appapi
