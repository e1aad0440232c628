/*
 * Every route lives in routes_ in the order registered, indexed either by the exact_ map or by a
 * wildcard's prefix and suffix. Find tries the exact map first, then the wildcards in registration
 * order, returning the first whose middle segment is non-empty and holds no slash.
 */
#include "http/router.h"

#include <stdexcept>

namespace ht::http {

void Router::Handle(std::string pattern, Handler handler, RouteOptions options) {
  size_t open = pattern.find('{');
  // Taken before the push below, so it is the index the new route will get.
  size_t index = routes_.size();
  if (open == std::string::npos) {
    if (!exact_.emplace(pattern, index).second) throw std::logic_error("duplicate route " + pattern);
  } else {
    size_t close = pattern.find('}', open);
    // "/users/{id}/posts" passes with prefix "/users/" and suffix "/posts"; "/u{id}" fails because
    // the brace does not follow a slash.
    if (close == std::string::npos || open == 0 || pattern[open - 1] != '/') {
      throw std::logic_error("bad route pattern " + pattern);
    }
    wildcards_.push_back({pattern.substr(0, open), pattern.substr(close + 1), index});
  }
  routes_.push_back({std::move(pattern), std::move(handler), options, {}});
}

void Router::Handle(std::string pattern, AsyncHandler handler, RouteOptions options) {
  // Registered through the plain overload with an empty Handler, so an async route gets the same
  // duplicate and pattern checks.
  Handle(std::move(pattern), Handler{}, options);
  routes_.back().asyncHandler = std::move(handler);
}

const Route* Router::Find(std::string_view path, std::string* pathValue) const {
  // An exact route wins over a wildcard: "/users/me" registered exactly is chosen before
  // "/users/{id}".
  if (auto it = exact_.find(std::string(path)); it != exact_.end()) return &routes_[it->second];
  for (const auto& w : wildcards_) {
    if (path.size() <= w.prefix.size() + w.suffix.size()) continue;
    if (path.substr(0, w.prefix.size()) != w.prefix) continue;
    if (path.substr(path.size() - w.suffix.size()) != w.suffix) continue;
    // "/users/42/posts" against "/users/" and "/posts" gives "42".
    std::string_view seg = path.substr(w.prefix.size(), path.size() - w.prefix.size() - w.suffix.size());
    if (seg.empty() || seg.find('/') != std::string_view::npos) continue;
    if (pathValue) pathValue->assign(seg);
    return &routes_[w.index];
  }
  return nullptr;
}

Response NotFound() { return TextError(404, "404 page not found"); }

}  // namespace ht::http
