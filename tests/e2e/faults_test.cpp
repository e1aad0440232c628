// Faults under load on the real binary: 40 clients loop over wallet reads, sign-ins, shop orders
// and task claims (one fresh seeded account per request) while Redis is killed and started again,
// while MariaDB is killed (SIGKILL) and started again on its data directory, and while the WeChat
// and geolocation stand-ins accept and never answer. Requests fail only while a dependency is
// down, each with its route's answer for that failure and within the request deadline; the same
// server process serves again once the dependency is back; and the books balance afterwards.
// The suite owns its MariaDB and Redis, since it kills them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include "core/json.h"
#include "db/db.h"
#include "e2e/money_races.h"
#include "jwtkit/jwt.h"
#include "testutil/load_client.h"
#include "testutil/mysql_fixture.h"
#include "testutil/server_process.h"
#include "testutil/services.h"
#include "wechatlogin/fake_wechat.h"

namespace ht::testutil {
namespace {

using std::chrono::milliseconds;

constexpr const char* kSecret = "e2e-faults-secret-0123456789abcdef";
constexpr int kClients = 40;
// One account per request, so no request depends on another; with the pause between a client's
// requests, more than a client can use in a run.
constexpr int kAccountsPerClient = 1000;
constexpr milliseconds kPause{8};
constexpr int64_t kItem = 7001, kTask = 7002, kItemStock = 1'000'000, kPrice = 10, kReward = 40;
// The request deadline plus the margin a request may take beyond it.
constexpr milliseconds kAnswerWithin{13000};
// After a dependency is back, every request that starts this much later must succeed.
constexpr milliseconds kRecoverWithin{3000};
// The WeChat and geolocation call deadlines, each with the same margin.
constexpr milliseconds kLoginWithin{5000 + 3000};
constexpr milliseconds kGroupsWithin{3000 + 3000};

std::string id(int64_t v) { return std::to_string(v); }

Headers auth(int64_t account) {
  int64_t now = time(nullptr);
  auto t =
      jwtkit::Sign(kSecret, {account, account + 1, 0, "jti-f-" + id(account), "access", now, now + 3600});
  return {{"Authorization", "Bearer " + (t.ok() ? *t : std::string())}};
}

int64_t ms(LoadClock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

const json::Value* dataField(const json::Value& v, std::string_view key) {
  const json::Value* d = v.Find("data");
  return d ? d->Find(key) : nullptr;
}

class FaultsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = Services::Start().release();
    if (!svc_) return;
    tdb_ = svc_->Database("faults_e2e").release();
    if (!tdb_) return;
    // Both stand-ins accept every connection and never answer.
    wechat_ = new FakeHTTPServer([](const std::string&) { return FakeReply{"", true}; });
    geo_ = new FakeHTTPServer([](const std::string&) { return FakeReply{"", true}; });
    const config::Config& c = tdb_->config();
    srv_ = new ServerProcess(WithDatabase(c, {{"APP_ENV", "dev"},
                                              {"REDIS_ADDR", svc_->Env("HT_REDIS_ADDR")},
                                              {"JWT_SECRET", kSecret},
                                              {"WECHAT_APP_ID", "wx_faults_app"},
                                              {"WECHAT_APP_SECRET", "faults-wx-secret-0123"},
                                              {"WECHAT_API_BASE_URL", wechat_->BaseURL()},
                                              {"GEOIP_BASE_URL", geo_->BaseURL()}}));
    started_ = srv_->Start();
    pid_ = srv_->Pid();
    std::string err;
    seeded_ =
        tdb_->Exec("INSERT INTO exchange_item (id, category, name, coin_price, stock, status) VALUES (" +
                       id(kItem) + ", 'coupon', 'faults', " + id(kPrice) + ", " + id(kItemStock) +
                       ", 'on');"
                       "INSERT INTO task_definition (id, task_key, title, type, reward_coins, repeat_type) "
                       "VALUES (" +
                       id(kTask) + ", 'faults', 'faults', 'custom', " + id(kReward) + ", 'once');",
                   &err);
    if (!seeded_) std::fprintf(stderr, "seeding failed: %s\n", err.c_str());
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete wechat_;
    delete geo_;
    delete tdb_;
    delete svc_;
    srv_ = nullptr;
    wechat_ = geo_ = nullptr;
    tdb_ = nullptr;
    svc_ = nullptr;
  }
  void SetUp() override {
    if (!svc_) GTEST_SKIP() << Services::SkipReason();
    if (!tdb_) GTEST_SKIP() << TestDatabase::SkipReason();
    ASSERT_TRUE(started_) << srv_->Log();
    ASSERT_TRUE(seeded_);
  }
  // The server that was started for the suite still runs: never crashed, never restarted.
  void TearDown() override {
    if (!srv_ || !started_) return;
    EXPECT_FALSE(srv_->Exited()) << "the server exited; log tail:\n" << tail(srv_->Log());
    EXPECT_EQ(srv_->Pid(), pid_);
  }

  static std::string tail(const std::string& s) { return s.size() > 4000 ? s.substr(s.size() - 4000) : s; }

  // Accounts base .. base + kClients * kAccountsPerClient - 1, each with 1,000 coins explained by
  // its ledger and a finished task waiting to be claimed.
  void seedAccounts(int64_t base) {
    const std::string from = "FROM seq_0_to_" + id(kClients * kAccountsPerClient - 1);
    std::string err;
    ASSERT_TRUE(tdb_->Exec(
        "INSERT INTO wallet_account (account_id, balance) SELECT " + id(base) + " + seq, 1000 " + from +
            ";"
            "INSERT INTO coin_ledger (account_id, biz_no, type, amount, balance) SELECT " +
            id(base) + " + seq, CONCAT('seed:', " + id(base) + " + seq), 'task', 1000, 1000 " + from +
            ";"
            "INSERT INTO task_progress (account_id, task_id, task_key, period, progress, target, "
            "reward_coins, "
            "status) SELECT " +
            id(base) + " + seq, " + id(kTask) + ", 'faults', 'ALL', 1, 1, " + id(kReward) + ", 1 " + from +
            ";",
        &err))
        << err;
  }

  // Request n of a client: a wallet read, a sign-in, a shop order or a claim, in turn, each for a
  // fresh account.
  static LoadRun::Maker moneyLoad(int64_t base) {
    return [base](int c, int64_t n) -> std::optional<LoadRequest> {
      if (n >= kAccountsPerClient) return std::nullopt;
      const int64_t acct = base + c * kAccountsPerClient + n;
      switch (n % 4) {
        case 0:
          return LoadRequest{"wallet", RequestBytes("127.0.0.1", "GET", "/v1/wallet", "", auth(acct))};
        case 1:
          return LoadRequest{"signin", RequestBytes("127.0.0.1", "POST", "/v1/signin", "", auth(acct))};
        case 2:
          return LoadRequest{"order", RequestBytes("127.0.0.1", "POST", "/v1/exchange/order",
                                                   R"({"item_id":)" + id(kItem) + "}", auth(acct))};
        default:
          return LoadRequest{"claim", RequestBytes("127.0.0.1", "POST", "/v1/tasks/claim",
                                                   R"({"task_id":)" + id(kTask) + "}", auth(acct))};
      }
    };
  }

  // The calls around a fault that began at down and ended at back, in four groups: before (ended
  // before down), outage (overlapping down..back), recovering (started in the kRecoverWithin after
  // back) and after. Every call was answered within the deadline; those before and after
  // succeeded; those of the outage and of the recovery succeeded or got failed(status, code).
  // Prints the numbers.
  void expectServedAroundFault(const char* name, const std::vector<LoadCall>& calls,
                               LoadClock::time_point down, LoadClock::time_point back,
                               const std::function<bool(int, int64_t)>& failed) {
    std::vector<const LoadCall*> before, outage, recovering, after, unanswered, wrong;
    int outageFailures = 0, recoveringFailures = 0;
    int64_t slowest = 0, recoveredMs = -1;
    for (const LoadCall& c : calls) {
      slowest = std::max(slowest, ms(c.end - c.start));
      if (c.status <= 0) {
        unanswered.push_back(&c);
        continue;
      }
      const bool inOutage = c.Overlaps(down, back),
                 inRecovery = !inOutage && !c.StartedAfter(back + kRecoverWithin);
      if (c.EndedBefore(down)) {
        before.push_back(&c);
      } else if (inOutage) {
        outage.push_back(&c);
      } else if (inRecovery) {
        recovering.push_back(&c);
      } else {
        after.push_back(&c);
      }
      if (!c.Ok()) {
        if (!(inOutage || inRecovery) || !failed(c.status, c.code))
          wrong.push_back(&c);
        else
          (inOutage ? outageFailures : recoveringFailures)++;
      }
      if (c.Ok() && c.StartedAfter(back)) {
        const int64_t t = ms(c.end - back);
        if (recoveredMs < 0 || t < recoveredMs) recoveredMs = t;
      }
    }
    std::printf(
        "[ faults   ] %s: %zu requests from %d clients; before %zu; outage of %lld ms %zu (%d failed as "
        "expected); in the %lld ms after %zu (%d failed); after that %zu; first success %lld ms after the "
        "restart; slowest answer %lld ms\n",
        name, calls.size(), kClients, before.size(), static_cast<long long>(ms(back - down)), outage.size(),
        outageFailures, static_cast<long long>(kRecoverWithin.count()), recovering.size(), recoveringFailures,
        after.size(), static_cast<long long>(recoveredMs), static_cast<long long>(slowest));
    std::printf("[ faults   ] %s, the outage's answers:%s\n", name, DescribeCalls(outage).c_str());
    EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " requests got no answer within "
                                    << kAnswerWithin.count() << " ms:" << DescribeCalls(unanswered);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " unexpected answers:" << DescribeCalls(wrong)
                               << (wrong.empty() ? "" : "\nfirst: " + wrong[0]->body) << "\nlog tail:\n"
                               << (wrong.empty() ? "" : tail(srv_->Log()));
    EXPECT_FALSE(before.empty()) << "no request finished before the fault";
    EXPECT_GT(outageFailures, 0) << "the fault failed no request";
    EXPECT_FALSE(after.empty()) << "no request started after the recovery bound";
    EXPECT_GE(recoveredMs, 0) << "no request succeeded after the dependency was back";
  }

  // The books: the ledger explains every wallet, the item's stock went down by its orders, and
  // every order, sign-in and claim has its one ledger row and every such ledger row its cause.
  void expectBooksBalance() {
    auto opened = db::Open(tdb_->config());
    ASSERT_TRUE(opened.ok());
    std::shared_ptr<db::DB> db = *opened;
    MoneyRaces({tdb_, db, kSecret, svc_->Env("HT_REDIS_ADDR"), {srv_->Port()}, 0, 0, nullptr, {}})
        .expectLedgersMatchWallets();
    auto scalar = [&](const std::string& q) -> int64_t {
      auto row = db->QueryRow(Context::Background(), q);
      EXPECT_TRUE(row.ok()) << q << ": " << (row.ok() ? "" : row.error().message());
      return row.ok() ? row->Int(0) : -1;
    };
    const int64_t orders = scalar("SELECT COUNT(*) FROM exchange_order WHERE item_id = " + id(kItem));
    EXPECT_EQ(kItemStock - scalar("SELECT stock FROM exchange_item WHERE id = " + id(kItem)), orders)
        << "stock taken vs orders";
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM exchange_order o WHERE NOT EXISTS (SELECT 1 FROM coin_ledger l "
                     "WHERE l.biz_no = CONCAT('exchange:', o.order_no) AND l.amount = -o.cost_coins "
                     "AND l.account_id = o.account_id)"),
              0)
        << "orders without their debit";
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM coin_ledger WHERE type = 'exchange'"), orders)
        << "exchange debits vs orders";
    const int64_t signins = scalar("SELECT COUNT(*) FROM signin_record");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM signin_record s WHERE NOT EXISTS (SELECT 1 FROM coin_ledger l "
                     "WHERE l.biz_no = CONCAT('signin:', s.account_id, ':', s.signin_date))"),
              0)
        << "sign-ins without their credit";
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM coin_ledger WHERE type = 'signin'"), signins)
        << "sign-in credits vs sign-ins";
    const int64_t claims =
        scalar("SELECT COUNT(*) FROM task_progress WHERE task_id = " + id(kTask) + " AND status = 2");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_progress p WHERE p.task_id = " + id(kTask) +
                     " AND p.status = 2 AND NOT EXISTS (SELECT 1 FROM coin_ledger l WHERE l.account_id = "
                     "p.account_id AND l.biz_no LIKE "
                     "CONCAT('task:', p.task_id, ':', p.account_id, ':%') AND l.amount = " +
                     id(kReward) + ")"),
              0)
        << "claims without their credit";
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM coin_ledger WHERE biz_no LIKE 'task:" + id(kTask) + ":%'"), claims)
        << "claim credits vs claims";

    std::printf("[ faults   ] in the tables: %lld orders, %lld sign-ins, %lld claims\n",
                static_cast<long long>(orders), static_cast<long long>(signins),
                static_cast<long long>(claims));
  }

  // Every success the clients of the run from base were told of is in the tables. With
  // exactOnly, nothing else of theirs is: no failure was reported for work that was done.
  void expectToldSuccessesCommitted(int64_t base, const std::vector<LoadCall>& calls, bool exactOnly) {
    auto opened = db::Open(tdb_->config());
    ASSERT_TRUE(opened.ok());
    std::shared_ptr<db::DB> db = *opened;
    std::string orderNos, signins, claims;
    int64_t told[3] = {0, 0, 0};  // orders, sign-ins, claims
    for (const LoadCall& c : calls) {
      if (!c.Ok()) continue;
      const int64_t acct = base + c.client * kAccountsPerClient + c.n;
      if (c.op == "order") {
        auto v = json::Parse(c.body, json::Mode::FirstValue);
        const json::Value* no = v.ok() ? dataField(*v, "order_no") : nullptr;
        ASSERT_TRUE(no) << c.body;
        orderNos += (told[0]++ ? ",'" : "'") + no->text + "'";
      }
      if (c.op == "signin") signins += (told[1]++ ? "," : "") + id(acct);
      if (c.op == "claim") claims += (told[2]++ ? "," : "") + id(acct);
    }
    auto scalar = [&](const std::string& q) -> int64_t {
      auto row = db->QueryRow(Context::Background(), q);
      EXPECT_TRUE(row.ok()) << q << ": " << (row.ok() ? "" : row.error().message());
      return row.ok() ? row->Int(0) : -1;
    };
    if (told[0]) {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM exchange_order WHERE order_no IN (" + orderNos + ")"), told[0]);
    }
    if (told[1]) {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM signin_record WHERE account_id IN (" + signins + ")"), told[1]);
    }
    if (told[2]) {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_progress WHERE status = 2 AND task_id = " + id(kTask) +
                       " AND account_id IN (" + claims + ")"),
                told[2]);
    }
    const std::string range = " BETWEEN " + id(base) + " AND " + id(base + kClients * kAccountsPerClient - 1);
    const int64_t done[3] = {
        scalar("SELECT COUNT(*) FROM exchange_order WHERE account_id" + range),
        scalar("SELECT COUNT(*) FROM signin_record WHERE account_id" + range),
        scalar("SELECT COUNT(*) FROM task_progress WHERE status = 2 AND account_id" + range)};
    std::printf(
        "[ faults   ] told success / committed: orders %lld/%lld, sign-ins %lld/%lld, claims %lld/%lld\n",
        static_cast<long long>(told[0]), static_cast<long long>(done[0]), static_cast<long long>(told[1]),
        static_cast<long long>(done[1]), static_cast<long long>(told[2]), static_cast<long long>(done[2]));
    if (exactOnly) {
      for (int k = 0; k < 3; k++) EXPECT_EQ(done[k], told[k]) << "kind " << k;
    }
  }

  // Kills a dependency mid-run, starts it again, and returns the calls with the two moments.
  struct Run {
    std::vector<LoadCall> calls;
    LoadClock::time_point down, back;
  };
  Run loadAcrossRestart(int64_t base, pid_t victim, int sig, milliseconds downFor) {
    Run out;
    seedAccounts(base);
    LoadRun load(srv_->Port(), kClients, moneyLoad(base), kAnswerWithin, kPause);
    load.Start();
    std::this_thread::sleep_for(milliseconds(1000));
    out.down = LoadClock::now();
    EXPECT_TRUE(Services::Kill(victim, sig));
    std::this_thread::sleep_for(downFor);
    EXPECT_TRUE(svc_->Restart()) << "the dependency did not start again";
    out.back = LoadClock::now();
    std::this_thread::sleep_for(kRecoverWithin + milliseconds(1000));
    out.calls = load.Stop();
    EXPECT_FALSE(load.Exhausted()) << "a client ran out of accounts: raise kAccountsPerClient";
    return out;
  }

  static inline Services* svc_ = nullptr;
  static inline TestDatabase* tdb_ = nullptr;
  static inline ServerProcess* srv_ = nullptr;
  static inline FakeHTTPServer* wechat_ = nullptr;
  static inline FakeHTTPServer* geo_ = nullptr;
  static inline bool started_ = false;
  static inline bool seeded_ = false;
  static inline pid_t pid_ = -1;
};

TEST_F(FaultsE2E, RedisKilledAndStartedAgainFailsRequestsOnlyWhileItIsDown) {
  const int64_t base = 1'000'000;
  Run run = loadAcrossRestart(base, svc_->RedisPid(), SIGKILL, milliseconds(1500));
  // Without Redis the token check cannot read the revocation list: the request is refused as
  // unauthenticated, before any route's work.
  expectServedAroundFault("redis killed", run.calls, run.down, run.back,
                          [](int status, int64_t code) { return status == 401 && code == 2001; });
  expectBooksBalance();
  // The database never failed: what was refused was not done.
  expectToldSuccessesCommitted(base, run.calls, true);
}

TEST_F(FaultsE2E, MariaDBKilledMidTransactionLeavesNoHalfOfOneAndThePoolRecovers) {
  const int64_t base = 2'000'000;
  Run run = loadAcrossRestart(base, svc_->MysqlPid(), SIGKILL, milliseconds(1500));
  // Every route's answer for a failed query, statement or commit.
  expectServedAroundFault("mariadb killed", run.calls, run.down, run.back,
                          [](int status, int64_t code) { return status == 500 && code == 9000; });
  expectBooksBalance();
  // A commit whose acknowledgement died with the server is done although it was answered as a
  // failure; the counts show how many.
  expectToldSuccessesCommitted(base, run.calls, false);
}

TEST_F(FaultsE2E, HangingWechatAndGeolocationAnswerByTheirDeadlinesWhileOtherRoutesServe) {
  const int64_t base = 3'000'000;
  seedAccounts(base);
  constexpr int kHung = 16;  // of each kind
  // Wallet reads meanwhile, for accounts of their own.
  LoadRun load(srv_->Port(), kClients, moneyLoad(base), kAnswerWithin, kPause);
  std::vector<HttpResponse> logins(kHung), groups(kHung);
  std::vector<LoadClock::time_point> loginEnd(kHung), groupsEnd(kHung);
  std::vector<std::thread> hung;
  load.Start();
  std::this_thread::sleep_for(milliseconds(500));
  const auto sent = LoadClock::now();
  for (int i = 0; i < kHung; i++) {
    hung.emplace_back([&, i] {
      const std::string body = R"({"code":"hang)" + id(i) + R"(","device_fp":"dev-hang-)" + id(i) +
                               R"(","param_version":"2.4.0"})";
      logins[i] = SendWithin(kLoginWithin, srv_->Port(),
                             RequestBytes("127.0.0.1", "POST", "/v1/auth/wechat/login", body,
                                          {{"Content-Type", "application/json"}}));
      loginEnd[i] = LoadClock::now();
    });
    hung.emplace_back([&, i] {
      // A client address other than loopback, one per request, so each asks the stand-in.
      Headers h = auth(base + 90'000 + i);
      h.emplace_back("X-Forwarded-For", "198.51.100." + id(i + 1));
      groups[i] = SendWithin(kGroupsWithin, srv_->Port(),
                             RequestBytes("127.0.0.1", "GET", "/v1/redpacket/groups", "", h));
      groupsEnd[i] = LoadClock::now();
    });
  }
  // The moment every hung call reached its stand-in.
  LoadClock::time_point allHung{};
  for (int i = 0; i < 400 && allHung == LoadClock::time_point{}; i++) {
    if (wechat_->Requests().size() >= kHung && geo_->Requests().size() >= kHung)
      allHung = LoadClock::now();
    else
      std::this_thread::sleep_for(milliseconds(10));
  }
  for (auto& t : hung) t.join();
  std::vector<LoadCall> calls = load.Stop();
  ASSERT_NE(allHung, LoadClock::time_point{})
      << "the stand-ins were not called: wechat " << wechat_->Requests().size() << ", geolocation "
      << geo_->Requests().size();

  // The login's answer for a failed WeChat exchange; the groups of the nationwide fallback.
  int64_t slowestLogin = 0, slowestGroups = 0;
  LoadClock::time_point firstHungAnswer = LoadClock::time_point::max();
  for (int i = 0; i < kHung; i++) {
    ASSERT_NE(logins[i].status, 0) << "login " << i << " got no answer within " << kLoginWithin.count()
                                   << " ms";
    EXPECT_EQ(logins[i].status, 401) << logins[i].body;
    EXPECT_EQ(EnvelopeCode(logins[i].body), 2001) << logins[i].body;
    EXPECT_NE(logins[i].body.find("微信授权已失效，请重新登录"), std::string::npos) << logins[i].body;
    ASSERT_NE(groups[i].status, 0) << "groups " << i << " got no answer within " << kGroupsWithin.count()
                                   << " ms";
    EXPECT_EQ(groups[i].status, 200) << groups[i].body;
    auto v = json::Parse(groups[i].body, json::Mode::FirstValue);
    const json::Value* province = v.ok() ? dataField(*v, "province") : nullptr;
    EXPECT_TRUE(province && province->text == "全国") << groups[i].body;
    slowestLogin = std::max(slowestLogin, ms(loginEnd[i] - sent));
    slowestGroups = std::max(slowestGroups, ms(groupsEnd[i] - sent));
    firstHungAnswer = std::min({firstHungAnswer, loginEnd[i], groupsEnd[i]});
  }
  // The other routes kept being served while every hung call waited on its stand-in.
  std::vector<const LoadCall*> meanwhile, wrong;
  for (const LoadCall& c : calls) {
    if (!c.Ok()) wrong.push_back(&c);
    if (c.StartedAfter(allHung) && c.EndedBefore(firstHungAnswer)) meanwhile.push_back(&c);
  }
  std::printf(
      "[ faults   ] hanging stand-ins: %d logins answered within %lld ms, %d group lists within %lld ms; "
      "%zu other requests, %zu of them started and answered while all %d hung calls waited\n",
      kHung, static_cast<long long>(slowestLogin), kHung, static_cast<long long>(slowestGroups), calls.size(),
      meanwhile.size(), 2 * kHung);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " unexpected answers:" << DescribeCalls(wrong);
  EXPECT_FALSE(meanwhile.empty()) << "no other request was served while the stand-ins hung";
  expectBooksBalance();
  expectToldSuccessesCommitted(base, calls, true);
}

}  // namespace
}  // namespace ht::testutil
