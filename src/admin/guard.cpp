#include "admin/guard.h"

#include <string_view>

namespace ht::admin {

bool allowLocalhost(const http::Request& r) {
  for (const char* h : {"X-Forwarded-For", "X-Real-IP", "Forwarded"}) {
    if (r.HasHeader(h)) return false;
  }
  std::string_view host = r.remoteAddr;
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  auto bracket = [](char c) { return c == '[' || c == ']'; };
  while (!host.empty() && bracket(host.front())) host.remove_prefix(1);
  while (!host.empty() && bracket(host.back())) host.remove_suffix(1);
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

}  // namespace ht::admin
