#include "auth/refresh.h"

#include <optional>
#include <variant>

#include "answer/answer.h"
#include "core/json.h"
#include "core/log.h"
#include "http/envelope.h"

namespace ht::auth {
namespace {

constexpr const char* kPath = "/v1/auth/token/refresh";

// The first 8 characters of a digest: enough to follow a session in the log, useless to an attacker.
std::string_view hashHint(std::string_view hash) { return hash.substr(0, 8); }

http::Response writeRefreshInvalid(std::string_view reqID, int64_t now) {
  return answer::writeAnswer(answer::RefreshInvalid, reqID, now);
}

// Reads the record, or the reason it is unusable. The record stays in the store: it is consumed
// only once it has passed the revocation check, so a refused or unanswered check leaves it alone.
using loaded = std::variant<refreshSession, std::string>;

constexpr const char* kNotFound = "not_found（未签发 / 已轮转 / 已过期）";

loaded sessionFrom(Result<std::string> v) {
  if (!v.ok()) {
    if (Is(v.error(), kvstore::ErrNotFound)) return std::string(kNotFound);
    return "kv_fault（Get 失败: " + v.error().message() + "）";
  }
  if (v->empty()) return std::string("not_found（空记录）");
  auto s = decodeRefreshSession(*v);
  if (!s.ok()) {
    return "bad_value（不是 JSON，长度 " + std::to_string(v->size()) + ": " + s.error().message() + "）";
  }
  if (s->AccountID <= 0) return std::string("bad_value（account_id 非法）");
  return *s;
}

Task<loaded> loadRefreshSession(const Context& ctx, kvstore::Store& kv, const std::string& hash) {
  const std::string key = refreshSessionKey(hash);
  co_return sessionFrom(co_await kv.GetAsync(ctx, key));
}

// Rotation. Two requests with one token can both have read the record; taking it out of the store
// is atomic, so exactly one of them gets it and only that one rotates. nullopt: another request
// took it first. A failure after the take leaves the client without a valid refresh token, and it
// must log in again.
Task<Result<std::optional<IssuedTokens>>> rotateRefresh(const Context& ctx, kvstore::Store& kv,
                                                        const std::string& secret, const std::string& oldHash,
                                                        const refreshSession& old, int64_t now) {
  const std::string oldKey = refreshSessionKey(oldHash);
  auto taken = co_await kv.RemoveAsync(ctx, oldKey);
  if (!taken.ok()) co_return Wrap(taken.error(), "删除旧 refresh 记录失败");
  if (!*taken) co_return std::optional<IssuedTokens>();
  auto jti = jwtkit::NewJTI();
  if (!jti.ok()) co_return jti.error();
  auto access = jwtkit::Sign(
      secret, {old.AccountID, old.IdentityID, old.RiskLevel, *jti, "access", now, now + kAccessTTLSeconds});
  if (!access.ok()) co_return Wrap(access.error(), "签发 access_token 失败");
  auto refresh = jwtkit::NewRefreshToken();
  if (!refresh.ok()) co_return refresh.error();
  refreshSession next = old;
  next.IssuedAt = now;
  const std::string key = refreshSessionKey(refresh->hash);
  const std::string value = encodeRefreshSession(next);
  auto stored = co_await kv.SetNXAsync(ctx, key, value, kRefreshTTL);
  if (!stored.ok()) co_return Wrap(stored.error(), "保存新 refresh 记录失败");
  if (!*stored) co_return NewError("保存新 refresh 记录冲突（SetNX 未生效），拒绝签发");
  co_return std::optional<IssuedTokens>(
      IssuedTokens{std::move(*access), std::move(refresh->raw), kAccessTTLSeconds});
}

}  // namespace

Task<http::Response> handleTokenRefresh(const http::Request& r, Context& ctx, const authDeps& d) {
  if (r.method != "POST") co_return answer::postOnly();
  std::string_view reqID = r.Header("X-Request-Id");
  int64_t now = http::serverNow();
  if (!d.kv || d.jwtSecret.empty()) {
    log::Printf("WARN: {}: 未接线（kv={}, jwtSecret={} 字节）→ 拒绝刷新, req_id={}", kPath, d.kv == nullptr,
                d.jwtSecret.size(), reqID);
    co_return answer::writeAnswer(answer::RefreshNotWired, reqID, now);
  }
  std::string refreshToken;
  json::Fields f;
  f.Str("refresh_token", &refreshToken);
  if (r.bodyTooLarge || f.Decode(r.body, json::Mode::FirstValue)) {
    co_return answer::writeAnswer(answer::BodyUnreadable, reqID, now);
  }
  if (refreshToken.empty()) co_return answer::writeAnswer(answer::MissingRefreshToken, reqID, now);

  std::string hash = jwtkit::HashRefresh(refreshToken);
  auto session = co_await loadRefreshSession(ctx, *d.kv, hash);
  if (auto* reason = std::get_if<std::string>(&session)) {
    log::Printf("INFO: {}: refresh 失效 account_hint=hash:{}… ({}), req_id={}", kPath, hashHint(hash),
                *reason, reqID);
    co_return writeRefreshInvalid(reqID, now);
  }
  const refreshSession& rec = std::get<refreshSession>(session);

  auto revoked = co_await kvRevoker(d.kv.get()).RevokedSinceAsync(ctx, rec.AccountID, rec.IssuedAt);
  if (!revoked.ok()) {
    log::Printf("WARN: {}: 吊销状态查询失败 account_id={} hash:{}… ({}), req_id={}", kPath, rec.AccountID,
                hashHint(hash), revoked.error().message(), reqID);
    co_return writeRefreshInvalid(reqID, now);
  }
  if (*revoked) {
    log::Printf("INFO: {}: 命中吊销 account_id={}, req_id={}", kPath, rec.AccountID, reqID);
    co_return writeRefreshInvalid(reqID, now);
  }

  auto tokens = co_await rotateRefresh(ctx, *d.kv, d.jwtSecret, hash, rec, now);
  if (!tokens.ok()) {
    log::Printf("ERROR: {}: 轮转失败 account_id={} hash:{}… ({}), req_id={}", kPath, rec.AccountID,
                hashHint(hash), tokens.error().message(), reqID);
    co_return answer::writeAnswer(answer::AuthFailure, reqID, now);
  }
  if (!tokens->has_value()) {
    log::Printf("INFO: {}: refresh 失效 account_hint=hash:{}… ({}), req_id={}", kPath, hashHint(hash),
                kNotFound, reqID);
    co_return writeRefreshInvalid(reqID, now);
  }
  log::Printf("INFO: {}: 轮转成功 account_id={} identity_id={}, req_id={}", kPath, rec.AccountID,
              rec.IdentityID, reqID);
  json::Writer w;
  w.BeginObject()
      .Field("access_token", (*tokens)->accessToken)
      .Field("refresh_token", (*tokens)->refreshToken)
      .Field("expires_in", (*tokens)->expiresIn)
      .EndObject();
  co_return answer::writeAnswer(answer::OK, reqID, now, w.Take());
}

}  // namespace ht::auth
