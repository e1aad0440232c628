#include "appapi/wallet.h"

#include "appapi/handler.h"
#include "core/json.h"
#include "core/log.h"

namespace ht::appapi {
namespace {

struct walletView {
  int64_t balance = 0;
  int64_t totalEarned = 0;
  int32_t withdrawableFen = 0;
  int64_t todayIncome = 0;
};

// An account that never earned has no row yet: all zeros.
Result<walletView> walletFrom(Result<db::Row> row) {
  if (!row.ok()) {
    if (Is(row.error(), db::ErrNoRows)) return walletView{};
    return row.error();
  }
  walletView v;
  if (auto err = row->Scan(v.balance, v.totalEarned, v.withdrawableFen, v.todayIncome)) return err;
  return v;
}

}  // namespace

std::shared_ptr<db::CoalescedReader> newWalletReader(std::shared_ptr<db::DB> db) {
  return std::make_shared<db::CoalescedReader>(
      std::move(db),
      "SELECT account_id, balance, total_earned, withdrawable_fen, today_income_coins FROM wallet_account "
      "WHERE account_id IN");
}

// Both operands are exact, so the quotient is the double nearest the decimal and prints short.
double fenToYuan(int64_t fen) { return static_cast<double>(fen) / 100.0; }

Task<http::Response> handleWallet(const http::Request& r, Context& ctx, const appAPIDeps& d) {
  int64_t accountID = 0;
  if (auto refusal = checkDBAndAccount(r, ctx, d, accountID)) co_return *refusal;

  // wireAppAPI makes the shared reader; a bundle put together by hand without one reads alone.
  std::shared_ptr<db::CoalescedReader> own;
  db::CoalescedReader* reader = d.wallets.get();
  if (!reader) {
    own = newWalletReader(d.db);
    reader = own.get();
  }
  auto v = walletFrom(co_await reader->ReadAsync(ctx, accountID));
  if (!v.ok()) {
    log::Printf("ERROR: wallet query failed account_id={} err={}", accountID, v.error().message());
    co_return answer::writeErr(r, answer::Internal("查询失败"));
  }
  json::Writer w;
  w.BeginObject()
      .Field("coin_balance", v->balance)
      .Field("withdrawable_yuan", fenToYuan(v->withdrawableFen))
      .Field("today_earned", v->todayIncome)
      .Field("total_earned", v->totalEarned)
      .EndObject();
  co_return answer::writeOK(r, w.Take());
}

}  // namespace ht::appapi
