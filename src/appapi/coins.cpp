/*
 * Runs the wallet and coin-ledger statements of a credit or debit inside the caller's transaction.
 * A credit is lockWallet, then insertLedgerCredit, then creditWallet; the ledger balance is only
 * right in that order. A false from insertLedgerCredit means the bizNo is already booked. A debit
 * is debitCoins or debitWithdrawable, where false means refused, followed by insertLedgerDebit.
 * Each call awaits one statement and turns its outcome into an Error or a Result.
 */
#include "appapi/coins.h"

namespace ht::appapi {
namespace {

// One changed row, or an error; a wallet row that vanished is an error, not a refusal.
Error oneRowChanged(const Result<db::ExecResult>& res) {
  if (!res.ok()) return res.error();
  // Any count other than 1 is an error, so a credit to a missing row never passes as success.
  if (res->RowsAffected != 1) return NewError("wallet row missing");
  return {};
}

}  // namespace

Task<Error> lockWallet(db::Tx& tx, const Context& ctx, int64_t accountID) {
  // The upsert locks an existing row exclusively; INSERT IGNORE would take a shared lock, and two
  // credits holding it would deadlock when both go on to write the row.
  auto res = co_await tx.ExecAsync(ctx,
                                   "INSERT INTO wallet_account (account_id) VALUES (?) "
                                   "ON DUPLICATE KEY UPDATE account_id = account_id",
                                   accountID);
  co_return res.ok() ? Error() : res.error();
}

Task<Result<bool>> insertLedgerCredit(db::Tx& tx, const Context& ctx, int64_t accountID,
                                      const std::string& bizNo, std::string_view type, int64_t amount) {
  // The subquery reads the locked balance before creditWallet raises it and adds amount, so the
  // row records the post-credit balance: a balance of 100 and an amount of 30 write 130.
  // reward_value also gets the amount. INSERT IGNORE turns a duplicate bizNo into zero affected
  // rows, hence false.
  auto res = co_await tx.ExecAsync(
      ctx,
      "INSERT IGNORE INTO coin_ledger (account_id, biz_no, type, amount, balance, reward_value, "
      "created_at) VALUES (?, ?, ?, ?, "
      "(SELECT balance FROM wallet_account WHERE account_id = ? FOR UPDATE) + ?, ?, NOW())",
      accountID, bizNo, type, amount, accountID, amount, amount);
  if (!res.ok()) co_return res.error();
  co_return res->RowsAffected == 1;
}

Task<Error> creditWallet(db::Tx& tx, const Context& ctx, int64_t accountID, int64_t amount,
                         todayIncome today) {
  // The two statements differ only in also raising today_income_coins.
  if (today == todayIncome::yes) {
    auto res = co_await tx.ExecAsync(
        ctx,
        "UPDATE wallet_account SET balance = balance + ?, total_earned = total_earned + ?, "
        "today_income_coins = today_income_coins + ? WHERE account_id = ?",
        amount, amount, amount, accountID);
    co_return oneRowChanged(res);
  }
  auto res = co_await tx.ExecAsync(
      ctx,
      "UPDATE wallet_account SET balance = balance + ?, total_earned = total_earned + ? "
      "WHERE account_id = ?",
      amount, amount, accountID);
  co_return oneRowChanged(res);
}

Task<Result<bool>> debitCoins(db::Tx& tx, const Context& ctx, int64_t accountID, int64_t amount) {
  // A negative amount would pass the guard and add coins that no ledger credit accounts for.
  if (amount <= 0) co_return false;
  // The WHERE guard is checked under the row lock, so two concurrent debits cannot both spend the
  // same coins. A balance of 50 and an amount of 80 change no row and give false, as does a
  // missing wallet row.
  auto res = co_await tx.ExecAsync(
      ctx, "UPDATE wallet_account SET balance = balance - ? WHERE account_id = ? AND balance >= ?", amount,
      accountID, amount);
  if (!res.ok()) co_return res.error();
  co_return res->RowsAffected == 1;
}

Task<Result<bool>> debitWithdrawable(db::Tx& tx, const Context& ctx, int64_t accountID, int64_t fen) {
  // A non-positive amount is refused before any statement, as in debitCoins.
  if (fen <= 0) co_return false;
  auto res = co_await tx.ExecAsync(ctx,
                                   "UPDATE wallet_account SET withdrawable_fen = withdrawable_fen - ? "
                                   "WHERE account_id = ? AND withdrawable_fen >= ?",
                                   fen, accountID, fen);
  if (!res.ok()) co_return res.error();
  co_return res->RowsAffected == 1;
}

Task<Error> insertLedgerDebit(db::Tx& tx, const Context& ctx, int64_t accountID, const std::string& bizNo,
                              std::string_view type, int64_t amount, int64_t rewardValue) {
  // The balance subquery sees this transaction's own writes, so after a debit it records the
  // balance already lowered. amount is stored as given, negative for a debit.
  auto res = co_await tx.ExecAsync(
      ctx,
      "INSERT INTO coin_ledger (account_id, biz_no, type, amount, balance, reward_value, created_at) "
      "VALUES (?, ?, ?, ?, (SELECT balance FROM wallet_account WHERE account_id = ?), ?, NOW())",
      accountID, bizNo, type, amount, accountID, rewardValue);
  co_return res.ok() ? Error() : res.error();
}

}  // namespace ht::appapi
