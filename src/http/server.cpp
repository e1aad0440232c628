#include "http/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/intrusive/list.hpp>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/context.h"
#include "core/log.h"
#include "core/loop.h"
#include "core/strings.h"
#include "core/task.h"
#include "http/asio_loop.h"
#include "http/request_parser.h"
#include "http/response_wire.h"

namespace ht::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The Date header changes once a second; each I/O thread formats it once per second.
const std::string& httpDate() {
  thread_local time_t cachedAt = 0;
  thread_local std::string cached;
  time_t now = time(nullptr);
  if (now != cachedAt) {
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cachedAt = now;
  }
  return cached;
}

std::string formatPeer(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Lower-cases the first letter so socket errors read like the usual "bind: address already in use".
std::string errText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z'))) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

// The request's context, made when the request has been read: its deadline counts the time the
// request waits for a worker, so every request answers within its deadline even when all workers
// are held up by a stalled dependency.
Context requestContext(std::chrono::milliseconds deadline) {
  if (deadline.count() <= 0) return Context::Background();
  return Context::Root(Context::Clock::now() + deadline);
}

Response callHandler(const Route& route, const Request& req, Context ctx) {
  try {
    return route.handler(req, ctx);
  } catch (const std::exception& e) {
    log::Printf("ERROR: handler for {} failed: {}", LogSnippet(req.path, 128), e.what());
  } catch (...) {
    log::Printf("ERROR: handler for {} failed with an unknown exception", LogSnippet(req.path, 128));
  }
  return TextError(500, "Internal Server Error");
}

// The coroutine form of callHandler; it owns the context the handler holds by reference.
Task<Response> callAsyncHandler(const Route& route, const Request& req, Context ctx) {
  try {
    co_return co_await route.asyncHandler(req, ctx);
  } catch (const std::exception& e) {
    log::Printf("ERROR: handler for {} failed: {}", LogSnippet(req.path, 128), e.what());
  } catch (...) {
    log::Printf("ERROR: handler for {} failed with an unknown exception", LogSnippet(req.path, 128));
  }
  co_return TextError(500, "Internal Server Error");
}

// A thread pool whose threads are attached one by one, so that a thread the system will not give
// (a container's process limit) fails the start with the exception: asio::thread_pool(n) would
// instead join the threads it already made, which never end, and hang.
struct AttachedPool {
  asio::thread_pool pool{0};
  std::vector<std::thread> threads;

  explicit AttachedPool(size_t n) {
    try {
      for (size_t i = 0; i < n; i++) threads.emplace_back([this] { pool.attach(); });
    } catch (...) {
      pool.stop();
      for (auto& t : threads) t.join();
      throw;
    }
  }
  AttachedPool(const AttachedPool&) = delete;
  AttachedPool& operator=(const AttachedPool&) = delete;
  ~AttachedPool() {
    pool.stop();
    Join();
  }
  // Lets the work already posted finish, then ends the threads.
  void Join() {
    if (!joined_) {
      joined_ = true;
      pool.wait();
    }
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  bool joined_ = false;
};

}  // namespace

struct Server::Impl {
  class Session;
  struct Running;

  std::shared_ptr<const Router> router;
  ServerOptions opt;
  Route notFound{"", [](const Request&, Context&) { return NotFound(); }, RouteOptions{1 << 20, true}, {}};
  // Before the I/O contexts, so they outlive them: destroying a context destroys the handlers
  // that still hold sessions, and a session's destructor counts itself out here.
  std::atomic<int> live{0};
  std::mutex sessMu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::unique_ptr<AsioLoop>> loops;  // one per I/O thread, for the coroutine handlers
  std::vector<std::unique_ptr<asio::steady_timer>> retryTimers;  // one per acceptor
  std::vector<std::unique_ptr<Running>> running;                 // one per I/O thread
  std::vector<std::thread> threads;
  std::unique_ptr<AttachedPool> workers;
  std::unique_ptr<AttachedPool> compute;  // one thread per core, for work that only computes
  std::atomic<bool> stopping{false};
  std::atomic<size_t> nextIO{0};
  int port = 0;
  bool started = false;

  static constexpr std::chrono::milliseconds kAcceptWarnEvery{10000};
  std::atomic<int64_t> lastAcceptWarn{0};

  void accept(size_t i);
  void warnAcceptFailed(const beast::error_code& ec);
};

class Server::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& srv, tcp::socket sock, Running& running)
      : srv_(srv),
        running_(running),
        stream_(std::move(sock)),
        buf_(srv.opt.headerLimit + kBufSlack),
        accepted_(std::chrono::steady_clock::now()) {
    srv_.live.fetch_add(1);
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = formatPeer(ep);
  }
  ~Session() {
    if (!closed_) forget();
    srv_.live.fetch_sub(1);
  }

  void Start() {
    {
      std::lock_guard<std::mutex> lock(srv_.sessMu);
      srv_.sessions[this] = weak_from_this();
    }
    // The first request's read timeout runs from the accept.
    stream_.expires_after(srv_.opt.readTimeout);
    waitForRequest(true);
  }

  asio::any_io_executor Executor() { return stream_.get_executor(); }

  // Runs on the session's I/O thread during shutdown. A connection that has not sent its first
  // request yet is not idle: it was most likely opened for a request that is on its way.
  void CloseIfIdle() {
    if (idle_) return closeNow();
    if (awaitingFirst_) closeUnlessFirstRequestSoon();
  }

  // While a handler waits, a client that closes its connection cancels the request's context, so
  // the handler's next step (a statement, a Redis command, a commit) is not started for nobody.
  // Only handlers still running after Running::kWatchAfter are watched: arming a watch costs a
  // system call, which the many requests answered sooner do not pay. The socket is only watched,
  // never read: bytes of a pipelined request stay where they are.
  void WatchForHangUp() {
    // A pipelined request already read is a client still talking; so is one that arrives later.
    if (!handling_ || buf_.size() > 0) return;
    watching_ = true;
    const uint64_t watch = ++watches_;
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this(), watch](beast::error_code ec) {
          // A watch whose request was answered meanwhile has nothing left to do.
          if (watch != self->watches_) return;
          self->watching_ = false;
          if (ec || !self->handling_) return;
          char c;
          const ssize_t n = ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n > 0) return;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return self->WatchForHangUp();
          // End of stream or a reset: nobody is left to answer.
          self->handling_->Cancel();
        });
  }

  using RunningHook =
      boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
  RunningHook runningHook;  // in running_ while the handler runs and is not watched yet
  std::chrono::steady_clock::time_point handlerStarted;

 private:
  // Room beyond the head limit for the start of a body or a pipelined request; the buffer never
  // grows past head limit + slack, so endless chunk-size lines or trailers cannot grow it.
  static constexpr size_t kBufSlack = 16 << 10;
  // After an error answer the unread rest of the upload is read and dropped, up to this much and
  // this long, so a client still sending sees the answer instead of a reset (as nginx's lingering
  // close does). Memory stays constant: the bytes are discarded as they come.
  static constexpr size_t kLingerBytes = 64 << 20;
  static constexpr std::chrono::seconds kLingerTime{3};
  // During shutdown a connection accepted this long ago without a byte of its first request is
  // closed; one that sends it in time is answered, and closed after the answer.
  static constexpr std::chrono::seconds kFirstRequestGrace{5};

  void closeUnlessFirstRequestSoon() {
    if (graceTimer_) return;
    graceTimer_.emplace(stream_.get_executor(), accepted_ + kFirstRequestGrace);
    graceTimer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->awaitingFirst_) self->closeNow();
    });
  }

  void waitForRequest(bool first) {
    if (srv_.stopping.load() && !first) return closeNow();
    if (buf_.size() > 0) {
      // A pipelined request is already here: its head gets the read timeout, not what is left
      // of the last answer's write timeout.
      if (!first) stream_.expires_after(srv_.opt.readTimeout);
      return readHead();
    }
    idle_ = !first;
    awaitingFirst_ = first;
    if (first && srv_.stopping.load()) closeUnlessFirstRequestSoon();
    if (!first) {
      stream_.expires_after(srv_.opt.idleTimeout);
      // An idle keep-alive connection should cost little memory: drop what the last request left.
      req_ = Request{};
      buf_.shrink_to_fit();
    }
    stream_.async_read_some(buf_.prepare(1024),
                            [self = shared_from_this(), first](beast::error_code ec, size_t n) {
                              self->idle_ = false;
                              self->awaitingFirst_ = false;
                              if (ec) return self->closeNow();
                              self->buf_.commit(n);
                              if (!first) self->stream_.expires_after(self->srv_.opt.readTimeout);
                              self->readHead();
                            });
  }

  void readHead() {
    req_ = Request{};
    parser_.emplace(req_, static_cast<std::uint32_t>(srv_.opt.headerLimit));
    // The announced length is judged against the route's cap once the route is known.
    parser_->body_limit(boost::none);
    bhttp::async_read_header(stream_, buf_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  static bool tooLarge(beast::error_code ec) {
    return ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow;
  }

  void onHead(beast::error_code ec) {
    if (tooLarge(ec)) return writeFinal(TextError(431, "431 Request Header Fields Too Large"));
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted) {
      return closeNow();
    }
    if (ec) return writeFinal(TextError(400, "400 Bad Request"));

    req_.remoteAddr = remote_;
    version_ = parser_->Version();
    isHead_ = req_.method == "HEAD";
    route_ = srv_.router->Find(req_.path, &req_.pathValue);
    if (!route_) route_ = &srv_.notFound;

    const size_t limit = route_->options.bodyLimit;
    if (auto len = parser_->content_length(); len && *len > limit) {
      // The upload is not read; the answer goes out and the rest is drained before closing.
      keepAlive_ = false;
      req_.bodyTooLarge = true;
      closeAfter_ = true;
      parser_.reset();
      return dispatch();
    } else if (len) {
      req_.body.reserve(static_cast<size_t>(*len));
    }
    if (parser_->is_done()) return onBody({});
    parser_->body_limit(limit);
    if (parser_->ExpectContinue()) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, version_);
      bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, size_t) {
        if (ec) return self->closeNow();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(stream_, buf_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      // The rest of the body is never read, so this connection cannot carry another request.
      req_.bodyTooLarge = true;
      req_.body.clear();
      closeAfter_ = true;
    } else if (tooLarge(ec)) {
      parser_.reset();
      return writeFinal(TextError(431, "431 Request Header Fields Too Large"));
    } else if (ec) {
      // A malformed body is answered; a timeout or a client that went away is simply closed.
      const bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
                             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
      if (!malformed) return closeNow();
      parser_.reset();
      return writeFinal(TextError(400, "400 Bad Request"));
    }
    keepAlive_ = parser_->keep_alive();
    parser_.reset();
    dispatch();
  }

  void dispatch() {
    Context ctx = requestContext(srv_.opt.requestDeadline);
    if (route_->options.runInline) return write(callHandler(*route_, req_, std::move(ctx)));
    handling_ = ctx;
    if (route_->asyncHandler) {
      // Runs here up to its first wait; every wait resumes it on this I/O thread, so the answer is
      // written from here too.
      auto self = shared_from_this();
      Spawn(
          callAsyncHandler(*route_, req_, std::move(ctx)),
          [self](Response res) { self->write(std::move(res)); },
          [self](std::exception_ptr) { self->write(TextError(500, "Internal Server Error")); });
    } else {
      asio::post(srv_.workers->pool, [self = shared_from_this(), ctx = std::move(ctx)] {
        Response res = callHandler(*self->route_, self->req_, ctx);
        asio::post(self->stream_.get_executor(),
                   [self, res = std::move(res)]() mutable { self->write(std::move(res)); });
      });
    }
    if (handling_) startedRunning();
  }

  // Defined once Running is: the handler joins, and leaves, its thread's list of running handlers.
  void startedRunning();

  // The handler's answer is here: the request no longer needs watching.
  void handled() {
    handling_.reset();
    runningHook.unlink();
    ++watches_;
    if (!watching_) return;
    watching_ = false;
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }

  void writeFinal(Response res) {
    closeAfter_ = true;
    keepAlive_ = false;
    isHead_ = false;
    write(std::move(res));
  }

  void write(Response res) {
    handled();
    const bool keep = keepAlive_ && !closeAfter_ && !srv_.stopping.load();
    // The head and the body go out in one send; both are let go once sent, so an idle connection
    // holds neither.
    outHead_.reserve(256);
    AppendResponseHead(outHead_, res, version_ ? version_ : 11, keep, res.body.size(), httpDate());
    if (!isHead_ && StatusHasBody(res.status)) outBody_ = std::move(res.body);
    stream_.expires_after(srv_.opt.writeTimeout);
    const std::array<asio::const_buffer, 2> wire{asio::buffer(outHead_), asio::buffer(outBody_)};
    asio::async_write(stream_, wire, [self = shared_from_this(), keep](beast::error_code ec, size_t) {
      std::string().swap(self->outHead_);
      std::string().swap(self->outBody_);
      if (ec) return self->closeNow();
      if (!keep) return self->closeAfterAnswer();
      self->waitForRequest(false);
    });
  }

  // Closing a socket with unread input makes the kernel send a reset, which can destroy the answer
  // before the client reads it. When input may be left (an error answer, a pipelined request),
  // stop sending, drain briefly, then close.
  void closeAfterAnswer() {
    if (!closeAfter_ && buf_.size() == 0) return closeNow();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow();
    buf_.clear();
    buf_.shrink_to_fit();
    lingered_ = 0;
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(buf_.prepare(16 << 10),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->lingered_ += n;
                              self->buf_.consume(self->buf_.size());
                              if (ec || self->lingered_ >= kLingerBytes) return self->closeNow();
                              self->drain();
                            });
  }

  void forget() {
    std::lock_guard<std::mutex> lock(srv_.sessMu);
    srv_.sessions.erase(this);
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    forget();
    if (graceTimer_) graceTimer_->cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  Impl& srv_;
  Running& running_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::string outHead_, outBody_;  // the answer being sent; empty between answers
  std::optional<RequestParser> parser_;
  std::string remote_;
  Request req_;
  const Route* route_ = nullptr;
  unsigned version_ = 11;
  size_t lingered_ = 0;
  bool keepAlive_ = false;
  bool closeAfter_ = false;
  bool isHead_ = false;
  bool idle_ = false;           // between keep-alive requests
  bool awaitingFirst_ = false;  // no byte of the first request yet
  bool closed_ = false;
  const std::chrono::steady_clock::time_point accepted_;
  std::optional<asio::steady_timer> graceTimer_;  // armed by a shutdown while awaitingFirst_
  std::optional<Context> handling_;  // the running handler's context
  bool watching_ = false;            // a hang-up watch is pending on the socket
  uint64_t watches_ = 0;             // numbers the watches, so a late one is recognised
};

// One I/O thread's handlers that are running and not yet watched for a hang-up, oldest first. A
// timer runs while the list is not empty and arms the watch of each once it has run kWatchAfter.
struct Server::Impl::Running {
  static constexpr std::chrono::milliseconds kWatchAfter{100};

  explicit Running(asio::io_context& io) : sweep(io) {}

  void Add(Session& s) {
    s.handlerStarted = std::chrono::steady_clock::now();
    list.push_back(s);
    if (!sweeping) armAt(s.handlerStarted + kWatchAfter);
  }

  boost::intrusive::list<Session,
                         boost::intrusive::member_hook<Session, Session::RunningHook, &Session::runningHook>,
                         boost::intrusive::constant_time_size<false>>
      list;
  asio::steady_timer sweep;
  bool sweeping = false;

 private:
  void armAt(std::chrono::steady_clock::time_point when) {
    sweeping = true;
    sweep.expires_at(when);
    sweep.async_wait([this](const beast::error_code& ec) {
      sweeping = false;
      if (ec) return;
      const auto now = std::chrono::steady_clock::now();
      while (!list.empty() && list.front().handlerStarted + kWatchAfter <= now) {
        Session& s = list.front();
        list.pop_front();
        s.WatchForHangUp();
      }
      if (!list.empty()) armAt(list.front().handlerStarted + kWatchAfter);
    });
  }
};

void Server::Impl::Session::startedRunning() { running_.Add(*this); }

// While accepting fails (typically at the descriptor limit) new connections wait in the listen
// queue; one line every kAcceptWarnEvery says why, however many I/O threads keep retrying.
void Server::Impl::warnAcceptFailed(const beast::error_code& ec) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = lastAcceptWarn.load(std::memory_order_relaxed);
  if (last != 0 && now - last < kAcceptWarnEvery.count()) return;
  if (!lastAcceptWarn.compare_exchange_strong(last, now)) return;
  log::Printf("WARN: http: accept: {}; new connections wait until connections close", errText(ec));
}

void Server::Impl::accept(size_t i) {
  acceptors[i]->async_accept([this, i](beast::error_code ec, tcp::socket sock) {
    if (stopping.load() || ec == asio::error::operation_aborted) return;
    if (!ec) {
      // The listening socket is shared, so whichever thread wakes first accepts; connections are
      // dealt to the I/O threads in turn so that one thread does not end up serving most of them.
      const size_t t = nextIO.fetch_add(1, std::memory_order_relaxed) % ios.size();
      asio::io_context& target = *ios[t];
      if (&target != ios[i].get()) {
        const auto protocol = sock.local_endpoint(ec).protocol();
        const int fd = ec ? -1 : sock.release(ec);
        if (fd < 0) return accept(i);
        tcp::socket moved(target);
        moved.assign(protocol, fd, ec);
        if (ec) {
          ::close(fd);
          return accept(i);
        }
        sock = std::move(moved);
      }
      sock.set_option(tcp::no_delay(true), ec);
      auto s = std::make_shared<Session>(*this, std::move(sock), *running[t]);
      asio::post(s->Executor(), [s] { s->Start(); });
      return accept(i);
    }
    // Out of descriptors or a similar transient failure: the connection stays in the listen queue,
    // the open ones go on being served, and accepting is retried shortly instead of spinning.
    warnAcceptFailed(ec);
    // The acceptor's own timer: nothing is allocated while the process is out of descriptors.
    retryTimers[i]->expires_after(std::chrono::milliseconds(50));
    retryTimers[i]->async_wait([this, i](beast::error_code) {
      if (!stopping.load()) accept(i);
    });
  });
}

Server::Server(std::shared_ptr<const Router> router, ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->router = std::move(router);
  impl_->opt = std::move(options);
  if (impl_->opt.ioThreads <= 0) impl_->opt.ioThreads = defaultIOThreads();
}

// One I/O thread per two cores. The I/O threads share their cores with the compute pool, with
// MariaDB and Redis (usually on the same machine) and with the clients; with one per core, each
// was descheduled whenever a peer it woke took its core, and the one Redis connection handed
// replies between the loops. Measured on two cores, one I/O thread served a wallet read with a
// third less CPU (a third of the context switches) and a third more requests per second; only a
// request that touches nothing (health) lost throughput, a tenth.
int defaultIOThreads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2)); }

Server::~Server() {
  if (impl_->started) {
    impl_->stopping = true;
    for (auto& io : impl_->ios) io->stop();
    for (auto& t : impl_->threads) t.join();
    if (impl_->workers) impl_->workers->Join();
    if (impl_->compute) impl_->compute->Join();
  }
}

Error Server::Listen() {
  const std::string addr = ":" + impl_->opt.port;
  auto portNum = ParseInt(impl_->opt.port);
  if (!portNum.ok() || *portNum < 0 || *portNum > 65535 || impl_->opt.port[0] == '+' ||
      impl_->opt.port[0] == '-') {
    return NewError("listen tcp " + addr + ": unknown port");
  }
  const auto port = static_cast<unsigned short>(*portNum);
  // One listening socket, bound without SO_REUSEPORT, so a second process on this port fails to
  // bind instead of quietly taking a share of the connections. Each I/O thread's acceptor holds a
  // duplicate of its descriptor.
  asio::io_context probe(1);
  tcp::acceptor first(probe);
  boost::system::error_code ec;
  bool v6 = true;
  first.open(tcp::v6(), ec);
  if (!ec) first.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    // No IPv6 on this machine: IPv4 only.
    v6 = false;
    ec.clear();
    boost::system::error_code ignored;
    first.close(ignored);
    first.open(tcp::v4(), ec);
  }
  if (ec) return NewError("listen tcp " + addr + ": socket: " + errText(ec));
  first.set_option(tcp::acceptor::reuse_address(true), ec);
  tcp::endpoint ep(
      v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any()),
      port);
  first.bind(ep, ec);
  if (ec) return NewError("listen tcp " + addr + ": bind: " + errText(ec));
  first.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return NewError("listen tcp " + addr + ": listen: " + errText(ec));
  impl_->port = first.local_endpoint().port();
  const auto protocol = v6 ? tcp::v6() : tcp::v4();
  for (int i = 0; i < impl_->opt.ioThreads; i++) {
    int fd = ::fcntl(first.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      return NewError("listen tcp " + addr + ": dup: " +
                      errText(boost::system::error_code(errno, boost::system::system_category())));
    }
    auto io = std::make_unique<asio::io_context>(1);
    auto acc = std::make_unique<tcp::acceptor>(*io);
    acc->assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return NewError("listen tcp " + addr + ": " + errText(ec));
    }
    impl_->ios.push_back(std::move(io));
    impl_->acceptors.push_back(std::move(acc));
    impl_->retryTimers.push_back(std::make_unique<asio::steady_timer>(*impl_->ios.back()));
    impl_->running.push_back(std::make_unique<Impl::Running>(*impl_->ios.back()));
  }
  // The original descriptor closes with `first`; the duplicates keep the socket listening.
  return {};
}

int Server::Port() const { return impl_->port; }

void Server::Start() {
  impl_->workers = std::make_unique<AttachedPool>(static_cast<size_t>(impl_->opt.workers));
  impl_->compute = std::make_unique<AttachedPool>(std::max(1u, std::thread::hardware_concurrency()));
  impl_->started = true;
  impl_->loops.clear();
  for (size_t i = 0; i < impl_->ios.size(); i++) {
    impl_->loops.push_back(
        std::make_unique<AsioLoop>(*impl_->ios[i], &impl_->workers->pool, &impl_->compute->pool));
  }
  for (size_t i = 0; i < impl_->ios.size(); i++) {
    impl_->accept(i);
    impl_->threads.emplace_back([io = impl_->ios[i].get(), loop = impl_->loops[i].get()] {
      auto guard = asio::make_work_guard(*io);
      SetCurrentLoop(loop);
      // Whatever one connection's step throws must not end the process: the throwing operation is
      // gone with its handler (and its connection with it), and the thread goes on serving.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          log::Printf("ERROR: http: I/O thread caught an exception, its connection is closed: {}", e.what());
        } catch (...) {
          log::Printf("ERROR: http: I/O thread caught an unknown exception, its connection is closed");
        }
      }
    });
  }
}

Error Server::Shutdown(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  impl_->stopping = true;
  for (size_t i = 0; i < impl_->ios.size(); i++) {
    asio::post(*impl_->ios[i], [acc = impl_->acceptors[i].get()] {
      boost::system::error_code ec;
      acc->close(ec);
    });
  }
  // Idle keep-alive connections close now; busy ones close after their answer is written.
  {
    std::lock_guard<std::mutex> lock(impl_->sessMu);
    for (auto& [raw, weak] : impl_->sessions) {
      if (auto s = weak.lock()) {
        asio::post(s->Executor(), [s] { s->CloseIfIdle(); });
      }
    }
  }
  while (impl_->live.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return ErrDeadlineExceeded;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& io : impl_->ios) io->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  impl_->workers->Join();
  impl_->compute->Join();
  impl_->started = false;
  return {};
}

}  // namespace ht::http
