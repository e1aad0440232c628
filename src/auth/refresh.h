#pragma once
// POST /v1/auth/token/refresh: exchanges a refresh token for a new pair, consuming the old one.
#include "auth/deps.h"
#include "auth/token_issuer.h"
#include "http/message.h"

namespace ht::auth {

constexpr size_t kRefreshBodyLimit = 8192;

// A coroutine: its store calls suspend on the I/O thread.
Task<http::Response> handleTokenRefresh(const http::Request& r, Context& ctx, const authDeps& d);

}  // namespace ht::auth
