#pragma once
// The key-value contract for short-lived state (refresh sessions, revocation marks, rate-limit
// counters). Two implementations: Memory (one process) and Redis (shared by all instances).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/task.h"

namespace ht::kvstore {

// "kvstore: key not found": Get and TTL of a missing or expired key.
extern const Error ErrNotFound;
// "ttl must be positive": Expire with a ttl of zero or less, wrapped with the key.
extern const Error errInvalidTTL;

// Conventions both implementations keep:
//  - a missing key is ErrNotFound for Get and TTL, false for Remove, and no error for Del and Expire;
//  - TTL of a key without expiry is -1 s;
//  - Incr of a missing key stores 1 without expiry;
//  - SetNX and Set store without expiry when ttl <= 0; Expire refuses such a ttl.
// Every operation checks the context first and returns its error untouched.
class Store {
 public:
  virtual ~Store() = default;

  [[nodiscard]] virtual Error Del(const Context& ctx, std::string_view key) = 0;
  [[nodiscard]] virtual Error Expire(const Context& ctx, std::string_view key,
                                     std::chrono::nanoseconds ttl) = 0;
  [[nodiscard]] virtual Result<std::string> Get(const Context& ctx, std::string_view key) = 0;
  [[nodiscard]] virtual Result<int64_t> Incr(const Context& ctx, std::string_view key) = 0;
  [[nodiscard]] virtual Error Ping(const Context& ctx) = 0;
  [[nodiscard]] virtual Error Set(const Context& ctx, std::string_view key, std::string_view value,
                                  std::chrono::nanoseconds ttl) = 0;
  // True when the value was stored; false when a live entry already held the key.
  [[nodiscard]] virtual Result<bool> SetNX(const Context& ctx, std::string_view key, std::string_view value,
                                           std::chrono::nanoseconds ttl) = 0;
  [[nodiscard]] virtual Result<std::chrono::nanoseconds> TTL(const Context& ctx, std::string_view key) = 0;
  // Del that tells whether this call removed a live key. Of callers removing one key at once,
  // exactly one gets true: the way to consume a value once (read it, check it, then Remove it).
  [[nodiscard]] virtual Result<bool> Remove(const Context& ctx, std::string_view key) = 0;
  // Remove, only while the key holds value, in one step: a lock's owner frees its lock without
  // removing the next holder's when its own has lapsed in between.
  [[nodiscard]] virtual Result<bool> RemoveIfHolds(const Context& ctx, std::string_view key,
                                                   std::string_view value) = 0;

  // The same operations as coroutines, for handlers on the I/O threads: they suspend where the
  // blocking forms would wait. The defaults run the blocking form, which is right for a store that
  // never waits (Memory). The key and value must outlive the call (awaiting it at once does).
  virtual Task<Result<std::string>> GetAsync(const Context& ctx, std::string_view key);
  virtual Task<Error> SetAsync(const Context& ctx, std::string_view key, std::string_view value,
                               std::chrono::nanoseconds ttl);
  virtual Task<Result<bool>> SetNXAsync(const Context& ctx, std::string_view key, std::string_view value,
                                        std::chrono::nanoseconds ttl);
  virtual Task<Error> DelAsync(const Context& ctx, std::string_view key);
  virtual Task<Result<bool>> RemoveAsync(const Context& ctx, std::string_view key);
  virtual Task<Result<bool>> RemoveIfHoldsAsync(const Context& ctx, std::string_view key,
                                                std::string_view value);
  virtual Task<Result<int64_t>> IncrAsync(const Context& ctx, std::string_view key);
  virtual Task<Error> ExpireAsync(const Context& ctx, std::string_view key, std::chrono::nanoseconds ttl);
  virtual Task<Result<std::chrono::nanoseconds>> TTLAsync(const Context& ctx, std::string_view key);
};

// "kvstore: EXPIRE <key>: ttl must be positive".
[[nodiscard]] Error expireInvalidTTL(std::string_view key);

}  // namespace ht::kvstore
