// The steps every app handler shares: the handle, the account, the body, failing statements.
#include <gtest/gtest.h>

#include "appapi/exchange.h"
#include "appapi/groups.h"
#include "appapi/ledger.h"
#include "appapi/profile.h"
#include "appapi/ranking.h"
#include "appapi/signin.h"
#include "appapi/tasks.h"
#include "appapi/wallet.h"
#include "appapi/wire.h"
#include "appapi/withdraw.h"
#include "auth/middleware.h"
#include "core/log.h"
#include "support.h"
#include "testutil/http_client.h"

namespace ht::appapi::testing {
namespace {

// Pairs a handler with a label that is printed when an expectation fails.
struct Route {
  const char* name;
  appHandler h;
};
// These are the routes that need a database handle. Levels and promotion are absent, since
// RankingNoDB shows they answer without one.
const Route kRoutes[] = {
    {"profile", handleUserProfile},
    {"wallet", handleWallet},
    {"tasks", handleTasks},
    {"complete", handleTaskComplete},
    {"claim", handleTaskClaim},
    {"ledger", handleCoinLedger},
    {"signin", handleSignin},
    {"ranking", handleRanking},
    {"groups", handleRedpacketGroups},
    {"items", handleExchangeItems},
    {"order", handleExchangeOrderCreate},
    {"orders", handleExchangeOrders},
    {"detail", handleExchangeOrderDetail},
    {"withdraw", handleWithdraw},
};

// The default body {"task_id":1} lets handlers that read a task id get past parsing. The method is
// GET here, while AppAPIDBTest::call uses POST, and EveryMethodIsServedAlike shows the method is
// not checked.
Answer run(appHandler h, const appAPIDeps& d, std::optional<int64_t> account,
           std::string body = R"({"task_id":1})") {
  http::Request r;
  r.method = "GET";
  r.body = std::move(body);
  Context ctx = Context::Background().WithCancel();
  if (account) auth::setAuthIdentity(ctx, {*account, 1, 0});
  return decode(RunBlocking(h(r, ctx, d)));
}

// With default deps every route answers 503/9001, both with an identity and without one. So the
// handle check comes before the account check.
TEST(SharedSteps, WithoutAHandleEveryRouteIs503BeforeTheAccountCheck) {
  appAPIDeps d;
  for (const Route& rt : kRoutes) {
    for (std::optional<int64_t> account : {std::optional<int64_t>(5), std::optional<int64_t>()}) {
      auto a = run(rt.h, d, account);
      EXPECT_EQ(a.status, 503) << rt.name;
      EXPECT_EQ(a.code, 9001) << rt.name;
      EXPECT_EQ(a.msg, "服务暂不可用，请稍后再试") << rt.name;
    }
  }
}

// A non-numeric port leaves deps with no db and no wallet reader but keeps cfg, and it yields
// exactly one warning carrying the DSN error.
TEST(SharedSteps, WiringWithUnusableSettingsWarnsAndLeavesNoHandle) {
  auto cfg = std::make_shared<config::Config>(config::DefaultConfig("test"));
  cfg->DBPort = "notaport";
  WiredAppAPI w = wireAppAPI(cfg);
  EXPECT_FALSE(w.deps.db);
  EXPECT_FALSE(w.deps.wallets);
  EXPECT_EQ(w.deps.cfg, cfg);
  ASSERT_EQ(w.warnings.size(), 1u);
  EXPECT_EQ(w.warnings[0], "app_api MySQL 不可用: invalid DSN: invalid port \"notaport\"");

  // With a numeric port the same config wires a handle, a wallet reader and a clock, and gives no
  // warning.
  cfg->DBPort = "3306";
  WiredAppAPI ok = wireAppAPI(cfg);
  EXPECT_TRUE(ok.deps.db);
  EXPECT_TRUE(ok.deps.wallets);
  EXPECT_TRUE(ok.warnings.empty());
  EXPECT_TRUE(ok.deps.now);
}

// A handle whose server refuses every connection: each route answers the failure of its first
// statement, and the routes that log say so.
TEST(SharedSteps, FailingStatementsAnswer500WithTheirStep) {
  // FreePort gives a port with nothing listening. Open must still succeed, as the assertion below
  // requires, and then every statement fails.
  auto cfg = config::DefaultConfig("test");
  cfg.DBHost = "127.0.0.1";
  cfg.DBPort = std::to_string(testutil::FreePort());
  auto h = db::Open(cfg);
  ASSERT_TRUE(h.ok());
  appAPIDeps d;
  d.db = *h;
  struct Case {
    appHandler h;
    const char* msg;
    const char* logPrefix;  // empty: nothing logged
  };
  // msg is the text of the 500 answer: "查询失败" for most routes, "服务异常" for claim and signin. An
  // empty logPrefix means the handler must log nothing.
  const Case cases[] = {
      {handleUserProfile, "查询失败", "ERROR: profile query failed account_id=42 err="},
      {handleWallet, "查询失败", "ERROR: wallet query failed account_id=42 err="},
      {handleTasks, "查询失败", "ERROR: tasks query failed account_id=42 err="},
      {handleCoinLedger, "查询失败", "ERROR: coin_ledger query failed account_id=42 err="},
      {handleTaskComplete, "查询失败", ""},
      {handleTaskClaim, "服务异常", ""},
      {handleSignin, "服务异常", ""},
      {handleRanking, "查询失败", "ERROR: ranking query failed err="},
      {handleExchangeItems, "查询失败", "ERROR: exchange items query failed err="},
      {handleExchangeOrders, "查询失败", "ERROR: exchange orders query failed account_id=42 err="},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    // The sink captures the loop-local vector by reference. It is cleared again before that vector
    // goes out of scope, so later log lines never reach a destroyed object.
    log::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
    auto a = run(c.h, d, 42);
    log::SetSinkForTest(nullptr);
    EXPECT_EQ(a.status, 500) << c.msg;
    EXPECT_EQ(a.code, 9000);
    EXPECT_EQ(a.msg, c.msg);
    if (*c.logPrefix) {
      ASSERT_EQ(lines.size(), 1u) << c.logPrefix;
      // rfind(prefix, 0) == 0 is a starts-with test, because the text after "err=" depends on the
      // driver's error.
      EXPECT_EQ(lines[0].rfind(c.logPrefix, 0), 0u) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
}

// Adds nothing to the fixture; it gives the DB-backed shared checks their own suite name.
class SharedStepsDB : public AppAPIDBTest {};

// With a working handle, a missing identity gives 401/2001 on every route.
TEST_F(SharedStepsDB, WithoutAnAccountEveryRouteIs401) {
  for (const Route& rt : kRoutes) {
    auto a = call(rt.h, std::nullopt, R"({"task_id":1})");
    EXPECT_EQ(a.status, 401) << rt.name;
    EXPECT_EQ(a.code, 2001) << rt.name;
    EXPECT_EQ(a.msg, "未登录") << rt.name;
    // The first "data" key in the body must be "data":null, so no partial data leaks out with the
    // error.
    EXPECT_EQ(a.body.find("\"data\":null"), a.body.find("\"data\"")) << a.body;
  }
  // No route created a wallet row before refusing the caller.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM wallet_account"), 0);
}

// Both complete and claim answer 400/1000 to every body below. That covers a missing or zero id,
// null, a string, a fraction, an exponent form even when it equals 1, an array, truncated text,
// garbage and a value beyond int64.
TEST_F(SharedStepsDB, BadBodiesAre1000) {
  // A real task id lets the accepted body further down succeed.
  int64_t id = addTask("t", "custom", 1);
  const std::string bodies[] = {
      "",
      "{}",
      R"({"task_id":0})",
      R"({"task_id":null})",
      "null",
      R"({"task_id":"1"})",
      R"({"task_id":1.5})",
      R"({"task_id":1e0})",
      "[1]",
      R"({"task_id":)",
      "garbage",
      R"({"task_id":99999999999999999999})",
  };
  for (appHandler h : {handleTaskComplete, handleTaskClaim}) {
    for (const std::string& body : bodies) {
      auto a = call(h, 5, body);
      EXPECT_EQ(a.status, 400) << body;
      EXPECT_EQ(a.code, 1000) << body;
      EXPECT_EQ(a.msg, "参数错误") << body;
    }
    // The bodyTooLarge flag alone, with no body text, is enough for 1000.
    http::Request big;
    big.bodyTooLarge = true;
    EXPECT_EQ(callRequest(h, 5, big).code, 1000);
  }
  // Keys in any case; unknown keys and whatever follows the first value are not looked at.
  std::string tail = R"({"TASK_ID":)" + std::to_string(id) + R"(,"x":[1,2]} trailing {"task_id":0})";
  // The uppercase key is accepted, and the trailing {"task_id":0} is never read.
  EXPECT_EQ(call(handleTaskComplete, 5, tail).status, 200);
  // Claim succeeds right after complete on the same task for the same account.
  EXPECT_EQ(call(handleTaskClaim, 5, tail).status, 200);
}

// The wallet answers 200 for account 5 under every method, with no wallet row seeded.
TEST_F(SharedStepsDB, EveryMethodIsServedAlike) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    http::Request r;
    r.method = method;
    EXPECT_EQ(callRequest(handleWallet, 5, r).status, 200) << method;
  }
}

}  // namespace
}  // namespace ht::appapi::testing
