/*
 * Serves the WeChat login and supplies the store-backed pieces the login service runs on. The
 * handler checks wiring, body and invite code, applies the per-device limit, then hands the code
 * and fingerprint to the service. A conflict maps to 409, a coded error to its status, anything
 * else to a generic failure. A new user's invite code then goes to the resolver without blocking
 * the login.
 */
#include "auth/login.h"

#include <openssl/evp.h>

#include "answer/answer.h"
#include "auth/live_wechat.h"
#include "core/json.h"
#include "core/log.h"
#include "core/loop.h"
#include "core/strings.h"
#include "http/envelope.h"
#include "jwtkit/jwt.h"
#include "ratelimit/limiter.h"
#include "wechatlogin/model.h"

namespace ht::auth {

const Error errLockBusy = NewError("kvLocker: 等待锁超时");

namespace {

constexpr const char* kPath = "/v1/auth/wechat/login";

struct reqBody {
  std::string code;
  std::string deviceFP;
  std::string inviteCode;
  std::string paramVersion;
};

class loginIssuer final : public wechatlogin::TokenIssuer {
 public:
  explicit loginIssuer(std::shared_ptr<auth::TokenIssuer> inner) : inner_(std::move(inner)) {}
  Task<Result<wechatlogin::IssuedTokens>> Issue(const Context& ctx, int64_t accountID, int64_t identityID,
                                                int riskLevel) override {
    auto t = co_await inner_->IssueAsync(ctx, accountID, identityID, riskLevel);
    if (!t.ok()) co_return t.error();
    co_return wechatlogin::IssuedTokens{std::move(t->accessToken), std::move(t->refreshToken), t->expiresIn};
  }
  Error RevokeAll(const Context& ctx, int64_t accountID) override {
    return inner_->RevokeAll(ctx, accountID);
  }

 private:
  std::shared_ptr<auth::TokenIssuer> inner_;
};

}  // namespace

bool validInviteCode(std::string_view code) {
  // Example: "AB12cd" passes; "AB12c" (5 characters) and "AB12-cd" (a hyphen) fail. Bytes outside
  // the ASCII ranges fail too.
  if (code.size() < 6 || code.size() > 8) return false;
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::shared_ptr<wechatlogin::TokenIssuer> loginTokenIssuer(std::shared_ptr<TokenIssuer> issuer) {
  return std::make_shared<loginIssuer>(std::move(issuer));
}

std::string kvLocker::storeKey(std::string_view key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), md, &n, EVP_sha256(), nullptr);
  // Only the first 16 digest bytes are kept, as 32 hex characters, so a key of any length becomes
  // a 42-character store key.
  return "auth:lock:" + HexEncode(std::string_view(reinterpret_cast<const char*>(md), 16));
}

Task<Error> kvLocker::WithLock(const Context& ctx, const std::string& key, std::chrono::nanoseconds ttl,
                               const Body& fn) {
  const std::string k = storeKey(key);
  // A new id per call marks this holder, so the release can tell its own lock from one taken after
  // expiry.
  auto owner = jwtkit::NewJTI();
  if (!owner.ok()) co_return owner.error();
  // A holder's lock lapses after ttl, so waiting twice that long only fails under a pile-up.
  const auto giveUp = std::chrono::steady_clock::now() + 2 * ttl;
  for (;;) {
    // SetNX succeeds only when the key is absent; a store error ends the wait at once, without
    // retrying.
    auto got = co_await kv_->SetNXAsync(ctx, k, *owner, ttl);
    if (!got.ok()) co_return Wrap(got.error(), "kvLocker: 加锁失败");
    if (*got) break;
    // Cancellation is checked between attempts, which are 10 ms apart, so a departed client stops
    // polling.
    if (auto err = ctx.Err()) co_return err;
    if (std::chrono::steady_clock::now() >= giveUp) co_return errLockBusy;
    co_await Sleep(std::chrono::milliseconds(10));
  }
  // The body's error is what the caller gets; the outcome of the release is not reported.
  Error result = co_await fn();
  // Released even when the client has gone, and only while still ours: after ttl the key may
  // belong to the next holder. The release keeps the request's deadline, with a moment's grace so
  // that a request that used all its time still frees the lock while the store answers; a store
  // that has stopped answering costs that moment, not its own timeouts, and the key lapses.
  const Context rel = ctx.Outliving(kReleaseGrace);
  auto released = co_await kv_->RemoveIfHoldsAsync(rel, k, *owner);
  if (!released.ok()) {
    // A Redis that refuses scripts (some managed ones do) still gets the lock back, in two steps.
    auto held = co_await kv_->GetAsync(rel, k);
    // Deleted only while the stored value is still this owner; the delete's error is ignored,
    // since the key lapses after ttl.
    if (held.ok() && *held == *owner) {
      Error removed = co_await kv_->DelAsync(rel, k);
      (void)removed;
    }
  }
  co_return result;
}

Task<Result<bool>> kvIdempotency::Once(const Context& ctx, const std::string& key,
                                       std::chrono::nanoseconds ttl) {
  const std::string k = "auth:idem:" + key;
  // True the first time within ttl and false while the "1" mark stays; unlike the lock, the key is
  // stored unhashed.
  co_return co_await kv_->SetNXAsync(ctx, k, "1", ttl);
}

Task<http::Response> handleWechatLogin(const http::Request& r, Context& ctx, const authDeps& d) {
  if (r.method != "POST") co_return answer::postOnly();
  std::string_view reqID = r.Header("X-Request-Id");
  const int64_t now = http::serverNow();
  // The credentials are looked at per request: the admin console may set them while we run.
  if (!d.svc || (d.cfg && wechatCredsMissing(d.cfg->Wechat.Get()))) {
    co_return answer::writeAnswer(answer::LoginNotWired, reqID, now);
  }

  reqBody b;
  json::Fields f;
  f.Str("code", &b.code).Str("device_fp", &b.deviceFP).Str("invite_code", &b.inviteCode);
  f.Str("param_version", &b.paramVersion);
  if (r.bodyTooLarge || f.Decode(r.body, json::Mode::FirstValue)) {
    co_return answer::writeAnswer(answer::BodyUnreadable, reqID, now);
  }
  if (b.code.empty() || b.deviceFP.empty()) {
    // Names whichever required fields are empty: both empty gives "code, device_fp".
    const char* missing = b.code.empty() && b.deviceFP.empty() ? "code, device_fp"
                          : b.code.empty()                     ? "code"
                                                               : "device_fp";
    std::string msg = std::string("缺少必填字段: ") + missing;
    co_return answer::writeAnswer(answer::Answer{400, answer::codeBadParam, msg}, reqID, now);
  }
  if (b.paramVersion.empty()) co_return answer::writeAnswer(answer::MissingParamVersion, reqID, now);
  // The invite code is optional, but a malformed one refuses the whole login before the rate limit
  // counts it.
  if (!b.inviteCode.empty() && !validInviteCode(b.inviteCode)) {
    co_return answer::writeAnswer(answer::BadInviteCode, reqID, now);
  }

  if (d.limiter) {
    const std::string limitKey = ratelimit::LoginDeviceKey(b.deviceFP);
    auto dec = co_await d.limiter->AllowAsync(ctx, limitKey, kLoginAttemptsPerWindow, kLoginWindow);
    // A store failure is only logged; whether the attempt goes on depends on dec.allowed alone.
    if (dec.err) log::Printf("WARN: {}: 限流存储故障，fail-open 放行: err={}", kPath, dec.err.message());
    if (!dec.allowed) {
      co_return answer::writeAnswer(answer::TooFrequent, reqID, now, "null", dec.retryAfter);
    }
  }

  wechatlogin::LoginOutcome out = co_await d.svc->Login(ctx, b.code, b.deviceFP);
  // A conflict is checked before err: it is answered 409 with the service's code and message and
  // its details under "conflict".
  if (out.result && out.result->Conflict) {
    const wechatlogin::ConflictInfo& c = *out.result->Conflict;
    json::Writer w;
    w.BeginObject().Key("conflict");
    wechatlogin::writeConflict(w, c);
    w.EndObject();
    co_return answer::writeAnswer(answer::Answer{409, c.Code, c.Message}, reqID, now, w.Take());
  }
  if (out.err || !out.result) {
    int code = wechatlogin::CodeOf(out.err);
    // A positive code is a classified error, sent with its message and mapped status. Other
    // errors, and a missing result with no error, are logged and get the generic failure.
    if (code <= 0) {
      log::Printf("ERROR: {}: {}", kPath, out.err ? out.err.message() : std::string("登录无结果"));
      co_return answer::writeAnswer(answer::AuthFailure, reqID, now);
    }
    co_return answer::writeAnswer(answer::Answer{answer::httpStatusForCode(code), code, out.err.message()},
                                  reqID, now);
  }

  const wechatlogin::LoginResult& res = *out.result;
  // Only a new account with a code and a resolver; on failure the login still succeeds.
  if (!b.inviteCode.empty() && res.IsNewUser && d.invite) {
    Error err = co_await d.invite->Resolve(ctx, res.AccountID, true, b.inviteCode);
    if (err) {
      log::Printf("WARN: {}: 邀请码处理失败（已登录，不阻断）: {}", kPath, err.message());
    }
  }
  json::Writer w;
  w.BeginObject();
  wechatlogin::writeLoginFields(w, res);
  w.Field("param_version", b.paramVersion).EndObject();
  co_return answer::writeAnswer(answer::OK, reqID, now, w.Take());
}

}  // namespace ht::auth
