// The HTTP server in-process on an ephemeral port: body caps, failing handlers, peers, chunked bodies,
// slow clients.
#include "http/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/loop.h"
#include "core/task.h"
#include "testutil/http_client.h"
#include "testutil/slow_clients.h"

namespace ht::http {
namespace {

using testutil::Dial;
using testutil::ReadResponse;
using testutil::SendAll;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = std::make_shared<Router>();
    r->Handle(
        "/echo",
        [](const Request& q, Context&) {
          return Text(200,
                      (q.bodyTooLarge ? "too-large:" : "body:") + q.body + "|" + q.remoteAddr.substr(0, 10));
        },
        RouteOptions{.bodyLimit = 16});
    r->Handle("/boom", [](const Request&, Context&) -> Response { throw std::runtime_error("kaput"); });
    r->Handle("/item/{id}", [](const Request& q, Context&) { return Text(200, q.pathValue); });
    r->Handle("/rid",
              [](const Request& q, Context&) { return Text(200, std::string(q.Header("X-Request-Id"))); });
    ServerOptions o;
    o.port = "0";
    o.ioThreads = 2;
    o.workers = 4;
    srv_ = std::make_unique<Server>(r, o);
    ASSERT_FALSE(srv_->Listen());
    srv_->Start();
  }
  void TearDown() override { EXPECT_FALSE(srv_->Shutdown(std::chrono::seconds(5))); }
  testutil::HttpResponse send(const std::string& raw) {
    int fd = Dial("127.0.0.1", srv_->Port());
    SendAll(fd, raw);
    auto r = ReadResponse(fd);
    close(fd);
    return r;
  }
  std::unique_ptr<Server> srv_;
};

TEST_F(ServerTest, BodyCapReachesTheHandler) {
  auto small = send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(small.body, "body:hello|127.0.0.1:");
  auto big = send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'x'));
  EXPECT_EQ(big.body, "too-large:|127.0.0.1:");
  EXPECT_EQ(big.Header("Connection"), "close");
  auto chunked = send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.body, "too-large:|127.0.0.1:");
  auto chunkedSmall =
      send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(chunkedSmall.body, "body:abc|127.0.0.1:");
}

TEST_F(ServerTest, FailingHandlerIs500AndServerLivesOn) {
  std::vector<std::string> lines;
  log::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  auto r = send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  log::SetSinkForTest(nullptr);
  EXPECT_EQ(r.status, 500);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kaput"), std::string::npos);
  EXPECT_EQ(send("GET /item/7 HTTP/1.1\r\nHost: x\r\n\r\n").body, "7");
}

TEST_F(ServerTest, BadRequestsAndEmptyAnswers) {
  EXPECT_EQ(send("NOT HTTP\r\n\r\n").status, 400);
  auto nf = send("GET /item/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(nf.status, 404);
}

// X-Request-Id is echoed in every envelope and written into log lines: it is cut to 256 bytes
// (never inside a UTF-8 sequence) before any handler sees it.
TEST_F(ServerTest, RequestIDIsCapped) {
  const struct {
    std::string sent;
    std::string want;
  } cases[] = {
      {"req-1", "req-1"},
      {std::string(256, 'r'), std::string(256, 'r')},
      {std::string(60000, 'r'), std::string(256, 'r')},
      {std::string(254, 'r') + "任务", std::string(254, 'r')},
  };
  for (const auto& c : cases) {
    auto r =
        send("GET /rid HTTP/1.1\r\nHost: x\r\nX-Request-Id: " + c.sent + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want) << c.sent.size();
  }
}

// A handler's context ends requestDeadline after its request was read, the wait for a free
// worker included: a request queued behind a stuck worker starts with its time already used up.
TEST(ServerDeadline, CountsTheWaitForAWorker) {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  auto r = std::make_shared<Router>();
  r->Handle("/hold", [&](const Request&, Context& ctx) {
    const bool bounded = ctx.Deadline() && *ctx.Deadline() <= Context::Clock::now() + std::chrono::seconds(2);
    std::unique_lock<std::mutex> lock(mu);
    holding = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return Text(200, bounded ? "bounded" : "unbounded");
  });
  r->Handle("/queued", [](const Request&, Context& ctx) {
    Error err = ctx.Err();
    return Text(200, err ? err.message() : "live");
  });
  ServerOptions o;
  o.port = "0";
  o.ioThreads = 1;
  o.workers = 1;
  o.requestDeadline = std::chrono::milliseconds(300);
  Server srv(r, o);
  ASSERT_FALSE(srv.Listen());
  srv.Start();

  testutil::HttpResponse held, queued;
  std::thread first([&] { held = testutil::HttpDo("127.0.0.1", srv.Port(), "GET", "/hold"); });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return holding; });
  }
  std::thread second([&] { queued = testutil::HttpDo("127.0.0.1", srv.Port(), "GET", "/queued"); });
  // Long past the queued request's deadline, the only worker comes free.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  EXPECT_EQ(held.body, "bounded");
  EXPECT_EQ(queued.body, "context deadline exceeded");
  EXPECT_FALSE(srv.Shutdown(std::chrono::seconds(5)));
}

// A client that hangs up while its handler waits cancels the handler's context, whether the
// handler is a coroutine on an I/O thread or a blocking one on a worker; a client that stays, or
// one that has pipelined its next request, keeps it live.
TEST(ServerHangUp, CancelsTheRequestOfAClientThatLeft) {
  struct Held {
    std::mutex mu;
    std::optional<Context> ctx;
    int release[2] = {-1, -1};  // a byte in the pipe lets the waiting handler answer
  } held;
  ASSERT_EQ(::pipe(held.release), 0);
  auto record = [&held](const Context& ctx) {
    std::lock_guard<std::mutex> lock(held.mu);
    held.ctx = ctx;
  };
  auto answer = [](const Context& ctx) {
    Error err = ctx.Err();
    return Text(200, err ? err.message() : "live");
  };
  auto r = std::make_shared<Router>();
  r->Handle("/wait", AsyncHandler([&held, record, answer](const Request&, Context& ctx) -> Task<Response> {
              record(ctx);
              (void)co_await WaitFd(held.release[0], FdEvent::Read, ctx.Deadline());
              char c;
              (void)!::read(held.release[0], &c, 1);
              co_return answer(ctx);
            }));
  r->Handle("/block", [&held, record, answer](const Request&, Context& ctx) {
    record(ctx);
    (void)PollFd(held.release[0], FdEvent::Read, ctx.Deadline());
    char c;
    (void)!::read(held.release[0], &c, 1);
    return answer(ctx);
  });
  r->Handle("/next", [](const Request&, Context&) { return Text(200, "next"); });
  ServerOptions o;
  o.port = "0";
  o.ioThreads = 1;
  o.workers = 2;
  o.requestDeadline = std::chrono::seconds(20);
  Server srv(r, o);
  ASSERT_FALSE(srv.Listen());
  srv.Start();

  // Waits (bounded) until a handler has recorded its context; returns it.
  auto handlerContext = [&held] {
    for (int i = 0; i < 500; i++) {
      {
        std::lock_guard<std::mutex> lock(held.mu);
        if (held.ctx) return *std::exchange(held.ctx, std::nullopt);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the handler never started";
    return Context::Background();
  };
  auto canceledSoon = [](const Context& ctx) {
    for (int i = 0; i < 500 && !ctx.Err(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Is(ctx.Err(), ErrCanceled);
  };
  auto releaseHandler = [&held] { ASSERT_EQ(::write(held.release[1], "x", 1), 1); };

  for (const std::string path : {"/wait", "/block"}) {
    SCOPED_TRACE(path);
    {  // the client hangs up: the handler's context is cancelled while it still waits
      int fd = Dial("127.0.0.1", srv.Port());
      SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      Context ctx = handlerContext();
      close(fd);
      EXPECT_TRUE(canceledSoon(ctx));
      releaseHandler();
    }
    {  // the client waits for its answer
      int fd = Dial("127.0.0.1", srv.Port());
      SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      Context ctx = handlerContext();
      releaseHandler();
      EXPECT_EQ(ReadResponse(fd).body, "live");
      close(fd);
    }
    {  // the client pipelined its next request and half-closed: both are answered
      int fd = Dial("127.0.0.1", srv.Port());
      SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n");
      ::shutdown(fd, SHUT_WR);
      Context ctx = handlerContext();
      releaseHandler();
      // Both answers, then the close that follows the client's end of stream; they may come in
      // one read.
      std::string all;
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
      const size_t second = all.find("HTTP/1.1", 1);
      ASSERT_NE(second, std::string::npos) << all;
      EXPECT_EQ(testutil::ParseResponse(all.substr(0, second)).body, "live");
      EXPECT_EQ(testutil::ParseResponse(all.substr(second)).body, "next");
      close(fd);
    }
  }
  EXPECT_FALSE(srv.Shutdown(std::chrono::seconds(5)));
  close(held.release[0]);
  close(held.release[1]);
}

// A stop closes idle keep-alive connections, but a connection accepted before it that has not sent
// its first request yet is waiting to: the request it then sends is answered, with the connection
// closed after it. One that sends nothing is closed a few seconds after its accept, before its
// read timeout, so the stop still ends in time.
TEST(ServerStop, ConnectionAcceptedBeforeTheStopIsAnsweredItsFirstRequest) {
  auto r = std::make_shared<Router>();
  r->Handle("/hello", [](const Request&, Context&) { return Text(200, "hello"); });
  ServerOptions o;
  o.port = "0";
  o.ioThreads = 1;
  o.workers = 2;
  Server srv(r, o);
  ASSERT_FALSE(srv.Listen());
  srv.Start();
  const int early = Dial("127.0.0.1", srv.Port());
  const int silent = Dial("127.0.0.1", srv.Port());
  // One I/O thread accepts and starts connections in order: once a third is answered, both were
  // accepted before the stop.
  ASSERT_EQ(testutil::HttpDo("127.0.0.1", srv.Port(), "GET", "/hello").status, 200);
  Error stopped;
  // Ends only if the silent connection is closed before its read timeout (10 s) would close it.
  std::thread stop([&] { stopped = srv.Shutdown(std::chrono::seconds(8)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(SendAll(early, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = ReadResponse(early);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "hello");
  EXPECT_EQ(res.Header("Connection"), "close");
  stop.join();
  EXPECT_FALSE(stopped) << stopped.message();
  char c;
  EXPECT_EQ(::recv(early, &c, 1, 0), 0);
  EXPECT_EQ(::recv(silent, &c, 1, 0), 0);
  close(early);
  close(silent);
}

// 1,000 clients trickling their heads a byte at a time hold no worker and no thread: everyone else
// is answered meanwhile, and each trickler is cut when the read timeout since its accept runs out,
// however recently its last byte came.
TEST(ServerSlowClients, ThousandTricklersAreCutAtTheReadTimeout) {
  constexpr int kSlow = 1000;
  // Both ends of every connection live in this process.
  if (!testutil::RaiseFileLimit(2 * kSlow + 200))
    GTEST_SKIP() << "descriptor limit below " << 2 * kSlow + 200;
  auto r = std::make_shared<Router>();
  r->Handle("/healthz", [](const Request&, Context&) { return Text(200, "ok"); });
  ServerOptions o;
  o.port = "0";
  o.ioThreads = 2;
  o.workers = 4;
  o.readTimeout = std::chrono::seconds(4);
  Server srv(r, o);
  ASSERT_FALSE(srv.Listen());
  srv.Start();

  testutil::SlowClients slow(srv.Port(), kSlow, std::chrono::milliseconds(200));
  ASSERT_EQ(slow.Connected(), kSlow);
  for (int i = 0; i < 20; i++) {
    auto res = testutil::HttpDo("127.0.0.1", srv.Port(), "GET", "/healthz");
    EXPECT_EQ(res.status, 200) << "request " << i;
  }
  EXPECT_EQ(slow.Open(), kSlow) << "tricklers were cut before the other requests were answered";

  ASSERT_TRUE(slow.WaitAllClosed(o.readTimeout + std::chrono::seconds(30))) << slow.Open() << " still open";
  EXPECT_GE(slow.ShortestLife(), o.readTimeout);
  EXPECT_GE(slow.FewestBytes(), 2u);
  EXPECT_FALSE(srv.Shutdown(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace ht::http
