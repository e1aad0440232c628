#pragma once
#include <string>
#include <vector>

#include "auth/deps.h"

namespace ht::auth {

struct WiredAuth {
  authDeps deps;
  std::vector<std::string> warnings;
};

// Builds the authentication bundle once at start; unsafe setups get a bare bundle (no service,
// no store, no secret) so that login and refresh answer 503 and protected routes 401.
WiredAuth wireAuth(std::shared_ptr<config::Config> cfg);

}  // namespace ht::auth
