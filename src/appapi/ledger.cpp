/*
 * Pages through the caller's coin ledger, newest first. The query values are clamped by
 * parseLedgerPage, the page is turned into a row offset, and rows are read with LIMIT and OFFSET.
 * Each row is written with its amount, running balance and a minute-precision local time, and the
 * clamped page and size are echoed so the client sees the values actually used.
 */
#include "appapi/ledger.h"

#include <limits>

#include "appapi/handler.h"
#include "core/json.h"
#include "core/log.h"

namespace ht::appapi {
namespace {

// createdAt is not optional, so a row with a NULL created_at fails Scan and is skipped.
struct recordDTO {
  std::string bizNo;
  int64_t amount = 0;
  int64_t balance = 0;
  db::TimePoint createdAt;
};

Task<Result<std::vector<recordDTO>>> ledgerRows(const Context& ctx, db::DB& db, int64_t accountID,
                                                const ledgerPage& p) {
  // A page far enough out to overflow the offset is simply past the end.
  int64_t offset = p.page - 1 > std::numeric_limits<int64_t>::max() / p.size
                       ? std::numeric_limits<int64_t>::max()
                       : (p.page - 1) * p.size;
  auto rows = co_await db.QueryAsync(
      ctx,
      "SELECT biz_no, amount, balance, created_at FROM coin_ledger WHERE account_id = ? "
      "ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
      accountID, p.size, offset);
  if (!rows.ok()) co_return rows.error();
  std::vector<recordDTO> list;
  list.reserve(rows->size());
  for (const db::Row& row : *rows) {
    recordDTO rec;
    // Rows that fail to scan are dropped without a log, so a page can hold fewer than size
    // entries.
    if (row.Scan(rec.bizNo, rec.amount, rec.balance, rec.createdAt)) continue;
    list.push_back(std::move(rec));
  }
  co_return list;
}

}  // namespace

ledgerPage parseLedgerPage(std::string_view page, std::string_view size) {
  ledgerPage p;
  // A value with no leading digits keeps the default. "0" and "-5" then become page 1 below.
  if (auto v = leadingInt(page)) p.page = *v;
  if (auto v = leadingInt(size)) p.size = *v;
  if (p.page < 1) p.page = 1;
  // Out-of-range sizes fall back to 20 rather than being capped: a size of 500 gives 20, not 100.
  if (p.size < 1 || p.size > 100) p.size = 20;
  return p;
}

Task<http::Response> handleCoinLedger(const http::Request& r, Context& ctx, const appAPIDeps& d) {
  int64_t accountID = 0;
  if (auto refusal = checkDBAndAccount(r, ctx, d, accountID)) co_return *refusal;
  ledgerPage p = parseLedgerPage(r.QueryValue("page"), r.QueryValue("size"));

  auto list = co_await ledgerRows(ctx, *d.db, accountID, p);
  if (!list.ok()) {
    log::Printf("ERROR: coin_ledger query failed account_id={} err={}", accountID, list.error().message());
    co_return answer::writeErr(r, answer::Internal("查询失败"));
  }
  json::Writer w;
  w.BeginObject().Key("list").BeginArray();
  for (const recordDTO& rec : *list) {
    w.BeginObject()
        .Field("biz_no", rec.bizNo)
        .Field("amount", rec.amount)
        .Field("balance", rec.balance)
        .Field("created_at", FormatLocal(rec.createdAt, "%Y-%m-%d %H:%M"))
        .EndObject();
  }
  w.EndArray().Field("page", p.page).Field("size", p.size).EndObject();
  co_return answer::writeOK(r, w.Take());
}

}  // namespace ht::appapi
