#pragma once
// Wiring of the ad-value service at start, and the POST /v1/ad/verify endpoint through which a
// server-side verification caller submits one impression's encrypted and plain eCPM data.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "advalue/service.h"
#include "config/config.h"
#include "core/context.h"
#include "core/task.h"
#include "http/message.h"

namespace ht::advalue {

// Built once by wireAdvalue and shared read-only by all requests.
struct advalueDeps {
  std::shared_ptr<const Service> svc;
  std::string appEnv;
  // ADVALUE_SSV_TOKEN is read through this at each request, so a changed token takes effect
  // without a restart.
  config::Getenv getenv = config::OSGetenv;
};

struct Wired {
  advalueDeps deps;
  std::vector<std::string> warnings;  // the key warning first, then the audit one
};

// Key store from ADVALUE_ECPM_SECRET_ID / ADVALUE_ECPM_KEY_PEM, the audit database handle and
// the verifier settings. Missing keys or database are warnings, never a failed start.
[[nodiscard]] Wired wireAdvalue(const config::Config& cfg, const config::Getenv& getenv = config::OSGetenv);

// The request body cap of the route.
inline constexpr size_t kAdVerifyBodyLimit = 32768;
inline http::RouteOptions adVerifyRouteOptions() {
  http::RouteOptions o;
  o.bodyLimit = kAdVerifyBodyLimit;
  return o;
}

// The caller check: {true, 200} when the request may proceed, else {false, 503 or 401}.
[[nodiscard]] std::pair<bool, int> advalueAuthorized(const http::Request& r, const advalueDeps& deps);

// POST /v1/ad/verify (any method reaches it; non-POST is answered 405). A coroutine for the I/O
// thread: the body is decoded there, the decryption runs on a worker and the audit row is awaited.
[[nodiscard]] Task<http::Response> handleAdVerify(const http::Request& r, Context& ctx,
                                                  const advalueDeps& deps);

}  // namespace ht::advalue
