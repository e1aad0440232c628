#pragma once
// The answer wrapper of the app-facing JSON endpoints:
//   {"code":0,"msg":"ok","data":...,"req_id":"...","server_time":1700000000[,"retry_after":30]}
// compact, followed by one line feed.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.h"

namespace ht::http {

struct envelope {
  int code = 0;
  std::string msg;
  std::string data = "null";  // the payload, already encoded as JSON
  std::string reqID;
  int64_t serverTime = 0;
  int64_t retryAfter = 0;  // left out of the body when 0
};

// Content-Type "application/json; charset=utf-8", the status, the envelope and a line feed.
Response writeEnvelope(int status, const envelope& e);
// 200, code 0, "ok", data (encoded JSON), req_id from r, server_time now.
Response writeOK(const Request& r, std::string data);
// The given status, code and message; data null.
Response writeErr(const Request& r, int status, int code, std::string_view msg);
// 503, code 9001: every handler that needs MySQL answers this when its wiring has no handle.
Response writeDBUnavailable(const Request& r);

// The HTTP status for a result code of the authentication area.
int httpStatusForCode(int code);
// The client's address: the first X-Forwarded-For entry (trimmed) when that header is non-empty,
// else the host of the connection's remote address (IPv6 without brackets).
std::string clientIPFrom(const Request& r);
// Whole seconds since the epoch, read when the answer is written.
int64_t serverNow();

}  // namespace ht::http
