// The refresh endpoint in-process, over the memory store and (when available) real Redis.
#include "auth/refresh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "auth/token_issuer.h"
#include "core/loop.h"
#include "core/json.h"
#include "core/log.h"
#include "jwtkit/jwt.h"
#include "kvstore/memory.h"
#include "kvstore/redis.h"
#include "testutil/secrets.h"

namespace ht::auth {
namespace {

const std::string kSecret = "refresh-test-secret";

// Locked because ConcurrentUseRotatesExactlyOnce runs the handler from 20 threads at once. all()
// joins the lines with newlines so one search spans every line.
struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  Logs() {
    log::SetSinkForTest([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(l);
    });
  }
  ~Logs() { log::SetSinkForTest(nullptr); }
  std::string all() {
    std::lock_guard<std::mutex> lock(mu);
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
  }
};

// Every request carries id "rq-1", which the log assertions below look for.
http::Request post(const std::string& body) {
  http::Request r;
  r.method = "POST";
  r.path = "/v1/auth/token/refresh";
  r.headers = {{"X-Request-Id", "rq-1"}};
  r.body = body;
  return r;
}

std::string refreshBody(const std::string& token) { return R"({"refresh_token":")" + token + R"("})"; }

struct Envelope {
  int status;
  int64_t code;
  std::string msg, access, refresh;
  int64_t serverTime = 0;
};

// Parses the response envelope. When the body is not JSON (the empty 405 body, say), code stays -1
// and the strings stay empty.
Envelope call(const authDeps& d, const http::Request& r) {
  Context ctx = Context::Background();
  http::Response res = RunBlocking(handleTokenRefresh(r, ctx, d));
  Envelope e{res.status, -1, "", "", ""};
  auto v = json::Parse(res.body);
  if (!v.ok()) return e;
  e.code = *json::ToInt(*v->Find("code"));
  e.msg = v->Find("msg")->text;
  e.serverTime = *json::ToInt(*v->Find("server_time"));
  if (const json::Value* data = v->Find("data"); data && !data->isNull()) {
    e.access = data->Find("access_token")->text;
    e.refresh = data->Find("refresh_token")->text;
    // Each issued token and the refresh token's digest are registered with testutil::RecordSecret
    // so they can be recognised if they ever leak.
    for (const std::string& s : {e.access, e.refresh, jwtkit::HashRefresh(e.refresh)}) testutil::RecordSecret(s);
    // Every successful refresh must advertise 7200 seconds for the access token.
    EXPECT_EQ(*json::ToInt(*data->Find("expires_in")), 7200);
  }
  return e;
}

// Runs each TEST_P against the memory store and, when HT_TEST_REDIS_ADDR is set, a real Redis;
// otherwise the redis instance is skipped.
class RefreshTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "redis") {
      const char* addr = std::getenv("HT_TEST_REDIS_ADDR");
      if (!addr) GTEST_SKIP() << "HT_TEST_REDIS_ADDR not set";
      kv_ = kvstore::NewRedis(addr, "", 0, std::chrono::seconds(3));
    } else {
      kv_ = std::make_shared<kvstore::Memory>();
    }
    d_.kv = kv_;
    d_.jwtSecret = kSecret;
    // Yields an account id in 100000..1099999 from the steady clock, so repeated runs against a
    // shared Redis rarely share an account's revocation key.
    accountID_ = 100000 + (std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
  }
  // Issues a token pair straight from tokenIssuer for accountID_ with identity 7, which stores the
  // refresh record the handler later looks up.
  IssuedTokens issue() {
    auto t = tokenIssuer(kSecret, kv_).Issue(Context::Background(), accountID_, 7, 0);
    EXPECT_TRUE(t.ok());
    for (const std::string& s : {kSecret, t->accessToken, t->refreshToken, jwtkit::HashRefresh(t->refreshToken)}) {
      testutil::RecordSecret(s);
    }
    return *t;
  }
  std::shared_ptr<kvstore::Store> kv_;
  authDeps d_;
  int64_t accountID_ = 0;
};

// One refresh rotates the pair, and the old token then fails because rotation consumed its record.
TEST_P(RefreshTest, RotatesOnceAndRefusesReuse) {
  Logs logs;
  IssuedTokens t = issue();
  Envelope first = call(d_, post(refreshBody(t.refreshToken)));
  ASSERT_EQ(first.status, 200) << first.msg;
  EXPECT_EQ(first.code, 0);
  EXPECT_NE(first.refresh, t.refreshToken);
  auto claims = jwtkit::Verify(kSecret, first.access);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->AccountID, accountID_);
  EXPECT_EQ(claims->IdentityID, 7);
  // The new access token's iat, the response's server_time and the new record's IssuedAt must all
  // be the same second.
  EXPECT_EQ(claims->Iat, first.serverTime);
  auto rec = kv_->Get(Context::Background(), refreshSessionKey(jwtkit::HashRefresh(first.refresh)));
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(decodeRefreshSession(*rec)->IssuedAt, first.serverTime);

  Envelope reuse = call(d_, post(refreshBody(t.refreshToken)));
  EXPECT_EQ(reuse.status, 401);
  EXPECT_EQ(reuse.code, 2003);
  EXPECT_EQ(reuse.msg, "refresh_token 失效，请重新登录");
  // The log identifies the refused token only by the first 8 characters of its digest plus an
  // ellipsis.
  EXPECT_NE(logs.all().find("refresh 失效 account_hint=hash:" + jwtkit::HashRefresh(t.refreshToken).substr(0, 8) +
                            "… (not_found（未签发 / 已轮转 / 已过期）), req_id=rq-1"),
            std::string::npos)
      << logs.all();
  EXPECT_NE(logs.all().find("轮转成功 account_id=" + std::to_string(accountID_) + " identity_id=7, req_id=rq-1"),
            std::string::npos);
  // Neither tokens nor full digests reach the log.
  for (const std::string& secretText : {t.refreshToken, first.refresh, first.access, jwtkit::HashRefresh(t.refreshToken),
                                        kSecret}) {
    EXPECT_EQ(logs.all().find(secretText), std::string::npos);
  }
}

// Each case plants a bad record under the digest of a made-up token, then expects 401/2003 with
// the reason in the log.
TEST_P(RefreshTest, StoredRecordProblems) {
  Logs logs;
  struct Case {
    std::string value, reason;
  } cases[] = {
      {R"({"account_id":0,"identity_id":1,"risk_level":0,"iat":1})", "bad_value（account_id 非法）"},
      {R"({"account_id":-1,"identity_id":1,"risk_level":0,"iat":1})", "bad_value（account_id 非法）"},
      {"not json", "bad_value（不是 JSON，长度 8: "},
      // A record of the right shape, but far longer than any this server writes.
      {R"({"account_id":7,"identity_id":1,"risk_level":0,"iat":1,"pad":")" + std::string(4 << 20, '0') +
           R"("})",
       "bad_value（不是 JSON，长度 4194368: json: a refresh record is at most 1024 bytes）"},
      {"", "not_found（空记录）"},
  };
  for (const auto& c : cases) {
    // The case index and account id keep each planted key distinct across cases and runs.
    std::string raw = "raw-" + std::to_string(&c - cases) + "-" + std::to_string(accountID_);
    ASSERT_FALSE(kv_->Set(Context::Background(), refreshSessionKey(jwtkit::HashRefresh(raw)), c.value,
                          std::chrono::seconds(60)));
    Envelope e = call(d_, post(refreshBody(raw)));
    EXPECT_EQ(e.status, 401) << c.reason;
    EXPECT_EQ(e.code, 2003);
    EXPECT_NE(logs.all().find("(" + c.reason), std::string::npos) << logs.all();
  }
}

// Checks the rule between a revocation mark and the record's iat, and ends by deleting the mark so
// it cannot leak into later tests.
TEST_P(RefreshTest, RevocationMarks) {
  Logs logs;
  auto ctx = Context::Background();
  IssuedTokens t = issue();
  auto rec = decodeRefreshSession(*kv_->Get(ctx, refreshSessionKey(jwtkit::HashRefresh(t.refreshToken))));
  const std::string key = revokeKey(accountID_);

  // A mark one second before the record's iat lets it pass.
  ASSERT_FALSE(kv_->Set(ctx, key, formatRFC3339UTC(jwtkit::TimePoint(std::chrono::seconds(rec->IssuedAt - 1))),
                        std::chrono::seconds(60)));
  Envelope ok = call(d_, post(refreshBody(t.refreshToken)));
  ASSERT_EQ(ok.status, 200);

  // A mark in the very second of iat refuses it (with a numeric offset, too).
  auto rec2 = decodeRefreshSession(*kv_->Get(ctx, refreshSessionKey(jwtkit::HashRefresh(ok.refresh))));
  // The mark is written with an explicit "+00:00" instead of "Z", so the offset form of the same
  // instant is parsed too.
  time_t iat = rec2->IssuedAt;
  struct tm tm;
  gmtime_r(&iat, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  ASSERT_FALSE(kv_->Set(ctx, key, std::string(buf) + "+00:00", std::chrono::seconds(60)));
  Envelope revoked = call(d_, post(refreshBody(ok.refresh)));
  EXPECT_EQ(revoked.status, 401);
  EXPECT_NE(logs.all().find("命中吊销 account_id=" + std::to_string(accountID_)), std::string::npos);

  // An unreadable mark fails the lookup: 401 with a WARN line, not 500.
  IssuedTokens t2 = issue();
  // "yesterday" is not RFC 3339, so the lookup fails. That is answered as a refused refresh
  // (401/2003 plus a WARN line), not a server error.
  ASSERT_FALSE(kv_->Set(ctx, key, "yesterday", std::chrono::seconds(60)));
  Envelope broken = call(d_, post(refreshBody(t2.refreshToken)));
  EXPECT_EQ(broken.status, 401);
  EXPECT_EQ(broken.code, 2003);
  EXPECT_NE(logs.all().find("WARN: /v1/auth/token/refresh: 吊销状态查询失败 account_id=" + std::to_string(accountID_)),
            std::string::npos);
  ASSERT_FALSE(kv_->Del(ctx, key));
}

// A store whose reads of revocation marks fail while `failing` is set; everything else passes through.
class FailingRevokeReads final : public kvstore::Store {
 public:
  explicit FailingRevokeReads(std::shared_ptr<kvstore::Store> inner) : inner_(std::move(inner)) {}
  // Atomic because the test flips it between requests while the handler reads it.
  std::atomic<bool> failing{true};

  Error Del(const Context& c, std::string_view k) override { return inner_->Del(c, k); }
  Error Expire(const Context& c, std::string_view k, std::chrono::nanoseconds t) override {
    return inner_->Expire(c, k, t);
  }
  Result<std::string> Get(const Context& c, std::string_view k) override {
    // Only keys starting with "auth:revoke:" fail, so the refresh record itself stays readable and
    // writable.
    if (failing && k.rfind("auth:revoke:", 0) == 0) return NewError("read: i/o timeout");
    return inner_->Get(c, k);
  }
  Result<int64_t> Incr(const Context& c, std::string_view k) override { return inner_->Incr(c, k); }
  Error Ping(const Context& c) override { return inner_->Ping(c); }
  Error Set(const Context& c, std::string_view k, std::string_view v, std::chrono::nanoseconds t) override {
    return inner_->Set(c, k, v, t);
  }
  Result<bool> SetNX(const Context& c, std::string_view k, std::string_view v,
                     std::chrono::nanoseconds t) override {
    return inner_->SetNX(c, k, v, t);
  }
  Result<std::chrono::nanoseconds> TTL(const Context& c, std::string_view k) override {
    return inner_->TTL(c, k);
  }
  Result<bool> Remove(const Context& c, std::string_view k) override { return inner_->Remove(c, k); }
  Result<bool> RemoveIfHolds(const Context& c, std::string_view k, std::string_view v) override {
    return inner_->RemoveIfHolds(c, k, v);
  }

 private:
  std::shared_ptr<kvstore::Store> inner_;
};

// A refresh refused by the revocation check (a mark that covers it, an unreadable mark, or a store
// that cannot answer) leaves the record where it was: once the trouble is gone, the same token
// rotates.
TEST_P(RefreshTest, RefusedByTheRevocationCheckTheRecordStays) {
  Logs logs;
  auto ctx = Context::Background();
  const std::string key = revokeKey(accountID_);
  auto failing = std::make_shared<FailingRevokeReads>(kv_);
  authDeps viaFailing = d_;
  viaFailing.kv = failing;
  // "9999-12-31" covers any iat, "2026-02-31" is an impossible date and so an unreadable mark, and
  // the third case sets no mark but fails every revocation read.
  const struct {
    std::string name, mark;
    bool storeFails;
  } cases[] = {
      {"revoked", "9999-12-31T23:59:59Z", false},
      {"unreadable mark", "2026-02-31T00:00:00Z", false},
      {"store error", "", true},
  };
  for (const auto& c : cases) {
    IssuedTokens t = issue();
    const std::string recordKey = refreshSessionKey(jwtkit::HashRefresh(t.refreshToken));
    const std::string record = *kv_->Get(ctx, recordKey);
    if (!c.mark.empty()) {
      ASSERT_FALSE(kv_->Set(ctx, key, c.mark, std::chrono::seconds(60)));
    }
    failing->failing = c.storeFails;
    Envelope refused = call(viaFailing, post(refreshBody(t.refreshToken)));
    EXPECT_EQ(refused.status, 401) << c.name;
    EXPECT_EQ(refused.code, 2003) << c.name;
    auto kept = kv_->Get(ctx, recordKey);
    ASSERT_TRUE(kept.ok()) << c.name << ": " << kept.error().message();
    EXPECT_EQ(*kept, record) << c.name;
    auto ttl = kv_->TTL(ctx, recordKey);
    ASSERT_TRUE(ttl.ok()) << c.name;
    // More than 29 days left shows the refusal did not rewrite the record with a shorter TTL.
    EXPECT_GT(*ttl, std::chrono::hours(24 * 29)) << c.name;

    ASSERT_FALSE(kv_->Del(ctx, key));
    failing->failing = false;
    // With the mark gone and reads working, the same token must now rotate, proving the refusal
    // consumed nothing.
    Envelope later = call(viaFailing, post(refreshBody(t.refreshToken)));
    EXPECT_EQ(later.status, 200) << c.name << ": " << later.msg;
    EXPECT_TRUE(kv_->Get(ctx, recordKey).error()) << c.name << ": rotation consumes the record";
  }
  EXPECT_NE(logs.all().find("吊销状态查询失败 account_id=" + std::to_string(accountID_)), std::string::npos);
  EXPECT_NE(logs.all().find("(read: i/o timeout)"), std::string::npos) << logs.all();
}

// Twenty threads released together by `go` present one token. Exactly one rotates, and the other
// 19 see 401/2003.
TEST_P(RefreshTest, ConcurrentUseRotatesExactlyOnce) {
  IssuedTokens t = issue();
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < 20; i++) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      Envelope e = call(d_, post(refreshBody(t.refreshToken)));
      if (e.status == 200)
        ok++;
      else if (e.status == 401 && e.code == 2003)
        refused++;
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 19);
}

// The "redis" instance skips itself in SetUp when no server address is set.
INSTANTIATE_TEST_SUITE_P(Stores, RefreshTest, ::testing::Values("memory", "redis"));

// Request-shape errors give 400 with code 1000 before any token work. Missing wiring gives 503
// with code 9001.
TEST(RefreshRequest, ValidationAndWiring) {
  Logs logs;
  authDeps d;
  d.kv = std::make_shared<kvstore::Memory>();
  d.jwtSecret = kSecret;

  http::Request get = post("");
  get.method = "GET";
  Context ctx = Context::Background();
  // A non-POST gets 405 with Allow: POST and an empty body, so call() leaves code at -1.
  http::Response r405 = RunBlocking(handleTokenRefresh(get, ctx, d));
  EXPECT_EQ(r405.status, 405);
  EXPECT_EQ(r405.Header("Allow"), "POST");
  EXPECT_EQ(r405.body, "");

  http::Request big = post("");
  big.bodyTooLarge = true;
  struct Case {
    http::Request req;
    int status;
    std::string msg;
  } cases[] = {
      {post("{"), 400, "请求体解析失败"},
      {post(R"({"refresh_token":5})"), 400, "请求体解析失败"},
      {big, 400, "请求体解析失败"},
      {post("{}"), 400, "缺少必填字段: refresh_token"},
      {post(R"({"REFRESH_TOKEN":""})"), 400, "缺少必填字段: refresh_token"},
  };
  for (auto& c : cases) {
    Envelope e = call(d, c.req);
    EXPECT_EQ(e.status, c.status) << c.req.body;
    EXPECT_EQ(e.code, 1000);
    EXPECT_EQ(e.msg, c.msg) << c.req.body;
  }

  authDeps noSecret;
  noSecret.kv = d.kv;
  Envelope e1 = call(noSecret, post(refreshBody("x")));
  EXPECT_EQ(e1.status, 503);
  EXPECT_EQ(e1.code, 9001);
  EXPECT_EQ(e1.msg, "刷新服务未接线（缺 KV 存储或 JWT 密钥）");
  authDeps noKV;
  noKV.jwtSecret = "abc";
  call(noKV, post(refreshBody("x")));
  // The wiring WARN reports only whether the store is present and the secret's length in bytes,
  // never the secret's text.
  std::string all = logs.all();
  EXPECT_NE(all.find("WARN: /v1/auth/token/refresh: 未接线（kv=false, jwtSecret=0 字节）→ 拒绝刷新, req_id=rq-1"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("（kv=true, jwtSecret=3 字节）"), std::string::npos) << all;
}

// Marks read back through both revocation checks (request authentication's IsRevoked and the
// refresh path's RevokedSinceAsync). Marks past what a time point holds must not wrap around;
// dates that do not exist are unreadable marks.
TEST(RevocationMark, FarDatesClampAndImpossibleDatesAreUnreadable) {
  auto ctx = Context::Background();
  auto kv = std::make_shared<kvstore::Memory>();
  kvRevoker revoker(kv.get());
  const int64_t account = 5;
  const int64_t iat2026 = 1767225600;  // 2026-01-01T00:00:00Z
  // Unreadable means both checks return an error; otherwise both must give the same verdict.
  enum Want { Revoked, NotRevoked, Unreadable };
  struct Case {
    std::string mark;
    int64_t iat;
    Want want;
  } cases[] = {
      {"2026-01-01T00:00:00Z", iat2026, Revoked},
      {"2025-12-31T23:59:59.999Z", iat2026, NotRevoked},
      {"2026-01-01T08:00:00.5+08:00", iat2026, Revoked},
      {"9999-12-31T23:59:59Z", iat2026, Revoked},
      {"9999-12-31T23:59:59-23:59", iat2026, Revoked},
      {"2262-04-11T23:47:16Z", iat2026, Revoked},  // the last whole second a time point holds
      {"2262-04-11T23:47:17Z", iat2026, Revoked},  // the first it does not
      {"2262-04-11T23:47:16Z", int64_t{9223372036}, Revoked},
      {"1677-09-21T00:12:43Z", iat2026, NotRevoked},
      {"0000-01-01T00:00:00Z", iat2026, NotRevoked},
      {"2024-02-29T00:00:00Z", iat2026, NotRevoked},
      {"2026-02-31T00:00:00Z", iat2026, Unreadable},
      {"2026-02-29T00:00:00Z", iat2026, Unreadable},
      {"2100-02-29T00:00:00Z", iat2026, Unreadable},
      {"2026-04-31T00:00:00Z", iat2026, Unreadable},
      {"2026-01-00T00:00:00Z", iat2026, Unreadable},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(kv->Set(ctx, revokeKey(account), c.mark, std::chrono::seconds(60)));
    jwtkit::Claims claims{account, 1, 0, "j", "access", c.iat, c.iat + 7200};
    // Both paths read the same stored mark, so one case checks request authentication and refresh
    // alike.
    auto viaClaims = jwtkit::IsRevoked(ctx, &revoker, claims);
    auto viaRecord = RunBlocking(revoker.RevokedSinceAsync(ctx, account, c.iat));
    if (c.want == Unreadable) {
      EXPECT_FALSE(viaClaims.ok()) << c.mark;
      EXPECT_FALSE(viaRecord.ok()) << c.mark;
      continue;
    }
    ASSERT_TRUE(viaClaims.ok()) << c.mark << ": " << viaClaims.error().message();
    ASSERT_TRUE(viaRecord.ok()) << c.mark << ": " << viaRecord.error().message();
    EXPECT_EQ(*viaClaims, c.want == Revoked) << c.mark;
    EXPECT_EQ(*viaRecord, c.want == Revoked) << c.mark;
  }
}

TEST(RFC3339, ParseAndFormat) {
  using namespace std::chrono;
  // The half second must survive parsing as 500 ms.
  auto t = parseRFC3339("2026-12-15T12:00:00.5Z");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(duration_cast<milliseconds>(t->time_since_epoch()).count() % 1000, 500);
  // "+08:00" at 20:00:00.5 is the same instant as 12:00:00.5Z.
  EXPECT_EQ(*parseRFC3339("2026-12-15T20:00:00.5+08:00"), *t);
  // Formatting writes UTC with "Z" and only the fraction digits needed, here ".5".
  EXPECT_EQ(formatRFC3339UTC(*t), "2026-12-15T12:00:00.5Z");
  for (const char* bad : {"2026-12-15 12:00:00Z", "2026-12-15T12:00:00", "yesterday", "2026-13-01T00:00:00Z",
                          "2026-12-15T12:00:00.Z", "2026-12-15T12:00:00+0800"}) {
    EXPECT_FALSE(parseRFC3339(bad).ok()) << bad;
  }
  EXPECT_EQ(parseRFC3339("yesterday").error().message(),
            R"(parsing time "yesterday" as RFC 3339: cannot parse)");
  // The text comes from the store and the error is logged: only its start is quoted.
  EXPECT_LT(parseRFC3339(std::string(1 << 20, '\x01')).error().message().size(), 512u);
}

}  // namespace
}  // namespace ht::auth
