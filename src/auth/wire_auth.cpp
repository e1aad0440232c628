#include "auth/wire_auth.h"

#include <openssl/rand.h>

#include "auth/token_issuer.h"
#include "core/log.h"
#include "core/strings.h"
#include "kvstore/wire_kv.h"

namespace ht::auth {

Error noopResolver::Resolve(const Context&, int64_t accountID, bool isNewUser, const std::string& inviteCode) {
  log::Printf("INFO: 收到邀请码(len={}, account_id={}, is_new_user={})：邀请体系未接线，本次不落库", inviteCode.size(),
              accountID, isNewUser);
  return {};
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

  auto kv = kvstore::wireKV(*cfg);
  w.insert(w.end(), kv.warnings.begin(), kv.warnings.end());
  d.kv = kv.store;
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
  if (!failed) issuer = newTokenIssuer(secret, d.kv);

  d.limiter = ratelimit::New(d.kv);

  if (failed) {
    out.deps = bare;
    return out;
  }
  out.deps = d;
  return out;
}

}  // namespace ht::auth
