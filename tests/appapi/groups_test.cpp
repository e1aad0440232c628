// Red-packet groups and the province lookup, against a real database and a local fake of the
// geolocation service.
#include "appapi/groups.h"

#include <atomic>
#include <functional>
#include <thread>

#include "appapi/province.h"
#include "core/log.h"
#include "core/loop.h"
#include "support.h"
#include "wechatlogin/fake_wechat.h"

namespace ht::appapi::testing {
namespace {

using testutil::FakeHTTPServer;
using testutil::FakeReply;
using testutil::jsonAnswer;

// Answers every address with the province set in answer_ ("" for a failure status).
class FakeGeo {
 public:
  // With No the full answer is sent. BeforeTheHead sends nothing and holds the connection, and
  // InTheBody sends part of the answer and then holds it.
  enum class Hold { No, BeforeTheHead, InTheBody };
  FakeGeo()
      : srv_([this](const std::string&) {
          // body_ and hold_ are read here on the server's side while the test may be changing them
          // through answer, so both are guarded by mu_.
          std::lock_guard<std::mutex> lk(mu_);
          if (hold_ == Hold::BeforeTheHead) return FakeReply{"", true};
          if (hold_ == Hold::InTheBody) {
            std::string whole = jsonAnswer(body_);
            // The reply drops as many trailing bytes as half the length of body_, for example 30
            // of a 60-byte body, so it stops partway through.
            return FakeReply{whole.substr(0, whole.size() - body_.size() / 2), true};
          }
          return FakeReply{jsonAnswer(body_)};
        }) {}
  // Passing true holds the connection before anything is sent.
  void answer(std::string body, bool hold = false) { answer(std::move(body), hold ? Hold::BeforeTheHead : Hold::No); }
  void answer(std::string body, Hold hold) {
    std::lock_guard<std::mutex> lk(mu_);
    body_ = std::move(body);
    hold_ = hold;
  }
  // Every request the fake receives is counted, including those it never answers.
  size_t calls() { return srv_.Requests().size(); }
  std::vector<std::string> requests() { return srv_.Requests(); }
  std::string BaseURL() const { return srv_.BaseURL(); }

 private:
  std::mutex mu_;
  std::string body_ = R"({"status":"success","country":"中国","regionName":"广东"})";
  Hold hold_ = Hold::No;
  // srv_ is declared last, so it is constructed after the state its handler reads and destroyed
  // before that state.
  FakeHTTPServer srv_;
};

class Province : public ::testing::Test {
 protected:
  SysClock::time_point now = SysClock::now();
  FakeGeo geo;
  // The resolver reads the fixture's now, so tests move time by advancing now. now and geo are
  // declared first because they must exist before the resolver is built.
  provinceResolver resolver{geo.BaseURL(), [this] { return now; }};
  Context ctx = Context::Background();

  std::string resolve(const std::string& ip) { return RunBlocking(resolver.resolveProvince(ctx, ip)); }
};

TEST_F(Province, LoopbackAndEmptyAreNationwideWithoutACall) {
  // An empty address and both loopback forms resolve to the nationwide value without any request
  // and without a cache entry.
  for (const char* ip : {"", "127.0.0.1", "::1"}) EXPECT_EQ(resolve(ip), "全国") << ip;
  EXPECT_EQ(geo.calls(), 0u);
  EXPECT_EQ(resolver.cache().size(), 0u);
}

TEST_F(Province, OneCallPerAddressAndHour) {
  EXPECT_EQ(resolve("1.2.3.4"), "广东");
  ASSERT_EQ(geo.calls(), 1u);
  // The address is placed in the path, and the query asks for Chinese names and only three fields.
  EXPECT_EQ(geo.requests()[0], "GET /json/1.2.3.4?lang=zh-CN&fields=status,regionName,country HTTP/1.1");
  geo.answer(R"({"status":"success","regionName":"浙江"})");
  now += std::chrono::minutes(59);
  EXPECT_EQ(resolve("1.2.3.4"), "广东");
  EXPECT_EQ(geo.calls(), 1u);
  now += std::chrono::minutes(1);
  // An entry is kept for exactly one hour: at 59 minutes the cached province is still returned,
  // and at 60 minutes a new request is made.
  EXPECT_EQ(resolve("1.2.3.4"), "浙江");
  EXPECT_EQ(geo.calls(), 2u);
  EXPECT_EQ(resolver.cache().size(), 1u);
}

TEST_F(Province, FailuresAreNationwideAndKeptForTheHour) {
  const std::string bodies[] = {
      R"({"status":"fail","regionName":"广东"})",
      R"({"status":"success","regionName":""})",
      "<html>not json</html>",
      R"({"status":"success","regionName":5})",
      // A name no region has, and an answer too large to be one: neither is kept as a province.
      R"({"status":"success","regionName":")" + std::string(provinceResolver::kMaxProvince + 1, 'x') +
          R"("})",
      R"({"status":"success","regionName":"广东","pad":")" + std::string(provinceResolver::kMaxAnswer, 'x') +
          R"("})",
  };
  int i = 0;
  for (const std::string& body : bodies) {
    geo.answer(body);
    std::string ip = "10.0.0." + std::to_string(++i);
    // Each failed answer gives the nationwide value, and the second lookup shows that this result
    // is cached: the good answer set in between is never requested.
    EXPECT_EQ(resolve(ip), "全国") << body;
    geo.answer(R"({"status":"success","regionName":"广东"})");
    EXPECT_EQ(resolve(ip), "全国") << "cached: " << body;
  }
  // Each address made exactly one call, one per failing body.
  EXPECT_EQ(geo.calls(), std::size(bodies));
}

// The service accepts the connection and never answers: the 3-second limit ends the wait.
TEST_F(Province, SlowServiceIsNationwideAndCached) {
  // The service holds the connection before answering, so only the resolver's own time limit ends
  // the call.
  geo.answer("", true);
  EXPECT_EQ(resolve("5.6.7.8"), "全国");
  geo.answer(R"({"status":"success","regionName":"广东"})");
  EXPECT_EQ(resolve("5.6.7.8"), "全国");
  EXPECT_EQ(geo.calls(), 1u);
}

// A call that ends because the request itself ended (the client hung up, or the request's own
// deadline came before the service's limit) learns nothing about the address: nothing is kept,
// and the next request from it asks again.
TEST_F(Province, LookupCutByTheRequestIsNotCached) {
  struct Case {
    const char* name;
    // Each case builds the request's context before the lookup starts, so a deadline starts
    // counting from that point.
    std::function<Context()> start;  // the request's context, made before the call
    bool cancelInFlight;
    FakeGeo::Hold hold = FakeGeo::Hold::BeforeTheHead;
  } cases[] = {
      {"ended before the call",
       [] {
         Context c = Context::Background().WithCancel();
         c.Cancel();
         return c;
       },
       false},
      {"client hung up during the call", [] { return Context::Background().WithCancel(); }, true},
      {"request deadline during the call",
       [] { return Context::Background().WithTimeout(std::chrono::milliseconds(200)); }, false},
      {"request deadline with half the answer's body read",
       [] { return Context::Background().WithTimeout(std::chrono::milliseconds(200)); }, false,
       FakeGeo::Hold::InTheBody},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string ip = "20.0.0." + std::to_string(++i);
    const size_t before = geo.calls();
    geo.answer(R"({"status":"success","regionName":"广东"})", c.hold);
    Context req = c.start();
    std::thread hangUp;
    if (c.cancelInFlight) {
      hangUp = std::thread([&] {
        while (geo.calls() == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        req.Cancel();
      });
    }
    EXPECT_EQ(RunBlocking(resolver.resolveProvince(req, ip)), "全国") << c.name;
    if (hangUp.joinable()) hangUp.join();
    // The cache holds nothing for the address, and the next lookup finds the province.
    EXPECT_EQ(resolver.cache().get(ip, now), std::nullopt) << c.name;
    geo.answer(R"({"status":"success","regionName":"广东"})");
    EXPECT_EQ(resolve(ip), "广东") << c.name;
  }
  // Only the follow-up lookups were stored: one entry per case.
  EXPECT_EQ(resolver.cache().size(), std::size(cases));
}

TEST_F(Province, AddressesAreEscapedAndOverlongOnesNotLookedUp) {
  EXPECT_EQ(resolve("fe80::1%eth0"), "广东");
  EXPECT_EQ(resolve("a b/c?d"), "广东");
  // Dot segments stay in the path: resolved away, they would ask about the server's own address.
  EXPECT_EQ(resolve("."), "广东");
  EXPECT_EQ(resolve(".."), "广东");
  auto reqs = geo.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // A percent sign, a space, a slash and a question mark are percent-encoded, so the address stays
  // a single path segment.
  EXPECT_EQ(reqs[0].rfind("GET /json/fe80::1%25eth0?", 0), 0u) << reqs[0];
  EXPECT_EQ(reqs[1].rfind("GET /json/a%20b%2Fc%3Fd?", 0), 0u) << reqs[1];
  EXPECT_EQ(reqs[2].rfind("GET /json/.?", 0), 0u) << reqs[2];
  EXPECT_EQ(reqs[3].rfind("GET /json/..?", 0), 0u) << reqs[3];
  // The 65-character address is over the length that gets looked up: it gives the nationwide value
  // with no call and no cache entry.
  EXPECT_EQ(resolve(std::string(65, '1')), "全国");
  EXPECT_EQ(geo.calls(), 4u);
  EXPECT_EQ(resolver.cache().size(), 4u);
}

TEST(ProvinceCache, FullCacheDropsTheEntryStoredLongestAgo) {
  // The cache holds three entries at most.
  provinceCache c(3);
  auto t = SysClock::now();
  auto later = t + std::chrono::hours(1);
  c.put("a", "A", later);
  c.put("b", "B", later);
  c.put("c", "C", later);
  // Storing a key again makes it the newest entry, so the next eviction drops "b", the oldest
  // remaining entry.
  c.put("a", "A2", later + std::chrono::seconds(1));  // stored again: now the newest
  c.put("d", "D", later);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_FALSE(c.get("b", t));
  EXPECT_EQ(c.get("a", t), "A2");
  EXPECT_EQ(c.get("c", t), "C");
  EXPECT_EQ(c.get("d", t), "D");
  // An entry is valid only before its expiry time, so a read at exactly expireAt misses.
  EXPECT_FALSE(c.get("d", later)) << "expired at expireAt";
  for (int i = 0; i < 1000; i++) c.put("x" + std::to_string(i), "X", later);
  // However many puts are made, the cache never grows past its capacity.
  EXPECT_EQ(c.size(), 3u);
}

class Groups : public AppAPIDBTest {
 protected:
  void SetUp() override {
    AppAPIDBTest::SetUp();
    // The fixture's resolver uses the fixture's clock and the fake service in place of the real
    // one.
    deps.provinces = std::make_shared<provinceResolver>(geo.BaseURL(), [this] { return clock; });
    // The seed rows cover both kinds of nationwide group (a null province and an empty one), two
    // groups in 广东 with different sort_no values, a group in another province and an inactive
    // group. Only account 9600's join rows feed my_red_packet.
    sql("INSERT INTO redpacket_group (id, name, province, status, sort_no) VALUES "
        "(1, 'nation-null', NULL, 1, 1), (2, 'nation-empty', '', 1, 50), (3, 'gd-late', '广东', 1, 90), "
        "(4, 'gd-early', '广东', 1, 80), (5, 'zj', '浙江', 1, 1), (6, 'off', NULL, 0, 1)");
    sql("INSERT INTO redpacket_join (group_id, account_id, joined, total_coins) VALUES "
        "(3, 9600, 1, 88), (2, 9600, 0, 12), (3, 9601, 1, 5), (3, 9602, 0, 5)");
  }
  // The X-Forwarded-For header is added only when a value is given; remote stands in for the peer
  // address.
  Answer groups(const std::string& xff, const std::string& remote = "9.9.9.9:1000") {
    http::Request r;
    r.remoteAddr = remote;
    if (!xff.empty()) r.headers.emplace_back("X-Forwarded-For", xff);
    return callRequest(handleRedpacketGroups, 9600, r);
  }
  FakeGeo geo;
};

TEST_F(Groups, ProvincialGroupsFirstThenNationwide) {
  // The first forwarded address, trimmed, is the one looked up.
  auto a = groups(" 1.2.3.4 , 5.6.7.8");
  ASSERT_EQ(a.status, 200) << a.body;
  // Groups in the caller's province come first, then the nationwide ones, each in sort_no order.
  // members counts only joined rows (two for group 3), and my_red_packet shows the caller's coins
  // even for a group they have not joined (12 for group 2).
  EXPECT_EQ(
      a.dataText(),
      R"({"province":"广东","groups":[)"
      R"({"id":4,"name":"gd-early","province":"广东","members":0,"my_red_packet":0,"joined":false},)"
      R"({"id":3,"name":"gd-late","province":"广东","members":2,"my_red_packet":88,"joined":true},)"
      R"({"id":1,"name":"nation-null","province":"","members":0,"my_red_packet":0,"joined":false},)"
      R"({"id":2,"name":"nation-empty","province":"","members":0,"my_red_packet":12,"joined":false}]})");
  EXPECT_EQ(geo.requests().at(0).rfind("GET /json/1.2.3.4?", 0), 0u);
}

TEST_F(Groups, LoopbackPeerListsNationwideGroupsOnly) {
  // The peer address is bracketed IPv6 loopback with a port, and it is recognised without any
  // request.
  auto a = groups("", "[::1]:4000");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Str("province"), "全国");
  const auto& list = a.data.Find("groups")->items;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Find("name")->text, "nation-null");
  EXPECT_EQ(list[1].Find("name")->text, "nation-empty");
  EXPECT_EQ(geo.calls(), 0u);
}

// A table set without the province column: the fallback lists every active group.
TEST_F(Groups, FallbackQueryWhenTheProvinceOneFails) {
  sql("ALTER TABLE redpacket_group DROP COLUMN province");
  std::vector<std::string> lines;
  // The test sink captures log lines, and it is reset before any assertion can stop the test.
  log::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  auto a = groups("1.2.3.4");
  log::SetSinkForTest(nullptr);
  // The column is restored before the ASSERTs, because a failing ASSERT would return early and
  // leave the table without it.
  sql("ALTER TABLE redpacket_group ADD COLUMN province VARCHAR(64) NULL DEFAULT NULL AFTER name");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Str("province"), "广东");
  const auto& list = a.data.Find("groups")->items;
  ASSERT_EQ(list.size(), 5u);
  std::vector<int64_t> ids;
  for (const auto& g : list) {
    ids.push_back(*json::ToInt(*g.Find("id")));
    EXPECT_EQ(g.Find("province")->text, "");
  }
  // The fallback ignores provinces: it lists every active group in sort_no order, with province
  // always empty, while the caller's province is still resolved.
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 5, 2, 4, 3}));
  ASSERT_EQ(lines.size(), 1u);
  // Error 1054 comes from the database, reporting the missing column to the first query.
  EXPECT_EQ(lines[0].rfind("WARN: redpacket groups query with province failed, fallback: Error 1054", 0), 0u)
      << lines[0];
}

TEST_F(Groups, BothQueriesFailing) {
  sql("RENAME TABLE redpacket_join TO redpacket_join_away");
  std::vector<std::string> lines;
  log::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  auto a = groups("");
  log::SetSinkForTest(nullptr);
  // Like the column above, the table gets its name back before any assertion can end the test.
  sql("RENAME TABLE redpacket_join_away TO redpacket_join");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.msg, "查询失败");
  ASSERT_EQ(lines.size(), 2u);
  // The fallback failure is logged as the second line, after the warning from the first query.
  EXPECT_EQ(lines[1].rfind("ERROR: redpacket groups query failed err=", 0), 0u) << lines[1];
}

}  // namespace
}  // namespace ht::appapi::testing
