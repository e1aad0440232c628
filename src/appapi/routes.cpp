/*
 * Registers the authenticated app endpoints on the router. Each handler is a plain function that
 * takes the dependencies. bind closes each one over a single shared copy of them, and every path
 * is then wrapped in requireAuth with the same body limit.
 */
#include "appapi/routes.h"

#include <memory>

#include "appapi/exchange.h"
#include "appapi/groups.h"
#include "appapi/ledger.h"
#include "appapi/profile.h"
#include "appapi/ranking.h"
#include "appapi/signin.h"
#include "appapi/tasks.h"
#include "appapi/wallet.h"
#include "appapi/withdraw.h"
#include "auth/middleware.h"
#include "core/task.h"

namespace ht::appapi {
namespace {

using appCoroutine = Task<http::Response> (*)(const http::Request&, Context&, const appAPIDeps&);

}  // namespace

void registerAppAPIRoutes(http::Router& router, const auth::authDeps& ad, const appAPIDeps& d) {
  // Copied once into shared ownership, so the caller's d need not outlive registration and all
  // sixteen closures share one copy.
  auto deps = std::make_shared<const appAPIDeps>(d);
  // Authentication and the handlers run on the I/O thread: every handler is a coroutine whose waits
  // on MySQL, Redis and the geolocation service hold no thread.
  auto bind = [deps](appCoroutine h) -> http::AsyncHandler {
    return [deps, h](const http::Request& r, Context& ctx) { return h(r, ctx, *deps); };
  };
  const http::RouteOptions opts{.bodyLimit = kAppBodyLimit};
  const std::pair<const char*, http::AsyncHandler> routes[] = {
      {"/v1/user/profile", bind(handleUserProfile)},
      {"/v1/wallet", bind(handleWallet)},
      {"/v1/tasks", bind(handleTasks)},
      {"/v1/tasks/complete", bind(handleTaskComplete)},
      {"/v1/tasks/claim", bind(handleTaskClaim)},
      {"/v1/coin-ledger", bind(handleCoinLedger)},
      {"/v1/ranking", bind(handleRanking)},
      {"/v1/redpacket/groups", bind(handleRedpacketGroups)},
      {"/v1/signin", bind(handleSignin)},
      {"/v1/exchange/items", bind(handleExchangeItems)},
      {"/v1/exchange/order", bind(handleExchangeOrderCreate)},
      {"/v1/exchange/orders", bind(handleExchangeOrders)},
      {"/v1/exchange/order/{id}", bind(handleExchangeOrderDetail)},
      {"/v1/levels", bind(handleLevels)},
      {"/v1/promotion", bind(handlePromotion)},
      {"/v1/withdraw", bind(handleWithdraw)},
  };
  // requireAuth wraps each handler separately, so an unauthenticated request is refused before any
  // handler runs.
  for (const auto& [path, h] : routes) router.Handle(path, auth::requireAuth(ad, h), opts);
}

}  // namespace ht::appapi
