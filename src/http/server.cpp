#include "http/server.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/context.h"
#include "core/log.h"
#include "core/strings.h"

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

Response callHandler(const Route& route, const Request& req) {
  Context ctx = Context::Background().WithCancel();
  try {
    return route.handler(req, ctx);
  } catch (const std::exception& e) {
    log::Printf("ERROR: handler for {} failed: {}", req.path, e.what());
  } catch (...) {
    log::Printf("ERROR: handler for {} failed with an unknown exception", req.path);
  }
  return TextError(500, "Internal Server Error");
}

}  // namespace

struct Server::Impl {
  class Session;

  std::shared_ptr<const Router> router;
  ServerOptions opt;
  Route notFound{"", [](const Request&, Context&) { return NotFound(); }, RouteOptions{1 << 20, true}};
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::thread> threads;
  std::unique_ptr<asio::thread_pool> workers;
  std::atomic<bool> stopping{false};
  std::atomic<int> live{0};
  std::mutex sessMu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  int port = 0;
  bool started = false;

  void accept(size_t i);
};

class Server::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& srv, tcp::socket sock) : srv_(srv), stream_(std::move(sock)) {
    srv_.live.fetch_add(1);
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = formatPeer(ep);
  }
  ~Session() { srv_.live.fetch_sub(1); }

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

  // Runs on the session's I/O thread during shutdown.
  void CloseIfIdle() {
    if (idle_) closeNow();
  }

 private:
  void waitForRequest(bool first) {
    if (srv_.stopping.load()) return closeNow();
    if (buf_.size() > 0) return readHead();
    idle_ = true;
    if (!first) {
      stream_.expires_after(srv_.opt.idleTimeout);
      // An idle keep-alive connection should cost little memory: drop what the last request left.
      req_ = Request{};
      buf_.shrink_to_fit();
    }
    stream_.async_read_some(buf_.prepare(1024), [self = shared_from_this(), first](beast::error_code ec, size_t n) {
      self->idle_ = false;
      if (ec) return self->closeNow();
      self->buf_.commit(n);
      if (!first) self->stream_.expires_after(self->srv_.opt.readTimeout);
      self->readHead();
    });
  }

  void readHead() {
    head_.emplace();
    head_->header_limit(static_cast<std::uint32_t>(srv_.opt.headerLimit));
    bhttp::async_read_header(stream_, buf_, *head_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->onHead(ec);
    });
  }

  void onHead(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return writeFinal(TextError(431, "431 Request Header Fields Too Large"));
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted) {
      return closeNow();
    }
    if (ec) return writeFinal(TextError(400, "400 Bad Request"));

    auto& h = head_->get();
    req_ = Request{};
    req_.method = std::string(h.method_string());
    req_.target = std::string(h.target());
    size_t q = req_.target.find('?');
    req_.path = req_.target.substr(0, q);
    if (q != std::string::npos) req_.query = req_.target.substr(q + 1);
    req_.headers.reserve(8);
    for (const auto& f : h) req_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req_.remoteAddr = remote_;
    version_ = h.version();

    route_ = srv_.router->Find(req_.path, &req_.pathValue);
    if (!route_) route_ = &srv_.notFound;

    // The parser judged Content-Length against its own default limit while reading the head, so
    // the route's cap is applied here; chunked bodies are held to it while they are read.
    if (auto len = head_->content_length(); len && *len > route_->options.bodyLimit) {
      keepAlive_ = false;
      isHead_ = req_.method == "HEAD";
      req_.bodyTooLarge = true;
      closeAfter_ = true;
      head_.reset();
      return dispatch();
    }
    body_.emplace(std::move(*head_));
    head_.reset();
    body_->body_limit(route_->options.bodyLimit);
    if (bhttp::token_list(body_->get()[bhttp::field::expect]).exists("100-continue")) {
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
    bhttp::async_read(stream_, buf_, *body_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->onBody(ec);
    });
  }

  void onBody(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      // The rest of the body is never read, so this connection cannot carry another request.
      req_.bodyTooLarge = true;
      closeAfter_ = true;
    } else if (ec) {
      return closeNow();
    } else {
      req_.body = std::move(body_->get().body());
    }
    keepAlive_ = body_->get().keep_alive();
    isHead_ = req_.method == "HEAD";
    body_.reset();
    dispatch();
  }

  void dispatch() {
    if (route_->options.runInline) return write(callHandler(*route_, req_));
    asio::post(*srv_.workers, [self = shared_from_this()] {
      Response res = callHandler(*self->route_, self->req_);
      asio::post(self->stream_.get_executor(),
                 [self, res = std::move(res)]() mutable { self->write(std::move(res)); });
    });
  }

  void writeFinal(Response res) {
    closeAfter_ = true;
    keepAlive_ = false;
    isHead_ = false;
    write(std::move(res));
  }

  void write(Response res) {
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
    out->version(version_ ? version_ : 11);
    out->result(static_cast<unsigned>(res.status));
    bool hasType = false;
    for (auto& h : res.headers) {
      if (EqualFold(h.first, "Content-Type")) hasType = true;
      out->insert(h.first, h.second);
    }
    if (!hasType && !res.body.empty()) out->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    out->set(bhttp::field::date, httpDate());
    bool keep = keepAlive_ && !closeAfter_ && !srv_.stopping.load();
    out->keep_alive(keep);
    if (isHead_) {
      out->content_length(res.body.size());
    } else {
      out->body() = std::move(res.body);
      out->prepare_payload();
    }
    stream_.expires_after(srv_.opt.writeTimeout);
    bhttp::async_write(stream_, *out, [self = shared_from_this(), out, keep](beast::error_code ec, size_t) {
      if (ec || !keep) return self->closeNow();
      self->waitForRequest(false);
    });
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    {
      std::lock_guard<std::mutex> lock(srv_.sessMu);
      srv_.sessions.erase(this);
    }
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  Impl& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> head_;
  std::optional<bhttp::request_parser<bhttp::string_body>> body_;
  std::string remote_;
  Request req_;
  const Route* route_ = nullptr;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool closeAfter_ = false;
  bool isHead_ = false;
  bool idle_ = false;
  bool closed_ = false;
};

void Server::Impl::accept(size_t i) {
  acceptors[i]->async_accept([this, i](beast::error_code ec, tcp::socket sock) {
    if (stopping.load() || ec == asio::error::operation_aborted) return;
    if (!ec) {
      sock.set_option(tcp::no_delay(true), ec);
      std::make_shared<Session>(*this, std::move(sock))->Start();
      return accept(i);
    }
    // Out of descriptors or a similar transient failure: retry shortly instead of spinning.
    auto t = std::make_shared<asio::steady_timer>(*ios[i], std::chrono::milliseconds(50));
    t->async_wait([this, i, t](beast::error_code) {
      if (!stopping.load()) accept(i);
    });
  });
}

Server::Server(std::shared_ptr<const Router> router, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->router = std::move(router);
  impl_->opt = std::move(options);
  if (impl_->opt.ioThreads <= 0) impl_->opt.ioThreads = std::max(1u, std::thread::hardware_concurrency());
}

Server::~Server() {
  if (impl_->started) {
    impl_->stopping = true;
    for (auto& io : impl_->ios) io->stop();
    for (auto& t : impl_->threads) t.join();
    if (impl_->workers) impl_->workers->join();
  }
}

Error Server::Listen() {
  const std::string addr = ":" + impl_->opt.port;
  auto portNum = ParseInt(impl_->opt.port);
  if (!portNum.ok() || *portNum < 0 || *portNum > 65535 || impl_->opt.port[0] == '+' || impl_->opt.port[0] == '-') {
    return NewError("listen tcp " + addr + ": unknown port");
  }
  int port = static_cast<int>(*portNum);
  for (int i = 0; i < impl_->opt.ioThreads; i++) {
    auto io = std::make_unique<asio::io_context>(1);
    auto acc = std::make_unique<tcp::acceptor>(*io);
    boost::system::error_code ec;
    bool v6 = true;
    acc->open(tcp::v6(), ec);
    if (!ec) acc->set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      // No IPv6 on this machine: IPv4 only.
      v6 = false;
      ec.clear();
      acc = std::make_unique<tcp::acceptor>(*io);
      acc->open(tcp::v4(), ec);
    }
    if (ec) return NewError("listen tcp " + addr + ": socket: " + errText(ec));
    acc->set_option(tcp::acceptor::reuse_address(true), ec);
    int one = 1;
    ::setsockopt(acc->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    tcp::endpoint ep(v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any()),
                     static_cast<unsigned short>(port));
    acc->bind(ep, ec);
    if (ec) return NewError("listen tcp " + addr + ": bind: " + errText(ec));
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return NewError("listen tcp " + addr + ": listen: " + errText(ec));
    // Port 0 picks a free port once; the other acceptors join the same one.
    if (port == 0) port = acc->local_endpoint().port();
    impl_->ios.push_back(std::move(io));
    impl_->acceptors.push_back(std::move(acc));
  }
  impl_->port = port;
  return {};
}

int Server::Port() const { return impl_->port; }

void Server::Start() {
  impl_->workers = std::make_unique<asio::thread_pool>(static_cast<size_t>(impl_->opt.workers));
  impl_->started = true;
  for (size_t i = 0; i < impl_->ios.size(); i++) {
    impl_->accept(i);
    impl_->threads.emplace_back([io = impl_->ios[i].get()] {
      auto guard = asio::make_work_guard(*io);
      io->run();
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
  impl_->workers->join();
  impl_->started = false;
  return {};
}

}  // namespace ht::http
