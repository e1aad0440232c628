/*
 * Implements the shared handler steps: the DB and login gate, the id body decode, the
 * leading-integer parse, one-column integer reads and local date keys.
 */
#include "appapi/handler.h"

#include <limits>

#include "auth/middleware.h"
#include "core/json.h"

namespace ht::appapi {

std::optional<http::Response> checkDBAndAccount(const http::Request& r, const Context& ctx,
                                                const appAPIDeps& d, int64_t& accountID) {
  // The DB is checked before login, so a missing handle answers the same way whether or not the
  // caller is logged in.
  if (!d.db) return answer::writeDBUnavailable(r);
  auto id = auth::accountIDFrom(ctx);
  if (!id) return answer::writeErr(r, answer::NotLoggedIn);
  accountID = *id;
  return std::nullopt;
}

std::optional<int64_t> decodeIDBody(const http::Request& r, const std::string& key) {
  if (r.bodyTooLarge) return std::nullopt;
  int64_t id = 0;
  if (json::Fields().Int(key, &id).Decode(r.body, json::Mode::FirstValue)) return std::nullopt;
  // id starts at 0, so a missing key and an explicit 0 are refused alike.
  if (id == 0) return std::nullopt;
  return id;
}

std::optional<int64_t> leadingInt(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t digits = i;
  // Accumulated as a negative number, whose range holds the magnitude of INT64_MIN too.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    int d = s[i] - '0';
    // v is never positive. This test refuses any digit that would take v*10-d below INT64_MIN. For
    // "9223372036854775808", v reaches INT64_MIN exactly and is not refused here.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  // Covers the empty string and a bare sign such as "-".
  if (i == digits) return std::nullopt;
  if (!negative) {
    // Only "-9223372036854775808" may end at INT64_MIN. Without the minus sign it does not fit in
    // int64_t and is refused.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

Result<int64_t> firstInt(const Result<db::Row>& row) {
  if (!row.ok()) return row.error();
  int64_t v = 0;
  if (auto err = row->Scan(v)) return err;
  return v;
}

std::string dayKey(SysClock::time_point t) { return FormatLocal(t, "%Y%m%d"); }
std::string dateText(SysClock::time_point t) { return FormatLocal(t, "%Y-%m-%d"); }

}  // namespace ht::appapi
