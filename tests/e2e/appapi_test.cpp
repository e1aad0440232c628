// The app routes on the real binary: registration behind authentication, the body cap, and money
// paths under concurrent requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "core/json.h"
#include "db/db.h"
#include "jwtkit/jwt.h"
#include "testutil/mysql_fixture.h"
#include "testutil/server_process.h"
#include "wechatlogin/fake_wechat.h"

namespace ht::testutil {
namespace {

// The same secret signs the tokens made below and is handed to the server as JWT_SECRET, so those
// tokens pass the server's check.
constexpr const char* kSecret = "e2e-appapi-secret-0123456789abcdef";

// Sixteen paths, one with a concrete order id, walked by the token test, the envelope test and the
// test without a database.
const char* const kAppPaths[] = {
    "/v1/user/profile",      "/v1/wallet",           "/v1/tasks",
    "/v1/tasks/complete",    "/v1/tasks/claim",      "/v1/coin-ledger",
    "/v1/ranking",           "/v1/redpacket/groups", "/v1/signin",
    "/v1/exchange/items",    "/v1/exchange/order",   "/v1/exchange/orders",
    "/v1/exchange/order/17", "/v1/levels",           "/v1/promotion",
    "/v1/withdraw",
};
// Every route but the levels and the promotion needs the database.
bool needsDB(const std::string& path) { return path != "/v1/levels" && path != "/v1/promotion"; }

// Signs an access token for the account; its last two fields are the current time and one hour
// later. If signing fails it returns an empty string, so the header carries "Bearer " with no
// token.
std::string token(int64_t account) {
  int64_t now = time(nullptr);
  auto t = jwtkit::Sign(
      kSecret, {account, account + 1, 0, "jti-" + std::to_string(account), "access", now, now + 3600});
  return t.ok() ? *t : "";
}

Headers auth(int64_t account) { return {{"Authorization", "Bearer " + token(account)}}; }

// code stays -1 when the body is not JSON or has no code, so checks such as code >= 0 fail for any
// answer that is not an envelope.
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
  // Runs once for the whole suite. Without a test database or a Redis address it returns early,
  // leaving srv_ null, and every test is then skipped in SetUp.
  static void SetUpTestSuite() {
    const char* redis = std::getenv("HT_TEST_REDIS_ADDR");
    tdb_ = TestDatabase::Create("appapi_e2e");
    if (!tdb_ || !redis || !*redis) return;
    const config::Config& c = tdb_->config();
    db_ = *db::Open(c);
    geo_ = new FakeHTTPServer([](const std::string& line) {
      bool gd = line.find("/json/203.0.113.7?") != std::string::npos;
      return FakeReply{jsonAnswer(gd ? R"({"status":"success","regionName":"广东","country":"中国"})"
                                     : R"({"status":"fail"})")};
    });
    srv_ = new ServerProcess(WithDatabase(c, {{"APP_ENV", "dev"},
                                              {"GEOIP_BASE_URL", geo_->BaseURL()},
                                              {"INVITE_BASE_URL", "https://inv.test/"},
                                              {"REDIS_ADDR", redis},
                                              {"JWT_SECRET", kSecret}}));
    // The result is kept rather than asserted here, so each test can fail in SetUp with the
    // server's log.
    started_ = srv_->Start();
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
    delete geo_;
    geo_ = nullptr;
    db_.reset();
    tdb_.reset();
  }
  // The order matters: a missing database is reported before a missing Redis, since srv_ is also
  // null when there is no database.
  void SetUp() override {
    if (!tdb_) GTEST_SKIP() << TestDatabase::SkipReason();
    if (!srv_) GTEST_SKIP() << "HT_TEST_REDIS_ADDR not set";
    ASSERT_TRUE(started_) << srv_->Log();
  }
  // The ASSERT ends only this helper; the calling test goes on after a failed statement, with the
  // error recorded.
  void sql(const std::string& text) {
    std::string err;
    ASSERT_TRUE(tdb_->Exec(text, &err)) << err;
  }
  // Reads column 0 of the first row as an integer, and returns -1 with a recorded failure when the
  // query fails.
  int64_t scalar(const std::string& query) {
    auto r = db_->QueryRow(Context::Background(), query);
    EXPECT_TRUE(r.ok()) << query << ": " << r.error().message();
    return r.ok() ? r->Int(0) : -1;
  }
  // Runs n copies of a request at once and counts the answers by envelope code.
  std::map<int64_t, int> burst(int n, const std::string& path, const std::string& body, int64_t account) {
    // Each thread writes only its own slot, so no lock is needed; a slot left at -1 counts
    // requests that got no envelope.
    std::vector<std::thread> threads;
    std::vector<int64_t> codes(n, -1);
    std::atomic<bool> go{false};
    // The token is signed once, before any thread starts, so all n requests carry the same header.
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
    // For example, 50 parallel sign-ins are expected to come back as {0: 1, 1006: 49}.
    for (int64_t c : codes) count[c]++;
    return count;
  }

  static inline std::unique_ptr<TestDatabase> tdb_;
  static inline std::shared_ptr<db::DB> db_;
  static inline ServerProcess* srv_ = nullptr;
  static inline FakeHTTPServer* geo_ = nullptr;
  static inline bool started_ = false;
};

// A request with no Authorization header, for every path and each of the four methods (64
// requests), gets 401 with code 2001.
TEST_F(AppAPIE2E, EveryAppRouteNeedsAToken) {
  for (const char* path : kAppPaths) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
      auto r = srv_->Do(method, path);
      EXPECT_EQ(r.status, 401) << method << " " << path;
      EXPECT_EQ(envelopeOf(r).code, 2001) << path;
    }
  }
}

TEST_F(AppAPIE2E, EveryRouteAnswersWithTheEnvelope) {
  for (const char* path : kAppPaths) {
    auto r = srv_->Do("GET", path, "", auth(10));  // a sign-in among them: not the wallet checked below
    EXPECT_NE(r.status, 503) << path << " " << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << path;
    EXPECT_GE(envelopeOf(r).code, 0) << path;
  }
  // A fresh account 11 gets the zeroed wallet for GET, PUT and DELETE alike.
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
  // Routes that read a body read it whatever the method.
  sql("INSERT INTO task_definition (id, task_key, title, type, reward_coins) VALUES (502, 'any-method', "
      "'any method', 'custom', 3)");
  // Task 502 pays 3 coins: completing it with PUT and claiming it with DELETE leave account 14
  // with 3 coins, which shows both bodies were read.
  EXPECT_EQ(envelopeOf(srv_->Do("PUT", "/v1/tasks/complete", R"({"task_id":502})", auth(14))).code, 0);
  EXPECT_EQ(envelopeOf(srv_->Do("DELETE", "/v1/tasks/claim", R"({"task_id":502})", auth(14))).code, 0);
  auto wallet = srv_->Do("GET", "/v1/wallet", "", auth(14));
  EXPECT_NE(wallet.body.find(R"("coin_balance":3,)"), std::string::npos) << wallet.body;
}

// Task 501 pays 3 coins, and account 13 is used only here.
TEST_F(AppAPIE2E, BodiesPastTheCapReadAsBadParameters) {
  sql("INSERT INTO task_definition (id, task_key, title, type, reward_coins) VALUES (501, 'cap', 'cap', "
      "'custom', 3)");
  std::string json = R"({"task_id":501})";
  // The JSON is 15 bytes, so 65521 spaces bring the body to exactly 65536 bytes, which is still
  // accepted; one byte more is refused.
  std::string atCap = json + std::string(64 * 1024 - json.size(), ' ');
  auto ok = srv_->Do("POST", "/v1/tasks/complete", atCap, auth(13));
  EXPECT_EQ(ok.status, 200) << ok.body;
  auto over = srv_->Do("POST", "/v1/tasks/claim", atCap + " ", auth(13));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(envelopeOf(over).code, 1000);
  EXPECT_EQ(envelopeOf(over).msg, "参数错误");
  // The small claim still succeeds, so the refused request did not claim the task; a repeat claim
  // answers 1005, as the parallel claim test shows.
  EXPECT_EQ(envelopeOf(srv_->Do("POST", "/v1/tasks/claim", json, auth(13))).code, 0);
}

// One sign-in pays 100 coins: of 50 parallel attempts, one succeeds, 49 answer 1006, and the
// account ends with one ledger row.
TEST_F(AppAPIE2E, ParallelSigninsOfOneAccountPayOnce) {
  auto counts = burst(50, "/v1/signin", "", 2001);
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(counts[1006], 49);
  EXPECT_EQ(scalar("SELECT balance FROM wallet_account WHERE account_id = 2001"), 100);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM coin_ledger WHERE account_id = 2001"), 1);
}

// The task pays 40. After a 100-coin sign-in, one of 50 claims succeeds and 49 answer 1005,
// leaving 100 + 40 = 140.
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
  // A running balance of 140 on the task row means the claim's credit was written after the
  // sign-in's and read its result.
  EXPECT_EQ(scalar("SELECT balance FROM coin_ledger WHERE account_id = 2002 AND type = 'task'"), 140);
}

// Sign-ins and claims of one new account at once: every credit lands once and the ledger's
// running balances add up to the wallet.
TEST_F(AppAPIE2E, MixedCreditsKeepTheLedgerEqualToTheWallet) {
  const int64_t acct = 2003;
  std::string values;
  // Ten tasks, 700 to 709, paying 1 to 10 coins: 55 in all.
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
  // Threads 0, 4, ..., 36 sign in (10 attempts); the other 30 claim task 700 + i % 10. Even tasks
  // get two claims and odd tasks four, so every task is raced.
  for (int i = 0; i < 40; i++) {
    threads.emplace_back([&, i] {
      auto r = i % 4 == 0 ? srv_->Do("POST", "/v1/signin", "", auth(acct))
                          : srv_->Do("POST", "/v1/tasks/claim",
                                     R"({"task_id":)" + std::to_string(700 + i % 10) + "}", auth(acct));
      // Refusals such as a repeat claim are expected; only a 500 or no answer at all counts as a
      // failure.
      if (r.status == 500 || r.status == 0) failures++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0) << srv_->Log();
  // One sign-in of 100 plus each of the ten rewards once gives 155.
  EXPECT_EQ(scalar("SELECT balance FROM wallet_account WHERE account_id = 2003"), 100 + 55);
  EXPECT_EQ(scalar("SELECT SUM(amount) FROM coin_ledger WHERE account_id = 2003"), 155);
  EXPECT_EQ(scalar("SELECT MAX(balance) FROM coin_ledger WHERE account_id = 2003"), 155);
  // Eleven credits, all positive, give eleven distinct running balances only if no two credits
  // read the same prior balance.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT balance) FROM coin_ledger WHERE account_id = 2003"), 11);
}

// Orders of the last unit by twenty accounts at once, on the real binary: one sells, and every
// wallet still equals its ledger.
TEST_F(AppAPIE2E, ParallelOrdersOfTheLastItemSellItOnce) {
  // One unit at 100 coins.
  sql("INSERT INTO exchange_item (id, category, name, coin_price, cash_price_fen, stock, status) VALUES "
      "(801, 'coupon', 'last', 100, 300, 1, 'on')");
  // Each of accounts 3000 to 3019 holds exactly the price, with a seed ledger row that explains
  // it.
  for (int i = 0; i < 20; i++) {
    std::string a = std::to_string(3000 + i);
    sql("INSERT INTO wallet_account (account_id, balance) VALUES (" + a + ", 100)");
    sql("INSERT INTO coin_ledger (account_id, biz_no, type, amount, balance) VALUES (" + a + ", 'seed:" + a +
        "', 'task', 100, 100)");
  }
  std::vector<std::thread> threads;
  std::vector<int64_t> codes(20, -1);
  std::atomic<bool> go{false};
  for (int i = 0; i < 20; i++) {
    threads.emplace_back([&, i] {
      // Each thread signs its own token before waiting, so signing does not delay the start.
      Headers h = auth(3000 + i);
      while (!go) std::this_thread::yield();
      codes[i] = envelopeOf(srv_->Do("POST", "/v1/exchange/order", R"({"item_id":801})", h)).code;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1);
  // Nineteen losers answer 1008. The query below counts wallets whose balance differs from their
  // ledger sum; the buyer's is 100 - 100 = 0.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 1008), 19);
  EXPECT_EQ(scalar("SELECT stock FROM exchange_item WHERE id = 801"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM exchange_order WHERE item_id = 801"), 1);
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM wallet_account w WHERE account_id BETWEEN 3000 AND 3019 AND balance <> "
             "(SELECT SUM(amount) FROM coin_ledger l WHERE l.account_id = w.account_id)"),
      0);
}

// Stock is plentiful; what limits the orders is the balance: 150 coins buy one order at 100 and
// leave 50, less than a second.
TEST_F(AppAPIE2E, ParallelOrdersAgainstABalanceForOneSellOnce) {
  sql("INSERT INTO exchange_item (id, category, name, coin_price, stock, status) VALUES "
      "(802, 'coupon', 'many', 100, 50, 'on')");
  sql("INSERT INTO wallet_account (account_id, balance) VALUES (3100, 150)");
  sql("INSERT INTO coin_ledger (account_id, biz_no, type, amount, balance) VALUES (3100, 'seed:3100', "
      "'task', "
      "150, 150)");
  auto counts = burst(20, "/v1/exchange/order", R"({"item_id":802})", 3100);
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(counts[1007], 19);
  EXPECT_EQ(scalar("SELECT balance FROM wallet_account WHERE account_id = 3100"), 50);
  EXPECT_EQ(scalar("SELECT SUM(amount) FROM coin_ledger WHERE account_id = 3100"), 50);
  EXPECT_EQ(scalar("SELECT stock FROM exchange_item WHERE id = 802"), 49);
}

TEST_F(AppAPIE2E, ParallelWithdrawalsOfTheWholeAmountSucceedOnce) {
  // realname_status 1 is set on the account before any withdrawal is tried.
  sql("INSERT INTO account (id, realname_status) VALUES (3200, 1)");
  sql("INSERT INTO wallet_account (account_id, balance, withdrawable_fen) VALUES (3200, 10, 300)");
  // The whole withdrawable amount, 300, is asked for twenty times; one succeeds and 19 answer
  // 1003.
  auto counts = burst(20, "/v1/withdraw", R"({"amount_fen":300,"channel":"alipay"})", 3200);
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(counts[1003], 19);
  EXPECT_EQ(scalar("SELECT withdrawable_fen FROM wallet_account WHERE account_id = 3200"), 0);
  EXPECT_EQ(scalar("SELECT balance FROM wallet_account WHERE account_id = 3200"), 10);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM withdraw_order WHERE account_id = 3200 AND channel = 'alipay'"), 1);
  // The account has no seed ledger rows, so the sum is the withdrawal alone: -3000, while the coin
  // balance stays at 10.
  EXPECT_EQ(scalar("SELECT SUM(amount) FROM coin_ledger WHERE account_id = 3200"), -3000);
}

// The shop from listing to the order's detail, with the path value read as the route gives it.
TEST_F(AppAPIE2E, ShopFromItemsToTheOrderDetail) {
  // Priced at the 40 coins that account 3300 holds; the listing is expected to start with this
  // item.
  sql("INSERT INTO exchange_item (id, category, name, coin_price, cash_price_fen, stock, status, sort_no) "
      "VALUES "
      "(803, 'coupon', 'shop', 40, 100, 3, 'on', -1)");
  sql("INSERT INTO wallet_account (account_id, balance) VALUES (3300, 40)");
  auto items = srv_->Do("GET", "/v1/exchange/items", "", auth(3300));
  EXPECT_NE(items.body.find(R"("items":[{"id":803,)"), std::string::npos) << items.body;
  auto placed = srv_->Do("POST", "/v1/exchange/order", R"({"item_id":803})", auth(3300));
  ASSERT_EQ(envelopeOf(placed).code, 0) << placed.body;
  auto v = json::Parse(placed.body);
  ASSERT_TRUE(v.ok());
  std::string id = v->Find("data")->Find("order_id")->text;
  // The path value "<id>abc" still returns the order placed above, with status pending_review.
  auto mine = srv_->Do("GET", "/v1/exchange/order/" + id + "abc", "", auth(3300));
  EXPECT_EQ(envelopeOf(mine).code, 0) << mine.body;
  EXPECT_NE(mine.body.find(R"("status":"pending_review")"), std::string::npos) << mine.body;
  // Another account asking for the same order gets 404.
  auto other = srv_->Do("GET", "/v1/exchange/order/" + id, "", auth(3301));
  EXPECT_EQ(other.status, 404);
  // A path value with no digits at all gets code 1000.
  EXPECT_EQ(envelopeOf(srv_->Do("GET", "/v1/exchange/order/abc", "", auth(3300))).code, 1000);
  auto list = srv_->Do("GET", "/v1/exchange/orders?status=pending_review", "", auth(3300));
  EXPECT_NE(list.body.find(R"("list":[{"id":)" + id), std::string::npos) << list.body;
}

// The province comes from X-Forwarded-For through the geolocation service, once per address.
TEST_F(AppAPIE2E, GroupsOfTheForwardedAddressProvince) {
  // One group for 广东, one with no province and one for 浙江; the last must never show for the 广东
  // address.
  sql("INSERT INTO redpacket_group (id, name, province, status, sort_no) VALUES (901, 'gd', '广东', 1, 5), "
      "(902, 'all', NULL, 1, 1), (903, 'zj', '浙江', 1, 1)");
  Headers h = auth(3400);
  h.emplace_back("X-Forwarded-For", "203.0.113.7, 10.0.0.1");
  size_t before = geo_->Requests().size();
  for (int i = 0; i < 2; i++) {
    auto r = srv_->Do("GET", "/v1/redpacket/groups", "", h);
    ASSERT_EQ(envelopeOf(r).code, 0) << r.body;
    EXPECT_NE(r.body.find(R"("province":"广东","groups":[{"id":901,)"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(R"("id":903)"), std::string::npos) << r.body;
  }
  EXPECT_EQ(geo_->Requests().size(), before + 1);
  // Without the header, the answer falls back to 全国, led by group 902.
  auto local = srv_->Do("GET", "/v1/redpacket/groups", "", auth(3400));
  EXPECT_NE(local.body.find(R"("province":"全国","groups":[{"id":902,)"), std::string::npos) << local.body;
}

TEST_F(AppAPIE2E, RankingLevelsAndPromotion) {
  // A 100000-coin sign-in credit dated now puts account 3500 first in today's ranking.
  sql("INSERT INTO coin_ledger (account_id, biz_no, type, amount, balance, created_at) VALUES "
      "(3500, 'rk1', 'signin', 100000, 0, NOW())");
  auto rank = srv_->Do("GET", "/v1/ranking", "", auth(3500));
  EXPECT_NE(rank.body.find(R"({"rank":1,"name":"用户","avatar":"","coins":100000,"is_me":true})"),
            std::string::npos)
      << rank.body;
  EXPECT_NE(rank.body.find(R"("period":"today")"), std::string::npos);
  sql("INSERT INTO wallet_account (account_id, level) VALUES (3500, 3)");
  auto levels = srv_->Do("GET", "/v1/levels", "", auth(3500));
  EXPECT_NE(levels.body.find(R"("current_level":3,)"), std::string::npos) << levels.body;
  auto promo = srv_->Do("GET", "/v1/promotion", "", auth(3500));
  // The link is INVITE_BASE_URL followed by "i/HT" and the account id.
  EXPECT_NE(promo.body.find(R"("invite_link":"https://inv.test/i/HT3500")"), std::string::npos) << promo.body;
}

TEST(AppAPIE2ENoDB, RoutesAnswer503WithoutAHandle) {
  // DB_PORT is not a number, so opening the database fails at startup; REDIS_ADDR points at a port
  // taken from FreePort.
  ServerProcess p({{"APP_ENV", "dev"},
                   {"DB_HOST", "127.0.0.1"},
                   {"DB_PORT", "notaport"},
                   {"REDIS_ADDR", "127.0.0.1:" + std::to_string(FreePort())},
                   {"JWT_SECRET", kSecret}});
  ASSERT_TRUE(p.Start()) << p.Log();
  for (const char* path : kAppPaths) {
    auto r = p.Do("POST", path, R"({"task_id":1})", auth(21));
    auto e = envelopeOf(r);
    // Only the levels and the promotion do without the database; they answer 200 with code 0.
    if (!needsDB(path)) {
      EXPECT_EQ(r.status, 200) << path;
      EXPECT_EQ(e.code, 0) << path;
      continue;
    }
    // Every other route answers 503, code 9001, with the same message.
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(e.code, 9001) << path;
    EXPECT_EQ(e.msg, "服务暂不可用，请稍后再试");
  }
  auto promo = p.Do("GET", "/v1/promotion", "", auth(21));
  EXPECT_NE(promo.body.find(R"("invite_code":"HT21","invite_link":")"), std::string::npos) << promo.body;
  // Startup logs the DSN error once as a warning and keeps serving.
  EXPECT_TRUE(p.LogHas("WARN: app_api MySQL 不可用: invalid DSN: invalid port \"notaport\"")) << p.Log();
}

}  // namespace
}  // namespace ht::testutil
