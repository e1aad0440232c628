#pragma once
// The sixteen authenticated /v1 app routes.
#include "appapi/deps.h"
#include "auth/deps.h"
#include "http/router.h"

namespace ht::appapi {

// App requests carry small JSON bodies; anything past this reads as an undecodable body.
constexpr size_t kAppBodyLimit = 64 * 1024;

// Registers every app path, each behind its own requireAuth; every method reaches the handler.
void registerAppAPIRoutes(http::Router& router, const auth::authDeps& ad, const appAPIDeps& d);

}  // namespace ht::appapi
