#pragma once
// The money paths raced N-way against the real binary: many requests that only one may win, all
// released at one instant (testutil/race_client.h). Shared by the one-instance suite and the
// two-instance suite, which sends them through nginx to both instances.
//
// Each race checks that exactly one request wins, that every other one is answered with the
// refusal its route gives for that case, and that the ledger still explains every wallet:
//   - balance = the sum of the account's ledger amounts, withdrawal rows left out (a withdrawal
//     records minus 10 coins per fen taken off the withdrawable cash, but leaves the coins alone);
//   - the account's newest ledger row's running balance = balance;
//   - the sum of its withdrawal rows = -10 x the fen of its withdrawal orders.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "auth/token_issuer.h"
#include "core/json.h"
#include "db/db.h"
#include "jwtkit/jwt.h"
#include "kvstore/redis.h"
#include "testutil/mysql_fixture.h"
#include "testutil/race_client.h"

namespace ht::testutil {

struct RaceSite {
  const TestDatabase* tdb = nullptr;
  std::shared_ptr<db::DB> db;
  std::string jwtSecret;
  std::string redisAddr;              // the servers' Redis, database 0
  std::vector<int> ports;             // request i goes to ports[i % size]
  int width = 0;                      // requests per race
  int64_t base = 0;                   // the ids of a site's rows start here, so sites may share a database
  std::function<std::string()> logs;  // the servers' logs, shown when a race goes wrong
  // Behind a proxy: the instances (X-Upstream) that must each have answered part of every race.
  std::set<std::string> upstreams;
};

class MoneyRaces {
 public:
  explicit MoneyRaces(RaceSite s) : s_(std::move(s)) {}

  // One account signs in N times at once: one credit of 100.
  void Signin() {
    const int64_t acct = s_.base + 1;
    auto r = race("signin", all(acct, "POST", "/v1/signin", ""));
    expectOneWinner(r, 400, 1006);
    expectScalar("SELECT balance FROM wallet_account WHERE account_id = " + id(acct), 100);
    expectScalar("SELECT COUNT(*) FROM coin_ledger WHERE account_id = " + id(acct), 1);
    expectScalar("SELECT COUNT(*) FROM signin_record WHERE account_id = " + id(acct), 1);
    expectLedgersMatchWallets();
  }

  // One account claims one finished task N times at once: one reward.
  void Claim() {
    const int64_t acct = s_.base + 2, task = s_.base + 1;
    sql("INSERT INTO task_definition (id, task_key, title, type, reward_coins) VALUES (" + id(task) +
        ", 'race" + id(task) + "', 'race', 'custom', 40)");
    auto done = HttpDo("127.0.0.1", s_.ports[0], "POST", "/v1/tasks/complete",
                       R"({"task_id":)" + id(task) + "}", auth(acct));
    ASSERT_EQ(done.status, 200) << done.body;
    auto r = race("claim", all(acct, "POST", "/v1/tasks/claim", R"({"task_id":)" + id(task) + "}"));
    expectOneWinner(r, 400, 1005);
    expectScalar("SELECT balance FROM wallet_account WHERE account_id = " + id(acct), 40);
    expectScalar("SELECT status FROM task_progress WHERE account_id = " + id(acct), 2);
    expectLedgersMatchWallets();
  }

  // N accounts, each able to pay, order the last unit of one item at once: it sells once.
  void LastItem() {
    const int64_t item = s_.base + 1, first = s_.base + 1000;
    sql("INSERT INTO exchange_item (id, category, name, coin_price, cash_price_fen, stock, status) VALUES (" +
        id(item) + ", 'coupon', 'last', 100, 300, 1, 'on')");
    std::string wallets, ledger;
    for (int i = 0; i < s_.width; i++) {
      std::string a = id(first + i);
      wallets += (i ? ",(" : "(") + a + ", 100)";
      ledger += (i ? ",(" : "(") + a + ", 'seed:" + a + "', 'task', 100, 100)";
    }
    sql("INSERT INTO wallet_account (account_id, balance) VALUES " + wallets);
    sql("INSERT INTO coin_ledger (account_id, biz_no, type, amount, balance) VALUES " + ledger);
    std::vector<RaceRequest> reqs;
    const std::string body = R"({"item_id":)" + id(item) + "}";
    for (int i = 0; i < s_.width; i++)
      reqs.push_back(request(i, first + i, "POST", "/v1/exchange/order", body));
    auto r = race("last item", reqs);
    expectOneWinner(r, 400, 1008);
    expectScalar("SELECT stock FROM exchange_item WHERE id = " + id(item), 0);
    expectScalar("SELECT COUNT(*) FROM exchange_order WHERE item_id = " + id(item), 1);
    expectScalar("SELECT COUNT(*) FROM wallet_account WHERE account_id BETWEEN " + id(first) + " AND " +
                     id(first + s_.width - 1) + " AND balance = 0",
                 1);
    expectLedgersMatchWallets();
  }

  // One account with coins for one order places N at once: one is paid for.
  void OneBalance() {
    const int64_t acct = s_.base + 3, item = s_.base + 2;
    sql("INSERT INTO exchange_item (id, category, name, coin_price, stock, status) VALUES (" + id(item) +
        ", 'coupon', 'many', 100, " + std::to_string(s_.width + 10) + ", 'on')");
    seedWallet(acct, 150, 0);
    auto r = race("one balance", all(acct, "POST", "/v1/exchange/order", R"({"item_id":)" + id(item) + "}"));
    expectOneWinner(r, 400, 1007);
    expectScalar("SELECT balance FROM wallet_account WHERE account_id = " + id(acct), 50);
    expectScalar("SELECT stock FROM exchange_item WHERE id = " + id(item), s_.width + 9);
    expectScalar("SELECT COUNT(*) FROM exchange_order WHERE account_id = " + id(acct), 1);
    expectLedgersMatchWallets();
  }

  // One account asks N times at once for all of its withdrawable cash: one order takes it.
  void WholeWithdrawal() {
    const int64_t acct = s_.base + 4;
    sql("INSERT INTO account (id, realname_status) VALUES (" + id(acct) + ", 1)");
    seedWallet(acct, 10, 300);
    auto r =
        race("withdrawal", all(acct, "POST", "/v1/withdraw", R"({"amount_fen":300,"channel":"alipay"})"));
    expectOneWinner(r, 400, 1003);
    expectScalar("SELECT withdrawable_fen FROM wallet_account WHERE account_id = " + id(acct), 0);
    expectScalar("SELECT balance FROM wallet_account WHERE account_id = " + id(acct), 10);
    expectScalar(
        "SELECT COUNT(*) FROM withdraw_order WHERE account_id = " + id(acct) + " AND amount_fen = 300", 1);
    expectScalar(
        "SELECT SUM(amount) FROM coin_ledger WHERE account_id = " + id(acct) + " AND type = 'withdraw'",
        -3000);
    expectLedgersMatchWallets();
  }

  struct Rotation {
    std::string refreshToken;  // the successor
    std::string upstream;      // X-Upstream of the answer that carried it, behind a proxy
  };
  // One refresh token presented N times at once: one rotation. Without a token, a session is
  // issued straight into Redis as a login would leave it.
  Rotation RefreshOnce(std::string refreshToken = "") {
    if (refreshToken.empty()) {
      auto kv = kvstore::NewRedis(s_.redisAddr, "", 0, std::chrono::seconds(3));
      auto t = auth::tokenIssuer(s_.jwtSecret, kv).Issue(Context::Background(), s_.base + 5, s_.base + 6, 0);
      EXPECT_TRUE(t.ok());
      if (!t.ok()) return {};
      refreshToken = t->refreshToken;
    }
    const std::string body = R"({"refresh_token":")" + refreshToken + "\"}";
    std::vector<RaceRequest> reqs;
    for (int i = 0; i < s_.width; i++) {
      reqs.push_back(
          {s_.ports[i % s_.ports.size()], RequestBytes("127.0.0.1", "POST", "/v1/auth/token/refresh", body)});
    }
    auto r = race("refresh", reqs);
    expectOneWinner(r, 401, 2003);
    Rotation next;
    for (const HttpResponse& a : r.answers) {
      if (a.status != 200) continue;
      auto v = json::Parse(a.body);
      if (v.ok() && v->Find("data") && v->Find("data")->Find("refresh_token")) {
        next.refreshToken = v->Find("data")->Find("refresh_token")->text;
        next.upstream = a.Header("X-Upstream");
      }
    }
    EXPECT_FALSE(next.refreshToken.empty());
    return next;
  }

  // A refresh token rotates once on port, then is refused on thenPort.
  static void ExpectUsableOnce(const std::string& refreshToken, int port, int thenPort) {
    const std::string body = R"({"refresh_token":")" + refreshToken + "\"}";
    auto first = HttpDo("127.0.0.1", port, "POST", "/v1/auth/token/refresh", body);
    EXPECT_EQ(first.status, 200) << first.body;
    auto again = HttpDo("127.0.0.1", thenPort, "POST", "/v1/auth/token/refresh", body);
    EXPECT_EQ(again.status, 401) << again.body;
  }

  // The ledger explains every wallet of the database (see the top of this file).
  void expectLedgersMatchWallets() {
    expectScalar(
        "SELECT COUNT(*) FROM wallet_account w WHERE w.balance <> (SELECT COALESCE(SUM(l.amount), 0) FROM "
        "coin_ledger l WHERE l.account_id = w.account_id AND l.type <> 'withdraw')",
        0, "wallets whose balance is not their ledger's sum");
    expectScalar(
        "SELECT COUNT(*) FROM wallet_account w WHERE w.balance <> (SELECT l.balance FROM coin_ledger l WHERE "
        "l.account_id = w.account_id ORDER BY l.id DESC LIMIT 1)",
        0, "wallets whose balance is not their newest ledger row's");
    expectScalar(
        "SELECT COUNT(*) FROM wallet_account w WHERE (SELECT COALESCE(SUM(l.amount), 0) FROM coin_ledger l "
        "WHERE l.account_id = w.account_id AND l.type = 'withdraw') <> -10 * (SELECT "
        "COALESCE(SUM(o.amount_fen), 0) FROM withdraw_order o WHERE o.account_id = w.account_id)",
        0, "wallets whose withdrawal rows are not their orders'");
    expectScalar(
        "SELECT COUNT(*) FROM coin_ledger l WHERE NOT EXISTS (SELECT 1 FROM wallet_account w WHERE "
        "w.account_id = l.account_id)",
        0, "ledger rows without a wallet");
  }

 private:
  static std::string id(int64_t v) { return std::to_string(v); }

  Headers auth(int64_t account) const {
    int64_t now = time(nullptr);
    auto t = jwtkit::Sign(s_.jwtSecret,
                          {account, account + 1, 0, "jti-race-" + id(account), "access", now, now + 3600});
    return {{"Authorization", "Bearer " + (t.ok() ? *t : std::string())}};
  }
  RaceRequest request(int i, int64_t account, const std::string& method, const std::string& path,
                      const std::string& body) const {
    return {s_.ports[static_cast<size_t>(i) % s_.ports.size()],
            RequestBytes("127.0.0.1", method, path, body, auth(account))};
  }
  std::vector<RaceRequest> all(int64_t account, const std::string& method, const std::string& path,
                               const std::string& body) const {
    std::vector<RaceRequest> reqs;
    for (int i = 0; i < s_.width; i++) reqs.push_back(request(i, account, method, path, body));
    return reqs;
  }

  RaceResult race(const char* name, const std::vector<RaceRequest>& reqs) {
    RaceResult r = Race(reqs);
    std::printf("[ race     ] %s: %zu requests over %zu port(s), all answered %lld ms after the last byte\n",
                name, reqs.size(), s_.ports.size(), static_cast<long long>(r.elapsed.count()));
    EXPECT_EQ(r.connectFailures, 0) << name;
    if (!s_.upstreams.empty()) {
      std::set<std::string> seen;
      for (const HttpResponse& a : r.answers) seen.insert(a.Header("X-Upstream"));
      EXPECT_EQ(seen, s_.upstreams) << name;
    }
    return r;
  }

  void expectOneWinner(const RaceResult& r, int loserStatus, int64_t loserCode) {
    auto counts = CountByStatusAndCode(r.answers);
    const int n = static_cast<int>(r.answers.size());
    std::string seen;
    for (auto& [k, c] : counts)
      seen += " " + std::to_string(c) + "x(" + std::to_string(k.first) + "," + std::to_string(k.second) + ")";
    std::string sample;
    for (const HttpResponse& a : r.answers) {
      if (a.status != 200 && a.status != loserStatus) {
        sample = "\nan unexpected answer: " + a.raw.substr(0, 400);
        break;
      }
    }
    const bool ok = counts[{200, 0}] == 1 && counts[{loserStatus, loserCode}] == n - 1;
    EXPECT_TRUE(ok) << "answers:" << seen << sample
                    << (ok || !s_.logs ? "" : "\nlogs (tail):\n" + tail(s_.logs()));
  }

  static std::string tail(const std::string& s) { return s.size() > 4000 ? s.substr(s.size() - 4000) : s; }

  void seedWallet(int64_t acct, int64_t coins, int64_t withdrawableFen) {
    sql("INSERT INTO wallet_account (account_id, balance, withdrawable_fen) VALUES (" + id(acct) + ", " +
        id(coins) + ", " + id(withdrawableFen) + ")");
    sql("INSERT INTO coin_ledger (account_id, biz_no, type, amount, balance) VALUES (" + id(acct) +
        ", 'seed:" + id(acct) + "', 'task', " + id(coins) + ", " + id(coins) + ")");
  }
  void sql(const std::string& text) {
    std::string err;
    ASSERT_TRUE(s_.tdb->Exec(text, &err)) << err;
  }
  void expectScalar(const std::string& query, int64_t want, const std::string& what = "") {
    auto row = s_.db->QueryRow(Context::Background(), query);
    ASSERT_TRUE(row.ok()) << query << ": " << row.error().message();
    EXPECT_EQ(row->Int(0), want) << (what.empty() ? query : what);
  }

  RaceSite s_;
};

}  // namespace ht::testutil
