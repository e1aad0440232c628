/*
 * Checks how wireKV picks the key-value store from a config. Without a Redis address, or when
 * Redis cannot be dialled or rejects AUTH, it returns a Memory store with memory set and a warning
 * giving the reason. With a reachable Redis it returns a Redis store and no warnings. For envs pre
 * and prod, the prod warning is appended after the reason.
 */
#include "kvstore/wire_kv.h"

#include <gtest/gtest.h>

#include "kvstore/memory.h"
#include "kvstore/redis.h"
#include "kvstore/support.h"

namespace ht::kvstore {
namespace {

const std::string kTail = "，已退回单实例内存态：幂等 / 限流 / token 吊销在多实例部署下失效";
const std::string kProdWarning =
    "🔴 prod 使用单实例内存态 KV：多实例部署时幂等失效，同一笔签到 / 金币会**重复发放**（资损），必须配置 "
    "REDIS_ADDR 后重启";

// Every Redis field is overwritten, so nothing DefaultConfig picks for the env can leak into a
// case.
config::Config configFor(const std::string& env, const std::string& redisAddr) {
  config::Config cfg = config::DefaultConfig(env);
  cfg.AppEnv = env;
  cfg.RedisAddr = redisAddr;
  cfg.RedisPass = "";
  cfg.RedisDB = 0;
  return cfg;
}

TEST(WireKV, WithoutRedisAddrUsesMemory) {
  const struct {
    std::string env;
    bool prodWarning;
  } cases[] = {{"dev", false}, {"test", false}, {"pre", true}, {"prod", true}, {"", false}};
  // The empty env gets no prod warning, the same as dev and test.
  for (const auto& c : cases) {
    WiredKV kv = wireKV(configFor(c.env, ""));
    EXPECT_TRUE(kv.memory);
    EXPECT_NE(dynamic_cast<Memory*>(kv.store.get()), nullptr);
    std::vector<std::string> want = {"未配置 REDIS_ADDR，使用单实例内存态" + kTail};
    if (c.prodWarning) want.push_back(kProdWarning);
    EXPECT_EQ(kv.warnings, want) << c.env;
  }
}

TEST(WireKV, UnreachableRedisFallsBackToMemory) {
  // FreePort gives a port with no listener, so the dial is refused and the expected text ends in
  // connection refused.
  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  WiredKV kv = wireKV(configFor("prod", addr));
  EXPECT_TRUE(kv.memory);
  EXPECT_NE(dynamic_cast<Memory*>(kv.store.get()), nullptr);
  EXPECT_EQ(kv.warnings,
            (std::vector<std::string>{"Redis 不可达（addr=" + addr + "）: kvstore: dial " + addr +
                                          ": dial tcp " + addr + ": connect: connection refused" + kTail,
                                      kProdWarning}));
  // The fallback store must also work, not merely be returned.
  EXPECT_NO_ERR(kv.store->Set(Context::Background(), "k", "v", std::chrono::seconds(1)));
}

TEST(WireKV, ReachableRedisIsUsed) {
  const std::string addr = testing::TestRedisAddr();
  if (addr.empty()) GTEST_SKIP() << "HT_TEST_REDIS_ADDR not set";
  WiredKV kv = wireKV(configFor("prod", addr));
  EXPECT_FALSE(kv.memory);
  EXPECT_NE(dynamic_cast<Redis*>(kv.store.get()), nullptr);
  EXPECT_TRUE(kv.warnings.empty());
  EXPECT_NO_ERR(kv.store->Ping(Context::Background()));
}

TEST(WireKV, RefusedPasswordFallsBackWithoutShowingIt) {
  if (testing::TestRedisAddr().empty()) GTEST_SKIP() << "HT_TEST_REDIS_ADDR not set";
  // A private server with requirepass lets AUTH reject the wrong password, and the test is skipped
  // unless the suite runs with services.
  testing::RedisServer srv({"--requirepass", "right-password"});
  config::Config cfg = configFor("dev", srv.Addr());
  cfg.RedisPass = "wrong-password";
  WiredKV kv = wireKV(cfg);
  EXPECT_TRUE(kv.memory);
  ASSERT_EQ(kv.warnings.size(), 1u);
  EXPECT_EQ(
      kv.warnings[0].rfind("Redis 不可达（addr=" + srv.Addr() + "）: kvstore: AUTH rejected: WRONGPASS", 0),
      0u)
      << kv.warnings[0];
  // The configured password must never appear in the warning text.
  EXPECT_EQ(kv.warnings[0].find("wrong-password"), std::string::npos);
}

}  // namespace
}  // namespace ht::kvstore
