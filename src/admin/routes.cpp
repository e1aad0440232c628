#include "admin/routes.h"

#include <memory>
#include <string_view>

#include "admin/guard.h"
#include "admin/tasks.h"
#include "admin/wechat.h"

namespace ht::admin {

// The pages, embedded from assets/ at build time.
extern const unsigned char kConsolePage[];
extern const std::size_t kConsolePageSize;
extern const unsigned char kTasksPage[];
extern const std::size_t kTasksPageSize;

namespace {

// The pages are answered on the I/O thread: the guard and a copy of embedded bytes, no I/O.
constexpr http::RouteOptions kPageRoute{.runInline = true};

http::Response page(const unsigned char* data, std::size_t size) {
  http::Response resp =
      http::Text(200, std::string(reinterpret_cast<const char*>(data), size), "text/html; charset=utf-8");
  denyFraming(resp);
  return resp;
}

}  // namespace

http::Response handleAdminPage(const http::Request& r, Context&) {
  if (!allowLocalhost(r)) return http::TextError(403, "Forbidden: admin only accessible from localhost");
  return page(kConsolePage, kConsolePageSize);
}

http::Response handleAdminTasksPage(const http::Request& r, Context&) {
  if (!allowLocalhost(r)) return http::TextError(403, "Forbidden");
  return page(kTasksPage, kTasksPageSize);
}

void registerAdminRoutes(http::Router& mux, std::shared_ptr<config::Config> cfg,
                         const appapi::appAPIDeps& d) {
  mux.Handle("/admin", handleAdminPage, kPageRoute);
  // Writing the configuration file is disk I/O: it stays on the worker pool.
  mux.Handle("/admin/api/wechat",
             [cfg](const http::Request& r, Context& c) { return handleAdminWechatAPI(r, c, *cfg); });
  registerAdminTaskRoutes(mux, d);
}

void registerAdminTaskRoutes(http::Router& mux, const appapi::appAPIDeps& d) {
  auto deps = std::make_shared<const appapi::appAPIDeps>(d);
  auto with = [deps](Task<http::Response> (*h)(const http::Request&, Context&, const appapi::appAPIDeps&)) {
    return http::AsyncHandler([deps, h](const http::Request& r, Context& c) { return h(r, c, *deps); });
  };
  mux.Handle("/admin/tasks", handleAdminTasksPage, kPageRoute);
  mux.Handle("/admin/api/tasks", with(handleAdminTasksList));
  mux.Handle("/admin/api/tasks/create", with(handleAdminTaskCreate));
  mux.Handle("/admin/api/tasks/update", with(handleAdminTaskUpdate));
  mux.Handle("/admin/api/tasks/status", with(handleAdminTaskStatus));
}

}  // namespace ht::admin
