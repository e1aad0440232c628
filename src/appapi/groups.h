#pragma once
// Red-packet groups for the caller's province, with the caller's membership and coins.
#include "appapi/deps.h"
#include "core/task.h"
#include "http/message.h"

namespace ht::appapi {

Task<http::Response> handleRedpacketGroups(const http::Request& r, Context& ctx, const appAPIDeps& d);

}  // namespace ht::appapi
