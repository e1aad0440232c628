/*
 * Assembles the authentication dependencies once at start and collects each problem as a warning
 * for the caller. Two bundles grow side by side: bare holds only the config and a no-op invite
 * resolver, while d gains the store, secret, limiter and login service. Any setup judged unsafe
 * returns bare instead of d, so requests then find no store or secret.
 */
#include "auth/wire_auth.h"

#include <openssl/rand.h>

#include "auth/live_wechat.h"
#include "auth/login.h"
#include "auth/token_issuer.h"
#include "authapp/mem_repo.h"
#include "authapp/repo.h"
#include "core/log.h"
#include "core/strings.h"
#include "db/db.h"
#include "kvstore/wire_kv.h"

namespace ht::auth {

Task<Error> noopResolver::Resolve(const Context&, int64_t accountID, bool isNewUser,
                                  const std::string& inviteCode) {
  // Logs only the code's length, not its text, and reports success while storing nothing.
  log::Printf("INFO: 收到邀请码(len={}, account_id={}, is_new_user={})：邀请体系未接线，本次不落库", inviteCode.size(),
              accountID, isNewUser);
  co_return Error{};
}

WiredAuth wireAuth(std::shared_ptr<config::Config> cfg) {
  WiredAuth out;
  auto& w = out.warnings;
  authDeps bare;
  bare.cfg = cfg;
  bare.invite = std::make_shared<noopResolver>();
  authDeps d = bare;
  bool failed = false;
  const std::string& env = cfg->AppEnv;
  const bool prodLike = env == "prod" || env == "pre";

  // Missing WeChat credentials only keep logins from running (the login endpoint checks them on
  // every request, so credentials set later in the admin console take effect at once); refresh
  // and the protected routes work as usual.
  const config::WechatSlot::Creds creds = cfg->Wechat.Get();
  // Missing or placeholder credentials only add a warning; failed stays unset, so the store and
  // secret are still wired.
  if (creds.appID.empty() || creds.appID == "wx_dev_sandbox") {
    w.emplace_back("WECHAT_APP_ID 未配置或仍是占位值 wx_dev_sandbox：/v1/auth/wechat/login 将返回 503");
  }
  if (creds.appSecret.empty()) {
    w.emplace_back("WECHAT_APP_SECRET 未配置：/v1/auth/wechat/login 将返回 503");
  }
  auto wx = newLiveWechat(cfg);

  auto kv = kvstore::wireKV(*cfg);
  w.insert(w.end(), kv.warnings.begin(), kv.warnings.end());
  d.kv = kv.store;
  // An in-memory store is refused only in prod or pre, where each instance would hold its own
  // copy; dev and test keep it.
  if (kv.memory && prodLike) {
    w.emplace_back(
        "🔴 prod/pre 使用单实例内存态 KV：多实例部署时幂等失效，同一笔签到 / 金币会**重复发放**（资损），"
        "/v1/auth/wechat/login 已停用（503/9001）；必须配置 REDIS_ADDR 且 Redis 可达后重启");
    failed = true;
  }

  std::string secret = cfg->JwtSecret;
  if (secret.empty()) {
    if (env == "dev" || env == "test") {
      unsigned char buf[32];
      if (RAND_bytes(buf, sizeof buf) != 1) {
        w.emplace_back("JWT_SECRET 未配置且加密随机源不可用（RAND_bytes failed）：/v1/auth/wechat/login 将返回 503");
        failed = true;
      } else {
        // 32 random bytes as hex: a 64-character secret that lasts only as long as the process.
        secret = HexEncode(std::string_view(reinterpret_cast<char*>(buf), sizeof buf));
        w.emplace_back("JWT_SECRET 未配置，dev/test 已用临时随机密钥：重启后所有已签发 token 失效");
      }
    } else {
      w.emplace_back("JWT_SECRET 未配置（pre/prod 不允许使用临时随机密钥）：/v1/auth/wechat/login 将返回 503/9001");
      failed = true;
    }
  }
  d.jwtSecret = secret;
  std::shared_ptr<tokenIssuer> issuer;
  // No issuer is built on a failed setup, since the bundle returned below is bare anyway.
  if (!failed) issuer = newTokenIssuer(secret, d.kv);

  std::shared_ptr<wechatlogin::Repo> repo;
  if (auto opened = db::Open(*cfg); opened.ok()) {
    repo = authapp::NewRepo(*opened);
  } else {
    w.emplace_back("MySQL 不可用（未启用 mysql_driver 构建选项时不注册 MySQL 客户端）: " +
                   opened.error().message());
  }
  if (!repo) {
    if (prodLike) {
      w.emplace_back(
          "prod 缺 MySQL Repo（driver 未注册或 DSN 不可用）：/v1/auth/wechat/login 已停用，返回 "
          "503/9001，禁止内存态伪造账号");
      // Returns before the limiter is made, so a missing repository in prod or pre yields the bare
      // bundle even if everything else succeeded.
      out.deps = bare;
      return out;
    }
    w.emplace_back("MySQL 不可用，dev/test 已退回内存态 Repo：进程重启数据全丢，仅用于联调，禁止上 prod");
    repo = authapp::newMemAuthRepo();
  }

  // The limiter is set on d only, so the failed branch below drops it along with everything else.
  d.limiter = ratelimit::New(d.kv);

  if (failed) {
    out.deps = bare;
    return out;
  }
  d.svc = wechatlogin::NewService(repo, wx, loginTokenIssuer(issuer), std::make_shared<kvIdempotency>(d.kv),
                                  std::make_shared<kvLocker>(d.kv), nullptr, SysClock::now,
                                  wechatlogin::Config{2, 7, 30, 24});
  out.deps = d;
  return out;
}

}  // namespace ht::auth
