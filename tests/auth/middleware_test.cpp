/*
 * Exercises requireAuth by wrapping a handler that records the account id the middleware placed in
 * the context, then checking the status, that id and the last log line. Tokens are signed with
 * jwtkit::Sign under a fixed secret, revocation marks are written into a memory store through
 * kvRevoker, and a store that fails every call covers the refusal path. Each Logs object owns the
 * log sink for its lifetime, so every case inspects only its own lines.
 */
#include "auth/middleware.h"

#include <gtest/gtest.h>

#include "auth/token_issuer.h"
#include "core/loop.h"
#include "core/log.h"
#include "kvstore/memory.h"

namespace ht::auth {
namespace {

const std::string kSecret = "middleware-secret";

// Captures log lines while it exists, and the destructor detaches the sink. last() returns "" when
// nothing was logged, so a refusal that logs nothing fails the equality checks.
struct Logs {
  std::vector<std::string> lines;
  Logs() {
    log::SetSinkForTest([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~Logs() { log::SetSinkForTest(nullptr); }
  std::string last() const { return lines.empty() ? "" : lines.back(); }
};

// A store whose every operation fails, for the "refuse when the revocation read fails" rule.
struct BrokenStore : kvstore::Store {
  // Every override returns this one error, so its message "connection refused" is what the refusal
  // log line quotes.
  Error fail() { return NewError("connection refused"); }
  Error Del(const Context&, std::string_view) override { return fail(); }
  Error Expire(const Context&, std::string_view, std::chrono::nanoseconds) override { return fail(); }
  Result<std::string> Get(const Context&, std::string_view) override { return fail(); }
  Result<int64_t> Incr(const Context&, std::string_view) override { return fail(); }
  Error Ping(const Context&) override { return fail(); }
  Error Set(const Context&, std::string_view, std::string_view, std::chrono::nanoseconds) override { return fail(); }
  Result<bool> SetNX(const Context&, std::string_view, std::string_view, std::chrono::nanoseconds) override {
    return fail();
  }
  Result<std::chrono::nanoseconds> TTL(const Context&, std::string_view) override { return fail(); }
  Result<bool> Remove(const Context&, std::string_view) override { return fail(); }
  Result<bool> RemoveIfHolds(const Context&, std::string_view, std::string_view) override { return fail(); }
};

// Access token for `account`, signed with kSecret and expiring 600 s after now.
std::string token(int64_t account, int64_t iat = 0) {
  int64_t now = time(nullptr);
  // Passing 0 means "now", so 0 cannot be used as a real iat here.
  if (iat == 0) iat = now;
  return *jwtkit::Sign(kSecret, {account, 9, 2, "jti", "access", iat, now + 600});
}

struct Outcome {
  int status;
  std::optional<int64_t> account;
};

// `seen` stays empty unless the middleware lets the request through to the inner handler.
Outcome run(const authDeps& d, std::string authorization, const char* method = "GET") {
  std::optional<int64_t> seen;
  http::AsyncHandler h = requireAuth(d, [&](const http::Request&, Context& ctx) -> Task<http::Response> {
    seen = accountIDFrom(ctx);
    co_return http::Text(200, "in");
  });
  http::Request r;
  r.method = method;
  r.headers = {{"X-Request-Id", "rid"}};
  // An empty string sends no Authorization header at all, which is how the "" case tests a missing
  // header.
  if (!authorization.empty()) r.headers.emplace_back("Authorization", authorization);
  Context ctx = Context::Background();
  return {RunBlocking(h(r, ctx)).status, seen};
}

// Only the store and the secret: what the middleware reads.
authDeps depsWith(std::shared_ptr<kvstore::Store> kv) {
  authDeps d;
  d.kv = std::move(kv);
  d.jwtSecret = kSecret;
  return d;
}

// By these cases the scheme is matched case-insensitively and extra spaces around the token are
// tolerated. A leading space, a missing token or another scheme all give 401.
TEST(RequireAuth, BearerParsing) {
  authDeps d = depsWith(std::make_shared<kvstore::Memory>());
  std::string t = token(5);
  struct Case {
    std::string header;
    bool admitted;
  } cases[] = {
      {"Bearer " + t, true},  {"bearer " + t, true},   {"BEARER    " + t + "  ", true}, {"Bearer", false},
      {"Bearer ", false},     {"Basic " + t, false},   {" Bearer " + t, false},        {"", false},
  };
  for (const auto& c : cases) {
    Logs logs;
    // DELETE is used so admission is shown not to depend on the method.
    Outcome o = run(d, c.header, "DELETE");
    EXPECT_EQ(o.status, c.admitted ? 200 : 401) << c.header;
    if (c.admitted) {
      EXPECT_EQ(o.account, 5);
    } else {
      EXPECT_EQ(logs.last(), "WARN: 鉴权失败 reason=missing_or_malformed_authorization req_id=rid") << c.header;
    }
  }
}

TEST(RequireAuth, RefusalReasonsReachTheLog) {
  auto kv = std::make_shared<kvstore::Memory>();
  authDeps d = depsWith(kv);
  int64_t now = time(nullptr);
  // Marks account 77 revoked at `now`. The first case's token, with iat equal to the mark, is
  // refused, while the final check with iat now+1 passes, so a mark covers tokens issued in its
  // own second.
  ASSERT_FALSE(kvRevoker(kv.get()).MarkRevokedAt(Context::Background(), 77, jwtkit::TimePoint(std::chrono::seconds(now))));
  struct Case {
    std::string token, reasonPrefix;
  } cases[] = {
      {token(77, now), "revoked（"},
      {*jwtkit::Sign(kSecret, {1, 1, 0, "j", "access", now - 100, now - 1}), "expired（"},
      {*jwtkit::Sign("other", {1, 1, 0, "j", "access", now, now + 60}), "bad_signature（"},
      {"a.b", "malformed（"},
      {*jwtkit::Sign(kSecret, {1, 1, 0, "j", "refresh", now, now + 60}), "wrong_typ（"},
  };
  for (const auto& c : cases) {
    Logs logs;
    EXPECT_EQ(run(d, "Bearer " + c.token).status, 401);
    // Each refusal logs its reason prefix and the request id, and the token text itself never
    // reaches the log.
    EXPECT_EQ(logs.last().rfind("WARN: 鉴权失败 reason=" + c.reasonPrefix, 0), 0u) << logs.last();
    EXPECT_NE(logs.last().find(" req_id=rid"), std::string::npos);
    EXPECT_EQ(logs.last().find(c.token), std::string::npos);
  }
  // A token issued after the mark passes.
  EXPECT_EQ(run(d, "Bearer " + token(77, now + 1)).status, 200);
}

TEST(RequireAuth, StoreAndSecretWiring) {
  // No store: valid tokens pass without a revocation check.
  authDeps noStore = depsWith(nullptr);
  EXPECT_EQ(run(noStore, "Bearer " + token(3)).status, 200);

  // A failing store refuses instead of letting requests through.
  Logs logs;
  authDeps broken = depsWith(std::make_shared<BrokenStore>());
  EXPECT_EQ(run(broken, "Bearer " + token(3)).status, 401);
  // A store error is not a pass: it is refused with reason "other" and the store's message quoted.
  EXPECT_EQ(logs.last(), "WARN: 鉴权失败 reason=other（\"connection refused\"） req_id=rid");

  // No secret: everything is refused.
  authDeps noSecret = depsWith(std::make_shared<kvstore::Memory>());
  noSecret.jwtSecret.clear();
  EXPECT_EQ(run(noSecret, "Bearer " + token(3)).status, 401);
  // An empty secret is checked before the token, and logs at ERROR rather than WARN.
  EXPECT_EQ(logs.last(), "ERROR: 鉴权中间件未接线（jwtSecret 为空）→ 拒绝全部请求, req_id=rid");

  // The 401 envelope carries code 2001, the given req_id and server_time, and ends with a newline.
  http::Response u = writeUnauthorized("rid", 1700000000);
  EXPECT_EQ(u.body, "{\"code\":2001,\"msg\":\"未登录\",\"data\":null,\"req_id\":\"rid\",\"server_time\":1700000000}\n");
}

TEST(RequireAuth, NoIdentityWithoutTheMiddleware) {
  // A context that never went through requireAuth carries no account id.
  EXPECT_FALSE(accountIDFrom(Context::Background()).has_value());
}

}  // namespace
}  // namespace ht::auth
