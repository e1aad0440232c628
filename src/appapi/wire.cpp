#include "appapi/wire.h"

#include <fmt/format.h>

namespace ht::appapi {

WiredAppAPI wireAppAPI(std::shared_ptr<config::Config> cfg) {
  WiredAppAPI w;
  w.deps.cfg = cfg;
  auto db = db::Open(*cfg);
  if (!db.ok()) {
    w.warnings.push_back(fmt::format("app_api MySQL 不可用: {}", db.error().message()));
    return w;
  }
  w.deps.db = std::move(*db);
  return w;
}

}  // namespace ht::appapi
