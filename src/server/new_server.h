#pragma once
// NewServer: runs every area's wiring step in order, gathers their start-up warnings and
// registers all routes on one router.
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "http/router.h"

namespace ht::server {

struct Built {
  std::shared_ptr<http::Router> router;
  std::vector<std::string> warnings;
};

Built NewServer(std::shared_ptr<config::Config> cfg);

// The operational endpoints; readyz's answer is fixed at start from the warning count.
http::Response handleHealthz(const http::Request&, Context&);
http::Response handleDebugConfig(const http::Request&, Context&, const config::Config& cfg);
http::Response readyzAnswer(bool hasWarnings);

}  // namespace ht::server
