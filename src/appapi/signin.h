#pragma once
// Daily sign-in: once per local day, 100 coins.
#include "appapi/deps.h"
#include "http/message.h"

namespace ht::appapi {

constexpr int64_t kSigninReward = 100;

// Any method; the body is not read.
http::Response handleSignin(const http::Request& r, Context& ctx, const appAPIDeps& d);

}  // namespace ht::appapi
