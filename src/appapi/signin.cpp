#include "appapi/signin.h"

#include <fmt/format.h>

#include "appapi/coins.h"
#include "appapi/handler.h"
#include "core/json.h"

namespace ht::appapi {
namespace {

// False when the account has signed in on that date already.
Task<Result<bool>> insertSigninRecord(db::Tx& tx, const Context& ctx, int64_t accountID,
                                      const std::string& date) {
  auto res = co_await tx.ExecAsync(
      ctx,
      "INSERT IGNORE INTO signin_record (account_id, signin_date, coins, reward_value, created_at) "
      "VALUES (?, ?, ?, ?, NOW())",
      accountID, date, kSigninReward, kSigninReward);
  if (!res.ok()) co_return res.error();
  co_return res->RowsAffected == 1;
}

// Shows the first active sign-in task as claimed today. A row it already has for today is kept.
Task<Error> markSigninTask(db::Tx& tx, const Context& ctx, int64_t accountID, const std::string& period) {
  auto res = co_await tx.ExecAsync(
      ctx,
      "INSERT IGNORE INTO task_progress (account_id, task_id, task_key, period, progress, target, "
      "reward_coins, status, claimed_at) "
      "SELECT ?, id, task_key, ?, 1, target, reward_coins, 2, NOW() FROM task_definition "
      "WHERE type = 'signin' AND status = 1 ORDER BY sort_no ASC LIMIT 1",
      accountID, period);
  co_return res.ok() ? Error() : res.error();
}

}  // namespace

Task<http::Response> handleSignin(const http::Request& r, Context& ctx, const appAPIDeps& d) {
  int64_t accountID = 0;
  if (auto refusal = checkDBAndAccount(r, ctx, d, accountID)) co_return *refusal;
  auto now = d.now();
  std::string date = dateText(now);
  std::string period = dayKey(now);

  co_return co_await inTransaction(r, ctx, *d.db, [&](db::Tx& tx) -> Task<http::Response> {
    Error locked = co_await lockWallet(tx, ctx, accountID);
    if (locked) co_return answer::writeErr(r, answer::Internal("初始化钱包失败"));
    auto fresh = co_await insertSigninRecord(tx, ctx, accountID, date);
    if (!fresh.ok()) co_return answer::writeErr(r, answer::Internal("签到失败"));
    if (!*fresh) co_return answer::writeErr(r, answer::SignedInToday);

    std::string bizNo = fmt::format("signin:{}:{}", accountID, date);
    auto inserted = co_await insertLedgerCredit(tx, ctx, accountID, bizNo, "signin", kSigninReward);
    if (!inserted.ok()) co_return answer::writeErr(r, answer::Internal("发放失败"));
    // The day's credit is in the ledger although its sign-in record was not: never pay it twice.
    if (!*inserted) co_return answer::writeErr(r, answer::SignedInToday);
    Error credited = co_await creditWallet(tx, ctx, accountID, kSigninReward, todayIncome::yes);
    if (credited) co_return answer::writeErr(r, answer::Internal("更新余额失败"));
    // The task centre's view only; a failure here must not cost the user the sign-in.
    Error marked = co_await markSigninTask(tx, ctx, accountID, period);
    (void)marked;
    Error committed = co_await tx.CommitAsync();
    if (committed) co_return answer::writeErr(r, answer::Internal("提交失败"));

    json::Writer w;
    w.BeginObject().Field("reward_coins", kSigninReward).Field("date", date).EndObject();
    co_return answer::writeOK(r, w.Take());
  });
}

}  // namespace ht::appapi
