#pragma once
// The exchange shop: items, placing an order, the caller's orders and one order's detail.
#include <cstdint>
#include <string>

#include "appapi/deps.h"
#include "core/task.h"
#include "http/message.h"

namespace ht::appapi {

Task<http::Response> handleExchangeItems(const http::Request& r, Context& ctx, const appAPIDeps& d);
// Body {"item_id": <id>}.
Task<http::Response> handleExchangeOrderCreate(const http::Request& r, Context& ctx, const appAPIDeps& d);
// Optional query value "status": only the orders in exactly that state.
Task<http::Response> handleExchangeOrders(const http::Request& r, Context& ctx, const appAPIDeps& d);
// Path value {id}.
Task<http::Response> handleExchangeOrderDetail(const http::Request& r, Context& ctx, const appAPIDeps& d);

// "EX", the local time as YYYYMMDDHHMMSS and the account id modulo 1,000,000 in six digits.
std::string exchangeOrderNo(SysClock::time_point t, int64_t accountID);

}  // namespace ht::appapi
