/*
 * Tests the router, the JSON error envelope, client address extraction and query parsing with
 * table-driven cases. Each router case names the handler it should reach, which that handler
 * echoes back as its body, and the path segment its wildcard should capture.
 */
#include <gtest/gtest.h>

#include "http/envelope.h"
#include "http/router.h"

namespace ht::http {
namespace {

// Each handler answers 200 with its own name, so a case can tell which route matched by reading
// the body.
Handler named(std::string name) {
  return [name](const Request&, Context&) { return Text(200, name); };
}

TEST(Router, ExactPathsAndOneWildcard) {
  Router r;
  r.Handle("/v1/exchange/order", named("order"));
  r.Handle("/v1/exchange/order/{id}", named("detail"));
  r.Handle("/healthz", named("health"));
  struct Case {
    const char* path;
    const char* want;  // nullptr: no route
    // The segment the wildcard should capture; not checked for paths that have no route.
    const char* id;
  } cases[] = {
      {"/v1/exchange/order", "order", ""},
      {"/v1/exchange/order/42", "detail", "42"},
      {"/v1/exchange/order/", nullptr, ""},
      {"/v1/exchange/order/4/2", nullptr, ""},
      {"/healthz", "health", ""},
      {"/healthz/", nullptr, ""},
      {"/HEALTHZ", nullptr, ""},
      {"/", nullptr, ""},
  };
  for (const auto& c : cases) {
    std::string id;
    const Route* route = r.Find(c.path, &id);
    if (!c.want) {
      EXPECT_EQ(route, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(route, nullptr) << c.path;
    Context ctx = Context::Background();
    // A default Request and a background context are enough because these handlers ignore both.
    EXPECT_EQ(route->handler(Request{}, ctx).body, c.want) << c.path;
    EXPECT_EQ(id, c.id) << c.path;
  }
  Response nf = NotFound();
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(nf.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(nf.Header("X-Content-Type-Options"), "nosniff");
}

TEST(Envelope, Bytes) {
  envelope e;
  e.code = 1003;
  e.msg = "a<b&c";
  e.reqID = "r-1";
  e.serverTime = 1700000000;
  e.retryAfter = 30;
  Response r = writeEnvelope(429, e);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body,
            "{\"code\":1003,\"msg\":\"a\\u003cb\\u0026c\",\"data\":null,\"req_id\":\"r-1\",\"server_time\":"
            "1700000000,"
            "\"retry_after\":30}\n");
}

TEST(ClientIP, ForwardedThenPeer) {
  struct Case {
    const char* xff;
    const char* remote;
    const char* want;
  } cases[] = {
      {" 1.2.3.4 , 5.6.7.8", "9.9.9.9:1", "1.2.3.4"},
      {",1.2.3.4", "9.9.9.9:1", ""},
      {nullptr, "[::1]:5555", "::1"},
      {nullptr, "10.0.0.1:80", "10.0.0.1"},
      {nullptr, "no-port", "no-port"},
      {"", "10.0.0.1:80", "10.0.0.1"},
  };
  // The first X-Forwarded-For entry wins after trimming, and an empty first entry gives "" rather
  // than the peer. An absent or empty header falls back to the peer address, with its port and
  // brackets stripped; an address without a port is kept whole.
  for (const auto& c : cases) {
    Request r;
    r.remoteAddr = c.remote;
    if (c.xff) r.headers.emplace_back("X-Forwarded-For", c.xff);
    EXPECT_EQ(clientIPFrom(r), c.want) << (c.xff ? c.xff : "(none)") << " " << c.remote;
  }
}

TEST(Request, QueryValues) {
  Request r;
  // The first "page" wins, '+' and %20 both decode to a space, the malformed %zz is kept as
  // written, and an empty value reads the same as a missing one.
  r.query = "page=2&size=&name=a%20b+c&page=3&bad=%zz";
  EXPECT_EQ(r.QueryValue("page"), "2");
  EXPECT_EQ(r.QueryValue("size"), "");
  EXPECT_EQ(r.QueryValue("name"), "a b c");
  EXPECT_EQ(r.QueryValue("bad"), "%zz");
  EXPECT_EQ(r.QueryValue("missing"), "");
}

}  // namespace
}  // namespace ht::http
