// The WeChat OAuth client against a local stand-in serving canned answers.
#include "wechatlogin/wechat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/loop.h"
#include "wechatlogin/fake_wechat.h"

namespace ht::wechatlogin {
namespace {

using testutil::FakeHTTPServer;
using testutil::FakeReply;
using testutil::jsonAnswer;

// Builds a client whose secret and app ID default to fixed test values, then points its BaseURL at
// the local server so no request leaves the machine.
std::shared_ptr<WechatClient> clientFor(const FakeHTTPServer& srv, std::string appID = "wxA",
                                        std::string secret = "S3cr3t") {
  auto c = NewWechatClient(std::move(appID), std::move(secret), nullptr);
  c->BaseURL = srv.BaseURL();
  return c;
}

// One exchange, run to its end on the calling thread.
Result<std::optional<WechatSession>> exchange(WechatClient& c, const Context& ctx, const std::string& code) {
  // RunBlocking drives the Code2Session operation to completion before returning, so each test can
  // inspect the finished result directly.
  return RunBlocking(c.Code2Session(ctx, code));
}

// Every request gets the same raw bytes whatever its request line says, so these tests only vary
// the answer.
FakeHTTPServer canned(std::string raw) {
  return FakeHTTPServer([raw](const std::string&) { return FakeReply{raw}; });
}

// Both clients talk to one server, so its recorded request lines build up to two. The query keys
// come out in alphabetical order (appid, code, grant_type, secret). As the second line shows, a
// space becomes "+", "/" becomes %2F, "é" becomes its UTF-8 bytes %C3%A9, "+" becomes %2B and "~"
// stays as it is. "&" and "=" inside the secret are escaped too, so they cannot split the query.
TEST(WechatClient, SendsTheSortedEscapedQuery) {
  FakeHTTPServer srv([](const std::string&) { return FakeReply{jsonAnswer(R"({"openid":"o1"})")}; });
  ASSERT_TRUE(exchange(*clientFor(srv, "A", "S"), Context::Background(), "C").ok());
  auto c = clientFor(srv, "wx id", "p&q=r");
  ASSERT_TRUE(exchange(*c, Context::Background(), "a b/é+~").ok());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0],
            "GET /sns/oauth2/access_token?appid=A&code=C&grant_type=authorization_code&secret=S HTTP/1.1");
  EXPECT_EQ(reqs[1],
            "GET /sns/oauth2/access_token?appid=wx+id&code=a+b%2F%C3%A9%2B~&grant_type=authorization_code"
            "&secret=p%26q%3Dr HTTP/1.1");
}

TEST(WechatClient, CopiesTheSessionFromTheAnswer) {
  auto srv = canned(jsonAnswer(
      R"({"access_token":"AT","expires_in":7200,"refresh_token":"RT","openid":"OPEN","scope":"snsapi_userinfo","unionid":"UNION"})"));
  // The answer has no session_key field, so the SessionKey check at the end expects it to stay
  // empty.
  auto s = exchange(*clientFor(srv), Context::Background(), "code");
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_TRUE(s->has_value());
  EXPECT_EQ((*s)->OpenID, "OPEN");
  EXPECT_EQ((*s)->UnionID, "UNION");
  EXPECT_EQ((*s)->AccessToken, "AT");
  EXPECT_EQ((*s)->RefreshToken, "RT");
  EXPECT_EQ((*s)->ExpiresIn, 7200);
  EXPECT_EQ((*s)->SessionKey, "");
}

TEST(WechatClient, AnswersThatAreNotASession) {
  const std::string page = "<html><body>502 Bad Gateway</body></html>";
  struct Case {
    const char* name;
    std::string raw;
    std::string wantExact;   // the whole error text, when fixed
    std::string wantPrefix;  // otherwise its start
    std::string wantPart;    // and a part of it
  };
  // Each case sets wantExact, or wantPrefix plus an optional wantPart. The last case announces 100
  // bytes but sends fewer, so it fails while reading rather than while decoding.
  const Case cases[] = {
      {"errcode", jsonAnswer(R"({"errcode":40029,"errmsg":"invalid code"})"),
       "wechat oauth2 errcode=40029 errmsg=invalid code", "", ""},
      // The status is not looked at: a JSON body of a 500 counts like any other.
      {"errcode on 500", jsonAnswer(R"({"errcode":-1,"errmsg":"system error"})", 500),
       "wechat oauth2 errcode=-1 errmsg=system error", "", ""},
      {"no openid", jsonAnswer(R"({"errcode":0,"unionid":"u"})"), "wechat oauth2 empty openid", "", ""},
      {"html page",
       "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page,
       "", "wechat decode: ", " (body=" + page + ")"},
      {"plain text", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot json!", "",
       "wechat decode: ", " (body=not json!)"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"openid\":",
       "", "wechat read: ", ""},
  };
  for (const Case& c : cases) {
    auto srv = canned(c.raw);
    auto s = exchange(*clientFor(srv), Context::Background(), "code");
    ASSERT_FALSE(s.ok()) << c.name;
    const std::string& msg = s.error().message();
    // An empty wantExact means the message text is not fixed, for example because it embeds parser
    // detail, so only its start and a fragment are checked.
    if (!c.wantExact.empty()) {
      EXPECT_EQ(msg, c.wantExact) << c.name;
    }
    // rfind with position 0 tests "starts with". An empty wantPrefix matches at 0, so the
    // exact-text cases pass this check trivially.
    EXPECT_EQ(msg.rfind(c.wantPrefix, 0), 0u) << c.name << ": " << msg;
    if (!c.wantPart.empty()) {
      EXPECT_NE(msg.find(c.wantPart), std::string::npos) << c.name << ": " << msg;
    }
  }
}

// WeChat's answer carries the user's access and refresh tokens: when it fails to decode, the error
// (which reaches the log) shows none of it. An answer larger than any real one is cut off.
TEST(WechatClient, BrokenAnswersNeverQuoteTokensOrGrowWithoutBound) {
  // expires_in is a string here rather than a number, so decoding fails on a body that still holds
  // both tokens.
  auto tokens = canned(jsonAnswer(
      R"({"access_token":"AT-9f8e7d","expires_in":"7200","refresh_token":"RT-1a2b3c","openid":"O"})"));
  auto s = exchange(*clientFor(tokens), Context::Background(), "code");
  ASSERT_FALSE(s.ok());
  const std::string& msg = s.error().message();
  EXPECT_EQ(msg.rfind("wechat decode: ", 0), 0u) << msg;
  EXPECT_EQ(msg.find("AT-9f8e7d"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("RT-1a2b3c"), std::string::npos) << msg;

  // 4 << 20 is 4,194,304 bytes, four times the 1,048,576-byte limit the error names.
  const std::string page(4 << 20, 'x');
  auto huge = canned("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) +
                     "\r\nConnection: close\r\n\r\n" + page);
  auto h = exchange(*clientFor(huge), Context::Background(), "code");
  ASSERT_FALSE(h.ok());
  EXPECT_NE(h.error().message().find("response body exceeds 1048576 bytes"), std::string::npos)
      << h.error().message().substr(0, 200);
  // The 400-byte cap shows the oversized body is not echoed back into the message.
  EXPECT_LT(h.error().message().size(), 400u);
}

TEST(WechatClient, SlowAnswerEndsAtTheDeadline) {
  // The reply carries an empty body and a true flag. With that reply the test expects the exchange
  // to end only through the client's 200 ms Timeout.
  FakeHTTPServer srv([](const std::string&) { return FakeReply{"", true}; });
  auto c = clientFor(srv);
  c->Timeout = std::chrono::milliseconds(200);
  auto s = exchange(*c, Context::Background(), "code");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded)) << s.error().message();
}

TEST(WechatClient, CallerDeadlineAppliesWithoutOwnTimeout) {
  FakeHTTPServer srv([](const std::string&) { return FakeReply{"", true}; });
  auto c = clientFor(srv);
  // A zero Timeout means the client sets no deadline of its own, so the 200 ms deadline on the
  // caller's context is what must end the call.
  c->Timeout = std::chrono::nanoseconds(0);
  auto s = exchange(*c, Context::Background().WithTimeout(std::chrono::milliseconds(200)), "code");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded)) << s.error().message();
}

TEST(WechatClient, TransportErrorsDoNotCarryTheSecret) {
  int port;
  {
    FakeHTTPServer gone([](const std::string&) { return FakeReply{}; });
    port = gone.Port();
  }
  auto c = NewWechatClient("wxA", "TopSecretValue", nullptr);
  c->BaseURL = "http://127.0.0.1:" + std::to_string(port);
  auto s = exchange(*c, Context::Background(), "code");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().find("TopSecretValue"), std::string::npos) << s.error().message();
  // The error still names the request path, but the query that carries the secret must not appear
  // in it.
  EXPECT_NE(s.error().message().find("/sns/oauth2/access_token"), std::string::npos) << s.error().message();
}

TEST(WechatClient, BaseURLFromTheEnvironment) {
  // Clearing the variable first makes the default URL check independent of the test environment.
  unsetenv("WECHAT_API_BASE_URL");
  EXPECT_EQ(NewWechatClient("a", "s", nullptr)->BaseURL, "https://api.weixin.qq.com");
  setenv("WECHAT_API_BASE_URL", "http://127.0.0.1:9/", 1);
  // The trailing slash in the variable is removed from the stored BaseURL.
  EXPECT_EQ(NewWechatClient("a", "s", nullptr)->BaseURL, "http://127.0.0.1:9");
  // The variable is cleared again so later clients in the same process get the default.
  unsetenv("WECHAT_API_BASE_URL");
  EXPECT_EQ(NewWechatClient("a", "s", nullptr)->Timeout, std::chrono::seconds(5));
}

TEST(WechatClient, ServesConcurrentCallsOnOneClient) {
  // The server echoes each request's code into the openid, so every thread can match an answer to
  // its own call.
  FakeHTTPServer srv([](const std::string& line) {
    return FakeReply{jsonAnswer(R"({"openid":"o_)" + testutil::queryParam(line, "code") + "\"}")};
  });
  auto c = clientFor(srv);
  std::vector<std::thread> threads;
  // The counter is atomic because eight threads increment it at once. t is captured by value so
  // each thread keeps its own index. 8 threads times 5 calls gives the expected 40.
  std::atomic<int> good{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; i++) {
        std::string code = "c" + std::to_string(t) + "x" + std::to_string(i);
        auto s = exchange(*c, Context::Background(), code);
        if (s.ok() && s->has_value() && (*s)->OpenID == "o_" + code) good++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace ht::wechatlogin
