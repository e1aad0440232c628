// WeChat login end to end: the real binary with MariaDB, Redis and a stand-in for the WeChat API.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "core/json.h"
#include "db/db.h"
#include "jwtkit/jwt.h"
#include "kvstore/redis.h"
#include "testutil/mysql_fixture.h"
#include "testutil/server_process.h"
#include "wechatlogin/fake_wechat.h"

namespace ht::testutil {
namespace {

// Handed to the server as JWT_SECRET and later searched for in its log, where the last suite test
// requires it never to appear.
const char* kJwtSecret = "e2e-jwt-secret-0123456789abcdef";
const char* kWechatSecret = "e2e-wx-secret-XYZ";
// Appended to device fingerprints by login() and by the refused, parallel and rate-limit cases, so
// per-device state left by another run on the same Redis does not affect this one.
const std::string kTag = std::to_string(getpid());  // the Redis server is shared between suites

// One HTTP answer: the status, the raw bytes kept for exact-match checks and failure messages, and
// the parsed envelope. body stays a default Value when the bytes do not parse.
struct Reply {
  int status = 0;
  std::string raw;
  json::Value body;
  // Returns a static default Value when "data" is absent, so the returned reference stays valid
  // after this Reply is gone.
  const json::Value& data() const {
    static const json::Value none;
    const json::Value* d = body.Find("data");
    return d ? *d : none;
  }
  // Reads the member's text with atoll. An absent member gives -1, so a missing number fails
  // checks against 0 or a real id. Text "7200" gives 7200; non-numeric text gives 0.
  int64_t num(const json::Value& v, std::string_view key) const {
    const json::Value* f = v.Find(key);
    return f ? std::atoll(f->text.c_str()) : -1;
  }
  // Gives an empty string for an absent member, which the token checks later skip.
  std::string str(const json::Value& v, std::string_view key) const {
    const json::Value* f = v.Find(key);
    return f ? f->text : "";
  }
  // An answer without a "code" member, or one that did not parse, reads as -1.
  int code() const { return static_cast<int>(num(body, "code")); }
  std::string msg() const { return str(body, "msg"); }
};

// Sends a JSON POST and adds X-Request-Id only for a non-empty reqID, so the server's own request
// id is used otherwise. A body that fails to parse leaves out.body default, while out.raw still
// holds it.
Reply post(ServerProcess& srv, const std::string& path, const std::string& body,
           const std::string& reqID = "") {
  Headers h = {{"Content-Type", "application/json"}};
  if (!reqID.empty()) h.emplace_back("X-Request-Id", reqID);
  auto r = srv.Do("POST", path, body, h);
  Reply out;
  out.status = r.status;
  out.raw = r.body;
  auto parsed = json::Parse(r.body, json::Mode::FirstValue);
  if (parsed.ok()) out.body = *parsed;
  return out;
}

// Builds the JSON by concatenation without escaping, so code and device must hold no quotes or
// backslashes. extra must begin with a comma. loginBody("c", "d") gives
// {"code":"c","device_fp":"d","param_version":"2.4.0"}.
std::string loginBody(const std::string& code, const std::string& device, const std::string& extra = "") {
  return R"({"code":")" + code + R"(","device_fp":")" + device + R"(","param_version":"2.4.0")" + extra + "}";
}

class LoginE2E : public ::testing::Test {
 protected:
  // Without a test database or a Redis address this returns early and leaves srv_ null, and SetUp
  // then skips each test with the matching reason. The FakeHTTPServer is made first because its
  // BaseURL goes into the server's environment. The start result is stored rather than asserted,
  // so every test can report the server log.
  static void SetUpTestSuite() {
    const char* redis = std::getenv("HT_TEST_REDIS_ADDR");
    tdb_ = TestDatabase::Create("login_e2e");
    if (!tdb_ || !redis || !*redis) return;
    wechat_ = new FakeHTTPServer(fakeWechatAnswer);
    const config::Config& c = tdb_->config();
    srv_ = new ServerProcess(WithDatabase(c, {{"APP_ENV", "test"},
                                              {"REDIS_ADDR", redis},
                                              {"JWT_SECRET", kJwtSecret},
                                              {"WECHAT_APP_ID", "wx_e2e_app"},
                                              {"WECHAT_APP_SECRET", kWechatSecret},
                                              {"WECHAT_API_BASE_URL", wechat_->BaseURL()}}));
    started_ = srv_->Start();
    // A connection of the test's own, used by count() to read what the server wrote.
    auto h = db::Open(c);
    if (h.ok()) db_ = *h;
  }
  // The server is deleted before the FakeHTTPServer it calls, and the query handle before the
  // TestDatabase it points into.
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
    delete wechat_;
    wechat_ = nullptr;
    db_.reset();
    tdb_.reset();
  }
  void SetUp() override {
    if (!tdb_) GTEST_SKIP() << TestDatabase::SkipReason();
    if (!srv_) GTEST_SKIP() << "needs HT_TEST_REDIS_ADDR";
    ASSERT_TRUE(started_) << srv_->Log();
  }

  // Tags the device, so "phone-a" in process 4242 becomes "phone-a-4242". On a 200 it records both
  // tokens in seen_ for the log check. Refusals record nothing.
  Reply login(const std::string& user, const std::string& device, const std::string& extra = "",
              const std::string& reqID = "") {
    Reply r = post(*srv_, "/v1/auth/wechat/login", loginBody(user, device + "-" + kTag, extra), reqID);
    if (r.status == 200) {
      seen_.push_back(r.str(r.data(), "access_token"));
      seen_.push_back(r.str(r.data(), "refresh_token"));
    }
    return r;
  }
  // Yields -1 when the query fails, so a failed read cannot pass as a count of 0.
  static int64_t count(const std::string& sql) {
    auto row = db_->QueryRow(Context::Background(), sql);
    return row.ok() ? row->Int(0) : -1;
  }

  static inline std::unique_ptr<TestDatabase> tdb_;
  static inline std::shared_ptr<db::DB> db_;
  static inline FakeHTTPServer* wechat_ = nullptr;
  static inline ServerProcess* srv_ = nullptr;
  static inline bool started_ = false;
  // Static, so it collects tokens across every test of the suite until the log check reads it.
  static inline std::vector<std::string> seen_;  // every token handed out, for the log check
};

TEST_F(LoginE2E, FirstLoginRegistersAndItsTokensWork) {
  Reply r = login("alice", "phone-a", "", "req-1");
  ASSERT_EQ(r.status, 200) << r.raw;
  // rfind with position 0 only matches at the start, so this pins the byte order of code, msg and
  // the first data member.
  EXPECT_EQ(r.raw.rfind(R"({"code":0,"msg":"ok","data":{"account_id":)", 0), 0u) << r.raw;
  const json::Value& d = r.data();
  std::vector<std::string> keys;
  for (auto& m : d.members) keys.push_back(m.first);
  // The member order itself is compared, not just the set of names.
  EXPECT_EQ(keys, (std::vector<std::string>{"account_id", "identity_id", "is_new_user", "need_bind_phone",
                                            "risk_level", "access_token", "refresh_token", "expires_in",
                                            "param_version"}));
  EXPECT_TRUE(d.Find("is_new_user")->boolean);
  EXPECT_TRUE(d.Find("need_bind_phone")->boolean);
  EXPECT_EQ(r.num(d, "risk_level"), 0);
  EXPECT_EQ(r.num(d, "expires_in"), 7200);
  EXPECT_EQ(r.str(d, "param_version"), "2.4.0");
  EXPECT_EQ(r.str(r.body, "req_id"), "req-1");
  const int64_t account = r.num(d, "account_id");
  // The test requires the identity id to be above the account id.
  EXPECT_GT(r.num(d, "identity_id"), account);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account WHERE id = " + std::to_string(account)), 1);

  // The WeChat call carried the configured app id and secret.
  bool sawCall = false;
  // Every outgoing call the FakeHTTPServer saw is listed. Matching code=alice picks this test's
  // call out of the suite's calls.
  for (const auto& line : wechat_->Requests()) {
    if (queryParam(line, "code") == "alice") {
      sawCall = true;
      EXPECT_EQ(queryParam(line, "appid"), "wx_e2e_app");
      EXPECT_EQ(queryParam(line, "secret"), kWechatSecret);
    }
  }
  EXPECT_TRUE(sawCall);

  const std::string access = r.str(d, "access_token");
  // Any status but 401 shows the access token was accepted. The same route without a header must
  // give 401.
  auto wallet = srv_->Get("/v1/wallet", {{"Authorization", "Bearer " + access}});
  EXPECT_NE(wallet.status, 401) << wallet.body;
  EXPECT_EQ(srv_->Get("/v1/wallet").status, 401);

  // post() bypasses login(), so the rotated tokens are added to seen_ by hand below.
  Reply refreshed =
      post(*srv_, "/v1/auth/token/refresh", R"({"refresh_token":")" + r.str(d, "refresh_token") + "\"}");
  ASSERT_EQ(refreshed.status, 200) << refreshed.raw;
  seen_.push_back(refreshed.str(refreshed.data(), "access_token"));
  seen_.push_back(refreshed.str(refreshed.data(), "refresh_token"));
}

TEST_F(LoginE2E, SecondPhoneIsBoundToTheSameAccount) {
  Reply first = login("amos", "phone-m1");
  ASSERT_EQ(first.status, 200) << first.raw;
  Reply second = login("amos", "phone-m2");
  ASSERT_EQ(second.status, 200) << second.raw;
  EXPECT_FALSE(second.data().Find("is_new_user")->boolean);
  EXPECT_EQ(second.num(second.data(), "account_id"), first.num(first.data(), "account_id"));
  // Two logins of one WeChat user on two devices must leave two device_binding rows on the one
  // account.
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_binding WHERE account_id = " +
                  std::to_string(first.num(first.data(), "account_id"))),
            2);
}

TEST_F(LoginE2E, ConflictsAnswer409WithTheirActions) {
  ASSERT_EQ(login("bella", "phone-b").status, 200);
  ASSERT_EQ(login("boris", "phone-c").status, 200);
  // Counts taken before the conflicting logins; equal counts afterwards show a 409 creates no
  // account or binding.
  const int64_t accounts = count("SELECT COUNT(*) FROM account");
  const int64_t bindings = count("SELECT COUNT(*) FROM device_binding");
  // The tail shared by both conflict answers: the last two actions, the closing brackets, and the
  // comma before req_id.
  const std::string rebind =
      R"({"type":"apply_rebind","label":"我要换账号","hint":"需要验证手机号，每 30 天一次"},)"
      R"({"type":"call_service","label":"打客服电话","hint":"不会操作可以让客服帮你"}]}},)";

  // bella's WeChat on boris's phone, where both sides are bound elsewhere, gives 2012. Below,
  // bruno's new WeChat on that phone gives 2011.
  Reply mismatch = login("bella", "phone-c", "", "rq-2012");
  EXPECT_EQ(mismatch.status, 409);
  const std::string msg2012 = "这个微信绑定的是另一个账号，而本机已经绑定了其他账号。";
  // An exact byte match, including the trailing newline. server_time varies, so it is copied from
  // the answer itself.
  EXPECT_EQ(
      mismatch.raw,
      R"({"code":2012,"msg":")" + msg2012 + R"(","data":{"conflict":{"code":2012,"message":")" + msg2012 +
          R"(","current_account":"","actions":[{"type":"login_current","label":"用本机的账号登录","hint":"换回本机绑定的那个微信"},)" +
          rebind + R"("req_id":"rq-2012","server_time":)" +
          std::to_string(mismatch.num(mismatch.body, "server_time")) + "}\n");

  Reply bound = login("bruno", "phone-c", "", "rq-2011");
  EXPECT_EQ(bound.status, 409);
  const std::string msg2011 =
      "这台手机已经绑定过其他账号了。如果你想换账号，需要先验证手机号后解绑，或联系客服。";
  EXPECT_EQ(
      bound.raw,
      R"({"code":2011,"msg":")" + msg2011 + R"(","data":{"conflict":{"code":2011,"message":")" + msg2011 +
          R"(","current_account":"","actions":[{"type":"login_current","label":"用已绑定的账号登录","hint":"直接用原来那个微信登录"},)" +
          rebind + R"("req_id":"rq-2011","server_time":)" +
          std::to_string(bound.num(bound.body, "server_time")) + "}\n");

  EXPECT_EQ(count("SELECT COUNT(*) FROM account"), accounts);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_binding"), bindings);
}

TEST_F(LoginE2E, RestrictedAccountIsRefused) {
  Reply r = login("dora", "phone-d");
  ASSERT_EQ(r.status, 200) << r.raw;
  // status 3 is written straight into the row. The next login by the same user and device must be
  // refused with 403/2006 and a null data.
  ASSERT_TRUE(tdb_->Exec("UPDATE account SET status = 3 WHERE id = " +
                         std::to_string(r.num(r.data(), "account_id"))));
  Reply refused = login("dora", "phone-d");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.code(), 2006);
  EXPECT_EQ(refused.msg(), "账号已被限制，如有疑问请拨打客服电话");
  EXPECT_TRUE(refused.data().isNull());
}

TEST_F(LoginE2E, UserRegisteredAnewAfterUnlinkingKeepsTheNewAccount) {
  Reply first = login("uma", "phone-u1");
  ASSERT_EQ(first.status, 200) << first.raw;
  // Marks the first identity with status 2. The next login must then register a new account, and
  // later logins, on the new phone or a third, must keep finding that account.
  ASSERT_TRUE(tdb_->Exec("UPDATE identity SET status = 2 WHERE unionid = 'u_uma'"));
  Reply anew = login("uma", "phone-u2");
  ASSERT_EQ(anew.status, 200) << anew.raw;
  EXPECT_TRUE(anew.data().Find("is_new_user")->boolean);
  const int64_t account = anew.num(anew.data(), "account_id");
  EXPECT_NE(account, first.num(first.data(), "account_id"));
  for (const char* phone : {"phone-u2", "phone-u3"}) {
    Reply again = login("uma", phone);
    ASSERT_EQ(again.status, 200) << phone << ": " << again.raw;
    EXPECT_EQ(again.num(again.data(), "account_id"), account) << phone;
    EXPECT_FALSE(again.data().Find("is_new_user")->boolean) << phone;
  }
}

TEST_F(LoginE2E, RequestsThatAreRefused) {
  struct Case {
    std::string body;
    int status, code;
    std::string msg;
  };
  // Each row gives a body and the status, code and message expected for it. A non-string code and
  // an 8200-byte pad get the same parse message as non-JSON. Missing fields are named in order.
  // Invite codes of 5 or 9 characters or with a hyphen are refused. The codes "bad" and
  // "nounion_zed" both give 401/2001, each with its own message.
  const Case cases[] = {
      {"not json", 400, 1000, "请求体解析失败"},
      {R"({"code":7,"device_fp":"d","param_version":"1"})", 400, 1000, "请求体解析失败"},
      {R"({"code":"c","device_fp":"d","param_version":"1","pad":")" + std::string(8200, 'x') + "\"}", 400,
       1000, "请求体解析失败"},
      {"{}", 400, 1000, "缺少必填字段: code, device_fp"},
      {R"({"device_fp":"d","param_version":"1"})", 400, 1000, "缺少必填字段: code"},
      {R"({"code":"c","param_version":"1"})", 400, 1000, "缺少必填字段: device_fp"},
      {R"({"code":"c","device_fp":"d"})", 400, 1000, "缺少必填字段: param_version"},
      {loginBody("c", "d", R"(,"invite_code":"abc12")"), 400, 1000,
       "参数错误: invite_code 必须为 6-8 位字母或数字"},
      {loginBody("c", "d", R"(,"invite_code":"abc123456")"), 400, 1000,
       "参数错误: invite_code 必须为 6-8 位字母或数字"},
      {loginBody("c", "d", R"(,"invite_code":"abc-12")"), 400, 1000,
       "参数错误: invite_code 必须为 6-8 位字母或数字"},
      {loginBody("bad", "d-wx-" + kTag), 401, 2001, "微信授权已失效，请重新登录"},
      {loginBody("nounion_zed", "d-wx-" + kTag), 401, 2001, "未获取到 unionid，请确认应用已绑定微信开放平台"},
  };
  // Every case sends req_id "rq-v" and expects it echoed back, even on refusals.
  for (const Case& c : cases) {
    Reply r = post(*srv_, "/v1/auth/wechat/login", c.body, "rq-v");
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(r.code(), c.code) << c.body.substr(0, 80);
    EXPECT_EQ(r.msg(), c.msg) << c.body.substr(0, 80);
    EXPECT_EQ(r.str(r.body, "req_id"), "rq-v");
  }
  // An empty invite code is no invite code.
  EXPECT_EQ(login("ivy", "phone-i", R"(,"invite_code":"")").status, 200);
  // The login route answers any other method with 405 and an Allow header naming POST.
  auto get = srv_->Get("/v1/auth/wechat/login");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.Header("Allow"), "POST");
}

TEST_F(LoginE2E, EleventhAttemptInAWindowIs429) {
  // Ten logins by one user on one device all succeed. The eleventh must give 429/1003 with a
  // retry_after from 1 to 60 seconds.
  for (int i = 1; i <= 10; i++) ASSERT_EQ(login("erin", "phone-rl").status, 200) << "attempt " << i;
  Reply r = login("erin", "phone-rl");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.code(), 1003);
  EXPECT_EQ(r.msg(), "操作过于频繁，请稍后再试");
  const int64_t retry = r.num(r.body, "retry_after");
  EXPECT_GT(retry, 0);
  EXPECT_LE(retry, 60);
  // Another phone is counted on its own.
  EXPECT_EQ(login("erin", "phone-rl2").status, 200);
}

TEST_F(LoginE2E, ParallelFirstLoginsMakeOneAccount) {
  std::vector<Reply> replies(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; i++) {
    // Each thread writes only its own slot of replies, which the main thread reads after the
    // joins. seen_ is filled afterwards, so only one thread touches it.
    threads.emplace_back(
        [&, i] { replies[i] = post(*srv_, "/v1/auth/wechat/login", loginBody("frank", "phone-f-" + kTag)); });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> accounts;
  int newUsers = 0;
  for (const Reply& r : replies) {
    ASSERT_EQ(r.status, 200) << r.raw;
    accounts.insert(r.num(r.data(), "account_id"));
    if (r.data().Find("is_new_user")->boolean) newUsers++;
    seen_.push_back(r.str(r.data(), "access_token"));
    seen_.push_back(r.str(r.data(), "refresh_token"));
  }
  // One account, one is_new_user flag, one identity row and one binding show the ten concurrent
  // first logins registered once.
  EXPECT_EQ(accounts.size(), 1u);
  EXPECT_EQ(newUsers, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM identity WHERE unionid = 'u_frank'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_binding WHERE device_fp = 'phone-f-" + kTag + "'"), 1);
}

// Runs last: everything the suite did is in the log by now.
TEST_F(LoginE2E, LogHoldsNoSecretsOrTokens) {
  // The invite code must show up in the log only as its length, 8, next to the account id.
  ASSERT_EQ(login("gail", "phone-g", R"(,"invite_code":"Inv1te99")").status, 200);
  const std::string log = srv_->Log();
  EXPECT_NE(log.find("收到邀请码(len=8, account_id="), std::string::npos) << log;
  std::vector<std::string> secrets = {kJwtSecret, kWechatSecret, "Inv1te99", "wx-at", "wx-rt"};
  // log.find("") returns 0, not npos, so an empty password would always fail the check. Empty
  // tokens are skipped below for the same reason.
  if (!tdb_->config().DBPass.empty()) secrets.push_back(tdb_->config().DBPass);
  for (const std::string& t : seen_) {
    if (t.empty()) continue;
    secrets.push_back(t);
    // Both each token and its HashRefresh form are searched for, so neither the raw token nor its
    // hash may appear in the log.
    secrets.push_back(jwtkit::HashRefresh(t));
  }
  for (const std::string& s : secrets) EXPECT_EQ(log.find(s), std::string::npos) << "log holds " << s;
}

// Start-up setups, each on a server of its own; none needs MySQL.
struct WiringSetup {
  // name labels failures through SCOPED_TRACE. env is the server's whole environment. The two ints
  // are the expected login status and code. warnings are substrings the log must contain.
  const char* name;
  std::map<std::string, std::string> env;
  int loginStatus, loginCode;
  std::vector<std::string> warnings;
};

// DB_PORT and the Redis port come from FreePort rather than from a running service. Each setup
// starts its own server from this environment.
std::map<std::string, std::string> baseEnv(const FakeHTTPServer& wx) {
  return {{"APP_ENV", "dev"},
          {"DB_HOST", "127.0.0.1"},
          {"DB_PORT", std::to_string(FreePort())},
          {"REDIS_ADDR", "127.0.0.1:" + std::to_string(FreePort())},
          {"JWT_SECRET", kJwtSecret},
          {"WECHAT_APP_ID", "wx_e2e_app"},
          {"WECHAT_APP_SECRET", kWechatSecret},
          {"WECHAT_API_BASE_URL", wx.BaseURL()}};
}

// An empty value removes the key instead of setting it. with(base, {{"JWT_SECRET", ""}}) leaves
// JWT_SECRET unset, so no setup can pass an empty string.
std::map<std::string, std::string> with(std::map<std::string, std::string> env,
                                        std::map<std::string, std::string> changes) {
  for (auto& [k, v] : changes) {
    if (v.empty())
      env.erase(k);
    else
      env[k] = v;
  }
  return env;
}

TEST(LoginWiring, SetupsAndTheirWarnings) {
  FakeHTTPServer wx(fakeWechatAnswer);
  const auto base = baseEnv(wx);
  const std::string fallback =
      "MySQL 不可用，dev/test 已退回内存态 Repo：进程重启数据全丢，仅用于联调，禁止上 prod";
  const WiringSetup setups[] = {
      {"placeholder app id",
       with(base, {{"WECHAT_APP_ID", ""}}),
       503,
       9001,
       {"WECHAT_APP_ID 未配置或仍是占位值 wx_dev_sandbox：/v1/auth/wechat/login 将返回 503"}},
      {"no app secret",
       with(base, {{"WECHAT_APP_SECRET", ""}}),
       503,
       9001,
       {"WECHAT_APP_SECRET 未配置：/v1/auth/wechat/login 将返回 503"}},
      {"prod on the memory store",
       with(base, {{"APP_ENV", "prod"}}),
       503,
       9001,
       {"🔴 prod/pre 使用单实例内存态 KV"}},
      {"unknown environment without a token secret",
       with(base, {{"APP_ENV", "staging"}, {"JWT_SECRET", ""}}),
       503,
       9001,
       {"JWT_SECRET 未配置（pre/prod 不允许使用临时随机密钥）：/v1/auth/wechat/login 将返回 503/9001"}},
      {"dev without MySQL and without a token secret",
       with(base, {{"DB_PORT", "not-a-port"}, {"JWT_SECRET", ""}}),
       200,
       0,
       {"MySQL 不可用（", fallback,
        "JWT_SECRET 未配置，dev/test 已用临时随机密钥：重启后所有已签发 token 失效"}},
      {"unknown environment without MySQL: not production, so the memory repository",
       with(base, {{"APP_ENV", "staging"}, {"DB_PORT", "not-a-port"}}),
       200,
       0,
       {"MySQL 不可用（", fallback}},
      {"pre without MySQL",
       with(base, {{"APP_ENV", "pre"}, {"DB_PORT", "not-a-port"}}),
       503,
       9001,
       {"prod 缺 MySQL Repo（driver 未注册或 DSN 不可用）：/v1/auth/wechat/login 已停用，返回 "
        "503/9001，禁止内存态伪造账号"}},
  };
  // One server per setup, destroyed at the end of each pass. Every 503 setup must give the same
  // message. Each 200 setup must log in and reach the wallet with the access token it got. In no
  // setup may either secret appear in the log.
  for (const WiringSetup& s : setups) {
    SCOPED_TRACE(s.name);
    ServerProcess srv(s.env);
    ASSERT_TRUE(srv.Start()) << srv.Log();
    Reply r = post(srv, "/v1/auth/wechat/login", loginBody("hana", "phone-h"));
    EXPECT_EQ(r.status, s.loginStatus) << r.raw;
    EXPECT_EQ(r.code(), s.loginCode) << r.raw;
    if (s.loginStatus == 503) {
      EXPECT_EQ(r.msg(), "登录服务未接线（缺 Repo 或微信凭据未配置）");
    }
    if (s.loginStatus == 200) {
      // The in-memory repository numbers from 2: account 2, identity 3.
      EXPECT_EQ(r.num(r.data(), "account_id"), 2);
      EXPECT_EQ(r.num(r.data(), "identity_id"), 3);
      auto wallet = srv.Get("/v1/wallet", {{"Authorization", "Bearer " + r.str(r.data(), "access_token")}});
      EXPECT_NE(wallet.status, 401);
    }
    // LogHas matches substrings, so "MySQL 不可用（" matches whatever reason follows it.
    for (const std::string& w : s.warnings) EXPECT_TRUE(srv.LogHas(w)) << w << "\n" << srv.Log();
    EXPECT_FALSE(srv.LogHas(kWechatSecret));
    EXPECT_FALSE(srv.LogHas(kJwtSecret));
  }
}

// With the placeholder app id, login gives 503 while refresh and protected routes still work. This
// needs the real Redis, because the session record is written there directly.
TEST(LoginWiring, PlaceholderAppIDLeavesRefreshAndProtectedRoutesWorking) {
  const char* redis = std::getenv("HT_TEST_REDIS_ADDR");
  if (!redis || !*redis) GTEST_SKIP() << "needs HT_TEST_REDIS_ADDR";
  FakeHTTPServer wx(fakeWechatAnswer);
  ServerProcess srv(with(baseEnv(wx), {{"WECHAT_APP_ID", "wx_dev_sandbox"}, {"REDIS_ADDR", redis}}));
  ASSERT_TRUE(srv.Start()) << srv.Log();
  EXPECT_EQ(post(srv, "/v1/auth/wechat/login", loginBody("ines", "phone-n")).status, 503);

  // A session issued earlier (its record put straight into Redis) still refreshes.
  auto refresh = jwtkit::NewRefreshToken();
  ASSERT_TRUE(refresh.ok());
  auto kv = kvstore::NewRedis(redis, "", 0, std::chrono::seconds(2));
  ASSERT_FALSE(kv->Set(Context::Background(), "auth:rts:" + refresh->hash,
                       R"({"account_id":77,"identity_id":78,"risk_level":0,"iat":1700000000})",
                       std::chrono::minutes(5)));
  Reply r = post(srv, "/v1/auth/token/refresh", R"({"refresh_token":")" + refresh->raw + "\"}");
  ASSERT_EQ(r.status, 200) << r.raw;
  // The access token from the refresh must be accepted on a protected route even though login is
  // unwired.
  auto wallet = srv.Get("/v1/wallet", {{"Authorization", "Bearer " + r.str(r.data(), "access_token")}});
  EXPECT_NE(wallet.status, 401) << wallet.body;
}

}  // namespace
}  // namespace ht::testutil
