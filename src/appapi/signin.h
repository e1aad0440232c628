#pragma once
// Daily sign-in: once per local day, 100 coins.
#include "appapi/deps.h"
#include "core/task.h"
#include "http/message.h"

namespace ht::appapi {

constexpr int64_t kSigninReward = 100;

// Any method; the body is not read.
Task<http::Response> handleSignin(const http::Request& r, Context& ctx, const appAPIDeps& d);

}  // namespace ht::appapi
