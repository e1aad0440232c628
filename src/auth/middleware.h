#pragma once
// Request authentication in front of every app route: a valid, unrevoked access token or 401.
#include <optional>
#include <string>
#include <string_view>

#include "auth/deps.h"
#include "http/message.h"
#include "jwtkit/jwt.h"

namespace ht::auth {

// The authenticated caller, placed in the request context.
struct authIdentity {
  int64_t AccountID = 0;
  int64_t IdentityID = 0;
  int64_t RiskLevel = 0;
};

// Wraps next: only requests with a valid token reach it, with authIdentity in their context. The
// revocation read suspends on the I/O thread.
http::AsyncHandler requireAuth(const authDeps& d, http::AsyncHandler next);

// The account id of the authenticated caller; nullopt when the context holds none.
std::optional<int64_t> accountIDFrom(const Context& ctx);
// Puts an identity into a context (what requireAuth does; tests of handlers use it too).
void setAuthIdentity(const Context& ctx, authIdentity id);

// The token of an "Authorization: Bearer <token>" value, as a view into header.
std::optional<std::string_view> bearerToken(std::string_view header);
// The revocation read ends at ctx's deadline but not at its cancellation.
Task<Result<jwtkit::Claims>> verifyAccess(const Context& ctx, std::string_view secret, kvstore::Store* kv,
                                          std::string_view token);
std::string authFailReason(const Error& err);
http::Response writeUnauthorized(std::string_view reqID, int64_t now);

}  // namespace ht::auth
