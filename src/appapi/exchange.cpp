/*
 * Serves the read side of the exchange shop: the item list, the caller's orders and one order's
 * detail, plus the order-number format used when an order is placed. Each handler first passes
 * checkDBAndAccount, then awaits a query helper that scans rows into a DTO, and writes the DTO as
 * JSON with answer::writeOK. A failed query is logged and answered as Internal. Optional text
 * columns are written as empty strings and absent times as empty text, so clients always get every
 * key.
 */
#include "appapi/exchange.h"

#include <fmt/format.h>

#include "appapi/handler.h"
#include "core/json.h"
#include "core/log.h"

namespace ht::appapi {
namespace {

// Fields follow the SELECT column order of listItems, because Scan fills them by position.
struct itemDTO {
  int64_t id = 0;
  std::string category;
  std::string name;
  std::optional<std::string> subTitle;
  int64_t coinPrice = 0;
  int32_t cashPriceFen = 0;
  int32_t stock = 0;
  std::string issueMode;
  std::optional<std::string> mainImage;
  std::optional<std::string> description;
  std::string status;
};

// Items on sale and sold out; every other status is hidden. Statuses are compared byte for byte
// ("ON" or "on " is another status); the plain IN picks the index range.
Task<Result<std::vector<itemDTO>>> listItems(const Context& ctx, db::DB& db) {
  auto rows = co_await db.QueryAsync(
      ctx,
      "SELECT id, category, name, sub_title, coin_price, cash_price_fen, stock, issue_mode, "
      "main_image, description, status FROM exchange_item "
      "WHERE status IN ('on', 'sold_out') AND BINARY status IN ('on', 'sold_out') ORDER BY sort_no ASC, id "
      "ASC");
  // A failed query fails the whole request. A row that fails to scan (below) only drops that row.
  if (!rows.ok()) co_return rows.error();
  std::vector<itemDTO> items;
  items.reserve(rows->size());
  for (const db::Row& row : *rows) {
    itemDTO it;
    // A row that cannot be scanned is logged and skipped, so the list can be shorter than the rows
    // read.
    if (auto err = row.Scan(it.id, it.category, it.name, it.subTitle, it.coinPrice, it.cashPriceFen, it.stock,
                            it.issueMode, it.mainImage, it.description, it.status)) {
      log::Printf("ERROR: exchange item row scan failed err={}", err.message());
      continue;
    }
    items.push_back(std::move(it));
  }
  co_return items;
}

// NULL becomes "", and a set time becomes local time to the second, e.g. "2024-01-02 03:04:05" in
// the shown format.
std::string timeText(const std::optional<db::TimePoint>& t) {
  return t ? FormatLocal(*t, "%Y-%m-%d %H:%M:%S") : std::string();
}

// Shared by listOrders and loadOrder. Only loadOrder selects fulfill_ref and account_id, so in
// list results fulfillRef stays empty and accountID stays 0.
struct orderDTO {
  int64_t id = 0;
  std::string orderNo;
  int64_t itemID = 0;
  std::string itemName;
  std::string category;
  int64_t costCoins = 0;
  int32_t cashFen = 0;
  std::string status;
  std::optional<db::TimePoint> createdAt;
  std::optional<db::TimePoint> reviewedAt;
  std::optional<db::TimePoint> fulfilledAt;
  std::optional<std::string> fulfillRef;
  std::optional<std::string> rejectReason;
  int64_t accountID = 0;
};

// The caller's orders, newest first; with a status, only those in exactly that state (byte for
// byte: the column's collation would match "PENDING_REVIEW" or a trailing space).
Task<Result<std::vector<orderDTO>>> listOrders(const Context& ctx, db::DB& db, int64_t accountID,
                                               const std::string& status) {
  // The two statements differ only in the status filter. Both are built once, on the first call,
  // and reused afterwards.
  static constexpr std::string_view kSelect =
      "SELECT id, order_no, item_id, item_name, category, cost_coins, cash_fen, status, created_at, "
      "reviewed_at, fulfilled_at, reject_reason FROM exchange_order WHERE account_id = ?";
  static constexpr std::string_view kOrder = " ORDER BY created_at DESC, id DESC";
  static const std::string kAll = std::string(kSelect) + std::string(kOrder);
  static const std::string kByStatus = std::string(kSelect) + " AND BINARY status = ?" + std::string(kOrder);
  std::vector<db::Arg> args{accountID};
  // Argument order matches the placeholders: account_id first, then status only when a status
  // filter is used.
  if (!status.empty()) args.emplace_back(status);
  auto rows = co_await db.QueryAsync(ctx, status.empty() ? kAll : kByStatus, std::move(args));
  if (!rows.ok()) co_return rows.error();
  std::vector<orderDTO> list;
  list.reserve(rows->size());
  // Rows are read in the statement's order (created_at DESC, id DESC), so ties on created_at keep
  // a fixed order.
  for (const db::Row& row : *rows) {
    orderDTO o;
    if (auto err = row.Scan(o.id, o.orderNo, o.itemID, o.itemName, o.category, o.costCoins, o.cashFen,
                            o.status, o.createdAt, o.reviewedAt, o.fulfilledAt, o.rejectReason)) {
      log::Printf("ERROR: exchange order row scan failed err={}", err.message());
      continue;
    }
    list.push_back(std::move(o));
  }
  co_return list;
}

// Reads by id alone, with no owner filter. The caller must compare accountID before answering.
// o.id comes from the argument because the id column is not selected.
Task<Result<orderDTO>> loadOrder(const Context& ctx, db::DB& db, int64_t orderID) {
  auto row = co_await db.QueryRowAsync(
      ctx,
      "SELECT order_no, item_id, item_name, category, cost_coins, cash_fen, status, "
      "fulfill_ref, reject_reason, created_at, reviewed_at, fulfilled_at, account_id "
      "FROM exchange_order WHERE id = ?",
      orderID);
  if (!row.ok()) co_return row.error();
  orderDTO o;
  o.id = orderID;
  if (auto err =
          row->Scan(o.orderNo, o.itemID, o.itemName, o.category, o.costCoins, o.cashFen, o.status,
                    o.fulfillRef, o.rejectReason, o.createdAt, o.reviewedAt, o.fulfilledAt, o.accountID)) {
    // A scan error is returned as is, so the detail handler answers it as Internal rather than
    // OrderNotFound.
    co_return err;
  }
  co_return o;
}

}  // namespace

// An account id of 42 gives "EX" + 14 time digits + "000042", 22 characters in all. 1234567 keeps
// only 234567, so different accounts can share a number.
std::string exchangeOrderNo(SysClock::time_point t, int64_t accountID) {
  return fmt::format("EX{}{:06d}", FormatLocal(t, "%Y%m%d%H%M%S"), accountID % 1000000);
}

Task<http::Response> handleExchangeItems(const http::Request& r, Context& ctx, const appAPIDeps& d) {
  int64_t accountID = 0;
  if (auto refusal = checkDBAndAccount(r, ctx, d, accountID)) co_return *refusal;

  // d.db is non-null here, because checkDBAndAccount already answered when it was absent.
  auto items = co_await listItems(ctx, *d.db);
  if (!items.ok()) {
    log::Printf("ERROR: exchange items query failed err={}", items.error().message());
    co_return answer::writeErr(r, answer::Internal("查询失败"));
  }
  json::Writer w;
  w.BeginObject().Key("items").BeginArray();
  // Items keep the query's order: sort_no, then id.
  for (const itemDTO& it : *items) {
    w.BeginObject()
        .Field("id", it.id)
        .Field("category", it.category)
        .Field("name", it.name)
        .Field("sub_title", it.subTitle.value_or(""))
        .Field("coin_price", it.coinPrice)
        .Field("cash_price_fen", it.cashPriceFen)
        .Field("stock", it.stock)
        .Field("issue_mode", it.issueMode)
        .Field("main_image", it.mainImage.value_or(""))
        .Field("description", it.description.value_or(""))
        .Field("status", it.status)
        .EndObject();
  }
  w.EndArray().EndObject();
  co_return answer::writeOK(r, w.Take());
}

Task<http::Response> handleExchangeOrders(const http::Request& r, Context& ctx, const appAPIDeps& d) {
  int64_t accountID = 0;
  if (auto refusal = checkDBAndAccount(r, ctx, d, accountID)) co_return *refusal;

  // An empty status value lists every order of the caller. Any other value must match a stored
  // status byte for byte.
  auto list = co_await listOrders(ctx, *d.db, accountID, r.QueryValue("status"));
  if (!list.ok()) {
    log::Printf("ERROR: exchange orders query failed account_id={} err={}", accountID,
                list.error().message());
    co_return answer::writeErr(r, answer::Internal("查询失败"));
  }
  json::Writer w;
  w.BeginObject().Key("list").BeginArray();
  for (const orderDTO& o : *list) {
    w.BeginObject()
        .Field("id", o.id)
        .Field("order_no", o.orderNo)
        .Field("item_id", o.itemID)
        .Field("item_name", o.itemName)
        .Field("category", o.category)
        .Field("cost_coins", o.costCoins)
        .Field("cash_fen", o.cashFen)
        .Field("status", o.status)
        .Field("created_at", timeText(o.createdAt))
        .Field("reviewed_at", timeText(o.reviewedAt))
        .Field("fulfilled_at", timeText(o.fulfilledAt))
        .Field("reject_reason", o.rejectReason.value_or(""))
        .EndObject();
  }
  w.EndArray().EndObject();
  co_return answer::writeOK(r, w.Take());
}

Task<http::Response> handleExchangeOrderDetail(const http::Request& r, Context& ctx, const appAPIDeps& d) {
  int64_t accountID = 0;
  if (auto refusal = checkDBAndAccount(r, ctx, d, accountID)) co_return *refusal;
  // Read like other path values, so "12abc" is order 12. Unreadable text and 0 are refused as
  // BadParam.
  auto orderID = leadingInt(r.pathValue);
  if (!orderID || *orderID == 0) co_return answer::writeErr(r, answer::BadParam);

  auto o = co_await loadOrder(ctx, *d.db, *orderID);
  if (!o.ok()) {
    // An id with no row answers OrderNotFound. Any other failure, including a scan error, is
    // Internal.
    if (Is(o.error(), db::ErrNoRows)) co_return answer::writeErr(r, answer::OrderNotFound);
    log::Printf("ERROR: exchange order detail query failed id={} err={}", *orderID, o.error().message());
    co_return answer::writeErr(r, answer::Internal("查询失败"));
  }
  // Another account's order is answered as if it did not exist.
  if (o->accountID != accountID) co_return answer::writeErr(r, answer::OrderNotFound);
  // Unlike the list entries, the detail also carries fulfill_ref.
  json::Writer w;
  w.BeginObject()
      .Field("id", o->id)
      .Field("order_no", o->orderNo)
      .Field("item_id", o->itemID)
      .Field("item_name", o->itemName)
      .Field("category", o->category)
      .Field("cost_coins", o->costCoins)
      .Field("cash_fen", o->cashFen)
      .Field("status", o->status)
      .Field("fulfill_ref", o->fulfillRef.value_or(""))
      .Field("reject_reason", o->rejectReason.value_or(""))
      .Field("created_at", timeText(o->createdAt))
      .Field("reviewed_at", timeText(o->reviewedAt))
      .Field("fulfilled_at", timeText(o->fulfilledAt))
      .EndObject();
  co_return answer::writeOK(r, w.Take());
}

}  // namespace ht::appapi
