/*
 * Assembles the app API's dependency bundle: base URLs first, then the MySQL pool. The wallet
 * reader is made only after the pool opens, so a failed open yields the URLs, no handle and one
 * warning.
 */
#include "appapi/wire.h"

#include <fmt/format.h>

#include "appapi/wallet.h"

namespace ht::appapi {

namespace {

std::string baseURL(const config::Getenv& getenv, const char* key, const char* def) {
  std::string v = getenv(key);
  if (v.empty()) v = def;
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

}  // namespace

WiredAppAPI wireAppAPI(std::shared_ptr<config::Config> cfg, const config::Getenv& getenv) {
  WiredAppAPI w;
  w.deps.cfg = cfg;
  w.deps.provinces =
      std::make_shared<provinceResolver>(baseURL(getenv, "GEOIP_BASE_URL", kDefaultGeoIPBaseURL));
  w.deps.inviteBaseURL = baseURL(getenv, "INVITE_BASE_URL", kDefaultInviteBaseURL);
  auto db = db::Open(*cfg);
  if (!db.ok()) {
    w.warnings.push_back(fmt::format("app_api MySQL 不可用: {}", db.error().message()));
    return w;
  }
  w.deps.db = std::move(*db);
  w.deps.wallets = newWalletReader(w.deps.db);
  return w;
}

}  // namespace ht::appapi
