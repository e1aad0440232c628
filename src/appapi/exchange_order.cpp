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

Result<orderableItem> loadOrderableItem(const Context& ctx, db::DB& db, int64_t itemID) {
  auto row = db.QueryRow(ctx,
                         "SELECT category, name, coin_price, cash_price_fen, stock FROM exchange_item "
                         "WHERE id = ? AND status = 'on'",
                         {itemID});
  if (!row.ok()) return row.error();
  orderableItem it;
  if (auto err = row->Scan(it.category, it.name, it.coinPrice, it.cashPriceFen, it.stock)) return err;
  return it;
}

Result<int64_t> coinBalance(const Context& ctx, db::DB& db, int64_t accountID) {
  auto row = db.QueryRow(ctx, "SELECT balance FROM wallet_account WHERE account_id = ?", {accountID});
  if (!row.ok()) return row.error();
  int64_t balance = 0;
  if (auto err = row->Scan(balance)) return err;
  return balance;
}

// False when the last unit went to a concurrent order.
Result<bool> takeOneFromStock(db::Tx& tx, const Context& ctx, int64_t itemID) {
  auto res = tx.Exec(ctx, "UPDATE exchange_item SET stock = stock - 1 WHERE id = ? AND stock > 0", {itemID});
  if (!res.ok()) return res.error();
  return res->RowsAffected == 1;
}

Result<int64_t> insertOrder(db::Tx& tx, const Context& ctx, const std::string& orderNo, int64_t accountID,
                            int64_t itemID, const orderableItem& it) {
  auto res =
      tx.Exec(ctx,
              "INSERT INTO exchange_order (order_no, account_id, item_id, category, item_name, cost_coins, "
              "cash_fen, status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'pending_review', NOW())",
              {orderNo, accountID, itemID, it.category, it.name, it.coinPrice, it.cashPriceFen});
  if (!res.ok()) return res.error();
  return res->LastInsertID;
}

}  // namespace

http::Response handleExchangeOrderCreate(const http::Request& r, Context& ctx, const appAPIDeps& d) {
  int64_t accountID = 0;
  if (auto refusal = checkDBAndAccount(r, ctx, d, accountID)) return *refusal;
  auto itemID = decodeIDBody(r, "item_id");
  if (!itemID) return answer::writeErr(r, answer::BadParam);

  auto item = loadOrderableItem(ctx, *d.db, *itemID);
  if (!item.ok()) {
    if (Is(item.error(), db::ErrNoRows)) return answer::writeErr(r, answer::ItemNotFound);
    log::Printf("ERROR: exchange item query failed item_id={} err={}", *itemID, item.error().message());
    return answer::writeErr(r, answer::Internal("查询失败"));
  }
  if (item->stock < 1) return answer::writeErr(r, answer::SoldOut);
  auto balance = coinBalance(ctx, *d.db, accountID);
  if (!balance.ok()) {
    if (Is(balance.error(), db::ErrNoRows)) return answer::writeErr(r, answer::NotEnoughCoins);
    log::Printf("ERROR: wallet balance query failed account_id={} err={}", accountID,
                balance.error().message());
    return answer::writeErr(r, answer::Internal("查询失败"));
  }
  if (*balance < item->coinPrice) return answer::writeErr(r, answer::NotEnoughCoins);
  const int64_t price = item->coinPrice;
  const std::string orderNo = exchangeOrderNo(d.now(), accountID);

  return inTransaction(r, ctx, *d.db, [&](db::Tx& tx) -> http::Response {
    auto debited = debitCoins(tx, ctx, accountID, price);
    if (!debited.ok()) return answer::writeErr(r, answer::Internal("扣款失败"));
    if (!*debited) return answer::writeErr(r, answer::NotEnoughCoins);
    // A second order of the account in the same second repeats the number and fails here.
    if (insertLedgerDebit(tx, ctx, accountID, "exchange:" + orderNo, "exchange", -price, price)) {
      return answer::writeErr(r, answer::Internal("流水失败"));
    }
    auto taken = takeOneFromStock(tx, ctx, *itemID);
    if (!taken.ok()) return answer::writeErr(r, answer::Internal("库存更新失败"));
    if (!*taken) return answer::writeErr(r, answer::SoldOut);
    auto orderID = insertOrder(tx, ctx, orderNo, accountID, *itemID, *item);
    if (!orderID.ok()) return answer::writeErr(r, answer::Internal("订单创建失败"));
    if (tx.Commit()) return answer::writeErr(r, answer::Internal("提交失败"));

    json::Writer w;
    w.BeginObject()
        .Field("order_id", *orderID)
        .Field("order_no", orderNo)
        .Field("cost_coins", price)
        .EndObject();
    return answer::writeOK(r, w.Take());
  });
}

}  // namespace ht::appapi
