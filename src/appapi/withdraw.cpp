/*
 * Handles a withdrawal request. The body is decoded and checked against the minimum, then the
 * real-name status and withdrawable cash are read outside any transaction. The debit, the 'INIT'
 * order and the ledger row are then written in one transaction and committed together. The reads
 * only choose an early refusal; the debit inside the transaction can still report a shortfall.
 * Each failure is logged, and the client gets only a short step message.
 */
#include "appapi/withdraw.h"

#include <fmt/format.h>

#include "appapi/coins.h"
#include "appapi/handler.h"
#include "core/json.h"
#include "core/log.h"

namespace ht::appapi {
namespace {

struct withdrawBody {
  int32_t amountFen = 0;
  std::string channel;
};

std::optional<withdrawBody> decodeWithdrawBody(const http::Request& r) {
  if (r.bodyTooLarge) return std::nullopt;
  withdrawBody b;
  json::Fields f;
  f.Int32("amount_fen", &b.amountFen).Str("channel", &b.channel);
  if (f.Decode(r.body, json::Mode::FirstValue)) return std::nullopt;
  // A zero amount, an absent amount_fen included (the field keeps its 0), is a bad parameter;
  // negative amounts pass here and are refused by the minimum check.
  if (b.amountFen == 0) return std::nullopt;
  return b;
}

// Any error from firstInt, a missing account row included, is logged by the caller as a query
// failure.
Task<Result<int64_t>> realnameStatus(const Context& ctx, db::DB& db, int64_t accountID) {
  auto row = co_await db.QueryRowAsync(ctx, "SELECT realname_status FROM account WHERE id = ?", accountID);
  co_return firstInt(row);
}

Task<Result<int64_t>> withdrawableFen(const Context& ctx, db::DB& db, int64_t accountID) {
  auto row = co_await db.QueryRowAsync(
      ctx, "SELECT withdrawable_fen FROM wallet_account WHERE account_id = ?", accountID);
  co_return firstInt(row);
}

Task<Error> insertWithdrawOrder(db::Tx& tx, const Context& ctx, const std::string& orderNo, int64_t accountID,
                                int64_t amountFen, const std::string& channel) {
  // The fee is fixed at 0 and the coins are the amount times 10: 50 fen is recorded as 500 coins.
  auto res = co_await tx.ExecAsync(
      ctx,
      "INSERT INTO withdraw_order (order_no, account_id, amount_fen, fee_fen, coins, channel, status, "
      "risk_level, applied_at) VALUES (?, ?, ?, 0, ?, ?, 'INIT', 'safe', NOW())",
      orderNo, accountID, amountFen, amountFen * kCoinsPerFen, channel);
  co_return res.ok() ? Error() : res.error();
}

// The error text goes only to the log; the client's Internal answer carries just the step's
// message.
http::Response logged(const http::Request& r, std::string_view what, int64_t accountID, const Error& err,
                      std::string_view step) {
  log::Printf("ERROR: withdraw {} failed account_id={} err={}", what, accountID, err.message());
  return answer::writeErr(r, answer::Internal(step));
}

}  // namespace

std::string withdrawChannel(std::string_view channel) { return channel == "alipay" ? "alipay" : "wechat"; }

std::string withdrawOrderNo(SysClock::time_point t, int64_t accountID) {
  return fmt::format("WD{}{}", FormatLocal(t, "%Y%m%d%H%M%S"), accountID);
}

Task<http::Response> handleWithdraw(const http::Request& r, Context& ctx, const appAPIDeps& d) {
  int64_t accountID = 0;
  if (auto refusal = checkDBAndAccount(r, ctx, d, accountID)) co_return *refusal;
  auto body = decodeWithdrawBody(r);
  if (!body) co_return answer::writeErr(r, answer::BadParam);
  // Widened to 64 bits here, so the coin figure of amount x 10 is computed in int64. Example: 29
  // is below the 30-fen minimum; 30 goes on.
  const int64_t amount = body->amountFen;
  if (amount < kMinWithdrawFen) co_return answer::writeErr(r, answer::BelowMinimum);

  auto realname = co_await realnameStatus(ctx, *d.db, accountID);
  if (!realname.ok()) co_return logged(r, "realname query", accountID, realname.error(), "查询失败");
  // Only status 1 passes; every other value asks for real-name verification.
  if (*realname != 1) co_return answer::writeErr(r, answer::RealNameRequired);
  auto withdrawable = co_await withdrawableFen(ctx, *d.db, accountID);
  if (!withdrawable.ok()) {
    // No wallet row means nothing was ever earned, so it is answered as a shortfall, not an error.
    if (Is(withdrawable.error(), db::ErrNoRows)) co_return answer::writeErr(r, answer::WithdrawableShort);
    co_return logged(r, "wallet query", accountID, withdrawable.error(), "查询失败");
  }
  // The balance can change before the debit below, which checks it again under the transaction.
  if (*withdrawable < amount) co_return answer::writeErr(r, answer::OverWithdrawable);

  const std::string channel = withdrawChannel(body->channel);
  // The clock is read once here for the order number; the success body's created_at reads it
  // again.
  const std::string orderNo = withdrawOrderNo(d.now(), accountID);
  co_return co_await inTransaction(
      r, ctx, *d.db,
      [&](db::Tx& tx) -> Task<http::Response> {
        auto debited = co_await debitWithdrawable(tx, ctx, accountID, amount);
        if (!debited.ok()) co_return logged(r, "deduct", accountID, debited.error(), "扣款失败");
        if (!*debited) co_return answer::writeErr(r, answer::WithdrawableShort);
        Error ordered = co_await insertWithdrawOrder(tx, ctx, orderNo, accountID, amount, channel);
        if (ordered) co_return logged(r, "order insert", accountID, ordered, "下单失败");
        // The coin balance stays: the row records the cash as coins without taking any.
        Error recorded = co_await insertLedgerDebit(tx, ctx, accountID, "withdraw:" + orderNo, "withdraw",
                                                    -amount * kCoinsPerFen, 0);
        if (recorded) co_return logged(r, "ledger insert", accountID, recorded, "流水失败");
        // Committed inside the callback, so the success body is written only after all three
        // writes commit; every earlier co_return leaves them uncommitted.
        Error committed = co_await tx.CommitAsync();
        if (committed) co_return logged(r, "commit", accountID, committed, "提交失败");

        json::Writer w;
        w.BeginObject()
            .Field("order_no", orderNo)
            .Field("amount_fen", amount)
            .Field("status", "INIT")
            .Field("channel", channel)
            .Field("created_at", FormatLocal(d.now(), "%Y-%m-%d %H:%M:%S"))
            .EndObject();
        co_return answer::writeOK(r, w.Take());
      },
      "系统繁忙");
}

}  // namespace ht::appapi
