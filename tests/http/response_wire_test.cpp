// The hand-written answer head: status line, fields, framing by version and status, and what a
// handler may not put on the wire.
#include "http/response_wire.h"

#include <gtest/gtest.h>

namespace ht::http {
namespace {

// A fixed date keeps every expected head exact: AppendResponseHead writes it into the Date field
// as given, so no case depends on the clock.
constexpr std::string_view kDate = "Tue, 15 Dec 2026 23:00:00 GMT";

// Builds one head into a fresh string, with HTTP/1.1, keep-alive and an empty body as defaults, so
// each case passes only what differs.
std::string head(const Response& r, unsigned version = 11, bool keep = true, size_t bodySize = 0) {
  std::string out;
  AppendResponseHead(out, r, version, keep, bodySize, kDate);
  return out;
}

TEST(ResponseWire, FramingFollowsVersionKeepAliveAndStatus) {
  Response json;
  json.headers = {{"Content-Type", "application/json"}};
  struct Case {
    const char* name;
    Response res;
    unsigned version;
    bool keep;
    size_t size;
    std::string want;
  };
  // In every expected head this Date line comes after the handler's fields and the default
  // Content-Type, and before Connection and Content-Length.
  const std::string date = "Date: " + std::string(kDate) + "\r\n";
  // HTTP/1.1 says "Connection: close" only when closing, and HTTP/1.0 says "Connection:
  // keep-alive" only when keeping. 204 and 304 get no Content-Length even with a size of 5, status
  // 42 goes out as 500, and version 12 is answered as HTTP/1.1.
  const Case cases[] = {
      {"1.1 keep-alive", json, 11, true, 12,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + date + "Content-Length: 12\r\n\r\n"},
      {"1.1 closing", json, 11, false, 12,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + date +
           "Connection: close\r\nContent-Length: 12\r\n\r\n"},
      {"1.0 keep-alive", json, 10, true, 0,
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n" + date +
           "Connection: keep-alive\r\nContent-Length: 0\r\n\r\n"},
      {"1.0 closing", json, 10, false, 0,
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n" + date + "Content-Length: 0\r\n\r\n"},
      {"plain text by default", Response{404, {}, ""}, 11, true, 3,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n" + date +
           "Content-Length: 3\r\n\r\n"},
      {"no body, no type", Response{200, {}, ""}, 11, true, 0,
       "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\n\r\n"},
      {"204 has no length", Response{204, {}, ""}, 11, true, 5,
       "HTTP/1.1 204 No Content\r\n" + date + "\r\n"},
      {"304 has no length", Response{304, {}, ""}, 11, true, 5,
       "HTTP/1.1 304 Not Modified\r\n" + date + "\r\n"},
      {"status off the scale", Response{42, {}, ""}, 11, true, 0,
       "HTTP/1.1 500 Internal Server Error\r\n" + date + "Content-Length: 0\r\n\r\n"},
      {"unnamed status", Response{299, {}, ""}, 11, true, 0,
       "HTTP/1.1 299 <unknown-status>\r\n" + date + "Content-Length: 0\r\n\r\n"},
      {"HTTP/1.2 is answered as 1.1", json, 12, false, 1,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + date +
           "Connection: close\r\nContent-Length: 1\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(head(c.res, c.version, c.keep, c.size), c.want) << c.name;
  EXPECT_TRUE(StatusHasBody(200));
  EXPECT_TRUE(StatusHasBody(42));  // as 500
  // Informational statuses, 204 and 304 carry no body, which is why their heads above have no
  // Content-Length.
  for (int s : {100, 101, 204, 304}) EXPECT_FALSE(StatusHasBody(s)) << s;
}

TEST(ResponseWire, HandlerFieldsCannotSplitTheAnswerOrTakeOverItsFraming) {
  Response r;
  r.headers = {
      {"X-Ok", "  padded value\t"},
      {"Location", "/next\r\nSet-Cookie: evil=1"},
      {"X-Nul", std::string("a\0b", 3)},
      {"Bad Name", "v"},
      {"Bad:Name", "v"},
      {"", "v"},
      {"content-length", "999"},
      {"Transfer-Encoding", "chunked"},
      {"Connection", "upgrade"},
      {"date", "yesterday"},
      {"X-Utf8", "caf\xc3\xa9"},
      {"X-Tab", "a\tb"},
  };
  // X-Ok loses its outer spaces and tab. Fields with CR LF or NUL in the value, or with a name
  // that is empty or holds a space or colon, are dropped. So are the handler's Content-Length,
  // Transfer-Encoding, Connection and Date, in favour of the server's own. UTF-8 bytes and an
  // inner tab pass through.
  EXPECT_EQ(head(r, 11, true, 2),
            "HTTP/1.1 200 OK\r\nX-Ok: padded value\r\nX-Utf8: caf\xc3\xa9\r\nX-Tab: a\tb\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nDate: " +
                std::string(kDate) + "\r\nContent-Length: 2\r\n\r\n");
}

}  // namespace
}  // namespace ht::http
