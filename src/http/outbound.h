#pragma once
// The outbound HTTP(S) client (libcurl) for calls to outside services. A call is a coroutine: it
// waits for curl's sockets on the loop it was awaited from and holds no thread while the upstream
// thinks (core/loop.h), so many calls may wait on one I/O thread. On a blocking loop
// (RunBlocking) it polls in place. Safe for concurrent calls from many threads; it keeps a few
// idle transfer handles so their connections are reused.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/task.h"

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
  // the URL without its query, which may carry credentials. The task keeps its own copy of the
  // url; the context must outlive it (awaiting it at once does).
  [[nodiscard]] Task<Result<OutboundResponse>> GetAsync(const Context& ctx, std::string url);

  // One curl transfer handle with the multi handle whose connection cache it fills, and the
  // epoll set that gathers curl's sockets into one descriptor the loop can wait on.
  struct slot;

 private:
  slot* take();
  void give(slot* s);

  const size_t maxBody_;
  std::mutex mu_;
  std::vector<slot*> idle_;
};

// URL query escaping: unreserved bytes as they are, space as '+', everything else %XX.
std::string QueryEscape(std::string_view s);
// key=value pairs escaped and joined with '&', sorted by key.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values);

}  // namespace ht::http
