/*
 * Answers the operational endpoints: liveness is always 200 "ok", the readiness text depends only
 * on whether start-up produced warnings, and the debug endpoint returns the sanitized
 * configuration as indented JSON.
 */
#include "core/json.h"
#include "server/new_server.h"

namespace ht::server {

http::Response handleHealthz(const http::Request&, Context&) { return http::Text(200, "ok"); }

http::Response readyzAnswer(bool hasWarnings) {
  return http::Text(200, hasWarnings ? "ready (with warnings: see logs)" : "ready");
}

http::Response handleDebugConfig(const http::Request&, Context&, const config::Config& cfg) {
  json::Writer w("  ");
  w.Dom(cfg.Sanitized());
  return http::Text(200, w.Take(), "application/json; charset=utf-8");
}

}  // namespace ht::server
