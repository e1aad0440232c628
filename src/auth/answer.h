#pragma once
// The envelope as the authentication endpoints write it: the server time is the second at which
// the handler started, not the moment of writing.
#include <string>
#include <string_view>

#include "http/envelope.h"

namespace ht::auth {

inline http::Response answer(int status, int code, std::string_view msg, std::string_view reqID, int64_t now,
                             std::string data = "null", int64_t retryAfter = 0) {
  http::envelope e;
  e.code = code;
  e.msg = std::string(msg);
  e.data = std::move(data);
  e.reqID = std::string(reqID);
  e.serverTime = now;
  e.retryAfter = retryAfter;
  return http::writeEnvelope(status, e);
}

// 405 with "Allow: POST" and no body: the POST-only endpoints' answer to every other method.
inline http::Response postOnly() {
  http::Response res;
  res.status = 405;
  res.SetHeader("Allow", "POST");
  return res;
}

}  // namespace ht::auth
