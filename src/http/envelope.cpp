/*
 * Builds the compact JSON wrapper that app answers go out in and works out the client's address
 * for a request. writeEnvelope appends the pieces straight into the response body, with data
 * inserted as given, already encoded. clientIPFrom prefers the forwarded header and otherwise
 * strips the port from the peer address.
 */
#include "http/envelope.h"

#include <ctime>

#include "core/json.h"
#include "core/strings.h"

namespace ht::http {

int64_t serverNow() { return static_cast<int64_t>(time(nullptr)); }

Response writeEnvelope(int status, const envelope& e) {
  return writeEnvelope(status, e.code, e.msg, e.data, e.reqID, e.serverTime, e.retryAfter);
}

// Written by hand rather than through json::Writer: every app answer passes here, and the wrapper's
// shape is fixed. The bytes are those the writer would give.
Response writeEnvelope(int status, int code, std::string_view msg, std::string_view data,
                       std::string_view reqID, int64_t serverTime, int64_t retryAfter) {
  // Empty data becomes the JSON literal null, so the body stays valid JSON.
  if (data.empty()) data = "null";
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  std::string& b = r.body;
  b.reserve(data.size() + msg.size() + reqID.size() + 96);
  b += "{\"code\":";
  AppendInt(b, code);
  b += ",\"msg\":";
  json::AppendString(b, msg);
  b += ",\"data\":";
  b += data;
  b += ",\"req_id\":";
  json::AppendString(b, reqID);
  b += ",\"server_time\":";
  AppendInt(b, serverTime);
  if (retryAfter != 0) {
    b += ",\"retry_after\":";
    AppendInt(b, retryAfter);
  }
  b += "}\n";
  return r;
}

std::string clientIPFrom(const Request& r) {
  std::string_view xff = r.Header("X-Forwarded-For");
  if (!xff.empty()) return std::string(TrimSpace(xff.substr(0, xff.find(','))));
  const std::string& addr = r.remoteAddr;
  // Bracketed IPv6 such as "[::1]:8080" gives "::1"; without "]:" the address is returned as is.
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find("]:");
    if (close != std::string::npos) return addr.substr(1, close - 1);
    return addr;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || addr.find(':') != colon) return addr;
  return addr.substr(0, colon);
}

}  // namespace ht::http
