#pragma once
#include <memory>
#include <string>
#include <vector>

#include "appapi/deps.h"

namespace ht::appapi {

struct WiredAppAPI {
  appAPIDeps deps;
  std::vector<std::string> warnings;
};

// Opens the app API's own MySQL pool (contacting nothing). Without it the bundle has no handle and
// the one warning says why.
WiredAppAPI wireAppAPI(std::shared_ptr<config::Config> cfg);

}  // namespace ht::appapi
