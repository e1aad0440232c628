#include "appapi/routes.h"

#include <memory>

#include "appapi/ledger.h"
#include "appapi/profile.h"
#include "appapi/signin.h"
#include "appapi/tasks.h"
#include "appapi/wallet.h"
#include "auth/middleware.h"

namespace ht::appapi {
namespace {

using appHandler = http::Response (*)(const http::Request&, Context&, const appAPIDeps&);

// Routes whose handlers are still to come.
http::Response notImplemented(const http::Request&, Context&) {
  return http::TextError(503, "not implemented");
}

}  // namespace

void registerAppAPIRoutes(http::Router& router, const auth::authDeps& ad, const appAPIDeps& d) {
  auto deps = std::make_shared<const appAPIDeps>(d);
  auto bind = [deps](appHandler h) -> http::Handler {
    return [deps, h](const http::Request& r, Context& ctx) { return h(r, ctx, *deps); };
  };
  const http::RouteOptions opts{.bodyLimit = kAppBodyLimit};
  const std::pair<const char*, http::Handler> routes[] = {
      {"/v1/user/profile", bind(handleUserProfile)},
      {"/v1/wallet", bind(handleWallet)},
      {"/v1/tasks", bind(handleTasks)},
      {"/v1/tasks/complete", bind(handleTaskComplete)},
      {"/v1/tasks/claim", bind(handleTaskClaim)},
      {"/v1/coin-ledger", bind(handleCoinLedger)},
      {"/v1/ranking", notImplemented},
      {"/v1/redpacket/groups", notImplemented},
      {"/v1/signin", bind(handleSignin)},
      {"/v1/exchange/items", notImplemented},
      {"/v1/exchange/order", notImplemented},
      {"/v1/exchange/orders", notImplemented},
      {"/v1/exchange/order/{id}", notImplemented},
      {"/v1/levels", notImplemented},
      {"/v1/promotion", notImplemented},
      {"/v1/withdraw", notImplemented},
  };
  for (const auto& [path, h] : routes) router.Handle(path, auth::requireAuth(ad, h), opts);
}

}  // namespace ht::appapi
