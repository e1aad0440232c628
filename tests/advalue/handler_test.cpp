// POST /v1/ad/verify called directly with built requests, on a service wired as at start.
#include <gtest/gtest.h>

#include <map>

#include "advalue/wire.h"
#include "core/log.h"
#include "core/loop.h"
#include "ecpmverify/test_keys.h"
#include "testutil/mysql_fixture.h"

namespace ht::advalue {
namespace {

// Fixture for calling the verify handler directly: one MySQL test database shared by the suite, a
// fresh environment map per test that wiring reads through a lookup function, and every log line
// captured into logged.
class AdVerifyHandlerTest : public ::testing::Test {
 protected:
  // A null tdb after this means no database is reachable; every test then skips in SetUp with the
  // fixture's reason.
  static void SetUpTestSuite() { tdb = testutil::TestDatabase::Create("advalue_handler"); }
  static void TearDownTestSuite() { tdb.reset(); }

  void SetUp() override {
    // Clearing the audit table here lets each test count the rows it alone produced.
    if (!tdb) GTEST_SKIP() << testutil::TestDatabase::SkipReason();
    ASSERT_TRUE(tdb->Exec("DELETE FROM advalue_verify_log"));
    // Held by shared_ptr so the lookup captured in wire() sees edits made after wiring;
    // CallerCheck relies on this to change the token on an already wired service.
    env = std::make_shared<std::map<std::string, std::string>>();
    (*env)["ADVALUE_ECPM_SECRET_ID"] = "sid";
    (*env)["ADVALUE_ECPM_KEY_PEM"] = testkeys::Rsa().pkcs1;
    // TearDown must clear this sink, since the lambda captures this and would otherwise outlive
    // the fixture.
    log::SetSinkForTest([this](std::string_view line) { logged.emplace_back(line); });
  }
  void TearDown() override { log::SetSinkForTest(nullptr); }

  // Wires the service against the test database with AppEnv overridden; a variable missing from
  // env reads as an empty string.
  Wired wire(std::string appEnv = "dev") {
    config::Config cfg = tdb->config();
    cfg.AppEnv = std::move(appEnv);
    auto vars = env;
    return wireAdvalue(cfg, [vars](const std::string& k) {
      auto it = vars->find(k);
      return it == vars->end() ? std::string() : it->second;
    });
  }

  // Sets both target and path, as a routed request carries them; the body limit is not applied
  // here, so oversize is simulated with bodyTooLarge.
  static http::Request post(std::string body, http::Headers headers = {}) {
    http::Request r;
    r.method = "POST";
    r.target = r.path = "/v1/ad/verify";
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.remoteAddr = "127.0.0.1:50000";
    return r;
  }

  // Runs the handler to completion with a background context, which has no deadline.
  static http::Response call(const http::Request& r, const advalueDeps& deps) {
    Context ctx = Context::Background();
    return RunBlocking(handleAdVerify(r, ctx, deps));
  }

  // The body always names secret_id "sid", matching ADVALUE_ECPM_SECRET_ID from SetUp, with
  // enc_ecpm encrypted under the test RSA key; extra is pasted raw before the closing brace, so it
  // must start with a comma.
  static std::string report(const std::string& plaintext, const std::string& extra = "") {
    return R"({"account_id":"42","slot_id":"slot-1","event_id":"ev-1","secret_id":"sid","enc_ecpm":")" +
           testkeys::encrypt(plaintext) + "\"" + extra + "}";
  }

  // Refusals and bad input come back as plain text with nosniff, never as JSON.
  static void expectText(const http::Response& r, int status, const std::string& body) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
  // Every verdict, failing ones included, comes back as status 200 with a newline-terminated JSON
  // body.
  static void expectJSON(const http::Response& r, const std::string& body) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, body + "\n");
  }

  static inline std::unique_ptr<testutil::TestDatabase> tdb;
  std::shared_ptr<std::map<std::string, std::string>> env;
  std::vector<std::string> logged;
};

// A missing key is returned as a warning but not logged by wiring; an audit database that cannot
// be opened is both returned and logged.
TEST_F(AdVerifyHandlerTest, WiringWarnings) {
  EXPECT_TRUE(wire().warnings.empty());
  env->erase("ADVALUE_ECPM_KEY_PEM");
  EXPECT_EQ(wire().warnings,
            std::vector<std::string>{"ADVALUE_ECPM_SECRET_ID / ADVALUE_ECPM_KEY_PEM 未配置：所有 eCPM "
                                     "校验会走 5103 降级（价值记 0，不判作弊）"});
  EXPECT_TRUE(logged.empty());
  // 32 KiB body limit that the route applies before the handler.
  EXPECT_EQ(adVerifyRouteOptions().bodyLimit, 32768u);

  // An audit handle that cannot be opened: logged at once and returned too; verification still runs.
  (*env)["ADVALUE_ECPM_KEY_PEM"] = testkeys::Rsa().pkcs8;
  // An unparsable port makes the database open fail inside wiring, without reaching a server.
  config::Config cfg = tdb->config();
  cfg.DBPort = "not-a-port";
  Wired w = wireAdvalue(cfg, [this](const std::string& k) { return (*env)[k]; });
  ASSERT_EQ(w.warnings.size(), 1u);
  // rfind at position 0 checks that the warning starts with this text; the driver's detail may
  // follow.
  EXPECT_EQ(w.warnings[0].rfind("advalue 审计未接线（MySQL driver 不可用）: invalid DSN: invalid port", 0),
            0u)
      << w.warnings[0];
  // Only meaningful when the configuration has a password to leak.
  if (!cfg.DBPass.empty()) {
    EXPECT_EQ(w.warnings[0].find(cfg.DBPass), std::string::npos);  // never the password
  }
  EXPECT_EQ(logged, std::vector<std::string>{"WARN: " + w.warnings[0]});
  // Decrypted 1.5 is answered as 10800000 micros CNY; in the tests below 2 gives 14400000 and 3
  // gives 21600000, 7200000 micros per unit.
  expectJSON(
      call(post(report("src_1.5")), w.deps),
      R"({"code":0,"reason":"","usable":true,"category":"ok","value_micros":10800000,"currency":"CNY"})");
}

// Method is checked first, then the environment's token rule: prod needs a configured token and an
// exact header match, while other environments check the header only when a token is set.
TEST_F(AdVerifyHandlerTest, CallerCheck) {
  struct Case {
    const char* name;
    std::string appEnv;
    std::string token;  // ADVALUE_SSV_TOKEN; empty: unset
    std::string method;
    std::string header;  // X-Advalue-Token; "-": absent
    int status;
  } cases[] = {
      {"GET answered before the token check", "prod", "", "GET", "-", 405},
      {"prod without token refuses everything", "prod", "", "POST", "anything", 503},
      {"prod, header missing", "prod", "s3cret", "POST", "-", 401},
      {"prod, wrong header", "prod", "s3cret", "POST", "s3creT", 401},
      {"prod, header a prefix", "prod", "s3cret", "POST", "s3cre", 401},
      {"prod, header longer", "prod", "s3cret", "POST", "s3cret ", 401},
      {"prod, right header", "prod", "s3cret", "POST", "s3cret", 200},
      {"dev with token, wrong header", "dev", "s3cret", "POST", "x", 401},
      {"dev with token, right header", "dev", "s3cret", "POST", "s3cret", 200},
      {"dev without token", "dev", "", "POST", "-", 200},
      {"test without token", "test", "", "POST", "x", 200},
      {"PUT in dev", "dev", "", "PUT", "-", 405},
  };
  // Rewiring per case lets the token and AppEnv differ; logged is cleared so only this case's
  // lines are compared.
  for (const auto& c : cases) {
    logged.clear();
    if (c.token.empty())
      env->erase("ADVALUE_SSV_TOKEN");
    else
      (*env)["ADVALUE_SSV_TOKEN"] = c.token;
    Wired w = wire(c.appEnv);
    http::Request r = post(report("src_1.5"));
    r.method = c.method;
    if (c.header != "-") r.headers.push_back({"X-Advalue-Token", c.header});
    http::Response resp = call(r, w.deps);
    EXPECT_EQ(resp.status, c.status) << c.name;
    // Refused requests answer with an empty body.
    if (c.status != 200) {
      EXPECT_EQ(resp.body, "") << c.name;
    }
    // Only the prod-without-token refusal logs; bad or missing headers are answered silently.
    if (c.status == 503) {
      EXPECT_EQ(
          logged,
          std::vector<std::string>{"WARN: advalue: prod 未配置 ADVALUE_SSV_TOKEN，/v1/ad/verify 已拒绝服务"})
          << c.name;
    } else {
      EXPECT_TRUE(logged.empty()) << c.name;
    }
  }
  // The token is read at each request: setting it later takes effect at once.
  env->erase("ADVALUE_SSV_TOKEN");
  Wired w = wire("prod");
  EXPECT_EQ(call(post(report("src_1")), w.deps).status, 503);
  (*env)["ADVALUE_SSV_TOKEN"] = "late";
  // The header name is given in lower case here, so it is matched case-insensitively.
  EXPECT_EQ(call(post(report("src_1"), {{"x-advalue-token", "late"}}), w.deps).status, 200);
}

// The first bodies are not JSON objects, or carry a field of the wrong type; all give the same 400
// text.
TEST_F(AdVerifyHandlerTest, BadBodies) {
  Wired w = wire();
  for (const std::string& body : {std::string(R"({"enc_ecpm":"x","plain_ecpm_usd":"1.5"})"),
                                  std::string(R"({"enc_ecpm":5})"), std::string("{"), std::string(""),
                                  std::string("[]"), std::string("\"x\""), std::string("not json")}) {
    expectText(call(post(body), w.deps), 400, "bad request\n");
  }
  http::Request big = post("");
  // An oversized body is refused on the flag alone, whatever the body holds.
  big.bodyTooLarge = true;
  expectText(call(big, w.deps), 400, "bad request\n");
  // These parse, but enc_ecpm is absent, null or empty; a top-level null counts as an object with
  // no fields.
  for (const std::string& body : {std::string("{}"), std::string("null"), std::string(R"({"enc_ecpm":""})"),
                                  std::string(R"({"enc_ecpm":null,"secret_id":"sid"})")}) {
    expectText(call(post(body), w.deps), 400, "enc_ecpm 必填\n");
  }
}

TEST_F(AdVerifyHandlerTest, Verdicts) {
  // 32 hex characters; the verified case embeds them in the plaintext and also sends them as
  // request_id.
  const std::string req = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
  } cases[] = {
      {"verified", report("src_1.5_" + req, R"(,"plain_ecpm_usd":1.5,"request_id":")" + req + "\""),
       R"({"code":0,"reason":"","usable":true,"category":"ok","value_micros":10800000,"currency":"CNY"})"},
      {"no secret id", R"({"account_id":"42","enc_ecpm":"garbage"})",
       R"({"code":5102,"reason":"SecretID 缺失","usable":false,"category":"platform","value_micros":0,"currency":"CNY"})"},
      {"plain value differs", report("src_1.5", R"(,"plain_ecpm_usd":2)"),
       R"({"code":5110,"reason":"解密 eCPM 与明文 eCPM 不一致","usable":false,"category":"tampered","value_micros":0,"currency":"CNY"})"},
      {"unknown secret id", R"({"account_id":"5","enc_ecpm":"x","secret_id":"other"})",
       R"({"code":5103,"reason":"私钥未配置（后台未生成 Key 或 Key ID 不匹配）","usable":false,"category":"platform","value_micros":0,"currency":"CNY"})"},
      // Keys match case-insensitively and the first JSON value is all that is read.
      {"keys in other case", R"({"ENC_ECPM":"x","Secret_Id":"other","Account_ID":"5"} trailing)",
       R"({"code":5103,"reason":"私钥未配置（后台未生成 Key 或 Key ID 不匹配）","usable":false,"category":"platform","value_micros":0,"currency":"CNY"})"},
  };
  Wired w = wire();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectJSON(call(post(c.body), w.deps), c.answer);
  }
  EXPECT_TRUE(logged.empty()) << logged.front();
  // Each of the five cases wrote one audit row, failed verdicts included.
  std::shared_ptr<db::DB> h = *db::Open(tdb->config());
  auto n = h->QueryRow(Context::Background(), "SELECT COUNT(*) FROM advalue_verify_log");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->Int(0), 5);
}

TEST_F(AdVerifyHandlerTest, VerifiedReportLeavesItsAuditRow) {
  Wired w = wire();
  // account_id appears twice in this body; the row records the later value, 987654321012.
  http::Request r =
      post(report("src_2", R"(,"source":"client","ad_source_id":"src","account_id":"987654321012")"),
           {{"X-App-Code", "hollow-app"}});
  expectJSON(
      call(r, w.deps),
      R"({"code":0,"reason":"","usable":true,"category":"ok","value_micros":14400000,"currency":"CNY"})");
  // Without source the row records ssv as source and server as key kind.
  r = post(report("src_3"));  // source defaults to ssv, the server key
  ASSERT_EQ(call(r, w.deps).status, 200);

  std::shared_ptr<db::DB> h = *db::Open(tdb->config());
  auto rows = h->Query(Context::Background(),
                       "SELECT account_id, app_code, platform, source, key_kind, ad_slot, value_micros "
                       "FROM advalue_verify_log ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  const auto& a = (*rows)[0];
  EXPECT_EQ(a.Uint(0), 987654321012u);  // accounts are recorded unchecked
  EXPECT_EQ(a.String(1), "hollow-app");
  EXPECT_EQ(a.String(2), "taku");
  EXPECT_EQ(a.String(3), "client");
  EXPECT_EQ(a.String(4), "client");  // the client kind, yet the key is found by secret ID
  EXPECT_EQ(a.String(5), "slot-1");
  EXPECT_EQ(a.Int(6), 14400000);
  const auto& b = (*rows)[1];
  EXPECT_EQ(b.String(1), "");
  EXPECT_EQ(b.String(3), "ssv");
  EXPECT_EQ(b.String(4), "server");
  EXPECT_EQ(b.Int(6), 21600000);
}

// Reports wait in order for a core to decrypt them. One whose request's time ran out meanwhile (a
// burst beyond what the cores decrypt in that time) is not decrypted: 503, and no audit row.
TEST_F(AdVerifyHandlerTest, ReportWhoseTimeRanOutBeforeItsTurnIsNotVerified) {
  Wired w = wire();
  // A deadline already 1 ms in the past stands for a request whose time ran out while waiting in
  // the decrypt queue.
  Context late = Context::Root(Context::Clock::now() - std::chrono::milliseconds(1));
  http::Response r = RunBlocking(handleAdVerify(post(report("src_1.5")), late, w.deps));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "");
  // The refusal is logged, and the table check below shows no audit row was written.
  EXPECT_EQ(logged, std::vector<std::string>{
                        "WARN: advalue verify: advalue: 请求已结束，未校验: context deadline exceeded"});
  std::shared_ptr<db::DB> h = *db::Open(tdb->config());
  auto n = h->QueryRow(Context::Background(), "SELECT COUNT(*) FROM advalue_verify_log");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->Int(0), 0);
}

TEST_F(AdVerifyHandlerTest, WithoutKeysOrDecryptor) {
  // Clearing env removes both the secret ID and the key, so the report's secret ID matches no key.
  env->clear();
  Wired w = wire();
  expectJSON(
      call(post(report("src_1.5")), w.deps),
      R"({"code":5103,"reason":"私钥未配置（后台未生成 Key 或 Key ID 不匹配）","usable":false,"category":"platform","value_micros":0,"currency":"CNY"})");

  // A service wired without its decryptor still answers, and says so in the log.
  advalueDeps broken = w.deps;
  // A service with a null decryptor: the handler still answers, with an empty currency instead of
  // CNY.
  broken.svc = NewService(nullptr, {}, nullptr);
  expectJSON(
      call(post(report("src_1.5")), broken),
      R"({"code":5103,"reason":"解密器未配置（wiring 缺失）","usable":false,"category":"platform","value_micros":0,"currency":""})");
  // Two lines, in this order: the first comes without the WARN prefix and says no audit row is
  // written, then the handler's WARN line.
  EXPECT_EQ(logged,
            (std::vector<std::string>{
                "[advalue] advalue: Decryptor 未注入（wiring 缺失）——校验未执行，且**不会留下任何审计行**",
                "WARN: advalue verify: advalue: 未注入 ecpmverify.Decryptor"}));
}

}  // namespace
}  // namespace ht::advalue
