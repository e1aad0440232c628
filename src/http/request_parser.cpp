/*
 * Beast's parser callbacks fill the caller's Request as the bytes are parsed: on_request_impl
 * stores the method and target and splits the target into path and query, on_field_impl stores
 * trimmed fields until on_header_impl marks the head done, and the two body callbacks append to
 * the body. Every stored field is charged against headBudget_, and an oversized target, name,
 * value or head sets header_limit instead of throwing. A response start line is refused with
 * bad_version.
 */
#include "http/request_parser.h"

#include <boost/beast/http/error.hpp>

#include "core/strings.h"

namespace ht::http {
namespace bhttp = boost::beast::http;

namespace {

// Compares each comma-separated element, trimmed, without regard to case: "foo, 100-Continue"
// contains "100-continue".
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (EqualFold(TrimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

void SplitTarget(std::string_view target, std::string& path, std::string& query) {
  size_t q = target.find('?');
  std::string_view p = target.substr(0, q);
  // No '?' leaves the query empty; "/a?b=1" gives path "/a" and query "b=1".
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  size_t scheme = p.find("://");
  if (!p.empty() && p.front() != '/' && scheme != std::string_view::npos &&
      (EqualFold(p.substr(0, scheme), "http") || EqualFold(p.substr(0, scheme), "https"))) {
    std::string_view rest = p.substr(scheme + 3);
    size_t slash = rest.find('/');
    p = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  path.assign(p);
}

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target, int version,
                                    error_code& ec) {
  if (target.size() > kMaxFieldSize) {
    ec = bhttp::error::header_limit;
    return;
  }
  req_.headers.reserve(8);  // a typical request has a handful: one allocation for them all
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  SplitTarget(req_.target, req_.path, req_.query);
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = bhttp::error::bad_version;
}

void RequestParser::on_field_impl(bhttp::field, string_view name, string_view value, error_code& ec) {
  if (name.size() > kMaxFieldSize || value.size() > kMaxFieldSize) {
    ec = bhttp::error::header_limit;
    return;
  }
  // Trailer fields are checked for size and otherwise dropped: no handler reads them.
  if (headerDone_) return;
  std::string_view v = TrimBlanks(std::string_view(value.data(), value.size()));
  std::string_view n(name.data(), name.size());
  // The id is cut before the cost below is taken, so the budget is charged for the stored,
  // shortened value.
  if (EqualFold(n, "X-Request-Id")) v = TruncateUTF8(v, kMaxRequestIDSize);
  if (EqualFold(n, "Expect") && hasToken(v, "100-continue")) expectContinue_ = true;
  const size_t cost = n.size() + v.size() + kFieldOverhead;
  // Checked before subtracting, so the unsigned budget never wraps below zero.
  if (cost > headBudget_) {
    ec = bhttp::error::header_limit;
    return;
  }
  headBudget_ -= cost;
  req_.headers.emplace_back(n, v);
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  req_.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  req_.body.append(body.data(), body.size());
  return body.size();
}

}  // namespace ht::http
