#include "appapi/signin.h"

#include <fmt/format.h>

#include "appapi/coins.h"
#include "appapi/handler.h"
#include "core/json.h"

namespace ht::appapi {
namespace {

// False when the account has signed in on that date already.
Result<bool> insertSigninRecord(db::Tx& tx, const Context& ctx, int64_t accountID, const std::string& date) {
  auto res =
      tx.Exec(ctx,
              "INSERT IGNORE INTO signin_record (account_id, signin_date, coins, reward_value, created_at) "
              "VALUES (?, ?, ?, ?, NOW())",
              {accountID, date, kSigninReward, kSigninReward});
  if (!res.ok()) return res.error();
  return res->RowsAffected == 1;
}

// Shows the first active sign-in task as claimed today. A row it already has for today is kept.
Error markSigninTask(db::Tx& tx, const Context& ctx, int64_t accountID, const std::string& period) {
  auto res =
      tx.Exec(ctx,
              "INSERT IGNORE INTO task_progress (account_id, task_id, task_key, period, progress, target, "
              "reward_coins, status, claimed_at) "
              "SELECT ?, id, task_key, ?, 1, target, reward_coins, 2, NOW() FROM task_definition "
              "WHERE type = 'signin' AND status = 1 ORDER BY sort_no ASC LIMIT 1",
              {accountID, period});
  return res.ok() ? Error() : res.error();
}

}  // namespace

http::Response handleSignin(const http::Request& r, Context& ctx, const appAPIDeps& d) {
  int64_t accountID = 0;
  if (auto refusal = checkDBAndAccount(r, ctx, d, accountID)) return *refusal;
  auto now = d.now();
  std::string date = dateText(now);
  std::string period = dayKey(now);

  return inTransaction(r, ctx, *d.db, [&](db::Tx& tx) -> http::Response {
    if (lockWallet(tx, ctx, accountID)) return answer::writeErr(r, answer::Internal("初始化钱包失败"));
    auto fresh = insertSigninRecord(tx, ctx, accountID, date);
    if (!fresh.ok()) return answer::writeErr(r, answer::Internal("签到失败"));
    if (!*fresh) return answer::writeErr(r, answer::SignedInToday);

    std::string bizNo = fmt::format("signin:{}:{}", accountID, date);
    auto inserted = insertLedgerCredit(tx, ctx, accountID, bizNo, "signin", kSigninReward);
    if (!inserted.ok()) return answer::writeErr(r, answer::Internal("发放失败"));
    // The day's credit is in the ledger although its sign-in record was not: never pay it twice.
    if (!*inserted) return answer::writeErr(r, answer::SignedInToday);
    if (creditWallet(tx, ctx, accountID, kSigninReward, todayIncome::yes))
      return answer::writeErr(r, answer::Internal("更新余额失败"));
    // The task centre's view only; a failure here must not cost the user the sign-in.
    (void)markSigninTask(tx, ctx, accountID, period);
    if (tx.Commit()) return answer::writeErr(r, answer::Internal("提交失败"));

    json::Writer w;
    w.BeginObject().Field("reward_coins", kSigninReward).Field("date", date).EndObject();
    return answer::writeOK(r, w.Take());
  });
}

}  // namespace ht::appapi
