#pragma once
// The caller's province from its network address, asked of an IP geolocation service and kept for
// an hour per address.
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/context.h"
#include "core/task.h"
#include "core/timeutil.h"
#include "http/outbound.h"

namespace ht::appapi {

// The answer for loopback addresses, unknown places and failed lookups.
inline constexpr const char* kNationwide = "全国";

struct provinceCacheEntry {
  std::string province;
  SysClock::time_point expireAt;
};

// Addresses come from X-Forwarded-For, which any client sets at will, so the cache is bounded:
// at most maxEntries addresses. When a new address finds it full, the entry stored longest ago
// goes; every entry lives one hour from its store, so that is also the one to expire first.
class provinceCache {
 public:
  explicit provinceCache(size_t maxEntries) : max_(maxEntries) {}

  // The province of a live entry.
  std::optional<std::string> get(const std::string& ip, SysClock::time_point now) const;
  // Stores or replaces the entry of ip.
  void put(const std::string& ip, std::string province, SysClock::time_point expireAt);
  size_t size() const;

 private:
  struct slot {
    provinceCacheEntry entry;
    std::list<std::string>::iterator order;
  };
  const size_t max_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, slot> entries_;
  std::list<std::string> order_;  // addresses, least recently stored first
};

class provinceResolver {
 public:
  static constexpr size_t kMaxEntries = 100000;
  static constexpr auto kTTL = std::chrono::hours(1);
  static constexpr auto kTimeout = std::chrono::seconds(3);
  // No real address is longer (an IPv6 text form with a zone is well under this); longer text is
  // neither sent to the service nor kept.
  static constexpr size_t kMaxAddress = 64;
  // Every cached entry holds a name the service sent, over plain HTTP. No region's name comes near
  // these; without them 100000 entries of a 1 MiB name each would be 100 GB. A longer name counts
  // as a failed lookup.
  static constexpr size_t kMaxProvince = 128;
  static constexpr size_t kMaxAnswer = 16 << 10;

  // baseURL: the service over plain HTTP, e.g. "http://127.0.0.1:8081", without a trailing slash.
  explicit provinceResolver(std::string baseURL, NowFunc now = SysClock::now,
                            size_t maxEntries = kMaxEntries);

  // Empty, "127.0.0.1" and "::1" are "全国" at once. Otherwise a live cache entry, else the
  // service's regionName when it answered "success" with one, else "全国"; the result, the
  // service's failures included, is kept for an hour, but not a "全国" that only says ctx ended
  // during the call. A coroutine: the lookup waits on the caller's loop.
  Task<std::string> resolveProvince(const Context& ctx, const std::string& ip);

  const provinceCache& cache() const { return cache_; }

 private:
  // The province, or nothing when ctx ended before the service answered.
  Task<std::optional<std::string>> lookup(const Context& ctx, const std::string& ip);

  const std::string baseURL_;
  const NowFunc now_;
  provinceCache cache_;
  http::Outbound client_{kMaxAnswer};
};

// Escapes text as one URL path segment.
std::string pathEscape(std::string_view s);

}  // namespace ht::appapi
