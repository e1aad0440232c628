#pragma once
// The caller's wallet summary.
#include "appapi/deps.h"
#include "http/message.h"

namespace ht::appapi {

Task<http::Response> handleWallet(const http::Request& r, Context& ctx, const appAPIDeps& d);

// Fen as yuan for the wire: 1234 -> 12.34, 30 -> 0.3, 500 -> 5.
double fenToYuan(int64_t fen);

}  // namespace ht::appapi
