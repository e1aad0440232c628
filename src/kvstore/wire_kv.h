#pragma once
// Store selection at start: Redis when REDIS_ADDR is set and answers a Ping, otherwise the
// memory store with warnings that say what is lost.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "kvstore/store.h"

namespace ht::kvstore {

struct WiredKV {
  std::shared_ptr<Store> store;
  bool memory = false;  // the single-process memory store is in use
  std::vector<std::string> warnings;
};

// Decided once; a Redis that later goes away stays in use and its operations fail.
[[nodiscard]] WiredKV wireKV(const config::Config& cfg);

// The reason, the fixed tail about what the memory store cannot do, and in "prod"/"pre" the
// warning about duplicated payouts.
[[nodiscard]] std::vector<std::string> memKVWarnings(const config::Config& cfg, std::string_view reason);

}  // namespace ht::kvstore
