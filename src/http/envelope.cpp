#include "http/envelope.h"

#include <ctime>

#include "core/json.h"
#include "core/strings.h"

namespace ht::http {

int64_t serverNow() { return static_cast<int64_t>(time(nullptr)); }

Response writeEnvelope(int status, const envelope& e) {
  json::Writer w;
  w.BeginObject()
      .Field("code", e.code)
      .Field("msg", e.msg)
      .Key("data")
      .Raw(e.data.empty() ? std::string_view("null") : std::string_view(e.data))
      .Field("req_id", e.reqID)
      .Field("server_time", e.serverTime);
  if (e.retryAfter != 0) w.Field("retry_after", e.retryAfter);
  w.EndObject();
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.body = w.Take();
  r.body.push_back('\n');
  return r;
}

std::string clientIPFrom(const Request& r) {
  std::string_view xff = r.Header("X-Forwarded-For");
  if (!xff.empty()) return std::string(TrimSpace(xff.substr(0, xff.find(','))));
  const std::string& addr = r.remoteAddr;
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
