// The router with the server's route table (and one pattern with a segment after {id}): any path finds at
// most one route, and a {id} match hands back one non-empty segment.
#include "http/router.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The table is built on the first call and kept in a function-local static, so each input pays
// only for Find.
const ht::http::Router& routes() {
  static const ht::http::Router r = [] {
    ht::http::Router r;
    for (const char* p : {"/healthz",
                          "/readyz",
                          "/debug/config",
                          "/admin",
                          "/admin/tasks",
                          "/admin/api/tasks",
                          "/admin/api/tasks/create",
                          "/admin/api/tasks/status",
                          "/admin/api/tasks/update",
                          "/admin/api/wechat",
                          "/h5/tasks",
                          "/v1/auth/wechat/login",
                          "/v1/auth/token/refresh",
                          "/v1/user/profile",
                          "/v1/wallet",
                          "/v1/ad/verify",
                          "/v1/tasks",
                          "/v1/tasks/complete",
                          "/v1/tasks/claim",
                          "/v1/coin-ledger",
                          "/v1/ranking",
                          "/v1/redpacket/groups",
                          "/v1/signin",
                          "/v1/exchange/items",
                          "/v1/exchange/order",
                          "/v1/exchange/orders",
                          "/v1/exchange/order/{id}",
                          "/v1/levels",
                          "/v1/promotion",
                          "/v1/withdraw",
                          "/v1/{id}/detail"}) {
      // Empty handlers: only matching is exercised, nothing is ever called.
      r.Handle(p, ht::http::AsyncHandler{});
    }
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  std::string value;
  // value receives the segment captured by {id}, if the matched pattern has one.
  const ht::http::Route* r = routes().Find(path, &value);
  // For a placeholder pattern the capture must be one non-empty segment without '/', and shorter
  // than the path, which also holds the pattern's fixed parts; "/v1/exchange/order/42" should give
  // "42".
  if (r != nullptr && r->pattern.find('{') != std::string::npos) {
    if (value.empty() || value.find('/') != std::string::npos || value.size() >= path.size()) abort();
  }
  // A pattern without braces matches only its exact text, so any other path reaching it aborts.
  if (r != nullptr && r->pattern.find('{') == std::string::npos && r->pattern != path) abort();
  return 0;
}
