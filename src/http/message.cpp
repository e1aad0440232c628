/*
 * Implements the Request and Response helpers: case-insensitive header lookup, query-string
 * parsing with decoding, header replacement and the two plain-text answer builders. Every lookup
 * is a linear scan that stops at the first match.
 */
#include "http/message.h"

#include "core/strings.h"

namespace ht::http {
namespace {

// Query-string decoding: '+' is a space, %XX a byte; a broken escape is kept as written.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string_view Request::Header(std::string_view name) const {
  for (const auto& h : headers) {
    // Only the first matching header counts; later ones of the same name are ignored.
    if (EqualFold(h.first, name)) return h.second;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.first, name)) return true;
  }
  return false;
}

std::string Request::QueryValue(std::string_view key) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // With no '&' left, q becomes empty and the loop ends after this part.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty parts, such as the one between "a=1&&b=2", are skipped.
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    // A part without '=' yields an empty value, which callers cannot tell apart from an absent
    // key.
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    // The key is decoded before it is compared, so "a%20b=1" matches key "a b".
    if (unescape(k) == key) return unescape(v);
  }
  return {};
}

void Response::SetHeader(std::string_view name, std::string value) {
  bool set = false;
  for (auto it = headers.begin(); it != headers.end();) {
    // The first header of that name is overwritten in place, keeping its position; any later
    // duplicates are erased; with none, the header is appended.
    if (EqualFold(it->first, name)) {
      if (!set) {
        it->second = std::move(value);
        set = true;
        ++it;
      } else {
        it = headers.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!set) headers.emplace_back(std::string(name), std::move(value));
}

std::string_view Response::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.first, name)) return h.second;
  }
  return {};
}

Response TextError(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body.reserve(message.size() + 1);
  r.body.append(message).push_back('\n');
  return r;
}

Response Text(int status, std::string body, std::string contentType) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(contentType)}};
  r.body = std::move(body);
  return r;
}

}  // namespace ht::http
