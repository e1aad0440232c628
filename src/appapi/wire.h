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

// The geolocation service and the invite site when their variables are unset.
inline constexpr const char* kDefaultGeoIPBaseURL = "http://ip-api.com";
inline constexpr const char* kDefaultInviteBaseURL = "https://invite.hollowtide.app";

// Opens the app API's own MySQL pool (contacting nothing). Without it the bundle has no handle and
// the one warning says why. GEOIP_BASE_URL and INVITE_BASE_URL come from getenv.
WiredAppAPI wireAppAPI(std::shared_ptr<config::Config> cfg, const config::Getenv& getenv = config::OSGetenv);

}  // namespace ht::appapi
