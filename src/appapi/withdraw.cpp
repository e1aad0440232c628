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
  if (b.amountFen == 0) return std::nullopt;
  return b;
}

Result<int64_t> realnameStatus(const Context& ctx, db::DB& db, int64_t accountID) {
  auto row = db.QueryRow(ctx, "SELECT realname_status FROM account WHERE id = ?", {accountID});
  if (!row.ok()) return row.error();
  int64_t status = 0;
  if (auto err = row->Scan(status)) return err;
  return status;
}

Result<int64_t> withdrawableFen(const Context& ctx, db::DB& db, int64_t accountID) {
  auto row =
      db.QueryRow(ctx, "SELECT withdrawable_fen FROM wallet_account WHERE account_id = ?", {accountID});
  if (!row.ok()) return row.error();
  int64_t fen = 0;
  if (auto err = row->Scan(fen)) return err;
  return fen;
}

Error insertWithdrawOrder(db::Tx& tx, const Context& ctx, const std::string& orderNo, int64_t accountID,
                          int64_t amountFen, const std::string& channel) {
  auto res = tx.Exec(
      ctx,
      "INSERT INTO withdraw_order (order_no, account_id, amount_fen, fee_fen, coins, channel, status, "
      "risk_level, applied_at) VALUES (?, ?, ?, 0, ?, ?, 'INIT', 'safe', NOW())",
      {orderNo, accountID, amountFen, amountFen * kCoinsPerFen, channel});
  return res.ok() ? Error() : res.error();
}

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

http::Response handleWithdraw(const http::Request& r, Context& ctx, const appAPIDeps& d) {
  int64_t accountID = 0;
  if (auto refusal = checkDBAndAccount(r, ctx, d, accountID)) return *refusal;
  auto body = decodeWithdrawBody(r);
  if (!body) return answer::writeErr(r, answer::BadParam);
  const int64_t amount = body->amountFen;
  if (amount < kMinWithdrawFen) return answer::writeErr(r, answer::BelowMinimum);

  auto realname = realnameStatus(ctx, *d.db, accountID);
  if (!realname.ok()) return logged(r, "realname query", accountID, realname.error(), "查询失败");
  if (*realname != 1) return answer::writeErr(r, answer::RealNameRequired);
  auto withdrawable = withdrawableFen(ctx, *d.db, accountID);
  if (!withdrawable.ok()) {
    if (Is(withdrawable.error(), db::ErrNoRows)) return answer::writeErr(r, answer::WithdrawableShort);
    return logged(r, "wallet query", accountID, withdrawable.error(), "查询失败");
  }
  if (*withdrawable < amount) return answer::writeErr(r, answer::OverWithdrawable);

  const std::string channel = withdrawChannel(body->channel);
  const std::string orderNo = withdrawOrderNo(d.now(), accountID);
  return inTransaction(
      r, ctx, *d.db,
      [&](db::Tx& tx) -> http::Response {
        auto debited = debitWithdrawable(tx, ctx, accountID, amount);
        if (!debited.ok()) return logged(r, "deduct", accountID, debited.error(), "扣款失败");
        if (!*debited) return answer::writeErr(r, answer::WithdrawableShort);
        if (auto err = insertWithdrawOrder(tx, ctx, orderNo, accountID, amount, channel)) {
          return logged(r, "order insert", accountID, err, "下单失败");
        }
        // The coin balance stays: the row records the cash as coins without taking any.
        if (auto err = insertLedgerDebit(tx, ctx, accountID, "withdraw:" + orderNo, "withdraw",
                                         -amount * kCoinsPerFen, 0)) {
          return logged(r, "ledger insert", accountID, err, "流水失败");
        }
        if (auto err = tx.Commit()) return logged(r, "commit", accountID, err, "提交失败");

        json::Writer w;
        w.BeginObject()
            .Field("order_no", orderNo)
            .Field("amount_fen", amount)
            .Field("status", "INIT")
            .Field("channel", channel)
            .Field("created_at", FormatLocal(d.now(), "%Y-%m-%d %H:%M:%S"))
            .EndObject();
        return answer::writeOK(r, w.Take());
      },
      "系统繁忙");
}

}  // namespace ht::appapi
