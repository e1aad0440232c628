// The admin console and the H5 page on the real binary: the localhost rule against real peers,
// the WeChat settings with their file and the running login, and the task administration over
// MariaDB.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "db/db.h"
#include "testutil/mysql_fixture.h"
#include "testutil/server_process.h"
#include "wechatlogin/fake_wechat.h"

namespace ht::testutil {
namespace {

namespace fs = std::filesystem;

// The console routes the localhost rule must cover. The first test sends both GET and POST to each
// route from several peers.
const char* const kAdminPaths[] = {"/admin",
                                   "/admin/api/wechat",
                                   "/admin/tasks",
                                   "/admin/api/tasks",
                                   "/admin/api/tasks/create",
                                   "/admin/api/tasks/update",
                                   "/admin/api/tasks/status"};

// One request from a socket bound to source (for example 127.0.0.2): the server sees that peer.
HttpResponse doFrom(const std::string& source, int port, const std::string& method, const std::string& path,
                    const Headers& headers = {}) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The 20-second receive timeout keeps a server that never answers from hanging the test.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  // If binding or connecting fails, nothing is sent and an empty response comes back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return {};
  }
  // Connection: close asks the server to end the connection after its one answer.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (auto& h : headers) req += h.first + ": " + h.second + "\r\n";
  // A POST carries the body {} with its length of 2, enough to get past the transport to the
  // access rule and the handler.
  if (method == "POST")
    req += "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  else
    req += "\r\n";
  SendAll(fd, req);
  // A HEAD answer has headers but no body, so the reader is told not to wait for one.
  HttpResponse r = ReadResponse(fd, method == "HEAD");
  close(fd);
  return r;
}

// Reads the whole file as bytes. A missing file yields an empty string, since the stream reads
// nothing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One server process, one fake WeChat endpoint, one database and one temp directory serve the
// whole suite. Tests share the server and its tables, so each test uses its own task keys and ids.
class AdminE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The database and a Redis address are both required. If either is missing, srv_ stays null
    // and SetUp skips each test with the matching reason.
    const char* redis = std::getenv("HT_TEST_REDIS_ADDR");
    tdb_ = TestDatabase::Create("admin_e2e");
    if (!tdb_ || !redis || !*redis) return;
    // mkdtemp fills in the XXXXXX of this writable array and creates the directory. CONFIG_FILE
    // points into it, so settings saved by the console land only there.
    char tmpl[] = "/tmp/ht-admin-e2e-XXXXXX";
    dir_ = mkdtemp(tmpl);
    wechat_ = new FakeHTTPServer(fakeWechatAnswer);
    const config::Config& c = tdb_->config();
    // A direct handle lets tests read rows without going through the server.
    db_ = *db::Open(c);
    // The server starts with the placeholder app id: logins are refused until the console sets one.
    srv_ = new ServerProcess(WithDatabase(c, {{"APP_ENV", "test"},
                                              {"CONFIG_FILE", (dir_ / "app.json").string()},
                                              {"REDIS_ADDR", redis},
                                              {"JWT_SECRET", "admin-e2e-secret-0123456789abcdef"},
                                              {"WECHAT_APP_SECRET", "3d0123456789abcdef0123456789ab26"},
                                              {"WECHAT_API_BASE_URL", wechat_->BaseURL()}}));
    // The result is kept so that SetUp can fail each test on a failed start, with the server's log
    // as the message.
    started_ = srv_->Start();
  }
  // The process goes first, before the fake endpoint it calls. The database handles follow, and
  // last the temp directory with any app.json written there.
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
    delete wechat_;
    wechat_ = nullptr;
    db_.reset();
    tdb_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (!tdb_) GTEST_SKIP() << TestDatabase::SkipReason();
    if (!srv_) GTEST_SKIP() << "HT_TEST_REDIS_ADDR not set";
    ASSERT_TRUE(started_) << srv_->Log();
  }
  // Runs setup SQL on the fixture's own connection and stops the helper with the server's error
  // text on failure.
  void sql(const std::string& text) {
    std::string err;
    ASSERT_TRUE(tdb_->Exec(text, &err)) << err;
  }
  HttpResponse post(const std::string& path, const std::string& body) {
    return srv_->Do("POST", path, body, {{"Content-Type", "application/json"}});
  }
  // The listed task with this key, or a null value.
  json::Value listed(const std::string& key) {
    // The result is null when the list does not parse or holds no task with this key.
    auto r = srv_->Get("/admin/api/tasks");
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::Parse(r.body);
    if (v.ok()) {
      for (const json::Value& t : v->items) {
        if (t.Find("task_key") && t.Find("task_key")->text == key) return t;
      }
    }
    return {};
  }

  // The listed task with this key exactly as encoded (test data holds no braces).
  std::string encodedTask(const std::string& key) {
    std::string body = srv_->Get("/admin/api/tasks").body;
    size_t at = body.find("\"task_key\":\"" + key + "\"");
    if (at == std::string::npos) return "";
    size_t from = body.rfind('{', at);
    return body.substr(from, body.find('}', at) - from + 1);
  }

  static inline std::unique_ptr<TestDatabase> tdb_;
  static inline std::shared_ptr<db::DB> db_;
  static inline FakeHTTPServer* wechat_ = nullptr;
  static inline ServerProcess* srv_ = nullptr;
  static inline bool started_ = false;
  static inline fs::path dir_;
};

TEST_F(AdminE2E, OnlyTheLocalPeerWithoutForwardingHeadersGetsIn) {
  for (const char* path : kAdminPaths) {
    for (const char* method : {"GET", "POST"}) {
      std::string forbidden =
          std::string(path) == "/admin" ? "Forbidden: admin only accessible from localhost\n" : "Forbidden\n";
      auto remote = doFrom("127.0.0.2", srv_->Port(), method, path);
      EXPECT_EQ(remote.status, 403) << method << " " << path;
      EXPECT_EQ(remote.body, forbidden) << path;
      EXPECT_EQ(remote.Header("Content-Type"), "text/plain; charset=utf-8");
      // Forwarding headers naming the machine itself do not open the door, for any peer.
      auto spoofed = doFrom("127.0.0.2", srv_->Port(), method, path, {{"X-Forwarded-For", "127.0.0.1"}});
      EXPECT_EQ(spoofed.status, 403) << path;
      for (const char* h : {"X-Forwarded-For", "X-Real-IP", "Forwarded"}) {
        // The real local peer is refused as well once any of the three forwarding headers names
        // another address, so requests relayed by something on the machine do not count as local.
        auto proxied = doFrom("127.0.0.1", srv_->Port(), method, path, {{h, "203.0.113.9"}});
        EXPECT_EQ(proxied.status, 403) << h << " " << path;
        EXPECT_EQ(proxied.body, forbidden) << path;
      }
      // With no such headers the local peer passes the rule. The handler may still answer 400 or
      // 405; only a 403 or no answer at all fails.
      auto local = doFrom("127.0.0.1", srv_->Port(), method, path);
      EXPECT_NE(local.status, 403) << method << " " << path << ": " << local.body;
      EXPECT_NE(local.status, 0) << path;
    }
  }
}

// The operator's browser also runs other sites' pages: they may send requests to 127.0.0.1 (a
// text/plain body needs no preflight) or reach it under their own rebound name, and must not get in.
TEST_F(AdminE2E, RequestsAWebPageOfAnotherSiteMakesAreRefused) {
  // One request with exactly these headers (Host included) from the loopback peer.
  auto send = [&](const std::string& method, const std::string& path, const Headers& headers,
                  const std::string& body) {
    // Unlike doFrom, no Host is added and the length comes from the body, so each case sets Host
    // itself.
    std::string raw = method + " " + path + " HTTP/1.1\r\nConnection: close\r\n";
    for (auto& h : headers) raw += h.first + ": " + h.second + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    int fd = Dial("127.0.0.1", srv_->Port());
    if (fd < 0) return HttpResponse{};
    SendAll(fd, raw);
    HttpResponse r = ReadResponse(fd);
    close(fd);
    return r;
  };
  const Headers json = {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}};
  // Adds each default header the case does not set itself, so a case's Host or Content-Type
  // replaces the default. The case's own header stays first, and failure messages name it.
  auto with = [&](Headers extra) {
    for (auto& h : json) {
      bool replaced = false;
      for (auto& e : extra) replaced = replaced || e.first == h.first;
      if (!replaced) extra.push_back(h);
    }
    return extra;
  };
  // A body type a page can send without preflight refuses writes but not reads, since a GET
  // carries no body to judge. A foreign Origin, the null Origin, a cross-site Sec-Fetch-Site or a
  // foreign Host refuses reads too.
  struct {
    Headers headers;
    bool readable;  // a GET with these headers is the page's own read
  } cases[] = {
      {with({{"Content-Type", "text/plain;charset=UTF-8"}}), true},
      {with({{"Content-Type", "application/x-www-form-urlencoded"}}), true},
      {with({{"Origin", "https://evil.example"}}), false},
      {with({{"Origin", "null"}}), false},
      {with({{"Sec-Fetch-Site", "cross-site"}}), false},
      {with({{"Host", "evil.example:8080"}}), false},
  };
  // 2000000000 still fits INT. The final request below creates this same task from a proper JSON
  // request, showing that the refusals came from the headers and not from the body.
  const std::string mint =
      R"({"task_key":"t_csrf","title":"free","type":"custom","reward_coins":2000000000})";
  for (auto& c : cases) {
    std::string what = c.headers.front().first + ": " + c.headers.front().second;
    for (const char* path : {"/admin/api/tasks/create", "/admin/api/wechat"}) {
      std::string body = std::string(path) == "/admin/api/wechat" ? R"({"app_id":"wx_evil"})" : mint;
      auto r = send("POST", path, c.headers, body);
      EXPECT_EQ(r.status, 403) << path << " " << what;
      EXPECT_EQ(r.body, "Forbidden\n") << path << " " << what;
    }
    EXPECT_EQ(send("GET", "/admin/api/tasks", c.headers, "").status, c.readable ? 200 : 403) << what;
    EXPECT_EQ(send("GET", "/admin/tasks", c.headers, "").status, c.readable ? 200 : 403) << what;
  }
  EXPECT_EQ(send("POST", "/admin/api/tasks/create", json, mint).status, 200);
  EXPECT_EQ(listed("t_csrf").Find("reward_coins")->text, "2000000000");
  // No refused settings request left wx_evil in the running settings.
  EXPECT_EQ(srv_->Get("/admin/api/wechat").body.find("wx_evil"), std::string::npos);
}

// Both console pages must be HTML and must forbid framing through both the older header and the
// CSP directive.
TEST_F(AdminE2E, PagesAreServedAsHtml) {
  for (const char* path : {"/admin", "/admin/tasks"}) {
    auto r = srv_->Get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body.rfind("<!DOCTYPE html>", 0), 0u);
    // No other site may frame the console and steer the operator's clicks.
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(r.Header("Content-Security-Policy"), "frame-ancestors 'none'") << path;
  }
  // Each page carries its own title, so the two routes do not serve the same document.
  EXPECT_NE(srv_->Get("/admin").body.find("<title>hollowtide金币 · 管理后台</title>"), std::string::npos);
  EXPECT_NE(srv_->Get("/admin/tasks").body.find("<title>任务管理 · hollowtide金币后台</title>"),
            std::string::npos);
}

TEST_F(AdminE2E, H5PageAnswersEveryMethodUncached) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"}) {
    auto r = doFrom("127.0.0.2", srv_->Port(), method, "/h5/tasks?token=x");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8") << method;
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache, no-store, must-revalidate") << method;
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer") << method;
    if (std::string(method) != "HEAD") {
      EXPECT_NE(r.body.find("<title>今日任务</title>"), std::string::npos);
    }
  }
}

// Settings change in the running process, in the file and in the login, without a restart.
TEST_F(AdminE2E, WechatSettingsReachTheFileTheDumpAndTheLogin) {
  // The pid makes the device value differ between test runs.
  std::string loginBody = R"({"code":"wendy","device_fp":"dev-admin-e2e-)" + std::to_string(getpid()) +
                          R"(","param_version":"1"})";
  // While the placeholder app id is set, login is refused with 503.
  EXPECT_EQ(post("/v1/auth/wechat/login", loginBody).status, 503);

  auto r = srv_->Get("/admin/api/wechat");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  // The secret from the environment is shown only by its first two and last two characters, and
  // app_secret_empty tells the page whether one is set.
  EXPECT_EQ(r.body,
            "{\"app_id\":\"wx_dev_sandbox\",\"app_secret_mask\":\"3d****26\",\"app_secret_empty\":false}\n");

  // A missing app_id or a body that is not JSON is refused, and no settings file is written.
  EXPECT_EQ(post("/admin/api/wechat", R"({"app_secret":"x"})").body, "app_id is required\n");
  EXPECT_EQ(post("/admin/api/wechat", "{oops").body, "invalid JSON\n");
  EXPECT_FALSE(fs::exists(dir_ / "app.json"));
  // Only GET and POST are allowed, and the Allow header lists exactly those.
  for (const char* method : {"PUT", "DELETE"}) {
    auto no = srv_->Do(method, "/admin/api/wechat");
    EXPECT_EQ(no.status, 405);
    EXPECT_EQ(no.Header("Allow"), "GET, POST");
    EXPECT_EQ(no.body, "method not allowed\n");
  }

  // An empty app_secret keeps the current one, so the file written next holds the new id with the
  // secret from the environment.
  r = post("/admin/api/wechat", R"({"app_id":"wx_live_app","app_secret":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"app_id\":\"wx_live_app\",\"message\":\"微信配置已保存并生效\",\"ok\":true}\n");
  EXPECT_EQ(slurp(dir_ / "app.json"),
            "{\n  \"wechat_app_id\": \"wx_live_app\",\n  \"wechat_app_secret\": "
            "\"3d0123456789abcdef0123456789ab26\"\n}");
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "app.json").c_str(), &st), 0);
  // A newly created file gets mode 0600, readable only by its owner, since it holds the secret.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The running configuration dump already shows the saved id, without a restart.
  EXPECT_NE(srv_->Get("/debug/config").body.find("\"wechat_app_id\": \"wx_live_app\""), std::string::npos);

  // The next login exchanges the code with the new app id and the kept secret.
  auto login = post("/v1/auth/wechat/login", loginBody);
  EXPECT_EQ(login.status, 200) << login.body;
  // The fake endpoint records each request it gets; the last one is this login's code exchange.
  auto calls = wechat_->Requests();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(queryParam(calls.back(), "appid"), "wx_live_app");
  EXPECT_EQ(queryParam(calls.back(), "secret"), "3d0123456789abcdef0123456789ab26");

  // A new secret is used at once too; the existing file keeps its mode.
  ASSERT_EQ(chmod((dir_ / "app.json").c_str(), 0640), 0);
  ASSERT_EQ(post("/admin/api/wechat", R"({"app_id":"wx_live_app","app_secret":"rotated-secret"})").status,
            200);
  EXPECT_EQ(post("/v1/auth/wechat/login", loginBody).status, 200);
  EXPECT_EQ(queryParam(wechat_->Requests().back(), "secret"), "rotated-secret");
  ASSERT_EQ(stat((dir_ / "app.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The new secret must not appear anywhere in the server's log.
  EXPECT_FALSE(srv_->LogHas("rotated-secret"));
}

// The ad type is stored as watch_video and browse as custom. task_key and title are trimmed, but
// type must match exactly, so Ad and " custom" are refused. The 64 limit counts bytes: 64 ASCII
// characters pass and 22 three-byte characters do not. A field of the wrong JSON type is answered
// as invalid JSON.
TEST_F(AdminE2E, CreateNormalisesAndValidates) {
  struct {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"task_key":"t_ad","title":"A","type":"ad"})", 200, "{\"ok\":true}\n"},
      {R"({"task_key":"t_browse","title":"B","type":"browse","target":0,"reward_coins":-5,"action_label":"  ",
          "repeat_type":"","subtitle":"   ","icon_code":" ","effective_from":"  ","effective_to":""})",
       200, "{\"ok\":true}\n"},
      {R"({"task_key":"  t_dates ","title":" D ","type":"custom","id":99,"status":0,
          "effective_from":"2025-03-01T08:30","effective_to":"2031-12-31T23:59"})",
       200, "{\"ok\":true}\n"},
      {R"({"task_key":"t_caps","title":"C","type":"Ad"})", 400, "任务类型不合法\n"},
      {R"({"task_key":"t_sp","title":"C","type":" custom"})", 400, "任务类型不合法\n"},
      {R"({"task_key":"   ","title":"C","type":"custom"})", 400, "任务标识 task_key 必填\n"},
      {R"({"task_key":")" + std::string(65, 'k') + R"(","title":"C","type":"custom"})", 400,
       "任务标识最长 64 字符\n"},
      {R"({"task_key":")" + std::string(64, 'k') + R"(","title":"C","type":"custom"})", 200,
       "{\"ok\":true}\n"},
      // 22 Chinese characters are 66 bytes.
      {R"({"task_key":")" +
           [] {
             std::string s;
             for (int i = 0; i < 22; i++) s += "键";
             return s;
           }() +
           R"(","title":"C","type":"custom"})",
       400, "任务标识最长 64 字符\n"},
      {R"({"task_key":"t_notitle","title":" ","type":"custom"})", 400, "任务标题必填\n"},
      {R"({"task_key":"t_weekly","title":"W","type":"custom","repeat_type":"weekly"})", 400,
       "重复周期只能是 daily / once\n"},
      {R"({"task_key":"t_ad","title":"again","type":"custom"})", 400, "任务标识已存在：t_ad\n"},
      {R"({"task_key":"t_type","title":"T","type":7})", 400, "invalid JSON\n"},
      {R"({"task_key":"t_bad_date","title":"T","type":"custom","effective_from":5})", 400, "invalid JSON\n"},
      {"not json", 400, "invalid JSON\n"},
  };
  // The cases run in order; the duplicate t_ad case relies on the first case having created it.
  for (auto& c : cases) {
    auto r = post("/admin/api/tasks/create", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }

  json::Value ad = listed("t_ad");
  EXPECT_EQ(ad.Find("type")->text, "watch_video");
  EXPECT_EQ(ad.Find("status")->text, "1");

  // Target 0 is raised to 1 and reward -5 to 0. A blank action label and an empty repeat type take
  // their defaults, and blank optional texts are stored as NULL but listed as empty strings.
  json::Value b = listed("t_browse");
  EXPECT_EQ(b.Find("type")->text, "custom");
  EXPECT_EQ(b.Find("target")->text, "1");
  EXPECT_EQ(b.Find("reward_coins")->text, "0");
  EXPECT_EQ(b.Find("action_label")->text, "去完成");
  EXPECT_EQ(b.Find("repeat_type")->text, "daily");
  EXPECT_EQ(b.Find("subtitle")->text, "");
  EXPECT_EQ(b.Find("icon_code")->text, "");
  EXPECT_TRUE(b.Find("effective_from")->isNull());
  EXPECT_TRUE(b.Find("effective_to")->isNull());
  // Read from the row itself, because the list shows the NULL subtitle and icon as empty strings.
  auto nulls = db_->QueryRow(Context::Background(),
                             "SELECT subtitle IS NULL AND icon_code IS NULL AND effective_from IS NULL "
                             "AND effective_to IS NULL FROM task_definition WHERE task_key = 't_browse'");
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(nulls->Int(0), 1);

  // A given id and status are ignored: the new task is listed under its own id.
  json::Value d = listed("t_dates");
  EXPECT_EQ(d.Find("title")->text, "D");
  EXPECT_NE(d.Find("id")->text, "99");
  EXPECT_EQ(d.Find("status")->text, "1");
  EXPECT_EQ(d.Find("effective_from")->text, "2025-03-01T08:30");
  EXPECT_EQ(d.Find("effective_to")->text, "2031-12-31T23:59");
}

// Free text in a date field passes the input checks, since the answer is 500 and not 400. The
// database's refusal is reported after the prefix, and no row is left behind.
TEST_F(AdminE2E, ADateTheDatabaseCannotReadIsRefusedAndNothingStored) {
  auto r = post("/admin/api/tasks/create",
                R"({"task_key":"t_garbage_date","title":"G","type":"custom","effective_to":"next week"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.rfind("create failed: ", 0), 0u) << r.body;
  EXPECT_TRUE(listed("t_garbage_date").isNull());
}

// The fixed ids and negative sort_no put these three rows at the head of the list. Lower sort_no
// comes first, ord_a (9001) precedes ord_c (9003) at the same sort_no, and the withdrawn ord_a is
// still listed.
TEST_F(AdminE2E, ListIsOrderedAndShowsWithdrawnTasks) {
  sql("INSERT INTO task_definition (id, task_key, title, type, sort_no, status, effective_from) VALUES "
      "(9003, 'ord_c', 'c', 'custom', -10, 1, '2024-02-29 23:59:59'), "
      "(9001, 'ord_a', 'a', 'custom', -10, 0, NULL), (9002, 'ord_b', 'b', 'custom', -20, 1, NULL)");
  auto r = srv_->Get("/admin/api/tasks");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body.back(), '\n');
  auto v = json::Parse(r.body);
  ASSERT_TRUE(v.ok());
  ASSERT_GE(v->items.size(), 3u);
  EXPECT_EQ(v->items[0].Find("task_key")->text, "ord_b");
  EXPECT_EQ(v->items[1].Find("task_key")->text, "ord_a");
  EXPECT_EQ(v->items[1].Find("status")->text, "0");
  EXPECT_EQ(v->items[2].Find("task_key")->text, "ord_c");
  // Minutes only: the seconds are cut, not rounded.
  EXPECT_EQ(v->items[2].Find("effective_from")->text, "2024-02-29T23:59");
  // The first object's raw text pins field order, unquoted integers, null for dates that are
  // unset, and the defaults for columns the insert left out.
  std::string first = r.body.substr(0, r.body.find('}') + 1);
  EXPECT_EQ(first,
            "[{\"id\":9002,\"task_key\":\"ord_b\",\"title\":\"b\",\"subtitle\":\"\",\"type\":\"custom\","
            "\"reward_coins\":0,\"target\":1,\"action_label\":\"去完成\",\"icon_code\":\"\",\"sort_no\":-20,"
            "\"repeat_type\":\"daily\",\"status\":1,\"effective_from\":null,\"effective_to\":null}");
}

// Every field is replaced from the body, task_key included, except status, which stays 0. browse
// is stored as custom, as on create.
TEST_F(AdminE2E, UpdateReplacesTheFieldsButNotTheStatus) {
  sql("INSERT INTO task_definition (id, task_key, title, type, reward_coins, status, effective_to) VALUES "
      "(9101, 'up_a', 'old', 'custom', 10, 0, '2030-01-01 00:00:00'), (9102, 'up_b', 'other', 'custom', 1, "
      "1, NULL)");
  std::string full = R"({"id":9101,"task_key":"up_a2","title":"new","subtitle":"sub","type":"browse",
      "reward_coins":30,"target":3,"action_label":"走起","icon_code":"star","sort_no":5,"repeat_type":"once",
      "status":1,"effective_from":"2025-03-01T08:30","effective_to":null})";
  auto r = post("/admin/api/tasks/update", full);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  std::string listedA = encodedTask("up_a2");
  EXPECT_EQ(
      listedA,
      "{\"id\":9101,\"task_key\":\"up_a2\",\"title\":\"new\",\"subtitle\":\"sub\",\"type\":\"custom\","
      "\"reward_coins\":30,\"target\":3,\"action_label\":\"走起\",\"icon_code\":\"star\",\"sort_no\":5,"
      "\"repeat_type\":\"once\",\"status\":0,\"effective_from\":\"2025-03-01T08:30\",\"effective_to\":null}");

  // Saving the same values again is a success, not "not found".
  r = post("/admin/api/tasks/update", full);
  EXPECT_EQ(r.status, 200) << r.body;

  // An id that is missing or 0 counts as absent; an unknown id gives 404; taking another task's
  // key is refused.
  struct {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"task_key":"x","title":"x","type":"custom"})", 400, "id 必填\n"},
      {R"({"id":0,"task_key":"x","title":"x","type":"custom"})", 400, "id 必填\n"},
      {R"({"id":9101,"task_key":"x","title":"x","type":"nope"})", 400, "任务类型不合法\n"},
      {R"({"id":987654,"task_key":"x","title":"x","type":"custom"})", 404, "任务不存在\n"},
      {R"({"id":9101,"task_key":"up_b","title":"x","type":"custom"})", 400, "任务标识已存在：up_b\n"},
      {"[]", 400, "invalid JSON\n"},
  };
  for (auto& c : cases) {
    auto a = post("/admin/api/tasks/update", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
}

TEST_F(AdminE2E, StatusSwitchesOnlyZeroOrOne) {
  sql("INSERT INTO task_definition (id, task_key, title, type) VALUES (9201, 'st_a', 'a', 'custom')");
  // Reads status straight from the table, with -1 for a failed read so it cannot pass for either
  // status.
  auto status = [&] {
    auto row = db_->QueryRow(Context::Background(), "SELECT status FROM task_definition WHERE id = 9201");
    return row.ok() ? row->Int(0) : -1;
  };
  EXPECT_EQ(post("/admin/api/tasks/status", R"({"id":9201,"status":0})").body, "{\"ok\":true}\n");
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(post("/admin/api/tasks/status", R"({"id":9201,"status":1})").body, "{\"ok\":true}\n");
  EXPECT_EQ(status(), 1);
  // A missing status means withdrawn.
  EXPECT_EQ(post("/admin/api/tasks/status", R"({"id":9201})").status, 200);
  EXPECT_EQ(status(), 0);
  struct {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"id":9201,"status":2})", 400, "status 只能是 0/1\n"},
      {R"({"id":9201,"status":-1})", 400, "status 只能是 0/1\n"},
      {R"({"status":1})", 400, "invalid body\n"},
      {R"({"id":"9201","status":1})", 400, "invalid body\n"},
      {"", 400, "invalid body\n"},
      {R"({"id":123456789,"status":1})", 200, "{\"ok\":true}\n"},
  };
  // The last case names an id with no row and is still answered ok. The final check shows that
  // none of these requests changed task 9201.
  for (auto& c : cases) {
    auto a = post("/admin/api/tasks/status", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
  EXPECT_EQ(status(), 0);
}

TEST(AdminE2ENoDB, TaskEndpointsAnswer503WithoutAHandle) {
  // DB_PORT is not a number, so the server runs without a database handle. REDIS_ADDR points at a
  // free port with nothing listening.
  ServerProcess p({{"APP_ENV", "dev"},
                   {"DB_HOST", "127.0.0.1"},
                   {"DB_PORT", "notaport"},
                   {"REDIS_ADDR", "127.0.0.1:" + std::to_string(FreePort())}});
  ASSERT_TRUE(p.Start()) << p.Log();
  for (const char* path : {"/admin/api/tasks", "/admin/api/tasks/create", "/admin/api/tasks/update",
                           "/admin/api/tasks/status"}) {
    auto r = p.Do("POST", path, "{}", {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, "db unavailable\n") << path;
    EXPECT_EQ(doFrom("127.0.0.2", p.Port(), "POST", path).status, 403) << path;
  }
  // The task page itself needs no database and is still served.
  EXPECT_EQ(p.Get("/admin/tasks").status, 200);
}

}  // namespace
}  // namespace ht::testutil
