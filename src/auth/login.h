#pragma once
// POST /v1/auth/wechat/login, and the pieces the wiring hands to the login service: the token
// issuer seen through the service's interface, and the store-backed lock and idempotency marks.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "auth/deps.h"
#include "auth/token_issuer.h"
#include "http/message.h"
#include "kvstore/store.h"
#include "wechatlogin/service.h"

namespace ht::auth {

constexpr size_t kLoginBodyLimit = 8192;
constexpr int64_t kLoginAttemptsPerWindow = 10;
constexpr std::chrono::seconds kLoginWindow{60};

// A coroutine: the WeChat exchange, the store and the database calls suspend on the I/O thread.
Task<http::Response> handleWechatLogin(const http::Request& r, Context& ctx, const authDeps& d);

// 6 to 8 ASCII letters or digits.
bool validInviteCode(std::string_view code);

// The session issuer as the login service calls it.
[[nodiscard]] std::shared_ptr<wechatlogin::TokenIssuer> loginTokenIssuer(std::shared_ptr<TokenIssuer> issuer);

// "kvLocker: 等待锁超时": the lock stayed taken for longer than a holder may keep it.
extern const Error errLockBusy;

// A lock per key in the store, so it holds across every instance sharing the store. The key is
// stored as a digest: the fingerprints and WeChat ids it is made of never reach the store.
class kvLocker final : public wechatlogin::Locker {
 public:
  explicit kvLocker(std::shared_ptr<kvstore::Store> kv) : kv_(std::move(kv)) {}
  [[nodiscard]] Task<Error> WithLock(const Context& ctx, const std::string& key, std::chrono::nanoseconds ttl,
                                     const Body& fn) override;

  // "auth:lock:" + the first 32 hex digits of SHA-256(key).
  static std::string storeKey(std::string_view key);
  // How long past the request's deadline the release may still wait for the store.
  static constexpr std::chrono::milliseconds kReleaseGrace{250};

 private:
  std::shared_ptr<kvstore::Store> kv_;
};

class kvIdempotency final : public wechatlogin::Idempotency {
 public:
  explicit kvIdempotency(std::shared_ptr<kvstore::Store> kv) : kv_(std::move(kv)) {}
  [[nodiscard]] Task<Result<bool>> Once(const Context& ctx, const std::string& key,
                                        std::chrono::nanoseconds ttl) override;

 private:
  std::shared_ptr<kvstore::Store> kv_;
};

}  // namespace ht::auth
