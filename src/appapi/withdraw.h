#pragma once
// Withdrawal requests: the withdrawable cash goes down, an 'INIT' order and a ledger row record it.
#include <cstdint>
#include <string>
#include <string_view>

#include "appapi/deps.h"
#include "core/task.h"
#include "http/message.h"

namespace ht::appapi {

// 30 fen, ¥0.30.
constexpr int64_t kMinWithdrawFen = 30;
// A withdrawal of N fen is recorded as N x 10 coins.
constexpr int64_t kCoinsPerFen = 10;

// Body {"amount_fen": <int>, "channel": <string>}.
Task<http::Response> handleWithdraw(const http::Request& r, Context& ctx, const appAPIDeps& d);

// "alipay" stays; everything else, case variants and the empty text included, is "wechat".
std::string withdrawChannel(std::string_view channel);
// "WD", the local time as YYYYMMDDHHMMSS and the account id.
std::string withdrawOrderNo(SysClock::time_point t, int64_t accountID);

}  // namespace ht::appapi
