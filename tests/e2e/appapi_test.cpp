// The app routes on the real binary: registration behind authentication, the body cap, and money
// paths under concurrent requests.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "core/json.h"
#include "db/db.h"
#include "jwtkit/jwt.h"
#include "testutil/mysql_fixture.h"
#include "testutil/server_process.h"

namespace ht::testutil {
namespace {

constexpr const char* kSecret = "e2e-appapi-secret-0123456789abcdef";

const char* const kAppPaths[] = {
    "/v1/user/profile",      "/v1/wallet",           "/v1/tasks",
    "/v1/tasks/complete",    "/v1/tasks/claim",      "/v1/coin-ledger",
    "/v1/ranking",           "/v1/redpacket/groups", "/v1/signin",
    "/v1/exchange/items",    "/v1/exchange/order",   "/v1/exchange/orders",
    "/v1/exchange/order/17", "/v1/levels",           "/v1/promotion",
    "/v1/withdraw",
};
const char* const kBuiltPaths[] = {"/v1/user/profile", "/v1/wallet",      "/v1/tasks", "/v1/tasks/complete",
                                   "/v1/tasks/claim",  "/v1/coin-ledger", "/v1/signin"};

std::string token(int64_t account) {
  int64_t now = time(nullptr);
  auto t = jwtkit::Sign(
      kSecret, {account, account + 1, 0, "jti-" + std::to_string(account), "access", now, now + 3600});
  return t.ok() ? *t : "";
}

Headers auth(int64_t account) { return {{"Authorization", "Bearer " + token(account)}}; }

struct Env {
  int64_t code = -1;
  std::string msg;
};
Env envelopeOf(const HttpResponse& r) {
  Env e;
  auto v = json::Parse(r.body);
  if (!v.ok()) return e;
  if (auto* c = v->Find("code")) e.code = *json::ToInt(*c);
  if (auto* m = v->Find("msg")) e.msg = m->text;
  return e;
}

class AppAPIE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* redis = std::getenv("HT_TEST_REDIS_ADDR");
    tdb_ = TestDatabase::Create("appapi_e2e");
    if (!tdb_ || !redis || !*redis) return;
    const config::Config& c = tdb_->config();
    db_ = *db::Open(c);
    srv_ = new ServerProcess({{"APP_ENV", "dev"},
                              {"DB_HOST", c.DBHost},
                              {"DB_PORT", c.DBPort},
                              {"DB_USER", c.DBUser},
                              {"DB_PASS", c.DBPass},
                              {"DB_NAME", c.DBName},
                              {"REDIS_ADDR", redis},
                              {"JWT_SECRET", kSecret}});
    started_ = srv_->Start();
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
    db_.reset();
    tdb_.reset();
  }
  void SetUp() override {
    if (!tdb_) GTEST_SKIP() << TestDatabase::SkipReason();
    if (!srv_) GTEST_SKIP() << "HT_TEST_REDIS_ADDR not set";
    ASSERT_TRUE(started_) << srv_->Log();
  }
  void sql(const std::string& text) {
    std::string err;
    ASSERT_TRUE(tdb_->Exec(text, &err)) << err;
  }
  int64_t scalar(const std::string& query) {
    auto r = db_->QueryRow(Context::Background(), query);
    EXPECT_TRUE(r.ok()) << query << ": " << r.error().message();
    return r.ok() ? r->Int(0) : -1;
  }
  // Runs n copies of a request at once and counts the answers by envelope code.
  std::map<int64_t, int> burst(int n, const std::string& path, const std::string& body, int64_t account) {
    std::vector<std::thread> threads;
    std::vector<int64_t> codes(n, -1);
    std::atomic<bool> go{false};
    Headers h = auth(account);
    for (int i = 0; i < n; i++) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        codes[i] = envelopeOf(srv_->Do("POST", path, body, h)).code;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    std::map<int64_t, int> count;
    for (int64_t c : codes) count[c]++;
    return count;
  }

  static inline std::unique_ptr<TestDatabase> tdb_;
  static inline std::shared_ptr<db::DB> db_;
  static inline ServerProcess* srv_ = nullptr;
  static inline bool started_ = false;
};

TEST_F(AppAPIE2E, EveryAppRouteNeedsAToken) {
  for (const char* path : kAppPaths) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
      auto r = srv_->Do(method, path);
      EXPECT_EQ(r.status, 401) << method << " " << path;
      EXPECT_EQ(envelopeOf(r).code, 2001) << path;
    }
  }
}

TEST_F(AppAPIE2E, BuiltRoutesServeEveryMethodAndTheRestAreNotImplemented) {
  std::set<std::string> built(std::begin(kBuiltPaths), std::end(kBuiltPaths));
  for (const char* path : kAppPaths) {
    if (built.count(path)) continue;
    auto r = srv_->Do("GET", path, "", auth(11));
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, "not implemented\n") << path;
  }
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    auto r = srv_->Do(method, "/v1/wallet", "", auth(11));
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_NE(
        r.body.find(R"("data":{"coin_balance":0,"withdrawable_yuan":0,"today_earned":0,"total_earned":0})"),
        std::string::npos)
        << r.body;
  }
  // The sign-in does not read its body, whatever the method.
  EXPECT_EQ(envelopeOf(srv_->Do("DELETE", "/v1/signin", "not json", auth(12))).code, 0);
}

TEST_F(AppAPIE2E, BodiesPastTheCapReadAsBadParameters) {
  sql("INSERT INTO task_definition (id, task_key, title, type, reward_coins) VALUES (501, 'cap', 'cap', "
      "'custom', 3)");
  std::string json = R"({"task_id":501})";
  std::string atCap = json + std::string(64 * 1024 - json.size(), ' ');
  auto ok = srv_->Do("POST", "/v1/tasks/complete", atCap, auth(13));
  EXPECT_EQ(ok.status, 200) << ok.body;
  auto over = srv_->Do("POST", "/v1/tasks/claim", atCap + " ", auth(13));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(envelopeOf(over).code, 1000);
  EXPECT_EQ(envelopeOf(over).msg, "参数错误");
  EXPECT_EQ(envelopeOf(srv_->Do("POST", "/v1/tasks/claim", json, auth(13))).code, 0);
}

TEST_F(AppAPIE2E, ParallelSigninsOfOneAccountPayOnce) {
  auto counts = burst(50, "/v1/signin", "", 2001);
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(counts[1006], 49);
  EXPECT_EQ(scalar("SELECT balance FROM wallet_account WHERE account_id = 2001"), 100);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM coin_ledger WHERE account_id = 2001"), 1);
}

TEST_F(AppAPIE2E, ParallelClaimsOfOneTaskPayOnce) {
  sql("INSERT INTO task_definition (id, task_key, title, type, reward_coins) VALUES (601, 'race', 'race', "
      "'custom', 40)");
  // Earlier money on the wallet, so the balance after the claim has something to add to.
  ASSERT_EQ(envelopeOf(srv_->Do("POST", "/v1/signin", "", auth(2002))).code, 0);
  ASSERT_EQ(envelopeOf(srv_->Do("POST", "/v1/tasks/complete", R"({"task_id":601})", auth(2002))).code, 0);
  auto counts = burst(50, "/v1/tasks/claim", R"({"task_id":601})", 2002);
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(counts[1005], 49);
  EXPECT_EQ(scalar("SELECT balance FROM wallet_account WHERE account_id = 2002"), 140);
  EXPECT_EQ(scalar("SELECT SUM(amount) FROM coin_ledger WHERE account_id = 2002"), 140);
  EXPECT_EQ(scalar("SELECT balance FROM coin_ledger WHERE account_id = 2002 AND type = 'task'"), 140);
}

// Sign-ins and claims of one new account at once: every credit lands once and the ledger's
// running balances add up to the wallet.
TEST_F(AppAPIE2E, MixedCreditsKeepTheLedgerEqualToTheWallet) {
  const int64_t acct = 2003;
  std::string values;
  for (int i = 0; i < 10; i++) {
    if (i) values += ",";
    values += "(" + std::to_string(700 + i) + ", 'mix" + std::to_string(i) + "', 'm', 'custom', " +
              std::to_string(i + 1) + ")";
  }
  sql("INSERT INTO task_definition (id, task_key, title, type, reward_coins) VALUES " + values);
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(envelopeOf(srv_->Do("POST", "/v1/tasks/complete",
                                  R"({"task_id":)" + std::to_string(700 + i) + "}", auth(acct)))
                  .code,
              0);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 40; i++) {
    threads.emplace_back([&, i] {
      auto r = i % 4 == 0 ? srv_->Do("POST", "/v1/signin", "", auth(acct))
                          : srv_->Do("POST", "/v1/tasks/claim",
                                     R"({"task_id":)" + std::to_string(700 + i % 10) + "}", auth(acct));
      if (r.status == 500 || r.status == 0) failures++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0) << srv_->Log();
  EXPECT_EQ(scalar("SELECT balance FROM wallet_account WHERE account_id = 2003"), 100 + 55);
  EXPECT_EQ(scalar("SELECT SUM(amount) FROM coin_ledger WHERE account_id = 2003"), 155);
  EXPECT_EQ(scalar("SELECT MAX(balance) FROM coin_ledger WHERE account_id = 2003"), 155);
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT balance) FROM coin_ledger WHERE account_id = 2003"), 11);
}

TEST(AppAPIE2ENoDB, RoutesAnswer503WithoutAHandle) {
  ServerProcess p({{"APP_ENV", "dev"},
                   {"DB_HOST", "127.0.0.1"},
                   {"DB_PORT", "notaport"},
                   {"REDIS_ADDR", "127.0.0.1:" + std::to_string(FreePort())},
                   {"JWT_SECRET", kSecret}});
  ASSERT_TRUE(p.Start()) << p.Log();
  for (const char* path : kBuiltPaths) {
    auto r = p.Do("POST", path, R"({"task_id":1})", auth(21));
    EXPECT_EQ(r.status, 503) << path;
    auto e = envelopeOf(r);
    EXPECT_EQ(e.code, 9001) << path;
    EXPECT_EQ(e.msg, "服务暂不可用，请稍后再试");
  }
  EXPECT_TRUE(p.LogHas("WARN: app_api MySQL 不可用: invalid DSN: invalid port \"notaport\"")) << p.Log();
}

}  // namespace
}  // namespace ht::testutil
