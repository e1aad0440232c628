#pragma once
// A plain TCP client connection with one deadline covering reads and writes. Non-blocking
// socket; its calls are coroutines that wait with WaitFd (core/loop.h): they suspend on an I/O
// thread's loop and poll in place elsewhere, for the time left only. Failures are network-class
// errors (IsNetErr).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/loop.h"
#include "core/result.h"
#include "core/task.h"

namespace ht::kvstore {

extern const Error ErrEOF;            // "EOF": the peer closed between replies
extern const Error ErrUnexpectedEOF;  // "unexpected EOF": the peer closed inside a reply
extern const Error ErrTimeout;        // "i/o timeout"
extern const Error ErrConnClosed;     // "use of closed network connection"

// Timeouts, refused or reset connections, lookup failures, end of stream, closed connection.
[[nodiscard]] bool IsNetErr(const Error& err);
// The peer had closed or reset the connection (EOF before any reply byte, reset, broken pipe).
[[nodiscard]] bool IsPeerGone(const Error& err);

class TCPConn {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;

  // Connects to "host:port" ("[v6]:port" for IPv6) before the deadline.
  // The name lookup runs off the loop, so a slow resolver never holds an I/O thread, and the dial
  // stops waiting for it at the deadline.
  [[nodiscard]] static Task<Result<std::unique_ptr<TCPConn>>> Dial(std::string addr, Deadline deadline);
  ~TCPConn();
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  void SetDeadline(Deadline d) { deadline_ = d; }
  // Writes all of data (one send unless the socket buffer is full); data must outlive the call.
  [[nodiscard]] Task<Error> Write(std::string_view data);
  // Reads what is available, at most n bytes; waits first when waitFirst (nothing can be there
  // yet, so the doomed recv is skipped). 0 bytes read is ErrEOF.
  [[nodiscard]] Task<Result<size_t>> Read(char* p, size_t n, bool waitFirst);
  [[nodiscard]] Error Close();

 private:
  TCPConn(int fd, std::string local, std::string remote)
      : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}
  // Waits for readiness before the deadline; the error is a timeout.
  // drained: a read wait right after recv found the socket empty (see WaitFd::Drained).
  [[nodiscard]] Task<Error> wait(bool forWrite, const char* op, bool drained = false);
  [[nodiscard]] Error opError(const char* op, int errnum) const;

  int fd_;
  std::unique_ptr<FdWatch> watch_;  // the socket's registration with the loop that waits on it
  std::string local_, remote_;
  Deadline deadline_;
};

}  // namespace ht::kvstore
