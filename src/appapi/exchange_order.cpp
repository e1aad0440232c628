// Placing an order: checks that save work, then one transaction whose guarded statements decide.
#include <fmt/format.h>

#include "appapi/coins.h"
#include "appapi/exchange.h"
#include "appapi/handler.h"
#include "core/json.h"
#include "core/log.h"

namespace ht::appapi {
namespace {

struct orderableItem {
  std::string category;
  std::string name;
  int64_t coinPrice = 0;
  int32_t cashPriceFen = 0;
  int32_t stock = 0;
};

Task<Result<orderableItem>> loadOrderableItem(const Context& ctx, db::DB& db, int64_t itemID) {
  auto row =
      co_await db.QueryRowAsync(ctx,
                                "SELECT category, name, coin_price, cash_price_fen, stock FROM exchange_item "
                                "WHERE id = ? AND BINARY status = 'on'",
                                itemID);
  if (!row.ok()) co_return row.error();
  orderableItem it;
  if (auto err = row->Scan(it.category, it.name, it.coinPrice, it.cashPriceFen, it.stock)) co_return err;
  co_return it;
}

Task<Result<int64_t>> coinBalance(const Context& ctx, db::DB& db, int64_t accountID) {
  auto row =
      co_await db.QueryRowAsync(ctx, "SELECT balance FROM wallet_account WHERE account_id = ?", accountID);
  co_return firstInt(row);
}

// False when the last unit went to a concurrent order.
Task<Result<bool>> takeOneFromStock(db::Tx& tx, const Context& ctx, int64_t itemID) {
  auto res = co_await tx.ExecAsync(
      ctx, "UPDATE exchange_item SET stock = stock - 1 WHERE id = ? AND stock > 0", itemID);
  if (!res.ok()) co_return res.error();
  co_return res->RowsAffected == 1;
}

Task<Result<int64_t>> insertOrder(db::Tx& tx, const Context& ctx, const std::string& orderNo,
                                  int64_t accountID, int64_t itemID, const orderableItem& it) {
  auto res = co_await tx.ExecAsync(
      ctx,
      "INSERT INTO exchange_order (order_no, account_id, item_id, category, item_name, cost_coins, "
      "cash_fen, status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'pending_review', NOW())",
      orderNo, accountID, itemID, it.category, it.name, it.coinPrice, it.cashPriceFen);
  if (!res.ok()) co_return res.error();
  co_return res->LastInsertID;
}

// The account whose ledger row holds bizNo.
Task<Result<int64_t>> ledgerOwner(db::Tx& tx, const Context& ctx, const std::string& bizNo) {
  auto row = co_await tx.QueryRowAsync(
      ctx, "SELECT account_id FROM coin_ledger WHERE biz_no = ? LOCK IN SHARE MODE", bizNo);
  co_return firstInt(row);
}

// How many later seconds an order may take its number from when another account holds the
// number of its own second.
constexpr int kLaterNumbers = 5;

}  // namespace

Task<http::Response> handleExchangeOrderCreate(const http::Request& r, Context& ctx, const appAPIDeps& d) {
  int64_t accountID = 0;
  if (auto refusal = checkDBAndAccount(r, ctx, d, accountID)) co_return *refusal;
  auto itemID = decodeIDBody(r, "item_id");
  if (!itemID) co_return answer::writeErr(r, answer::BadParam);

  auto item = co_await loadOrderableItem(ctx, *d.db, *itemID);
  if (!item.ok()) {
    if (Is(item.error(), db::ErrNoRows)) co_return answer::writeErr(r, answer::ItemNotFound);
    log::Printf("ERROR: exchange item query failed item_id={} err={}", *itemID, item.error().message());
    co_return answer::writeErr(r, answer::Internal("查询失败"));
  }
  if (item->stock < 1) co_return answer::writeErr(r, answer::SoldOut);
  auto balance = co_await coinBalance(ctx, *d.db, accountID);
  if (!balance.ok()) {
    if (Is(balance.error(), db::ErrNoRows)) co_return answer::writeErr(r, answer::NotEnoughCoins);
    log::Printf("ERROR: wallet balance query failed account_id={} err={}", accountID,
                balance.error().message());
    co_return answer::writeErr(r, answer::Internal("查询失败"));
  }
  if (*balance < item->coinPrice) co_return answer::writeErr(r, answer::NotEnoughCoins);
  const int64_t price = item->coinPrice;
  const SysClock::time_point orderedAt = d.now();

  co_return co_await inTransaction(r, ctx, *d.db, [&](db::Tx& tx) -> Task<http::Response> {
    auto debited = co_await debitCoins(tx, ctx, accountID, price);
    if (!debited.ok()) co_return answer::writeErr(r, answer::Internal("扣款失败"));
    if (!*debited) co_return answer::writeErr(r, answer::NotEnoughCoins);
    // A second order of the account in the same second repeats the number and fails here. The
    // number holds only the last six digits of the account id, though (and ids from the generator
    // are multiples of 4096, so only 15625 endings occur): when another account took it in this
    // second, the order takes the number of the next second nobody holds. (Its account then finds
    // its own number taken if it orders again in that later second, and is refused as for two
    // orders in one second: a rare second refusal where every such pair failed before.)
    std::string orderNo = exchangeOrderNo(orderedAt, accountID);
    Error logged =
        co_await insertLedgerDebit(tx, ctx, accountID, "exchange:" + orderNo, "exchange", -price, price);
    for (int later = 1; logged && later <= kLaterNumbers && Is(logged, db::ErrDuplicateKey); later++) {
      auto owner = co_await ledgerOwner(tx, ctx, "exchange:" + orderNo);
      if (!owner.ok() || *owner == accountID) break;
      orderNo = exchangeOrderNo(orderedAt + std::chrono::seconds(later), accountID);
      logged =
          co_await insertLedgerDebit(tx, ctx, accountID, "exchange:" + orderNo, "exchange", -price, price);
    }
    if (logged) co_return answer::writeErr(r, answer::Internal("流水失败"));
    auto taken = co_await takeOneFromStock(tx, ctx, *itemID);
    if (!taken.ok()) co_return answer::writeErr(r, answer::Internal("库存更新失败"));
    if (!*taken) co_return answer::writeErr(r, answer::SoldOut);
    auto orderID = co_await insertOrder(tx, ctx, orderNo, accountID, *itemID, *item);
    if (!orderID.ok()) co_return answer::writeErr(r, answer::Internal("订单创建失败"));
    Error committed = co_await tx.CommitAsync();
    if (committed) co_return answer::writeErr(r, answer::Internal("提交失败"));

    json::Writer w;
    w.BeginObject()
        .Field("order_id", *orderID)
        .Field("order_no", orderNo)
        .Field("cost_coins", price)
        .EndObject();
    co_return answer::writeOK(r, w.Take());
  });
}

}  // namespace ht::appapi
