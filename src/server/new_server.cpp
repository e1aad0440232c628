/*
 * Builds the request router. Warnings start with the configuration's own checks, followed by those
 * from the advalue, auth and app API wiring, in that order. Each handler captures its dependencies
 * by shared pointer, so they outlive this call. /readyz is decided here from whether any warning
 * was collected.
 */
#include "server/new_server.h"

#include "admin/guard.h"
#include "admin/routes.h"
#include "advalue/wire.h"
#include "appapi/routes.h"
#include "appapi/wire.h"
#include "auth/login.h"
#include "auth/middleware.h"
#include "auth/refresh.h"
#include "auth/wire_auth.h"
#include "h5/page.h"

namespace ht::server {

Built NewServer(std::shared_ptr<config::Config> cfg) {
  Built b;
  b.warnings = cfg->Validate();
  auto append = [&](const std::vector<std::string>& w) { b.warnings.insert(b.warnings.end(), w.begin(), w.end()); };

  advalue::Wired av = advalue::wireAdvalue(*cfg);
  append(av.warnings);
  // The dependencies move into one const shared object, and each handler's lambda holds a
  // reference count to it.
  auto adv = std::make_shared<const advalue::advalueDeps>(std::move(av.deps));

  auth::WiredAuth wa = auth::wireAuth(cfg);
  append(wa.warnings);
  auto ad = std::make_shared<const auth::authDeps>(std::move(wa.deps));

  appapi::WiredAppAPI app = appapi::wireAppAPI(cfg);
  append(app.warnings);

  auto r = std::make_shared<http::Router>();
  r->Handle(
      "/v1/ad/verify",
      http::AsyncHandler([adv](const http::Request& q, Context& c) { return advalue::handleAdVerify(q, c, *adv); }),
      advalue::adVerifyRouteOptions());
  r->Handle(
      "/v1/auth/wechat/login",
      http::AsyncHandler([ad](const http::Request& q, Context& c) { return auth::handleWechatLogin(q, c, *ad); }),
      {.bodyLimit = auth::kLoginBodyLimit});
  r->Handle(
      "/v1/auth/token/refresh",
      http::AsyncHandler([ad](const http::Request& q, Context& c) { return auth::handleTokenRefresh(q, c, *ad); }),
      {.bodyLimit = auth::kRefreshBodyLimit});
  // The admin and app API routes register themselves on the same router.
  admin::registerAdminRoutes(*r, cfg, app.deps);
  r->Handle("/h5/tasks", h5::handleTaskH5, {.runInline = true});  // a constant page: no I/O
  appapi::registerAppAPIRoutes(*r, *ad, app.deps);

  // Inline routes here get a body limit of 1 << 20, which is 1048576 bytes.
  const http::RouteOptions inlineRoute{.bodyLimit = 1 << 20, .runInline = true};
  r->Handle("/healthz", handleHealthz, inlineRoute);
  // This must come after every append. The answer is computed once, so warnings raised later never
  // change it.
  http::Response ready = readyzAnswer(!b.warnings.empty());
  r->Handle("/readyz", [ready](const http::Request&, Context&) { return ready; }, inlineRoute);
  // The dump names hosts, users and the ends of every secret: for the machine itself only, by the
  // console's rule.
  r->Handle(
      "/debug/config",
      [cfg](const http::Request& q, Context& c) {
        // The localhost check runs before the handler, and any other caller gets 403.
        if (!admin::allowLocalhost(q)) return http::TextError(403, "Forbidden");
        return handleDebugConfig(q, c, *cfg);
      },
      inlineRoute);
  b.router = std::move(r);
  return b;
}

}  // namespace ht::server
