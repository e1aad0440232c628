#pragma once
// Memory: the in-process store, used when no Redis server is configured or reachable. Its data
// lives only as long as the process and is seen only by it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "kvstore/store.h"

namespace ht::kvstore {

class Memory final : public Store {
 public:
  // Monotonic, so wall-clock steps do not stretch or cut lifetimes.
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::function<Clock::time_point()> now = Clock::now;
    std::chrono::nanoseconds sweepEvery = std::chrono::seconds(60);
  };

  Memory() : Memory(Options()) {}
  explicit Memory(Options opts);
  ~Memory() override;
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  [[nodiscard]] Error Del(const Context& ctx, std::string_view key) override;
  [[nodiscard]] Error Expire(const Context& ctx, std::string_view key, std::chrono::nanoseconds ttl) override;
  [[nodiscard]] Result<std::string> Get(const Context& ctx, std::string_view key) override;
  [[nodiscard]] Result<int64_t> Incr(const Context& ctx, std::string_view key) override;
  [[nodiscard]] Error Ping(const Context& ctx) override;
  [[nodiscard]] Error Set(const Context& ctx, std::string_view key, std::string_view value,
                          std::chrono::nanoseconds ttl) override;
  [[nodiscard]] Result<bool> SetNX(const Context& ctx, std::string_view key, std::string_view value,
                                   std::chrono::nanoseconds ttl) override;
  [[nodiscard]] Result<std::chrono::nanoseconds> TTL(const Context& ctx, std::string_view key) override;
  [[nodiscard]] Result<bool> Remove(const Context& ctx, std::string_view key) override;
  [[nodiscard]] Result<bool> RemoveIfHolds(const Context& ctx, std::string_view key,
                                           std::string_view value) override;

  // Stops the sweeper; the store stays usable. Only the first call has an effect.
  void Close();
  // Entries held, expired ones not yet removed included.
  size_t Len() const;

 private:
  struct entry {
    std::string value;
    std::optional<Clock::time_point> expireAt;  // empty: never expires
  };
  // Heterogeneous lookup so string_view keys need no temporary string.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, entry, KeyHash, std::equal_to<>>;

  static bool expired(const entry& e, Clock::time_point now) { return e.expireAt && now >= *e.expireAt; }
  static std::optional<Clock::time_point> expiryFor(Clock::time_point now, std::chrono::nanoseconds ttl);
  Map::iterator lookup(std::string_view key, Clock::time_point now);
  void sweep(Clock::time_point now);
  void sweepLoop();

  std::function<Clock::time_point()> now_;
  std::chrono::nanoseconds sweepEvery_;
  mutable std::mutex mu_;
  Map data_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::once_flag once_;
  std::thread sweeper_;
};

// A new memory store with its sweeper running.
[[nodiscard]] std::shared_ptr<Memory> NewMemory();

}  // namespace ht::kvstore
