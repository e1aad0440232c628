#pragma once
// The caller's coin ledger, newest first, page by page.
#include <cstdint>
#include <string_view>

#include "appapi/deps.h"
#include "core/task.h"
#include "http/message.h"

namespace ht::appapi {

struct ledgerPage {
  int64_t page = 1;
  int64_t size = 20;
};

// The query values "page" and "size": each read as an optional sign and the digits at its start;
// unreadable values keep the defaults (1, 20); a page below 1 becomes 1, a size outside 1..100
// becomes 20.
ledgerPage parseLedgerPage(std::string_view page, std::string_view size);

Task<http::Response> handleCoinLedger(const http::Request& r, Context& ctx, const appAPIDeps& d);

}  // namespace ht::appapi
