#include "auth/login.h"

#include <openssl/evp.h>

#include <thread>

#include "answer/answer.h"
#include "auth/live_wechat.h"
#include "core/json.h"
#include "core/log.h"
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
  Result<wechatlogin::IssuedTokens> Issue(const Context& ctx, int64_t accountID, int64_t identityID,
                                          int riskLevel) override {
    auto t = inner_->Issue(ctx, accountID, identityID, riskLevel);
    if (!t.ok()) return t.error();
    return wechatlogin::IssuedTokens{std::move(t->accessToken), std::move(t->refreshToken), t->expiresIn};
  }
  Error RevokeAll(const Context& ctx, int64_t accountID) override {
    return inner_->RevokeAll(ctx, accountID);
  }

 private:
  std::shared_ptr<auth::TokenIssuer> inner_;
};

}  // namespace

bool validInviteCode(std::string_view code) {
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
  return "auth:lock:" + HexEncode(std::string_view(reinterpret_cast<const char*>(md), 16));
}

Error kvLocker::WithLock(const Context& ctx, const std::string& key, std::chrono::nanoseconds ttl,
                         const std::function<Error()>& fn) {
  const std::string k = storeKey(key);
  auto owner = jwtkit::NewJTI();
  if (!owner.ok()) return owner.error();
  // A holder's lock lapses after ttl, so waiting twice that long only fails under a pile-up.
  const auto giveUp = std::chrono::steady_clock::now() + 2 * ttl;
  for (;;) {
    auto got = kv_->SetNX(ctx, k, *owner, ttl);
    if (!got.ok()) return Wrap(got.error(), "kvLocker: 加锁失败");
    if (*got) break;
    if (auto err = ctx.Err()) return err;
    if (std::chrono::steady_clock::now() >= giveUp) return errLockBusy;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Error result = fn();
  // Released even when the request is gone, and only while still ours: after ttl the key may
  // belong to the next holder.
  const Context bg = Context::Background();
  auto held = kv_->Get(bg, k);
  if (held.ok() && *held == *owner) (void)kv_->Del(bg, k);
  return result;
}

Result<bool> kvIdempotency::Once(const Context& ctx, const std::string& key, std::chrono::nanoseconds ttl) {
  return kv_->SetNX(ctx, "auth:idem:" + key, "1", ttl);
}

http::Response handleWechatLogin(const http::Request& r, Context& ctx, const authDeps& d) {
  if (r.method != "POST") return answer::postOnly();
  std::string_view reqID = r.Header("X-Request-Id");
  const int64_t now = http::serverNow();
  // The credentials are looked at per request: the admin console may set them while we run.
  if (!d.svc || (d.cfg && wechatCredsMissing(d.cfg->Wechat.Get()))) {
    return answer::writeAnswer(answer::LoginNotWired, reqID, now);
  }

  reqBody b;
  json::Fields f;
  f.Str("code", &b.code).Str("device_fp", &b.deviceFP).Str("invite_code", &b.inviteCode);
  f.Str("param_version", &b.paramVersion);
  if (r.bodyTooLarge || f.Decode(r.body, json::Mode::FirstValue)) {
    return answer::writeAnswer(answer::BodyUnreadable, reqID, now);
  }
  if (b.code.empty() || b.deviceFP.empty()) {
    const char* missing = b.code.empty() && b.deviceFP.empty() ? "code, device_fp"
                          : b.code.empty()                     ? "code"
                                                               : "device_fp";
    std::string msg = std::string("缺少必填字段: ") + missing;
    return answer::writeAnswer({400, answer::codeBadParam, msg}, reqID, now);
  }
  if (b.paramVersion.empty()) return answer::writeAnswer(answer::MissingParamVersion, reqID, now);
  if (!b.inviteCode.empty() && !validInviteCode(b.inviteCode)) {
    return answer::writeAnswer(answer::BadInviteCode, reqID, now);
  }

  if (d.limiter) {
    auto dec =
        d.limiter->Allow(ctx, ratelimit::LoginDeviceKey(b.deviceFP), kLoginAttemptsPerWindow, kLoginWindow);
    if (dec.err) log::Printf("WARN: {}: 限流存储故障，fail-open 放行: err={}", kPath, dec.err.message());
    if (!dec.allowed) {
      return answer::writeAnswer(answer::TooFrequent, reqID, now, "null", dec.retryAfter);
    }
  }

  wechatlogin::LoginOutcome out = d.svc->Login(ctx, b.code, b.deviceFP);
  if (out.result && out.result->Conflict) {
    const wechatlogin::ConflictInfo& c = *out.result->Conflict;
    json::Writer w;
    w.BeginObject().Key("conflict");
    wechatlogin::writeConflict(w, c);
    w.EndObject();
    return answer::writeAnswer({409, c.Code, c.Message}, reqID, now, w.Take());
  }
  if (out.err || !out.result) {
    int code = wechatlogin::CodeOf(out.err);
    if (code <= 0) {
      log::Printf("ERROR: {}: {}", kPath, out.err ? out.err.message() : std::string("登录无结果"));
      return answer::writeAnswer(answer::AuthFailure, reqID, now);
    }
    return answer::writeAnswer({answer::httpStatusForCode(code), code, out.err.message()}, reqID, now);
  }

  const wechatlogin::LoginResult& res = *out.result;
  if (!b.inviteCode.empty() && res.IsNewUser && d.invite) {
    if (auto err = d.invite->Resolve(ctx, res.AccountID, true, b.inviteCode)) {
      log::Printf("WARN: {}: 邀请码处理失败（已登录，不阻断）: {}", kPath, err.message());
    }
  }
  json::Writer w;
  w.BeginObject();
  wechatlogin::writeLoginFields(w, res);
  w.Field("param_version", b.paramVersion).EndObject();
  return answer::writeAnswer(answer::OK, reqID, now, w.Take());
}

}  // namespace ht::auth
