/*
 * Holds the shared store errors and default async forms of the Store operations. Each default
 * ...Async coroutine calls the matching blocking method and returns its result, so a store without
 * its own async path still answers coroutine callers, with the blocking call's thread held for the
 * whole call.
 */
#include "kvstore/store.h"

#include <fmt/format.h>

namespace ht::kvstore {

const Error ErrNotFound = NewError("kvstore: key not found");
const Error errInvalidTTL = NewError("ttl must be positive");

// Builds an error wrapping errInvalidTTL whose message names the command and key, such as
// "kvstore: EXPIRE k: ttl must be positive".
Error expireInvalidTTL(std::string_view key) {
  return WrapMsg(errInvalidTTL, fmt::format("kvstore: EXPIRE {}: {}", key, errInvalidTTL.message()));
}

// No suspension precedes the blocking call, so the whole operation runs inside the coroutine's
// body.
Task<Result<std::string>> Store::GetAsync(const Context& ctx, std::string_view key) {
  co_return Get(ctx, key);
}
Task<Error> Store::SetAsync(const Context& ctx, std::string_view key, std::string_view value,
                            std::chrono::nanoseconds ttl) {
  co_return Set(ctx, key, value, ttl);
}
Task<Result<bool>> Store::SetNXAsync(const Context& ctx, std::string_view key, std::string_view value,
                                     std::chrono::nanoseconds ttl) {
  co_return SetNX(ctx, key, value, ttl);
}
Task<Error> Store::DelAsync(const Context& ctx, std::string_view key) { co_return Del(ctx, key); }
Task<Result<bool>> Store::RemoveAsync(const Context& ctx, std::string_view key) {
  co_return Remove(ctx, key);
}
Task<Result<bool>> Store::RemoveIfHoldsAsync(const Context& ctx, std::string_view key,
                                             std::string_view value) {
  co_return RemoveIfHolds(ctx, key, value);
}
Task<Result<int64_t>> Store::IncrAsync(const Context& ctx, std::string_view key) { co_return Incr(ctx, key); }
Task<Error> Store::ExpireAsync(const Context& ctx, std::string_view key, std::chrono::nanoseconds ttl) {
  co_return Expire(ctx, key, ttl);
}
Task<Result<std::chrono::nanoseconds>> Store::TTLAsync(const Context& ctx, std::string_view key) {
  co_return TTL(ctx, key);
}

}  // namespace ht::kvstore
