#pragma once
// Method-less path patterns: an exact path, or one pattern segment "{id}" that matches one
// non-empty path segment. Unmatched paths get "404 page not found".
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/message.h"

namespace ht::http {

// A route has one of the two handlers: asyncHandler runs on the I/O thread, handler on a worker.
struct Route {
  std::string pattern;
  Handler handler;
  RouteOptions options;
  AsyncHandler asyncHandler;
};

class Router {
 public:
  void Handle(std::string pattern, Handler handler, RouteOptions options = {});
  void Handle(std::string pattern, AsyncHandler handler, RouteOptions options = {});
  // The route for path (nullptr when none); *pathValue receives the {id} segment.
  const Route* Find(std::string_view path, std::string* pathValue) const;
  const std::vector<Route>& Routes() const { return routes_; }

 private:
  struct Wildcard {
    std::string prefix;  // up to the wildcard segment, with its slash
    std::string suffix;  // after it, with its slash; empty when the wildcard ends the pattern
    size_t index;
  };
  std::vector<Route> routes_;
  std::unordered_map<std::string, size_t> exact_;
  std::vector<Wildcard> wildcards_;
};

// The answer for a path no route names.
Response NotFound();

}  // namespace ht::http
