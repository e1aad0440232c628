#include "appapi/coins.h"

namespace ht::appapi {

Error lockWallet(db::Tx& tx, const Context& ctx, int64_t accountID) {
  // The upsert locks an existing row exclusively; INSERT IGNORE would take a shared lock, and two
  // credits holding it would deadlock when both go on to write the row.
  auto res = tx.Exec(ctx,
                     "INSERT INTO wallet_account (account_id) VALUES (?) "
                     "ON DUPLICATE KEY UPDATE account_id = account_id",
                     {accountID});
  return res.ok() ? Error() : res.error();
}

Result<bool> insertLedgerCredit(db::Tx& tx, const Context& ctx, int64_t accountID, const std::string& bizNo,
                                std::string_view type, int64_t amount) {
  auto res =
      tx.Exec(ctx,
              "INSERT IGNORE INTO coin_ledger (account_id, biz_no, type, amount, balance, reward_value, "
              "created_at) VALUES (?, ?, ?, ?, "
              "(SELECT balance FROM wallet_account WHERE account_id = ? FOR UPDATE) + ?, ?, NOW())",
              {accountID, bizNo, type, amount, accountID, amount, amount});
  if (!res.ok()) return res.error();
  return res->RowsAffected == 1;
}

}  // namespace ht::appapi
