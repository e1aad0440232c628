#pragma once
// The authentication bundle built once at start and shared read-only by the login endpoint, the
// refresh endpoint and the request authentication in front of every app route.
#include <memory>
#include <string>

#include "config/config.h"
#include "core/task.h"
#include "kvstore/store.h"
#include "ratelimit/limiter.h"

namespace ht::wechatlogin {
class Service;
}

namespace ht::auth {

// Invite-code handling after a first login.
class inviteResolver {
 public:
  virtual ~inviteResolver() = default;
  // A coroutine, as it runs inside the login on the I/O thread.
  [[nodiscard]] virtual Task<Error> Resolve(const Context& ctx, int64_t accountID, bool isNewUser,
                                            const std::string& inviteCode) = 0;
};

// The invitation system lives elsewhere; only the fact of a code is logged, never the code.
class noopResolver final : public inviteResolver {
 public:
  [[nodiscard]] Task<Error> Resolve(const Context& ctx, int64_t accountID, bool isNewUser,
                                    const std::string& inviteCode) override;
};

struct authDeps {
  std::shared_ptr<wechatlogin::Service> svc;  // absent: login answers 503/9001
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<ratelimit::Limiter> limiter;  // login attempts per device
  std::shared_ptr<inviteResolver> invite;
  std::shared_ptr<kvstore::Store> kv;  // refresh records and revocation marks
  std::string jwtSecret;               // empty: every protected request is refused
};

}  // namespace ht::auth
