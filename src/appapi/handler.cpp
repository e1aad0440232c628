#include "appapi/handler.h"

#include "auth/middleware.h"
#include "core/json.h"

namespace ht::appapi {

std::optional<http::Response> checkDBAndAccount(const http::Request& r, const Context& ctx,
                                                const appAPIDeps& d, int64_t& accountID) {
  if (!d.db) return http::writeDBUnavailable(r);
  auto id = auth::accountIDFrom(ctx);
  if (!id) return http::writeErr(r, 401, codeNotLoggedIn, "未登录");
  accountID = *id;
  return std::nullopt;
}

http::Response badParam(const http::Request& r) { return http::writeErr(r, 400, codeBadParam, "参数错误"); }

http::Response internalError(const http::Request& r, std::string_view step) {
  return http::writeErr(r, 500, codeInternal, step);
}

std::optional<int64_t> decodeIDBody(const http::Request& r, const std::string& key) {
  if (r.bodyTooLarge) return std::nullopt;
  int64_t id = 0;
  if (json::Fields().Int(key, &id).Decode(r.body, json::Mode::FirstValue)) return std::nullopt;
  if (id == 0) return std::nullopt;
  return id;
}

std::string dayKey(SysClock::time_point t) { return FormatLocal(t, "%Y%m%d"); }
std::string dateText(SysClock::time_point t) { return FormatLocal(t, "%Y-%m-%d"); }

}  // namespace ht::appapi
