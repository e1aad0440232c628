#pragma once
// Read-only community views: the earnings ranking, the level table, the promotion summary.
#include <cstdint>
#include <string_view>

#include "appapi/deps.h"
#include "core/task.h"
#include "http/message.h"

namespace ht::appapi {

// Query value "period": "today" (also empty and any other value), "week", "year".
Task<http::Response> handleRanking(const http::Request& r, Context& ctx, const appAPIDeps& d);
// Both answer from defaults when the wiring has no database handle.
Task<http::Response> handleLevels(const http::Request& r, Context& ctx, const appAPIDeps& d);
Task<http::Response> handlePromotion(const http::Request& r, Context& ctx, const appAPIDeps& d);

// The ranking window in local time, both ends included.
struct rankWindow {
  SysClock::time_point start;
  SysClock::time_point end;
};
// "week": the last full Monday-to-Sunday week before now's week; "year": 1 January 00:00:00 to
// now; anything else: today's midnight to now.
rankWindow rankingWindow(std::string_view period, SysClock::time_point now);

}  // namespace ht::appapi
