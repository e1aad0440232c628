// Token refresh through the real binary, with refresh records in real Redis.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "auth/token_issuer.h"
#include "core/json.h"
#include "kvstore/redis.h"
#include "testutil/server_process.h"

namespace ht::testutil {
namespace {

// Starts one server on the Redis named by HT_TEST_REDIS_ADDR and issues sessions directly through
// tokenIssuer, signed with the same kSecret and stored in that Redis, so the server accepts them
// as if a login had made them. The tests check one rotation and then refusal of the spent token, a
// 405 guard, an oversized body, a log with no token, secret or token hash in it, and that twenty
// parallel refreshes of one token rotate only once. A prod start with no secret must refuse
// refreshes with 503.
const std::string kSecret = "e2e-refresh-secret-value";

std::string redisAddr() {
  const char* a = std::getenv("HT_TEST_REDIS_ADDR");
  return a ? a : "";
}

std::map<std::string, std::string> envWithRedis() {
  return {{"APP_ENV", "dev"}, {"REDIS_ADDR", redisAddr()}, {"JWT_SECRET", kSecret},
          {"DB_PORT", std::to_string(FreePort())}};
}

json::Value body(const HttpResponse& r) {
  auto v = json::Parse(r.body);
  // A body that does not parse yields a default Value, not an error.
  return v.ok() ? *v : json::Value{};
}

class RefreshE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With no Redis address srv_ stays null; SetUp skips each test before anything uses it.
    if (redisAddr().empty()) return;
    srv_ = new ServerProcess(envWithRedis());
    ASSERT_TRUE(srv_->Start()) << srv_->Log();
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }
  void SetUp() override {
    if (redisAddr().empty()) GTEST_SKIP() << "HT_TEST_REDIS_ADDR not set";
    kv_ = kvstore::NewRedis(redisAddr(), "", 0, std::chrono::seconds(3));
  }
  // A session as a login would leave it.
  auth::IssuedTokens login(int64_t account) {
    // Identity 3 here is what the rotation log line checked at the end of the first test expects.
    auto t = auth::tokenIssuer(kSecret, kv_).Issue(Context::Background(), account, 3, 0);
    EXPECT_TRUE(t.ok());
    return *t;
  }
  HttpResponse refresh(const std::string& token) {
    return srv_->Do("POST", "/v1/auth/token/refresh", R"({"refresh_token":")" + token + R"("})",
                    {{"X-Request-Id", "e2e-req"}});
  }
  static ServerProcess* srv_;
  std::shared_ptr<kvstore::Store> kv_;
};
ServerProcess* RefreshE2E::srv_ = nullptr;

TEST_F(RefreshE2E, RotationReuseAndNoSecretsInTheLog) {
  auto t = login(880001);
  auto r = refresh(t.refreshToken);
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = body(r);
  EXPECT_EQ(v.Find("req_id")->text, "e2e-req");
  const json::Value* data = v.Find("data");
  ASSERT_NE(data, nullptr);
  std::string access = data->Find("access_token")->text, next = data->Find("refresh_token")->text;
  // 7200 seconds is a two-hour access token lifetime.
  EXPECT_EQ(data->Find("expires_in")->text, "7200");

  // After rotation the original token is spent, so reusing it gets 401 with code 2003, while its
  // successor still works once.
  auto again = refresh(t.refreshToken);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(body(again).Find("code")->text, "2003");
  EXPECT_EQ(refresh(next).status, 200);

  auto get = srv_->Do("GET", "/v1/auth/token/refresh");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.Header("Allow"), "POST");
  EXPECT_EQ(get.body, "");
  // A 9000-character token inside the body is refused with 400 and the body-parse failure message.
  auto big = srv_->Do("POST", "/v1/auth/token/refresh", R"({"refresh_token":")" + std::string(9000, 'a') + R"("})");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(body(big).Find("msg")->text, "请求体解析失败");

  std::string log = srv_->Log();
  // The stored hash of the refresh token must not leak either, not only the raw tokens and the
  // secret.
  for (const std::string& s : {t.refreshToken, next, access, kSecret, jwtkit::HashRefresh(t.refreshToken)}) {
    EXPECT_EQ(log.find(s), std::string::npos) << "leaked into the log: " << s;
  }
  EXPECT_NE(log.find("轮转成功 account_id=880001 identity_id=3, req_id=e2e-req"), std::string::npos) << log;
}

TEST_F(RefreshE2E, ParallelUseOfOneTokenRotatesOnce) {
  auto t = login(880002);
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  // All twenty threads send the same token; exactly one may get 200 and the other nineteen 401.
  for (int i = 0; i < 20; i++) {
    threads.emplace_back([&] {
      auto r = refresh(t.refreshToken);
      if (r.status == 200) ok++;
      if (r.status == 401) refused++;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 19);
}

TEST(RefreshWiring, BareBundleAnswers503) {
  // prod without a token secret: the whole bundle is withheld.
  ServerProcess p({{"APP_ENV", "prod"}, {"REDIS_ADDR", ""}, {"DB_PORT", std::to_string(FreePort())}});
  ASSERT_TRUE(p.Start()) << p.Log();
  auto r = p.Do("POST", "/v1/auth/token/refresh", R"({"refresh_token":"x"})", {{"X-Request-Id", "nw"}});
  EXPECT_EQ(r.status, 503);
  auto v = json::Parse(r.body);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Find("code")->text, "9001");
  EXPECT_EQ(v->Find("msg")->text, "刷新服务未接线（缺 KV 存储或 JWT 密钥）");
  EXPECT_TRUE(p.LogHas("WARN: /v1/auth/token/refresh: 未接线（kv=true, jwtSecret=0 字节）→ 拒绝刷新, req_id=nw"))
      << p.Log();
  // Protected routes refuse everything in that state.
  EXPECT_EQ(p.Get("/v1/wallet", {{"Authorization", "Bearer x.y.z"}}).status, 401);
}

}  // namespace
}  // namespace ht::testutil
