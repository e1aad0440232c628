/*
 * Turns named answers into envelope responses and maps authentication result codes to HTTP
 * statuses.
 */
#include "answer/answer.h"

namespace ht::answer {

http::Response writeAnswer(const Answer& a, std::string_view reqID, int64_t serverTime, std::string data,
                           int64_t retryAfter) {
  return http::writeEnvelope(a.status, a.code, a.msg, data, reqID, serverTime, retryAfter);
}

http::Response writeErr(const http::Request& r, const Answer& a) {
  // The request id comes from X-Request-Id and the server time is read now; data and retry_after
  // take writeAnswer's defaults, null and 0.
  return writeAnswer(a, r.Header("X-Request-Id"), http::serverNow());
}

http::Response writeOK(const http::Request& r, std::string data) {
  return writeAnswer(OK, r.Header("X-Request-Id"), http::serverNow(), std::move(data));
}

http::Response writeDBUnavailable(const http::Request& r) { return writeErr(r, DBUnavailable); }

// Codes not listed fall back to 400, and 1002 alone maps to 200; for example, 2003 gives 401 and
// 2014 gives 409.
int httpStatusForCode(int code) {
  switch (code) {
    case 1000:
      return 400;
    case 1002:
      return 200;
    case 1003:
      return 429;
    case 2001:
    case 2003:
      return 401;
    case 2006:
    case 2019:
      return 403;
    case 2011:
    case 2012:
    case 2014:
      return 409;
    default:
      return 400;
  }
}

http::Response postOnly() {
  http::Response res;
  res.status = 405;
  res.SetHeader("Allow", "POST");
  return res;
}

}  // namespace ht::answer
