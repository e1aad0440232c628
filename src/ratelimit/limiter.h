#pragma once
// Fixed-window rate limiting on the key-value store. Fails open: when the store misbehaves the
// hit goes through and the trouble is logged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/task.h"
#include "kvstore/store.h"

namespace ht::ratelimit {

// "ratelimit: key not found": a Counter may report a missing key with it (as with the store's).
extern const Error ErrNotFound;

// The part of the store the limiter needs.
class Counter {
 public:
  virtual ~Counter() = default;
  [[nodiscard]] virtual Error Expire(const Context& ctx, std::string_view key,
                                     std::chrono::nanoseconds ttl) = 0;
  [[nodiscard]] virtual Result<int64_t> Incr(const Context& ctx, std::string_view key) = 0;
  [[nodiscard]] virtual Result<std::chrono::nanoseconds> TTL(const Context& ctx, std::string_view key) = 0;

  // The same as coroutines, for callers on the I/O threads. The defaults run the blocking forms,
  // which is right for a counter that never waits. The key must outlive the call.
  [[nodiscard]] virtual Task<Error> ExpireAsync(const Context& ctx, std::string_view key,
                                                std::chrono::nanoseconds ttl);
  [[nodiscard]] virtual Task<Result<int64_t>> IncrAsync(const Context& ctx, std::string_view key);
  [[nodiscard]] virtual Task<Result<std::chrono::nanoseconds>> TTLAsync(const Context& ctx,
                                                                        std::string_view key);
};

// Any store is a counter.
[[nodiscard]] std::shared_ptr<Counter> StoreCounter(std::shared_ptr<kvstore::Store> store);

struct Decision {
  bool allowed = true;
  int64_t retryAfter = 0;  // whole seconds, set only when refused
  Error err;               // a store failure that was let through
};

class Limiter {
 public:
  // Receives each warning line; without one, warnings go to the process log.
  using WarnFunc = std::function<void(std::string_view line)>;

  explicit Limiter(std::shared_ptr<Counter> c, WarnFunc warn = nullptr)
      : c_(std::move(c)), warn_(std::move(warn)) {}

  // The window starts at its first hit and lasts `window`; hits up to `limit` pass, later ones
  // are refused with the seconds left. limit <= 0 means no limit.
  // The coroutine form suspends on the store; Allow runs it on the calling thread (core/loop.h
  // RunBlocking), so it belongs on threads that may block. The key must outlive the call.
  [[nodiscard]] Task<Decision> AllowAsync(const Context& ctx, std::string_view key, int64_t limit,
                                          std::chrono::nanoseconds window) const;
  [[nodiscard]] Decision Allow(const Context& ctx, std::string_view key, int64_t limit,
                               std::chrono::nanoseconds window) const;

 private:
  // Seconds left in the key's window; a key found without expiry gets `window` again.
  [[nodiscard]] Task<int64_t> retryAfter(const Context& ctx, std::string_view key,
                                         std::chrono::nanoseconds window) const;
  void warnf(std::string line) const;

  std::shared_ptr<Counter> c_;
  WarnFunc warn_;
};

[[nodiscard]] std::shared_ptr<Limiter> New(std::shared_ptr<Counter> c);
[[nodiscard]] std::shared_ptr<Limiter> New(std::shared_ptr<kvstore::Store> store);

// "rl:auth:login:dev:" + the first 32 hex digits of SHA-256(deviceFP); the raw fingerprint never
// reaches the store.
[[nodiscard]] std::string LoginDeviceKey(std::string_view deviceFP);

}  // namespace ht::ratelimit
