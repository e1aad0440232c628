// Two instances of the binary behind nginx (round-robin, loopback) on one MariaDB and one Redis:
// what one instance decides, the other must see. Logins, refresh rotation, the login rate limit,
// account ids and the money races all hold across the pair.
#include <gtest/gtest.h>

#include <set>

#include "core/json.h"
#include "e2e/money_races.h"
#include "testutil/mysql_fixture.h"
#include "testutil/nginx_process.h"
#include "testutil/server_process.h"
#include "wechatlogin/fake_wechat.h"

namespace ht::testutil {
namespace {

constexpr const char* kSecret = "e2e-two-instances-secret-0123456789";
constexpr const char* kWechatSecret = "e2e-two-wx-secret";
constexpr int kWidth = 1000;
constexpr int64_t kNodeA = 7, kNodeB = 8;
const std::string kTag = std::to_string(getpid());  // the Redis server is shared between suites

std::string loginBody(const std::string& user, const std::string& device) {
  return R"({"code":")" + user + R"(","device_fp":")" + device + "-" + kTag + R"(","param_version":"2.4.0"})";
}

struct Login {
  int status = 0;
  int64_t code = -1, account = 0, identity = 0;
  bool isNew = false;
  std::string refresh, upstream, raw;
};
Login loginOf(const HttpResponse& r) {
  Login l;
  l.status = r.status;
  l.upstream = r.Header("X-Upstream");
  l.raw = r.raw.substr(0, 400);
  auto v = json::Parse(r.body, json::Mode::FirstValue);
  if (!v.ok()) return l;
  if (auto* c = v->Find("code")) l.code = std::atoll(c->text.c_str());
  const json::Value* d = v->Find("data");
  if (!d || !d->Find("account_id")) return l;
  l.account = std::atoll(d->Find("account_id")->text.c_str());
  l.identity = std::atoll(d->Find("identity_id")->text.c_str());
  l.isNew = d->Find("is_new_user")->boolean;
  l.refresh = d->Find("refresh_token")->text;
  return l;
}

int64_t nodeOf(int64_t id) { return (id >> 12) & 1023; }

class TwoInstancesE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* redis = std::getenv("HT_TEST_REDIS_ADDR");
    tdb_ = TestDatabase::Create("two_instances");
    if (!tdb_ || !redis || !*redis) return;
    redis_ = redis;
    // Before anything starts: the servers and nginx inherit the raised descriptor limit. Behind
    // the proxy each request holds a descriptor on both of its sides.
    width_ = RaceWidth(kWidth, 2);
    const config::Config& c = tdb_->config();
    db_ = *db::Open(c);
    wechat_ = new FakeHTTPServer(fakeWechatAnswer);
    auto env = [&](int64_t node) {
      return WithDatabase(c, {{"APP_ENV", "dev"},
                              {"REDIS_ADDR", redis_},
                              {"REDIS_DB", "0"},
                              {"JWT_SECRET", kSecret},
                              {"WECHAT_APP_ID", "wx_e2e_two"},
                              {"WECHAT_APP_SECRET", kWechatSecret},
                              {"WECHAT_API_BASE_URL", wechat_->BaseURL()},
                              {"SNOWFLAKE_NODE_ID", std::to_string(node)}});
    };
    a_ = new ServerProcess(env(kNodeA));
    b_ = new ServerProcess(env(kNodeB));
    started_ = a_->Start() && b_->Start();
    if (started_) {
      // Each request holds two of nginx's connections, the client's and the upstream's. At exactly
      // that much room nginx said "worker_connections are not enough, reusing connections" now and
      // then and reset a few dozen requests of a 1,000-way race without an answer.
      proxy_ = NginxProxy::Start({a_->Port(), b_->Port()}, 4 * width_ + 64).release();
      if (!proxy_) proxyError_ = NginxProxy::StartError();
    }
  }
  static void TearDownTestSuite() {
    delete proxy_;
    proxy_ = nullptr;
    delete a_;
    a_ = nullptr;
    delete b_;
    b_ = nullptr;
    delete wechat_;
    wechat_ = nullptr;
    db_.reset();
    tdb_.reset();
  }
  void SetUp() override {
    if (!tdb_) GTEST_SKIP() << TestDatabase::SkipReason();
    if (!a_) GTEST_SKIP() << "HT_TEST_REDIS_ADDR not set";
    ASSERT_TRUE(started_) << a_->Log() << b_->Log();
    // No skip without nginx: the suite is how scale-out stays proven, so a machine without it fails.
    ASSERT_NE(proxy_, nullptr) << proxyError_;
  }

  static std::string logs() { return "-- instance A --\n" + a_->Log() + "-- instance B --\n" + b_->Log(); }
  static std::string upstream(const ServerProcess* s) { return "127.0.0.1:" + std::to_string(s->Port()); }
  int64_t scalar(const std::string& query) {
    auto r = db_->QueryRow(Context::Background(), query);
    EXPECT_TRUE(r.ok()) << query << ": " << r.error().message();
    return r.ok() ? r->Int(0) : -1;
  }
  MoneyRaces races(int64_t base) {
    return MoneyRaces({tdb_.get(),
                       db_,
                       kSecret,
                       redis_,
                       {proxy_->Port()},
                       width_,
                       base,
                       logs,
                       {upstream(a_), upstream(b_)}});
  }

  static inline std::unique_ptr<TestDatabase> tdb_;
  static inline std::shared_ptr<db::DB> db_;
  static inline FakeHTTPServer* wechat_ = nullptr;
  static inline ServerProcess* a_ = nullptr;
  static inline ServerProcess* b_ = nullptr;
  static inline NginxProxy* proxy_ = nullptr;
  static inline std::string proxyError_;
  static inline std::string redis_;
  static inline int width_ = 0;
  static inline bool started_ = false;
};

// Twenty WeChat users each logging in from four phones, two logins on each instance, all at once:
// the instances settle every user on one account between them, with all four phones bound to it.
TEST_F(TwoInstancesE2E, ConcurrentFirstLoginsOfOneUserMakeOneAccount) {
  constexpr int kUsers = 20, kPhones = 4;
  std::vector<RaceRequest> reqs;
  for (int u = 0; u < kUsers; u++) {
    for (int p = 0; p < kPhones; p++) {
      reqs.push_back({(p % 2 ? b_ : a_)->Port(),
                      RequestBytes("127.0.0.1", "POST", "/v1/auth/wechat/login",
                                   loginBody("tw-g" + std::to_string(u),
                                             "tw-phone-g" + std::to_string(u) + "-" + std::to_string(p)))});
    }
  }
  RaceResult r = Race(reqs);
  for (int u = 0; u < kUsers; u++) {
    SCOPED_TRACE("user tw-g" + std::to_string(u));
    std::set<int64_t> accounts;
    int newUsers = 0;
    for (int p = 0; p < kPhones; p++) {
      Login l = loginOf(r.answers[static_cast<size_t>(u * kPhones + p)]);
      ASSERT_EQ(l.status, 200) << l.raw << "\n" << logs();
      accounts.insert(l.account);
      newUsers += l.isNew;
    }
    EXPECT_EQ(accounts.size(), 1u);
    EXPECT_EQ(newUsers, 1);
    const std::string acct = std::to_string(*accounts.begin());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM identity WHERE unionid = 'u_tw-g" + std::to_string(u) + "'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM device_binding WHERE account_id = " + acct), kPhones);
  }
}

// A session that one instance issued, its refresh token raced through the proxy: one rotation,
// and the successor is taken once on the instance that did not issue it, then refused on the other.
TEST_F(TwoInstancesE2E, ARefreshTokenIsConsumedOnce) {
  Login l = loginOf(a_->Do("POST", "/v1/auth/wechat/login", loginBody("tw-rita", "tw-phone-r")));
  ASSERT_EQ(l.status, 200) << l.raw;
  auto next = races(70'000).RefreshOnce(l.refresh);
  const bool byA = next.upstream == upstream(a_);
  ASSERT_TRUE(byA || next.upstream == upstream(b_)) << next.upstream;
  MoneyRaces::ExpectUsableOnce(next.refreshToken, (byA ? b_ : a_)->Port(), (byA ? a_ : b_)->Port());
}

// Five attempts on each instance fill the window of ten; the next one is refused on both.
TEST_F(TwoInstancesE2E, TheLoginRateLimitCountsRequestsOnBoth) {
  for (int i = 0; i < 10; i++) {
    ServerProcess* s = i % 2 ? b_ : a_;
    Login l = loginOf(s->Do("POST", "/v1/auth/wechat/login", loginBody("tw-lena", "tw-phone-rl")));
    ASSERT_EQ(l.status, 200) << "attempt " << i + 1 << ": " << l.raw;
  }
  for (ServerProcess* s : {a_, b_}) {
    Login l = loginOf(s->Do("POST", "/v1/auth/wechat/login", loginBody("tw-lena", "tw-phone-rl")));
    EXPECT_EQ(l.status, 429) << l.raw;
    EXPECT_EQ(l.code, 1003) << l.raw;
  }
}

// Two hundred first logins of different users, half on each instance at the same instant: every
// id is distinct, and each carries the node of the instance that made it.
TEST_F(TwoInstancesE2E, AccountIdsFromTheTwoNodesNeverCollide) {
  constexpr int kUsers = 200;
  std::vector<RaceRequest> reqs;
  for (int i = 0; i < kUsers; i++) {
    const std::string u = std::to_string(i);
    reqs.push_back({(i % 2 ? b_ : a_)->Port(), RequestBytes("127.0.0.1", "POST", "/v1/auth/wechat/login",
                                                            loginBody("tw-u" + u, "tw-phone-u" + u))});
  }
  RaceResult r = Race(reqs);
  std::set<int64_t> ids;
  for (int i = 0; i < kUsers; i++) {
    Login l = loginOf(r.answers[static_cast<size_t>(i)]);
    ASSERT_EQ(l.status, 200) << l.raw << "\n" << logs();
    EXPECT_TRUE(l.isNew);
    const int64_t node = i % 2 ? kNodeB : kNodeA;
    EXPECT_EQ(nodeOf(l.account), node) << l.account;
    EXPECT_EQ(nodeOf(l.identity), node) << l.identity;
    ids.insert(l.account);
    ids.insert(l.identity);
  }
  EXPECT_EQ(ids.size(), 2u * kUsers);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM identity WHERE unionid LIKE 'u_tw-u%'"), kUsers);
}

// The money races of the one-instance suite, through the proxy to both instances.
TEST_F(TwoInstancesE2E, SigninsOfOneAccountPayOnce) { races(10'000).Signin(); }
TEST_F(TwoInstancesE2E, ClaimsOfOneTaskPayOnce) { races(20'000).Claim(); }
TEST_F(TwoInstancesE2E, OrdersOfTheLastItemSellItOnce) { races(30'000).LastItem(); }
TEST_F(TwoInstancesE2E, OrdersAgainstABalanceForOneSellOnce) { races(40'000).OneBalance(); }
TEST_F(TwoInstancesE2E, WithdrawalsOfTheWholeAmountSucceedOnce) { races(50'000).WholeWithdrawal(); }
TEST_F(TwoInstancesE2E, RefreshesOfOneTokenRotateOnce) {
  auto next = races(60'000).RefreshOnce();
  MoneyRaces::ExpectUsableOnce(next.refreshToken, proxy_->Port(), proxy_->Port());
}

}  // namespace
}  // namespace ht::testutil
