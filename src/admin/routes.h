#pragma once
// The admin console's routes: the WeChat settings page and endpoint, and the task administration.
#include <memory>

#include "appapi/deps.h"
#include "config/config.h"
#include "http/router.h"

namespace ht::admin {

// /admin and /admin/api/wechat, then the task administration routes; every method reaches the
// handlers, which answer only local requests.
void registerAdminRoutes(http::Router& mux, std::shared_ptr<config::Config> cfg, const appapi::appAPIDeps& d);
// /admin/tasks and the four /admin/api/tasks endpoints over the app API's database handle.
void registerAdminTaskRoutes(http::Router& mux, const appapi::appAPIDeps& d);

http::Response handleAdminPage(const http::Request& r, Context& ctx);
http::Response handleAdminTasksPage(const http::Request& r, Context& ctx);

}  // namespace ht::admin
