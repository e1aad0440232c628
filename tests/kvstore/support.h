#pragma once
// Test helpers: a scripted RESP peer on loopback, a raw client for a real Redis, a private
// redis-server process, and the concurrency checks every store must pass.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kvstore/resp.h"
#include "kvstore/store.h"
#include "kvstore/tcp_conn.h"

#define EXPECT_NO_ERR(expr)                     \
  do {                                          \
    ::ht::Error ht_err_ = (expr);               \
    EXPECT_FALSE(ht_err_) << ht_err_.message(); \
  } while (0)
#define ASSERT_NO_ERR(expr)                     \
  do {                                          \
    ::ht::Error ht_err_ = (expr);               \
    ASSERT_FALSE(ht_err_) << ht_err_.message(); \
  } while (0)

namespace ht::kvstore::testing {

// One accepted connection of the fake peer.
class PeerConn {
 public:
  PeerConn(int fd, class FakePeer* peer) : fd_(fd), peer_(peer) {}
  // The next command (decoded and logged), or nullopt once the client closed.
  std::optional<std::vector<std::string>> ReadCommand();
  void Write(std::string_view bytes);
  // Blocks until the client closes its end (or the peer stops).
  void WaitClosed();
  int fd() const { return fd_; }

 private:
  int fd_;
  FakePeer* peer_;
  resp::Decoder dec_;
};

// Listens on 127.0.0.1:<free port>; runs script(conn, index) for each accepted connection on a
// thread of its own. The connection is closed when the script returns.
class FakePeer {
 public:
  using Script = std::function<void(PeerConn&, int index)>;
  explicit FakePeer(Script script);
  ~FakePeer();

  std::string Addr() const { return addr_; }
  int Accepted() const { return accepted_.load(); }
  // Every command received, in order, each as its arguments.
  std::vector<std::vector<std::string>> Commands();
  // Every command's raw bytes, in order.
  std::vector<std::string> RawCommands();
  bool Stopping() const { return stop_.load(); }

 private:
  friend class PeerConn;
  void acceptLoop();
  void record(std::vector<std::string> cmd, std::string raw);

  Script script_;
  int lfd_ = -1;
  std::string addr_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
  std::vector<std::vector<std::string>> commands_;
  std::vector<std::string> raw_;
};

// Answers every command on every connection with the next of the given replies (then closes).
FakePeer::Script AnswerEach(std::vector<std::string> replies);

// A blocking RESP client for checks against a real server.
class RawRedis {
 public:
  explicit RawRedis(const std::string& addr);
  resp::Reply Cmd(std::vector<std::string> args);

 private:
  std::unique_ptr<TCPConn> conn_;
  resp::Decoder dec_;
};

// A redis-server of the test's own on a free loopback port, stopped by its PID.
class RedisServer {
 public:
  explicit RedisServer(std::vector<std::string> extraArgs = {});
  ~RedisServer();
  const std::string& Addr() const { return addr_; }
  // Stops the process (the destructor then does nothing).
  void Stop();
  // SIGSTOP / SIGCONT: the server keeps its sockets open but answers nothing while paused.
  void Pause();
  void Resume();

 private:
  pid_t pid_ = -1;
  std::string addr_;
  std::string dir_;
};

// A loopback port nothing listens on right now.
int FreePort();
// HT_TEST_REDIS_ADDR, or empty when the suite runs without services.
std::string TestRedisAddr();
// A key prefix unique to this run, so suites sharing one Redis never collide.
std::string UniquePrefix();

// Many threads on one key: Incr counts exactly, one SetNX wins, one Remove removes the key.
void ExpectAtomicUnderConcurrency(Store& s, const std::string& prefix, int threads, int perThread);

}  // namespace ht::kvstore::testing
