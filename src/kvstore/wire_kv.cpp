/*
 * Chooses the store once at start. With no Redis address configured, it returns the memory store
 * and fallback warnings. Otherwise it builds a Redis client and pings it within three seconds. A
 * failed ping closes the client and falls back to memory, with the address and the error in the
 * warning; a successful one returns the client with no warnings.
 */
#include "kvstore/wire_kv.h"

#include <fmt/format.h>

#include "core/context.h"
#include "kvstore/memory.h"
#include "kvstore/redis.h"

namespace ht::kvstore {

std::vector<std::string> memKVWarnings(const config::Config& cfg, std::string_view reason) {
  std::vector<std::string> out;
  out.push_back(fmt::format("{}，已退回单实例内存态：幂等 / 限流 / token 吊销在多实例部署下失效", reason));
  if (cfg.AppEnv == "prod" || cfg.AppEnv == "pre") {
    out.emplace_back(
        "🔴 prod 使用单实例内存态 KV：多实例部署时幂等失效，同一笔签到 / 金币会**重复发放**（资损），"
        "必须配置 REDIS_ADDR 后重启");
  }
  return out;
}

WiredKV wireKV(const config::Config& cfg) {
  if (cfg.RedisAddr.empty()) {
    return {NewMemory(), true, memKVWarnings(cfg, "未配置 REDIS_ADDR，使用单实例内存态")};
  }
  constexpr auto kTimeout = std::chrono::seconds(3);
  auto client = NewRedis(cfg.RedisAddr, cfg.RedisPass, cfg.RedisDB, kTimeout);
  Context ctx = Context::Background().WithTimeout(kTimeout);
  if (Error err = client->Ping(ctx)) {
    (void)client->Close();
    return {NewMemory(), true,
            memKVWarnings(cfg, fmt::format("Redis 不可达（addr={}）: {}", cfg.RedisAddr, err.message()))};
  }
  return {client, false, {}};
}

}  // namespace ht::kvstore
