// The login endpoint's own decisions, called directly: what it logs, when it calls the invite
// resolver, and how it lets logins through a failing rate-limit store.
#include <gtest/gtest.h>

#include "auth/login.h"
#include "authapp/mem_repo.h"
#include "core/log.h"
#include "core/loop.h"
#include "kvstore/memory.h"

namespace ht::auth {
namespace {

// Stands in for the WeChat API by building the session from the code itself. Code "amy" gives
// UnionID "u_amy" and OpenID "o_amy", so each distinct code is a distinct user. Repeating a code
// logs the same user in again.
struct codeIsUser final : wechatlogin::WechatAPI {
  Task<Result<std::optional<wechatlogin::WechatSession>>> Code2Session(const Context&,
                                                                       const std::string& code) override {
    wechatlogin::WechatSession s;
    s.UnionID = "u_" + code;
    s.OpenID = "o_" + code;
    co_return std::optional<wechatlogin::WechatSession>(s);
  }
};

// Records every call as "accountID/new|old/code" and answers with `fail`. `fail` starts empty, so
// a test can make later calls fail by assigning it partway through.
struct recordingResolver final : inviteResolver {
  std::vector<std::string> calls;
  Error fail;
  Task<Error> Resolve(const Context&, int64_t accountID, bool isNew, const std::string& code) override {
    calls.push_back(std::to_string(accountID) + "/" + (isNew ? "new" : "old") + "/" + code);
    co_return fail;
  }
};

// A rate-limit counter that cannot count: Incr and TTL always return an error while Expire
// succeeds. This drives the limiter down its store-failure path.
struct failingCounter final : ratelimit::Counter {
  Error Expire(const Context&, std::string_view, std::chrono::nanoseconds) override { return {}; }
  Result<int64_t> Incr(const Context&, std::string_view) override { return NewError("redis down"); }
  Result<std::chrono::nanoseconds> TTL(const Context&, std::string_view) override {
    return NewError("redis down");
  }
};

// Runs the real login handler over in-memory dependencies: one memory store shared by the limiter,
// token issuer and lock, plus the recording resolver. Every log line is captured so tests can
// assert on the exact text.
class LoginHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda captures `this`, so TearDown must clear the sink before the fixture is destroyed.
    // The mutex keeps appends and logged() from interleaving.
    log::SetSinkForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
    kv_ = std::make_shared<kvstore::Memory>();
    resolver_ = std::make_shared<recordingResolver>();
    d_.cfg = std::make_shared<config::Config>(config::DefaultConfig("test"));
    d_.cfg->Wechat.Set({"wx_unit_app", "unit-secret"});  // the endpoint refuses logins without them
    d_.kv = kv_;
    d_.jwtSecret = "test-secret";
    d_.invite = resolver_;
    d_.limiter = ratelimit::New(kv_);
    // Built from a separate method so a test can rebuild d_.svc around an issuer wired
    // differently, as InternalErrorsAreLoggedAndHidden does.
    d_.svc = service(newTokenIssuer(d_.jwtSecret, kv_));
  }
  void TearDown() override { log::SetSinkForTest(nullptr); }

  // The login service over the fixture's shared repo_, with a kvLocker over kv_. Because repo_
  // outlives each post, a second login with the same code finds the account the first one created.
  std::shared_ptr<wechatlogin::Service> service(std::shared_ptr<TokenIssuer> issuer) {
    return wechatlogin::NewService(repo_, std::make_shared<codeIsUser>(), loginTokenIssuer(std::move(issuer)),
                                   nullptr, std::make_shared<kvLocker>(kv_), nullptr, SysClock::now, {});
  }

  http::Response post(const std::string& body) {
    http::Request r;
    r.method = "POST";
    r.path = "/v1/auth/wechat/login";
    r.body = body;
    // The fixed request id "rq-1" comes back as req_id in the error envelopes checked below.
    r.headers = {{"X-Request-Id", "rq-1"}};
    Context ctx = Context::Background();
    return RunBlocking(handleWechatLogin(r, ctx, d_));
  }
  // Substring match, so callers pass only a fragment of a line. Returns true if any captured line
  // contains it.
  bool logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Initialised at construction, before SetUp runs, because SetUp's call to service() already
  // needs it.
  std::shared_ptr<authapp::memAuthRepo> repo_ = authapp::newMemAuthRepo();
  std::shared_ptr<kvstore::Memory> kv_;
  std::shared_ptr<recordingResolver> resolver_;
  authDeps d_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Two logins with the same code: the first creates the account, the second is a returning user,
// and the invite code reaches the resolver only for the first.
TEST_F(LoginHandler, InviteCodeOnlyForNewUsers) {
  auto first = post(R"({"code":"amy","device_fp":"p1","param_version":"v1","invite_code":"ABC123"})");
  ASSERT_EQ(first.status, 200) << first.body;
  auto again = post(R"({"code":"amy","device_fp":"p1","param_version":"v1","invite_code":"ABC123"})");
  ASSERT_EQ(again.status, 200) << again.body;
  ASSERT_EQ(resolver_->calls.size(), 1u);
  EXPECT_EQ(resolver_->calls[0], "2/new/ABC123");

  // From here on the resolver fails, yet the new user's login must still return 200, with the
  // failure reported only as a WARN line.
  resolver_->fail = NewError("invite store down");
  auto failing = post(R"({"code":"ben","device_fp":"p2","param_version":"v1","invite_code":"XYZ789"})");
  EXPECT_EQ(failing.status, 200) << failing.body;
  EXPECT_TRUE(logged("WARN: /v1/auth/wechat/login: 邀请码处理失败（已登录，不阻断）: invite store down"));
}

TEST_F(LoginHandler, NoopResolverLogsOnlyTheLength) {
  // The no-op resolver logs only the invite code's length (8 for "Secret12") with the account and
  // new-user flag. The code itself must appear nowhere in the log.
  d_.invite = std::make_shared<noopResolver>();
  auto r = post(R"({"code":"cat","device_fp":"p3","param_version":"v1","invite_code":"Secret12"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(logged("INFO: 收到邀请码(len=8, account_id=2, is_new_user=true)：邀请体系未接线，本次不落库"));
  EXPECT_FALSE(logged("Secret12"));
}

TEST_F(LoginHandler, FailingRateLimitStoreLetsLoginsThrough) {
  // Every Incr fails, yet the login still returns 200, and the WARN line carries the counter's
  // error text.
  d_.limiter = ratelimit::New(std::shared_ptr<ratelimit::Counter>(std::make_shared<failingCounter>()));
  auto r = post(R"({"code":"dan","device_fp":"p4","param_version":"v1"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(logged("WARN: /v1/auth/wechat/login: 限流存储故障，fail-open 放行: err=redis down"));
}

TEST_F(LoginHandler, InternalErrorsAreLoggedAndHidden) {
  // An issuer without a store cannot keep the refresh record.
  d_.svc = service(newTokenIssuer("test-secret", nullptr));
  auto r = post(R"({"code":"eve","device_fp":"p5","param_version":"v1"})");
  // The cause appears only in the ERROR log line. The client gets a generic envelope with code
  // 9000 and its own req_id.
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find(R"("code":9000,"msg":"服务暂时不可用，请稍后重试","data":null,"req_id":"rq-1")"),
            std::string::npos)
      << r.body;
  EXPECT_TRUE(logged("ERROR: /v1/auth/wechat/login: tokenIssuer: KV 未接线，refresh hash 无法落库"));
}

// A GET is turned away with 405, an Allow: POST header and an empty body. A request already
// flagged as too large gets the 400 parse-failure message without its body being read.
TEST_F(LoginHandler, MethodAndBodyLimit) {
  http::Request get;
  get.method = "GET";
  Context ctx = Context::Background();
  auto r = RunBlocking(handleWechatLogin(get, ctx, d_));
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("Allow"), "POST");
  EXPECT_EQ(r.body, "");

  http::Request big;
  big.method = "POST";
  big.bodyTooLarge = true;
  auto tooLarge = RunBlocking(handleWechatLogin(big, ctx, d_));
  EXPECT_EQ(tooLarge.status, 400);
  EXPECT_NE(tooLarge.body.find("请求体解析失败"), std::string::npos);
}

// By these cases a valid code is 6 to 8 ASCII letters or digits. Five ("abc12") or nine
// ("abc123456") characters fail, as do a hyphen, a space, a non-ASCII letter and the empty string.
TEST(InviteCode, Pattern) {
  for (const char* ok : {"abc123", "ABCDEFGH", "a1B2c3D"}) EXPECT_TRUE(validInviteCode(ok)) << ok;
  for (const char* bad : {"abc12", "abc123456", "abc-12", "abc 123", "ábc123", ""}) {
    EXPECT_FALSE(validInviteCode(bad)) << bad;
  }
}

}  // namespace
}  // namespace ht::auth
