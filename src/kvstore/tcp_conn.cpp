/*
 * Opens and drives a non-blocking TCP client connection under one deadline. Dial splits
 * "host:port", resolves the host through the shared lookup, and tries each address in turn until
 * one connects; the connection keeps its local and remote address text for error messages. Write
 * and Read try the system call first and wait through wait() only when the socket would block, so
 * the deadline set by SetDeadline bounds each wait. Every error here wraps errNetClass so IsNetErr
 * matches it, and reset or broken pipe also wrap errPeerGone so IsPeerGone can tell them apart
 * from timeouts.
 */
#include "kvstore/tcp_conn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/host_lookup.h"
#include "core/loop.h"
#include "core/strings.h"

namespace ht::kvstore {
namespace {

// Marks every network-class error; never shown itself.
const Error errNetClass = NewError("network error");

// The message shows only the text, while the wrapped errNetClass lets IsNetErr recognise it.
Error netError(std::string text) { return WrapMsg(errNetClass, std::move(text)); }

// Marks a peer that had already dropped the connection: reset or broken pipe.
const Error errPeerGone = WrapMsg(errNetClass, "connection reset by peer");

std::string sockaddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return fmt::format("{}:{}", host, port);
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return fmt::format("[{}]:{}", host, port);
}

// Lookup results carry no port, so each address gets the dialled one in network byte order; other
// families are left as they are.
void setPort(sockaddr* sa, uint16_t port) {
  if (sa->sa_family == AF_INET) reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
  if (sa->sa_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
}

// An empty deadline never passes.
bool passed(const TCPConn::Deadline& d) { return d && TCPConn::Clock::now() >= *d; }

}  // namespace

const Error ErrEOF = WrapMsg(errNetClass, "EOF");
const Error ErrUnexpectedEOF = WrapMsg(errNetClass, "unexpected EOF");
const Error ErrTimeout = WrapMsg(errNetClass, "i/o timeout");
const Error ErrConnClosed = WrapMsg(errNetClass, "use of closed network connection");

bool IsNetErr(const Error& err) { return Is(err, errNetClass); }

// ErrUnexpectedEOF wraps only errNetClass, so it is a network error but not a gone peer.
bool IsPeerGone(const Error& err) { return Is(err, ErrEOF) || Is(err, errPeerGone); }

Task<Result<std::unique_ptr<TCPConn>>> TCPConn::Dial(std::string addr, Deadline deadline) {
  // host:port, the host possibly in brackets.
  const size_t colon = addr.rfind(':');
  // The split uses rfind, so the colons inside an IPv6 host stay in the host. "[::1]:6379" splits
  // into "[::1]" and "6379", and the brackets are then stripped to "::1".
  if (colon == std::string::npos) {
    co_return netError(fmt::format("dial tcp: address {}: missing port in address", addr));
  }
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  // Capping the port at five digits keeps stoi inside int range. "70000" passes this check but
  // fails the 65535 test, and "host:" fails because its port is empty.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(port) > 65535) {
    co_return netError(fmt::format("dial tcp: address {}: invalid port", addr));
  }
  const auto portNum = static_cast<uint16_t>(std::stoi(port));

  // A resolver that stops answering does not hold the dial past its deadline.
  auto looked = co_await HostLookups::Shared().Lookup(host, deadline);
  // Any failure of the lookup call itself is reported as a timeout. A resolver answer with a
  // nonzero rc becomes a plain network error carrying the resolver's text.
  if (!looked.ok()) co_return WrapMsg(ErrTimeout, fmt::format("dial tcp: lookup {}: i/o timeout", host));
  if ((*looked)->rc != 0)
    co_return netError(fmt::format("dial tcp: lookup {}: {}", host, (*looked)->ErrorText()));
  // The addresses are copied because setPort writes into each entry.
  std::vector<HostAddress> addrs = (*looked)->addrs;
  // The error kept is the one from the last address tried, and it is what a failed dial returns.
  Error last;
  for (HostAddress& a : addrs) {
    auto* sa = reinterpret_cast<sockaddr*>(&a.addr);
    setPort(sa, portNum);
    const std::string remote = sockaddrText(sa);
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last = netError(fmt::format("dial tcp {}: socket: {}", remote, ErrnoText(errno)));
      continue;
    }
    // Each command is one small write waiting for its answer; Nagle would only add delay.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // On a non-blocking socket, connect normally returns EINPROGRESS instead of waiting. errno is
    // read at once, before any other call can change it.
    int rc = ::connect(fd, sa, a.len);
    int soErr = rc == 0 ? 0 : errno;
    // Writability only means the attempt ended; SO_ERROR then gives its outcome, which is 0 on
    // success.
    if (soErr == EINPROGRESS) {
      Error waited = co_await WaitFd(fd, FdEvent::Write, deadline);
      if (waited) {
        ::close(fd);
        last = WrapMsg(ErrTimeout, fmt::format("dial tcp {}: i/o timeout", remote));
        // Once the deadline has passed, the remaining addresses are not tried; before that, the
        // next address gets its chance.
        if (passed(deadline)) break;
        continue;
      }
      socklen_t len = sizeof soErr;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) < 0) soErr = errno;
    }
    if (soErr != 0) {
      ::close(fd);
      last = netError(fmt::format("dial tcp {}: connect: {}", remote, ErrnoText(soErr)));
      if (passed(deadline)) break;
      continue;
    }
    // The local address is used only in messages, and it becomes "?" when getsockname fails.
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    std::string localText = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0
                                ? sockaddrText(reinterpret_cast<sockaddr*>(&local))
                                : std::string("?");
    co_return std::unique_ptr<TCPConn>(new TCPConn(fd, std::move(localText), remote));
  }
  // This case covers a lookup that returned no addresses.
  if (!last) last = netError(fmt::format("dial tcp {}: no address", addr));
  co_return last;
}

TCPConn::~TCPConn() {
  watch_.reset();  // before the socket closes
  if (fd_ >= 0) ::close(fd_);
}

// A second Close returns ErrConnClosed. fd_ becomes -1 even when close fails, so the descriptor is
// never closed twice.
Error TCPConn::Close() {
  if (fd_ < 0) return ErrConnClosed;
  watch_.reset();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc < 0) return netError(fmt::format("close tcp {}->{}: {}", local_, remote_, ErrnoText(errno)));
  return {};
}

Error TCPConn::opError(const char* op, int errnum) const {
  std::string text = fmt::format("{} tcp {}->{}: {}", op, local_, remote_, ErrnoText(errnum));
  // Reset and broken pipe wrap errPeerGone, which itself wraps errNetClass, so both IsNetErr and
  // IsPeerGone hold.
  if (errnum == ECONNRESET || errnum == EPIPE) return WrapMsg(errPeerGone, std::move(text));
  return netError(std::move(text));
}

Task<Error> TCPConn::wait(bool forWrite, const char* op, bool drained) {
  // WaitFd reports only readiness or the deadline; a socket error shows in the next send or recv.
  // (co_await stays out of conditions: GCC 12 miscompiles some of those.)
  Error waited;
  if (drained) {
    waited = co_await WaitFd::Drained(fd_, deadline_, watch_);
  } else {
    waited = co_await WaitFd(fd_, forWrite ? FdEvent::Write : FdEvent::Read, deadline_, watch_);
  }
  if (waited) {
    co_return WrapMsg(ErrTimeout, fmt::format("{} tcp {}->{}: i/o timeout", op, local_, remote_));
  }
  co_return Error{};
}

Task<Error> TCPConn::Write(std::string_view data) {
  if (fd_ < 0) co_return ErrConnClosed;
  // A deadline that has already passed fails before any byte is sent.
  if (passed(deadline_))
    co_return WrapMsg(ErrTimeout, fmt::format("write tcp {}->{}: i/o timeout", local_, remote_));
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer come back as EPIPE instead of raising SIGPIPE. A partial
    // send drops the bytes already written and loops for the rest.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return opError("write", errno);
    // The call waits only when the buffer is full (EAGAIN), then retries the send.
    Error err = co_await wait(true, "write");
    if (err) co_return err;
  }
  co_return Error{};
}

Task<Result<size_t>> TCPConn::Read(char* p, size_t n, bool waitFirst) {
  if (fd_ < 0) co_return ErrConnClosed;
  if (passed(deadline_))
    co_return WrapMsg(ErrTimeout, fmt::format("read tcp {}->{}: i/o timeout", local_, remote_));
  if (waitFirst) {
    Error err = co_await wait(false, "read");
    if (err) co_return err;
  }
  for (;;) {
    // Any positive count returns at once, even if it is below n; 0 means the peer closed.
    ssize_t r = ::recv(fd_, p, n, 0);
    if (r > 0) co_return static_cast<size_t>(r);
    if (r == 0) co_return ErrEOF;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return opError("read", errno);
    // This wait is marked drained because the recv just found nothing to read.
    Error err = co_await wait(false, "read", true);
    if (err) co_return err;
  }
}

}  // namespace ht::kvstore
