#pragma once
// The caller's profile: identity, level, verification flags, registration date.
#include "appapi/deps.h"
#include "core/task.h"
#include "http/message.h"

namespace ht::appapi {

Task<http::Response> handleUserProfile(const http::Request& r, Context& ctx, const appAPIDeps& d);

}  // namespace ht::appapi
