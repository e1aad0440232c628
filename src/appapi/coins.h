#pragma once
// The statements that move coins and cash, run inside the caller's transaction. Every credit takes
// the wallet row's lock first, so concurrent credits to one account queue there instead of
// deadlocking later, and the ledger balance is read under that lock. Debits are guarded updates:
// the condition is evaluated under the row lock, and a debit that changed no row did not happen.
// Each is a coroutine: tx and ctx must outlive it, which awaiting it at once ensures.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/task.h"
#include "db/db.h"

namespace ht::appapi {

// Makes sure the wallet row exists and holds its exclusive lock until the transaction ends.
[[nodiscard]] Task<Error> lockWallet(db::Tx& tx, const Context& ctx, int64_t accountID);

// Writes the ledger row of a credit, its balance being the wallet balance after the credit.
// False when bizNo is already in the ledger: that movement has happened, and must not again.
[[nodiscard]] Task<Result<bool>> insertLedgerCredit(db::Tx& tx, const Context& ctx, int64_t accountID,
                                                    const std::string& bizNo, std::string_view type,
                                                    int64_t amount);

// Whether a credit counts toward today's income (sign-ins do, task rewards do not).
enum class todayIncome { no, yes };

// Raises balance and total_earned by amount, and today's income when asked. The row must exist
// (lockWallet); a missing row is an error.
[[nodiscard]] Task<Error> creditWallet(db::Tx& tx, const Context& ctx, int64_t accountID, int64_t amount,
                                       todayIncome today);

// Takes amount coins off the balance when it holds at least that much. False when it does not,
// or when amount is not positive (a price of 0 changes no row; a negative one would mint coins).
[[nodiscard]] Task<Result<bool>> debitCoins(db::Tx& tx, const Context& ctx, int64_t accountID,
                                            int64_t amount);
// The same for the withdrawable cash, in fen.
[[nodiscard]] Task<Result<bool>> debitWithdrawable(db::Tx& tx, const Context& ctx, int64_t accountID,
                                                   int64_t fen);

// Writes the ledger row of a debit (amount negative) with the coin balance as it stands in this
// transaction. A plain insert: a bizNo already in the ledger fails with db::ErrDuplicateKey.
[[nodiscard]] Task<Error> insertLedgerDebit(db::Tx& tx, const Context& ctx, int64_t accountID,
                                            const std::string& bizNo, std::string_view type, int64_t amount,
                                            int64_t rewardValue);

}  // namespace ht::appapi
