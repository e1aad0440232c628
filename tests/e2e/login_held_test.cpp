// Logins waiting on a WeChat that never answers, on the real binary with MariaDB and Redis: they
// hold no thread, so all of them reach WeChat at once and other routes keep answering meanwhile;
// each ends at the WeChat exchange's deadline with the answer for a failed exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/json.h"
#include "jwtkit/jwt.h"
#include "testutil/mysql_fixture.h"
#include "testutil/server_process.h"
#include "wechatlogin/fake_wechat.h"

namespace ht::testutil {
namespace {

using std::chrono::milliseconds;

constexpr const char* kJwtSecret = "e2e-held-jwt-secret-0123456789abc";
// More logins than the server has worker threads (64).
constexpr int kLogins = 100;
// The WeChat exchange's own deadline (5 s) plus a margin; well inside the request's 10 s.
constexpr milliseconds kLoginWithin{8000};
// Well short of WeChat's 5 s, which is when a server with its threads held by the logins would
// answer; room enough for the wallet read's first connection to MariaDB on a busy machine.
constexpr milliseconds kAtOnce{2000};

int64_t envelopeCode(const HttpResponse& r) {
  auto v = json::Parse(r.body);
  if (!v.ok()) return -1;
  auto* c = v->Find("code");
  return c ? *json::ToInt(*c) : -1;
}

std::string envelopeMsg(const HttpResponse& r) {
  auto v = json::Parse(r.body);
  if (!v.ok()) return "";
  auto* m = v->Find("msg");
  return m ? m->text : "";
}

TEST(LoginHeldByWechat, WaitingLoginsHoldNoThread) {
  const char* redis = std::getenv("HT_TEST_REDIS_ADDR");
  auto tdb = TestDatabase::Create("login_held_e2e");
  if (!tdb || !redis || !*redis) GTEST_SKIP() << "needs HT_TEST_MYSQL_* and HT_TEST_REDIS_ADDR";

  std::atomic<int> arrived{0};
  FakeHTTPServer wechat([&](const std::string&) {
    arrived++;
    return FakeReply{"", true};
  });
  const config::Config& c = tdb->config();
  ServerProcess srv(WithDatabase(c, {{"APP_ENV", "test"},
                                     {"REDIS_ADDR", redis},
                                     {"JWT_SECRET", kJwtSecret},
                                     {"WECHAT_APP_ID", "wx_e2e_held"},
                                     {"WECHAT_APP_SECRET", "e2e-held-wx-secret"},
                                     {"WECHAT_API_BASE_URL", wechat.BaseURL()}}));
  ASSERT_TRUE(srv.Start()) << srv.Log();

  // How many logins had reached WeChat when the first answer came back: with a thread held per
  // waiting login, the first answers (at WeChat's deadline) would come with only as many as the
  // server has threads.
  std::atomic<int> arrivedAtFirstAnswer{-1};
  std::vector<HttpResponse> answers(kLogins);
  std::vector<std::thread> clients;
  const std::string tag = std::to_string(getpid());
  for (int i = 0; i < kLogins; i++) {
    clients.emplace_back([&, i] {
      const std::string body = R"({"code":"held)" + std::to_string(i) + R"(","device_fp":"held-)" + tag +
                               "-" + std::to_string(i) + R"(","param_version":"2.4.0"})";
      answers[i] = HttpDoWithin(kLoginWithin, "127.0.0.1", srv.Port(), "POST", "/v1/auth/wechat/login",
                                {{"Content-Type", "application/json"}}, body);
      int none = -1;
      arrivedAtFirstAnswer.compare_exchange_strong(none, arrived.load());
    });
  }

  // While they wait: the health check and a wallet read answer at once.
  for (int i = 0; i < 40 && arrived.load() < kLogins; i++) std::this_thread::sleep_for(milliseconds(50));
  auto health = HttpDoWithin(kAtOnce, "127.0.0.1", srv.Port(), "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  const int64_t now = time(nullptr);
  auto token = jwtkit::Sign(kJwtSecret, {4242, 4243, 0, "jti-held", "access", now, now + 3600});
  ASSERT_TRUE(token.ok());
  auto wallet = HttpDoWithin(kAtOnce, "127.0.0.1", srv.Port(), "GET", "/v1/wallet",
                             {{"Authorization", "Bearer " + *token}});
  EXPECT_EQ(wallet.status, 200) << wallet.body;
  EXPECT_EQ(envelopeCode(wallet), 0) << wallet.body;

  for (auto& t : clients) t.join();
  EXPECT_EQ(arrivedAtFirstAnswer.load(), kLogins);
  for (int i = 0; i < kLogins; i++) {
    const HttpResponse& r = answers[i];
    ASSERT_NE(r.status, 0) << "login " << i << " got no answer within WeChat's deadline and a margin";
    // The answer for a code WeChat would not exchange.
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(envelopeCode(r), 2001) << r.body;
    EXPECT_EQ(envelopeMsg(r), "微信授权已失效，请重新登录") << r.body;
  }
}

}  // namespace
}  // namespace ht::testutil
