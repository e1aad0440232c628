#pragma once
// Steps shared by every app handler: decode -> check -> statements -> answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "answer/answer.h"
#include "appapi/deps.h"
#include "http/message.h"

namespace ht::appapi {

// The first two steps of a handler that needs MySQL: the handle, then the caller's account.
// Returns the answer that ends the request, or nothing with accountID filled in.
std::optional<http::Response> checkDBAndAccount(const http::Request& r, const Context& ctx,
                                                const appAPIDeps& d, int64_t& accountID);

// Runs body(tx) -> http::Response in a transaction, and again from the start (five runs at most)
// when the server rolled it back as a deadlock victim: nothing of that run was kept, and the
// unique business numbers keep every coin movement exactly-once across runs.
// beginFailure names the step when no transaction can be started.
template <class Body>
http::Response inTransaction(const http::Request& r, const Context& ctx, db::DB& db, Body&& body,
                             std::string_view beginFailure = "服务异常") {
  constexpr int kRuns = 5;
  for (int run = 1;; run++) {
    auto tx = db.Begin(ctx);
    if (!tx.ok()) return answer::writeErr(r, answer::Internal(beginFailure));
    // Every return of body before Commit rolls the transaction back (Tx's destructor).
    http::Response res = body(*tx);
    if (!tx->Aborted() || run == kRuns) return res;
  }
}

// Reads {"<key>": <int64>} from the body: the first JSON value only, unknown keys ignored.
// nullopt when the body does not decode (or passed the route's cap) or the id is missing or 0.
std::optional<int64_t> decodeIDBody(const http::Request& r, const std::string& key);

// An optional sign and the digits that follow it, as query and path values are read ("12abc" is
// 12); what comes after them is ignored. Nothing when there are no digits or the number does not fit.
std::optional<int64_t> leadingInt(std::string_view s);

// Today as the daily task period key (YYYYMMDD) and as a date (YYYY-MM-DD), in the local zone.
std::string dayKey(SysClock::time_point t);
std::string dateText(SysClock::time_point t);

}  // namespace ht::appapi
