/*
 * Decides whether a request may reach the admin console. allowLocalhost checks proxy headers, the
 * connection's peer, Host, Sec-Fetch-Site and Origin in that order and refuses at the first
 * failure; allowLocalJSON adds a content-type rule for POST, and denyFraming sets two response
 * headers. Address text goes through inet_pton, so in Host and Origin no name but localhost counts
 * as loopback.
 */
#include "admin/guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <string_view>

#include "core/strings.h"

namespace ht::admin {
namespace {

bool loopbackPeer(std::string_view host) {
  // Cutting at the last colon drops a port: "[::1]:8080" becomes "[::1]", then "::1" once the
  // brackets are stripped.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  auto bracket = [](char c) { return c == '[' || c == ']'; };
  while (!host.empty() && bracket(host.front())) host.remove_prefix(1);
  while (!host.empty() && bracket(host.back())) host.remove_suffix(1);
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

bool allDigits(std::string_view s) {
  // Up to five digits, the width of 65535; the value itself is not compared, and an empty port as
  // in "localhost:" is refused.
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// host[:port] as Host and Origin carry it: localhost, an address in 127.0.0.0/8 or [::1].
bool loopbackAuthority(std::string_view hostport) {
  std::string_view host = hostport;
  // Bracketed form: after ']' only nothing or ':' plus digits may follow, and the text inside must
  // parse as the IPv6 loopback.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !allDigits(rest.substr(1)))) return false;
    std::string addr(host.substr(1, close - 1));
    in6_addr a6{};
    return inet_pton(AF_INET6, addr.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  // Without brackets the first colon splits off the port, so an unbracketed IPv6 text is refused
  // here.
  if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!allDigits(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  if (EqualFold(host, "localhost")) return true;
  std::string addr(host);
  in_addr a4{};
  return inet_pton(AF_INET, addr.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

bool loopbackOrigin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() && EqualFold(origin.substr(0, scheme.size()), scheme)) {
      return loopbackAuthority(origin.substr(scheme.size()));
    }
  }
  return false;  // "null" (sandboxed frames, files) and every other scheme
}

bool jsonBody(std::string_view contentType) {
  // Parameters after ';' are dropped and blanks trimmed, so "Application/JSON; charset=utf-8"
  // matches.
  std::string_view media = TrimBlanks(contentType.substr(0, contentType.find(';')));
  return EqualFold(media, "application/json");
}

}  // namespace

bool allowLocalhost(const http::Request& r) {
  for (const char* h : {"X-Forwarded-For", "X-Real-IP", "Forwarded"}) {
    // Presence alone refuses, whatever the header's value.
    if (r.HasHeader(h)) return false;
  }
  if (!loopbackPeer(r.remoteAddr)) return false;
  if (!loopbackAuthority(r.Header("Host"))) return false;
  std::string_view site = r.Header("Sec-Fetch-Site");
  // Other values such as "same-origin" or "none" pass.
  if (EqualFold(site, "cross-site") || EqualFold(site, "same-site")) return false;
  if (r.HasHeader("Origin") && !loopbackOrigin(r.Header("Origin"))) return false;
  return true;
}

bool allowLocalJSON(const http::Request& r) {
  if (!allowLocalhost(r)) return false;
  // Methods other than POST need only allowLocalhost.
  return r.method != "POST" || jsonBody(r.Header("Content-Type"));
}

void denyFraming(http::Response& resp) {
  resp.SetHeader("X-Frame-Options", "DENY");
  resp.SetHeader("Content-Security-Policy", "frame-ancestors 'none'");
}

}  // namespace ht::admin
