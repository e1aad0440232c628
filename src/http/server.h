#pragma once
// The HTTP/1.1 server: I/O threads (one io_context each, their acceptors sharing one listening socket) parse
// requests, run coroutine handlers (which suspend instead of blocking) and write answers; blocking
// handlers, and the CPU-heavy work coroutines send off with OffLoop, run on a fixed worker pool.
// Beast and Asio stay inside this area's .cpp files.
#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "http/router.h"

namespace ht::http {

struct ServerOptions {
  std::string port = "8080";  // listens on all interfaces
  int ioThreads = 0;          // 0: defaultIOThreads()
  int workers = 64;  // for blocking handlers and OffLoop work
  std::chrono::milliseconds readTimeout{10000};  // request head and body together
  std::chrono::milliseconds writeTimeout{30000};
  std::chrono::milliseconds idleTimeout{120000};  // between keep-alive requests
  // Every handler's context ends this long after its request was read, time spent waiting for a
  // worker included, so a stalled database or Redis cannot hold a request longer; 0: no deadline.
  // It is also cancelled when the client closes its connection while the handler runs.
  std::chrono::milliseconds requestDeadline{10000};
  size_t headerLimit = 1 << 20;
};

// One I/O thread per two cores, at least one (server.cpp says why).
int defaultIOThreads();

class Server {
 public:
  Server(std::shared_ptr<const Router> router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening sockets; the error reads like "listen tcp :8080: bind: address already in use".
  [[nodiscard]] Error Listen();
  // Starts the I/O threads and the worker pool; returns at once.
  void Start();
  // Stops accepting, closes idle connections and waits for requests in progress, at most timeout.
  // ErrDeadlineExceeded when requests were still running at the deadline.
  [[nodiscard]] Error Shutdown(std::chrono::milliseconds timeout);
  // The bound port (useful when listening on port "0").
  int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ht::http
