#pragma once
// Many connections that send a request head one byte at a time and never finish it, all driven by
// one poll loop on one thread; records when the server closed each of them.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testutil/http_client.h"

namespace ht::testutil {

// Raises this process's soft descriptor limit to the hard one; false if even that is below want.
inline bool RaiseFileLimit(rlim_t want) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur >= want;
}

class SlowClients {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects n clients to the port and sends each one byte every `every`.
  SlowClients(int port, int n, std::chrono::milliseconds every) : every_(every) {
    conns_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
      // Taken before connecting: the server's timer starts at its accept, which may come before
      // this thread runs again after connect returns.
      const auto openedAt = Clock::now();
      int fd = Dial("127.0.0.1", port);
      if (fd < 0) break;
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      conns_.push_back(Conn{fd, openedAt, {}, 0});
    }
    open_ = static_cast<int>(conns_.size());
    sendRound();
    thread_ = std::thread([this] { loop(); });
  }
  ~SlowClients() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_) {
      if (c.fd >= 0) close(c.fd);
    }
  }

  int Connected() const { return static_cast<int>(conns_.size()); }
  int Open() const { return open_.load(); }

  // Waits until the server has closed every connection, at most limit; true if it has.
  bool WaitAllClosed(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (open_.load() > 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return open_.load() == 0;
  }

  // The shortest time a closed connection was held open by the server, and the fewest bytes a
  // closed connection had sent by then (call after WaitAllClosed).
  std::chrono::milliseconds ShortestLife() const {
    std::lock_guard<std::mutex> lock(mu_);
    auto best = std::chrono::milliseconds::max();
    for (auto& c : conns_) {
      if (c.fd >= 0) continue;
      best = std::min(best, std::chrono::duration_cast<std::chrono::milliseconds>(c.closedAt - c.openedAt));
    }
    return best;
  }
  size_t FewestBytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t fewest = SIZE_MAX;
    for (auto& c : conns_) fewest = std::min(fewest, c.sent);
    return fewest;
  }

 private:
  struct Conn {
    int fd;
    Clock::time_point openedAt, closedAt;
    size_t sent;
  };

  // The head never ends: after the request line the header value grows a byte at a time.
  char nextByte(size_t at) const {
    static const std::string prefix = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    return at < prefix.size() ? prefix[at] : 'a';
  }

  void closed(Conn& c) {
    std::lock_guard<std::mutex> lock(mu_);
    close(c.fd);
    c.fd = -1;
    c.closedAt = Clock::now();
    open_--;
  }

  void sendRound() {
    for (auto& c : conns_) {
      if (c.fd < 0) continue;
      char b = nextByte(c.sent);
      ssize_t n = send(c.fd, &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n == 1) {
        std::lock_guard<std::mutex> lock(mu_);
        c.sent++;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        closed(c);
      }
    }
  }

  void loop() {
    std::vector<pollfd> pfds;
    std::vector<size_t> index;
    auto nextSend = Clock::now() + every_;
    while (!stop_ && open_.load() > 0) {
      pfds.clear();
      index.clear();
      for (size_t i = 0; i < conns_.size(); i++) {
        if (conns_[i].fd < 0) continue;
        pfds.push_back(pollfd{conns_[i].fd, POLLIN, 0});
        index.push_back(i);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextSend - Clock::now());
      int rc = poll(pfds.data(), pfds.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0)));
      if (rc > 0) {
        for (size_t k = 0; k < pfds.size(); k++) {
          if (!pfds[k].revents) continue;
          // The server never answers an unfinished head: anything readable is its close.
          closed(conns_[index[k]]);
        }
      }
      if (Clock::now() >= nextSend) {
        sendRound();
        nextSend = Clock::now() + every_;
      }
    }
  }

  const std::chrono::milliseconds every_;
  std::vector<Conn> conns_;
  std::atomic<int> open_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::thread thread_;
};

}  // namespace ht::testutil
