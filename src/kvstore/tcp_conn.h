#pragma once
// A plain TCP client connection with one deadline covering reads and writes. Non-blocking
// socket; poll() waits only for the time left. Failures are network-class errors (IsNetErr).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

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
  [[nodiscard]] static Result<std::unique_ptr<TCPConn>> Dial(std::string_view addr, Deadline deadline);
  ~TCPConn();
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  void SetDeadline(Deadline d) { deadline_ = d; }
  // Writes all of data (one send unless the socket buffer is full).
  [[nodiscard]] Error Write(std::string_view data);
  // Reads what is available, at most n bytes; waits first when waitFirst (nothing can be there
  // yet, so the doomed recv is skipped). 0 bytes read is ErrEOF.
  [[nodiscard]] Result<size_t> Read(char* p, size_t n, bool waitFirst);
  [[nodiscard]] Error Close();

 private:
  TCPConn(int fd, std::string local, std::string remote)
      : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}
  // Waits for events before the deadline; the error is a timeout or a poll failure.
  [[nodiscard]] Error wait(short events, const char* op);
  [[nodiscard]] Error opError(const char* op, int errnum) const;

  int fd_;
  std::string local_, remote_;
  Deadline deadline_;
};

}  // namespace ht::kvstore
