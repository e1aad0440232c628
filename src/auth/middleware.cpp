#include "auth/middleware.h"

#include <ctime>

#include "answer/answer.h"
#include "auth/token_issuer.h"
#include "auth/verified_tokens.h"
#include "core/log.h"
#include "core/strings.h"
#include "http/envelope.h"

namespace ht::auth {
namespace {
// Private to this file, so nothing else can put an identity under this key by accident.
const char authCtxKey = 0;
}  // namespace

std::optional<int64_t> accountIDFrom(const Context& ctx) {
  const std::any* v = ctx.Value(&authCtxKey);
  if (!v) return std::nullopt;
  const auto* id = std::any_cast<authIdentity>(v);
  if (!id) return std::nullopt;
  return id->AccountID;
}

void setAuthIdentity(const Context& ctx, authIdentity id) { ctx.SetValue(&authCtxKey, id); }

std::optional<std::string_view> bearerToken(std::string_view header) {
  size_t sp = header.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  if (!EqualFold(header.substr(0, sp), "Bearer")) return std::nullopt;
  std::string_view tok = TrimSpace(header.substr(sp + 1));
  if (tok.empty()) return std::nullopt;
  return tok;
}

Task<Result<jwtkit::Claims>> verifyAccess(const Context& ctx, std::string_view secret, kvstore::Store* kv,
                                          std::string_view token) {
  auto claims = VerifyRemembered(secret, token, static_cast<int64_t>(time(nullptr)));
  if (!claims.ok() || !kv) co_return claims;
  // The revocation read must not be cut short by the client going away, but a stalled store must
  // not hold the request past its deadline either.
  const Context readCtx = Context::Root(ctx.Deadline());
  auto revoked = co_await kvRevoker(kv).RevokedSinceAsync(readCtx, claims->AccountID, claims->Iat);
  if (!revoked.ok()) co_return revoked.error();
  if (*revoked) co_return errRevoked;
  co_return claims;
}

std::string authFailReason(const Error& err) {
  if (Is(err, errRevoked)) return "revoked（已被一键踢下线 / 改密 / 封号）";
  if (Is(err, jwtkit::ErrExpired)) return "expired（access_token 已过期，客户端应静默 refresh）";
  if (Is(err, jwtkit::ErrBadSignature)) return "bad_signature（签名不通过：被篡改或非本站签发）";
  if (Is(err, jwtkit::ErrMalformed)) return "malformed（token 不是合法的三段式 JWT）";
  if (Is(err, jwtkit::ErrWrongTyp)) return "wrong_typ（typ 不是 access）";
  if (Is(err, jwtkit::ErrBadAlg)) return "bad_alg（alg 不是 HS256，疑似 alg=none 攻击）";
  if (Is(err, jwtkit::ErrEmptySecret)) return "empty_secret（服务端未配置 JWT 密钥）";
  return "other（" + Quote(err.message()) + "）";
}

http::Response writeUnauthorized(std::string_view reqID, int64_t now) {
  return answer::writeAnswer(answer::NotLoggedIn, reqID, now);
}

namespace {

// What is checked before the token's signature: the secret is wired and a bearer token came.
std::optional<std::string_view> tokenOrRefuse(const http::Request& r, bool haveSecret) {
  std::string_view reqID = r.Header("X-Request-Id");
  if (!haveSecret) {
    log::Printf("ERROR: 鉴权中间件未接线（jwtSecret 为空）→ 拒绝全部请求, req_id={}", reqID);
    return std::nullopt;
  }
  auto token = bearerToken(r.Header("Authorization"));
  if (!token) log::Printf("WARN: 鉴权失败 reason=missing_or_malformed_authorization req_id={}", reqID);
  return token;
}

// After verification: the identity goes into the context, or the refusal is logged. True to go on.
bool admit(const http::Request& r, Context& ctx, const Result<jwtkit::Claims>& claims) {
  if (!claims.ok()) {
    log::Printf("WARN: 鉴权失败 reason={} req_id={}", authFailReason(claims.error()), r.Header("X-Request-Id"));
    return false;
  }
  setAuthIdentity(ctx, {claims->AccountID, claims->IdentityID, claims->RiskLevel});
  return true;
}

}  // namespace

http::AsyncHandler requireAuth(const authDeps& d, http::AsyncHandler next) {
  struct Bound {
    std::string secret;
    std::shared_ptr<kvstore::Store> kv;
    http::AsyncHandler next;
  };
  auto b = std::make_shared<const Bound>(Bound{d.jwtSecret, d.kv, std::move(next)});
  return [b](const http::Request& r, Context& ctx) -> Task<http::Response> {
    int64_t now = http::serverNow();
    auto token = tokenOrRefuse(r, !b->secret.empty());
    if (!token) co_return writeUnauthorized(r.Header("X-Request-Id"), now);
    auto claims = co_await verifyAccess(ctx, b->secret, b->kv.get(), *token);
    if (!admit(r, ctx, claims)) co_return writeUnauthorized(r.Header("X-Request-Id"), now);
    co_return co_await b->next(r, ctx);
  };
}

}  // namespace ht::auth
