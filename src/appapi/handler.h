#pragma once
// Steps shared by every app handler: decode -> check -> statements -> answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "answer/answer.h"
#include "appapi/deps.h"
#include "core/task.h"
#include "http/message.h"

namespace ht::appapi {

// The first two steps of a handler that needs MySQL: the handle, then the caller's account.
// Returns the answer that ends the request, or nothing with accountID filled in.
std::optional<http::Response> checkDBAndAccount(const http::Request& r, const Context& ctx,
                                                const appAPIDeps& d, int64_t& accountID);

// Runs body(tx) -> Task<http::Response> in a transaction, and again from the start (five runs at
// most) when the server rolled it back as a deadlock victim and the request is still live: nothing
// of that run was kept, and the unique business numbers keep every coin movement exactly-once
// across runs. Any other end of the transaction (a broken connection, a statement past the
// request's deadline) answers with the run's own answer, which names the step that failed; a
// re-run would only fail again at its start with a message that names none.
// beginFailure names the step when no transaction can be started.
// body is kept in this coroutine's frame for all its runs, so a lambda's captures stay valid; what
// it captures by reference must outlive the awaited call, as the caller's locals do.
template <class Body>
Task<http::Response> inTransaction(const http::Request& r, const Context& ctx, db::DB& db, Body body,
                                   std::string_view beginFailure = "服务异常") {
  constexpr int kRuns = 5;
  for (int run = 1;; run++) {
    auto tx = co_await db.BeginAsync(ctx);
    if (!tx.ok()) co_return answer::writeErr(r, answer::Internal(beginFailure));
    // Every return of body before Commit rolls the transaction back (Tx's destructor).
    http::Response res = co_await body(*tx);
    if (!tx->DeadlockVictim() || ctx.Err() || run == kRuns) co_return res;
  }
}

// Reads {"<key>": <int64>} from the body: the first JSON value only, unknown keys ignored.
// nullopt when the body does not decode (or passed the route's cap) or the id is missing or 0.
std::optional<int64_t> decodeIDBody(const http::Request& r, const std::string& key);

// An optional sign and the digits that follow it, as query and path values are read ("12abc" is
// 12); what comes after them is ignored. Nothing when there are no digits or the number does not fit.
std::optional<int64_t> leadingInt(std::string_view s);

// The first column of a one-row read as an integer, or the read's error (db::ErrNoRows when there
// was no row).
Result<int64_t> firstInt(const Result<db::Row>& row);

// Today as the daily task period key (YYYYMMDD) and as a date (YYYY-MM-DD), in the local zone.
std::string dayKey(SysClock::time_point t);
std::string dateText(SysClock::time_point t);

}  // namespace ht::appapi
