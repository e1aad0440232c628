#pragma once
// The caller's wallet summary.
#include "appapi/deps.h"
#include "http/message.h"

namespace ht::appapi {

Task<http::Response> handleWallet(const http::Request& r, Context& ctx, const appAPIDeps& d);

// The reader behind the wallet summary, made once per DB.
std::shared_ptr<db::CoalescedReader> newWalletReader(std::shared_ptr<db::DB> db);

// Fen as yuan for the wire: 1234 -> 12.34, 30 -> 0.3, 500 -> 5.
double fenToYuan(int64_t fen);

}  // namespace ht::appapi
