#pragma once
// The outbound HTTP(S) client (libcurl) for calls to outside services. Safe for concurrent calls
// from many worker threads; it keeps a few idle curl handles so their connections are reused.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace ht::http {

struct OutboundResponse {
  int status = 0;
  std::string body;  // as much as was read
  // Set when the answer's head arrived but its body could not be read to the end.
  Error readErr;
};

class Outbound {
 public:
  // Answers larger than maxBody are cut off and reported as errors, so an upstream cannot make
  // the process allocate without bound.
  static constexpr size_t kDefaultMaxBody = 1 << 20;
  explicit Outbound(size_t maxBody = kDefaultMaxBody);
  ~Outbound();
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  // GET url without headers of its own. The whole exchange (connect, send, read the whole body)
  // ends at the context's deadline or cancellation. Any status counts as an answer. Errors name
  // the URL without its query, which may carry credentials.
  [[nodiscard]] Result<OutboundResponse> Get(const Context& ctx, const std::string& url);

 private:
  void* take();
  void give(void* handle);

  const size_t maxBody_;
  std::mutex mu_;
  std::vector<void*> idle_;  // CURL easy handles
};

// URL query escaping: unreserved bytes as they are, space as '+', everything else %XX.
std::string QueryEscape(std::string_view s);
// key=value pairs escaped and joined with '&', sorted by key.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values);

}  // namespace ht::http
