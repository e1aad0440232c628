#pragma once
// The answer wrapper of the app-facing JSON endpoints (the codes and their answers are in answer/):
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
// The same from its parts, for callers that hold them as views: nothing is copied on the way.
Response writeEnvelope(int status, int code, std::string_view msg, std::string_view data,
                       std::string_view reqID, int64_t serverTime, int64_t retryAfter = 0);
// The client's address: the first X-Forwarded-For entry (trimmed) when that header is non-empty,
// else the host of the connection's remote address (IPv6 without brackets).
std::string clientIPFrom(const Request& r);
// Whole seconds since the epoch, read when the answer is written.
int64_t serverNow();

}  // namespace ht::http
