#pragma once
// Login with WeChat on a phone: a WeChat code and a device fingerprint become a token pair, on the
// way registering new users, binding new devices, restoring unlinked identities, refusing
// restricted accounts and reporting device conflicts.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "core/task.h"
#include "core/timeutil.h"
#include "wechatlogin/model.h"
#include "wechatlogin/store.h"

namespace ht::wechatlogin {

class WechatAPI {
 public:
  virtual ~WechatAPI() = default;
  // nullopt or an error: the code could not be exchanged.
  [[nodiscard]] virtual Task<Result<std::optional<WechatSession>>> Code2Session(const Context& ctx,
                                                                                const std::string& code) = 0;
};

struct IssuedTokens {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;
};

class TokenIssuer {
 public:
  virtual ~TokenIssuer() = default;
  [[nodiscard]] virtual Task<Result<IssuedTokens>> Issue(const Context& ctx, int64_t accountID,
                                                         int64_t identityID, int riskLevel) = 0;
  // Not on the login path; it may block.
  [[nodiscard]] virtual Error RevokeAll(const Context& ctx, int64_t accountID) = 0;
};

// True the first time a key is seen within ttl.
class Idempotency {
 public:
  virtual ~Idempotency() = default;
  [[nodiscard]] virtual Task<Result<bool>> Once(const Context& ctx, const std::string& key,
                                                std::chrono::nanoseconds ttl) = 0;
};

// Runs fn while holding the named lock; waits (without holding a thread) while another holder has
// it. The lock lapses after ttl even if its holder never releases it.
class Locker {
 public:
  using Body = std::function<Task<Error>()>;
  virtual ~Locker() = default;
  [[nodiscard]] virtual Task<Error> WithLock(const Context& ctx, const std::string& key,
                                             std::chrono::nanoseconds ttl, const Body& fn) = 0;
};

class SensitiveAction {
 public:
  virtual ~SensitiveAction() = default;
  [[nodiscard]] virtual Error Verify(const Context& ctx, int64_t accountID, const std::string& action) = 0;
};

// Settings of rebinding, unlinking and withdrawal holds; the login flow does not read them.
struct Config {
  int MaxLinkedIdentities = 0;
  int LinkIntervalDays = 0;
  int RebindCooldownDays = 0;
  int WithdrawHoldHours = 0;
};

// A login's answer: tokens; or a conflict (result holding only Conflict) together with its coded
// error; or an error alone.
struct LoginOutcome {
  std::optional<LoginResult> result;
  Error err;
};

// How long a first login may hold its locks; registration is a handful of statements.
constexpr std::chrono::seconds kLoginLockTTL{10};

class Service {
 public:
  Service(std::shared_ptr<Repo> repo, std::shared_ptr<WechatAPI> wx, std::shared_ptr<TokenIssuer> tokens,
          std::shared_ptr<Idempotency> idem, std::shared_ptr<Locker> lock,
          std::shared_ptr<SensitiveAction> verify, NowFunc clock, Config cfg);

  // A coroutine: every store, database and WeChat call suspends instead of blocking.
  [[nodiscard]] Task<LoginOutcome> Login(const Context& ctx, const std::string& code,
                                         const std::string& deviceFP) const;

 private:
  struct decision;
  [[nodiscard]] Task<decision> decide(const Context& ctx, const WechatSession& s, const std::string& deviceFP,
                                      Time now, bool locked) const;
  [[nodiscard]] Task<decision> firstBind(const Context& ctx, const WechatSession& s,
                                         const std::string& deviceFP, Time now, bool locked) const;
  [[nodiscard]] Task<LoginOutcome> issue(const Context& ctx, const Account& acc, const Identity& id,
                                         bool isNew) const;

  std::shared_ptr<Repo> repo_;
  std::shared_ptr<WechatAPI> wx_;
  std::shared_ptr<TokenIssuer> tokens_;
  std::shared_ptr<Idempotency> idem_;
  std::shared_ptr<Locker> lock_;
  std::shared_ptr<SensitiveAction> verify_;
  NowFunc clock_;
  Config cfg_;
};

// A null lock leaves concurrent first logins unserialised (tests of the decision tree).
[[nodiscard]] std::shared_ptr<Service> NewService(std::shared_ptr<Repo> repo, std::shared_ptr<WechatAPI> wx,
                                                  std::shared_ptr<TokenIssuer> tokens,
                                                  std::shared_ptr<Idempotency> idem,
                                                  std::shared_ptr<Locker> lock,
                                                  std::shared_ptr<SensitiveAction> verify, NowFunc clock,
                                                  Config cfg);

}  // namespace ht::wechatlogin
