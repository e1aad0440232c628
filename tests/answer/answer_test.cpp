/*
 * Checks the JSON envelope writers: error, success and unavailable answers with their HTTP status
 * and the request id taken from the headers. It also checks the exact body for a fixed server
 * time, both with and without a retry hint, the code-to-status table, and the bare 405 answer for
 * methods other than POST.
 */
#include "answer/answer.h"

#include <gtest/gtest.h>

namespace ht::answer {
namespace {

TEST(Answer, ErrorsOkAndUnavailable) {
  http::Request req;
  http::Response err = writeErr(req, TaskNotFound);
  EXPECT_EQ(err.status, 404);
  // The retry_after field appears only when a retry hint is passed.
  EXPECT_EQ(err.body.find("\"retry_after\""), std::string::npos);
  EXPECT_NE(err.body.find("{\"code\":1004,\"msg\":\"任务不存在\",\"data\":null,\"req_id\":\"\","),
            std::string::npos);
  // The body ends with exactly one newline, never two.
  EXPECT_EQ(err.body.back(), '\n');
  EXPECT_NE(err.body[err.body.size() - 2], '\n');

  // Header names match regardless of case, and the first matching header supplies req_id.
  req.headers = {{"x-request-id", "abc"}, {"X-Request-Id", "second"}};
  http::Response ok = writeOK(req, R"({"a":1})");
  EXPECT_EQ(ok.status, 200);
  // A search with rfind at position 0 succeeds only when the body starts with the given prefix.
  EXPECT_EQ(
      ok.body.rfind("{\"code\":0,\"msg\":\"ok\",\"data\":{\"a\":1},\"req_id\":\"abc\",\"server_time\":", 0),
      0u);

  http::Response db = writeDBUnavailable(req);
  EXPECT_EQ(db.status, 503);
  EXPECT_NE(db.body.find("\"code\":9001,\"msg\":\"服务暂不可用，请稍后再试\""), std::string::npos);

  // Internal carries its own message into a 500 answer with code 9000.
  http::Response step = writeErr(req, Internal("扣款失败"));
  EXPECT_EQ(step.status, 500);
  EXPECT_NE(step.body.find("\"code\":9000,\"msg\":\"扣款失败\""), std::string::npos);
}

TEST(Answer, FixedTimeDataAndRetryHint) {
  // With the server time passed in explicitly, the whole body can be compared byte for byte;
  // retry_after follows server_time.
  http::Response r = writeAnswer(TooFrequent, "r-1", 1700000000, "null", 30);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body,
            "{\"code\":1003,\"msg\":\"操作过于频繁，请稍后再试\",\"data\":null,\"req_id\":\"r-1\","
            "\"server_time\":1700000000,\"retry_after\":30}\n");
  http::Response ok = writeAnswer(OK, "", 5, R"({"x":true})");
  EXPECT_EQ(ok.body, "{\"code\":0,\"msg\":\"ok\",\"data\":{\"x\":true},\"req_id\":\"\",\"server_time\":5}\n");
}

TEST(Answer, StatusForCode) {
  std::pair<int, int> cases[] = {{1000, 400}, {1002, 200}, {1003, 429}, {1004, 400},
                                 {2001, 401}, {2003, 401}, {2006, 403}, {2019, 403},
                                 {2011, 409}, {2012, 409}, {2014, 409}, {9000, 400}};
  // The table maps 1004 to 400 and 9000 to 400, yet the errors above answer with 404 and 500, so
  // writeErr's status does not come from this table alone.
  for (auto [code, status] : cases) EXPECT_EQ(httpStatusForCode(code), status) << code;
}

TEST(Answer, PostOnlyHasNoBody) {
  http::Response r = postOnly();
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("Allow"), "POST");
  EXPECT_TRUE(r.body.empty());
}

}  // namespace
}  // namespace ht::answer
