#pragma once
// Statements of a coin credit, run inside the caller's transaction. Every credit takes the
// wallet row's lock first, so concurrent credits to one account queue there instead of
// deadlocking later, and the ledger balance is read under that lock.
#include <cstdint>
#include <string>
#include <string_view>

#include "db/db.h"

namespace ht::appapi {

// Makes sure the wallet row exists and holds its exclusive lock until the transaction ends.
[[nodiscard]] Error lockWallet(db::Tx& tx, const Context& ctx, int64_t accountID);

// Writes the ledger row of a credit, its balance being the wallet balance after the credit.
// False when bizNo is already in the ledger: that movement has happened, and must not again.
[[nodiscard]] Result<bool> insertLedgerCredit(db::Tx& tx, const Context& ctx, int64_t accountID,
                                              const std::string& bizNo, std::string_view type,
                                              int64_t amount);

}  // namespace ht::appapi
