#pragma once
// Request and Response as handlers see them: plain values, no sockets. The server (server.h)
// fills a Request, runs the route's handler (a coroutine on the I/O thread, or a blocking function
// on a worker thread) and writes the Response back.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/task.h"

namespace ht::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;      // "GET", "POST", ...
  std::string target;      // as sent: path and query
  std::string path;        // target without the query
  std::string query;       // after '?', without it; empty when absent
  Headers headers;         // in arrival order, names as sent
  std::string body;        // the whole body, or empty when bodyTooLarge
  bool bodyTooLarge = false;  // the body passed the route's cap; it reads as a decode failure
  std::string remoteAddr;  // peer "ip:port"; IPv6 as "[::1]:port"
  std::string pathValue;   // the {id} segment when the route has one

  // First value of a header, name matched without regard to case; empty when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // First value of a query parameter, percent-decoded; empty when absent.
  std::string QueryValue(std::string_view key) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Replaces every header of that name (case-insensitive).
  void SetHeader(std::string_view name, std::string value);
  std::string_view Header(std::string_view name) const;
};

// A plain-text answer the way clients expect errors: "text/plain; charset=utf-8",
// X-Content-Type-Options: nosniff, the message plus a line feed.
Response TextError(int status, std::string_view message);
// A 200/other answer with a body and content type as given.
Response Text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");

using Handler = std::function<Response(const Request&, Context&)>;
// A handler written as a coroutine: it runs on the connection's I/O thread and must never block
// there; it awaits its store and database calls and sends CPU-heavy work away with OffLoop.
using AsyncHandler = std::function<Task<Response>(const Request&, Context&)>;

struct RouteOptions {
  // Request bodies larger than this are not read; the handler sees bodyTooLarge.
  size_t bodyLimit = 1 << 20;
  // Cheap constant answers (health, 404, 405) may run on the I/O thread instead of a worker.
  bool runInline = false;
};

}  // namespace ht::http
