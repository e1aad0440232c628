#include "ratelimit/limiter.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <functional>

#include "core/log.h"
#include "core/loop.h"
#include "core/strings.h"

namespace ht::ratelimit {

const Error ErrNotFound = NewError("ratelimit: key not found");

namespace {

class storeCounter final : public Counter {
 public:
  explicit storeCounter(std::shared_ptr<kvstore::Store> s) : s_(std::move(s)) {}
  Error Expire(const Context& ctx, std::string_view key, std::chrono::nanoseconds ttl) override {
    return s_->Expire(ctx, key, ttl);
  }
  Result<int64_t> Incr(const Context& ctx, std::string_view key) override { return s_->Incr(ctx, key); }
  Result<std::chrono::nanoseconds> TTL(const Context& ctx, std::string_view key) override {
    return s_->TTL(ctx, key);
  }
  Task<Error> ExpireAsync(const Context& ctx, std::string_view key, std::chrono::nanoseconds ttl) override {
    return s_->ExpireAsync(ctx, key, ttl);
  }
  Task<Result<int64_t>> IncrAsync(const Context& ctx, std::string_view key) override {
    return s_->IncrAsync(ctx, key);
  }
  Task<Result<std::chrono::nanoseconds>> TTLAsync(const Context& ctx, std::string_view key) override {
    return s_->TTLAsync(ctx, key);
  }

 private:
  std::shared_ptr<kvstore::Store> s_;
};

// A window's expiry must be set even when the request that opened the window has ended meanwhile
// (its client hung up, or its deadline passed): a counter left without one would never end. It
// gets this moment more than the request, and no less.
constexpr auto kWindowGrace = std::chrono::milliseconds(250);

std::string expireFailed(std::string_view key, const Error& err) {
  return fmt::format("WARN: ratelimit: Expire 失败，窗口可能不回收（限流偏严），继续放行: key={} err={}", key,
                     err.message());
}

// After an INCR that failed, whose answer may have been lost after it ran: a count it started
// would have no expiry, so one found without is given its window. It runs apart from the request,
// which is answered meanwhile; it owns what it uses, and gives up after kRepairWithin.
constexpr auto kRepairWithin = std::chrono::seconds(1);

Task<void> giveWindowIfMissing(std::shared_ptr<Counter> c, std::string key, std::chrono::nanoseconds window,
                               std::function<void(std::string)> warn) {
  const Context ctx = Context::Root(Context::Clock::now() + kRepairWithin);
  auto d = co_await c->TTLAsync(ctx, key);
  if (!d.ok() || *d >= std::chrono::nanoseconds::zero()) co_return;
  Error err = co_await c->ExpireAsync(ctx, key, window);
  if (err) {
    warn(expireFailed(key, err));
  }
}

}  // namespace

Task<Error> Counter::ExpireAsync(const Context& ctx, std::string_view key, std::chrono::nanoseconds ttl) {
  co_return Expire(ctx, key, ttl);
}
Task<Result<int64_t>> Counter::IncrAsync(const Context& ctx, std::string_view key) {
  co_return Incr(ctx, key);
}
Task<Result<std::chrono::nanoseconds>> Counter::TTLAsync(const Context& ctx, std::string_view key) {
  co_return TTL(ctx, key);
}

std::shared_ptr<Counter> StoreCounter(std::shared_ptr<kvstore::Store> store) {
  return std::make_shared<storeCounter>(std::move(store));
}

std::shared_ptr<Limiter> New(std::shared_ptr<Counter> c) { return std::make_shared<Limiter>(std::move(c)); }

std::shared_ptr<Limiter> New(std::shared_ptr<kvstore::Store> store) {
  return New(StoreCounter(std::move(store)));
}

void Limiter::warnf(std::string line) const {
  if (warn_) {
    warn_(line);
  } else {
    log::Print(line);
  }
}

Decision Limiter::Allow(const Context& ctx, std::string_view key, int64_t limit,
                        std::chrono::nanoseconds window) const {
  return RunBlocking(AllowAsync(ctx, key, limit, window));
}

Task<Decision> Limiter::AllowAsync(const Context& ctx, std::string_view key, int64_t limit,
                                   std::chrono::nanoseconds window) const {
  if (limit <= 0) {
    warnf(fmt::format("WARN: ratelimit: limit={}<=0，视为不限流: key={}", limit, key));
    co_return Decision{};
  }
  auto n = co_await c_->IncrAsync(ctx, key);
  if (!n.ok()) {
    warnf(fmt::format("WARN: ratelimit: Incr 失败，fail-open 放行: key={} err={}", key, n.error().message()));
    auto warn = [w = warn_](std::string line) { w ? w(line) : log::Print(line); };
    auto repair = giveWindowIfMissing(c_, std::string(key), window, std::move(warn));
    Loop* loop = CurrentLoop();
    if (loop && loop->Reactive()) {
      Spawn(
          std::move(repair), [] {}, [](std::exception_ptr) {});
    } else {
      // A blocking caller's loop ends with its call, and a task left on it would never finish:
      // the repair runs in place (this thread may wait).
      co_await std::move(repair);
    }
    co_return Decision{true, 0, n.error()};
  }
  // Exactly one hit per window sees 1, so the window's end is set once and never moved.
  if (*n == 1) {
    const Context wctx = ctx.Outliving(kWindowGrace);
    Error err = co_await c_->ExpireAsync(wctx, key, window);
    if (err) {
      warnf(expireFailed(key, err));
    }
  }
  // Allowed hits cost one round trip; only a refused one asks how long the window has left.
  if (*n <= limit) co_return Decision{};
  const int64_t retry = co_await retryAfter(ctx, key, window);
  co_return Decision{false, retry, Error{}};
}

Task<int64_t> Limiter::retryAfter(const Context& ctx, std::string_view key,
                                  std::chrono::nanoseconds window) const {
  auto d = co_await c_->TTLAsync(ctx, key);
  if (!d.ok()) {
    if (Is(d.error(), kvstore::ErrNotFound) || Is(d.error(), ErrNotFound)) {
      warnf(fmt::format("WARN: ratelimit: TTL 时 key 已不存在，可能是窗口刚过期: key={}", key));
    } else {
      warnf(fmt::format("WARN: ratelimit: TTL 失败，回落默认 retry_after={}s: key={} err={}", 1, key,
                        d.error().message()));
    }
    co_return int64_t{1};
  }
  if (*d < std::chrono::nanoseconds::zero()) {
    // No expiry (its EXPIRE failed or went unanswered): the window starts over from now, so a
    // refused device is never locked out for good.
    Error err = co_await c_->ExpireAsync(ctx, key, window);
    if (err) {
      warnf(expireFailed(key, err));
      co_return int64_t{1};
    }
    d = window;
  }
  // Rounded up to whole seconds; a key at its last instant gives 1.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(*d).count() +
                 (*d % std::chrono::seconds(1) > std::chrono::nanoseconds::zero() ? 1 : 0);
  co_return s <= 0 ? int64_t{1} : static_cast<int64_t>(s);
}

std::string LoginDeviceKey(std::string_view deviceFP) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(deviceFP.data(), deviceFP.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 16) {
    // SHA-256 is built into every OpenSSL; failing here means a broken library, not bad input.
    std::abort();
  }
  return "rl:auth:login:dev:" + HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

}  // namespace ht::ratelimit
