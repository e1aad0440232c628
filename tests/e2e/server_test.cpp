// The real binary on a free port: operational endpoints, HTTP behaviour, start failures, stop.
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>

#include "testutil/server_process.h"

namespace ht::testutil {
namespace {

namespace fs = std::filesystem;

// A start with nothing reachable: no MySQL, no Redis. The server still serves.
// REAL_PAY_ENABLED outside prod guarantees at least one start-up warning.
std::map<std::string, std::string> isolatedEnv() {
  auto env = UnreachableDepsEnv();
  env["REAL_PAY_ENABLED"] = "1";
  return env;
}

class ServerE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new ServerProcess(isolatedEnv());
    ASSERT_TRUE(srv_->Start()) << srv_->Log();
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }
  static ServerProcess* srv_;
};
ServerProcess* ServerE2E::srv_ = nullptr;

TEST_F(ServerE2E, OperationalEndpointsIgnoreTheMethod) {
  for (const char* m : {"GET", "POST", "PUT", "DELETE"}) {
    auto h = srv_->Do(m, "/healthz");
    EXPECT_EQ(h.status, 200) << m;
    EXPECT_EQ(h.body, "ok") << m;
    auto d = srv_->Do(m, "/debug/config");
    EXPECT_EQ(d.status, 200) << m;
    EXPECT_EQ(d.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(d.body.rfind("{\n  \"ai_gateway_secret\": \"\\u003cempty\\u003e\",\n", 0), 0u) << d.body;
    EXPECT_NE(d.body.back(), '\n');
    auto r = srv_->Do(m, "/readyz");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ready (with warnings: see logs)");
  }
  EXPECT_FALSE(srv_->Get("/healthz").Header("Date").empty());
}

// The dump shows hosts, users and the ends of every secret: only the machine itself reads it, by
// the admin console's rule.
TEST_F(ServerE2E, ConfigDumpAnswersOnlyLocalRequests) {
  const Headers refused[] = {{{"X-Forwarded-For", "203.0.113.9"}},
                             {{"Forwarded", "for=127.0.0.1"}},
                             {{"Origin", "https://evil.example"}},
                             {{"Sec-Fetch-Site", "cross-site"}}};
  for (const Headers& h : refused) {
    auto r = srv_->Get("/debug/config", h);
    EXPECT_EQ(r.status, 403) << h[0].first;
    EXPECT_EQ(r.body, "Forbidden\n") << h[0].first;
  }
  // A rebound name of a foreign site.
  auto r = HttpDo("127.0.0.1", srv_->Port(), "GET", "/debug/config");
  EXPECT_EQ(r.status, 200);
  int fd = Dial("127.0.0.1", srv_->Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /debug/config HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n"));
  r = ReadResponse(fd);
  close(fd);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body.find("secret"), std::string::npos);
}

TEST_F(ServerE2E, UnknownPathsAnswer404) {
  for (const char* p : {"/nope", "/v1/exchange/order/", "/healthz/x"}) {
    auto r = srv_->Get(p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(ServerE2E, HeadHasLengthButNoBody) {
  auto r = srv_->Do("HEAD", "/debug/config");
  EXPECT_EQ(r.status, 200);
  EXPECT_GT(std::atoi(r.Header("Content-Length").c_str()), 100);
  EXPECT_EQ(r.raw.substr(r.raw.find("\r\n\r\n") + 4), "");
}

TEST_F(ServerE2E, KeepAliveContinueAndVersionRules) {
  int fd = Dial("127.0.0.1", srv_->Port());
  ASSERT_GE(fd, 0);
  // Two requests on one connection, the second expecting 100-continue.
  ASSERT_TRUE(SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ReadResponse(fd).body, "ok");
  ASSERT_TRUE(
      SendAll(fd, "POST /healthz HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  auto cont = ReadResponse(fd);
  EXPECT_EQ(cont.status, 100);
  ASSERT_TRUE(SendAll(fd, "abc"));
  EXPECT_EQ(ReadResponse(fd).body, "ok");
  close(fd);

  // HTTP/1.0 without keep-alive: the server closes after the answer.
  fd = Dial("127.0.0.1", srv_->Port());
  ASSERT_TRUE(SendAll(fd, "GET /healthz HTTP/1.0\r\n\r\n"));
  auto r = ReadResponse(fd);
  EXPECT_EQ(r.status, 200);
  char c;
  EXPECT_EQ(recv(fd, &c, 1, 0), 0);
  close(fd);
}

TEST_F(ServerE2E, OversizedHeadIs431) {
  std::string big(1100 * 1024, 'a');
  auto r = srv_->Get("/healthz", {{"X-Big", big}});
  EXPECT_EQ(r.status, 431);
}

TEST_F(ServerE2E, IPv6LoopbackIsServed) {
  int fd = Dial("::1", srv_->Port(), AF_INET6);
  if (fd < 0) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(ReadResponse(fd).body, "ok");
  close(fd);
}

TEST(ServerStart, BadConfigFileExits1) {
  char path[] = "/tmp/ht-bad-config-XXXXXX";
  int fd = mkstemp(path);
  write(fd, "[1,2]", 5);
  close(fd);
  auto env = isolatedEnv();
  env["CONFIG_FILE"] = path;
  ServerProcess p(env);
  p.Start(false);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_TRUE(p.LogHas("load config: ")) << p.Log();
  unlink(path);
}

TEST(ServerStart, TakenPortExits1AfterWarnings) {
  // Hold a port with a listener of our own.
  int holder = socket(AF_INET6, SOCK_STREAM, 0);
  int zero = 0;
  setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(holder, 1);
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  auto env = isolatedEnv();
  env["PORT"] = std::to_string(ntohs(a.sin6_port));
  ServerProcess p(env);
  p.Start(false);
  EXPECT_EQ(p.Wait(), 1);
  std::string log = p.Log();
  EXPECT_NE(log.find("listen: listen tcp :" + env["PORT"] + ": bind: address already in use"),
            std::string::npos)
      << log;
  EXPECT_LT(log.find("WARN: "), log.find("listen: ")) << log;
  close(holder);

  env["PORT"] = "notaport";
  ServerProcess q(env);
  q.Start(false);
  EXPECT_EQ(q.Wait(), 1);
  EXPECT_TRUE(q.LogHas("listen: ")) << q.Log();
}

// A process limit (a container's) that leaves too few threads for the server ends the start with
// status 1 and a line saying why, not an abort.
TEST(ServerStart, ThreadsTheSystemWillNotGiveExit1WithALine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
  // The build tree may be closed to other users (a clone made in a mkdtemp directory): the server
  // runs from a copy that user 65534 may open.
  char dir[] = "/tmp/ht-nobody-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const fs::path bin = fs::path(dir) / "hollowtide-server";
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file(binaryPath(), bin, ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  struct Remove {
    std::string dir;
    ~Remove() { fs::remove_all(dir); }
  } remove{dir};
  ServerProcess p(isolatedEnv());
  p.SetBinary(bin);
  p.RunAsNobodyWithThreadLimit(8);
  p.Start(false);
  EXPECT_EQ(p.Wait(), 1) << p.Log();
  EXPECT_TRUE(p.LogHas("start: ")) << p.Log();
  EXPECT_TRUE(p.LogHas("Resource temporarily unavailable")) << p.Log();
}

TEST(ServerStop, InFlightRequestFinishesBeforeStop) {
  ServerProcess p(isolatedEnv());
  ASSERT_TRUE(p.Start()) << p.Log();
  // An idle keep-alive connection is closed by the stop; a request in progress is finished.
  int idle = Dial("127.0.0.1", p.Port());
  ASSERT_TRUE(SendAll(idle, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(ReadResponse(idle).status, 200);
  int busy = Dial("127.0.0.1", p.Port());
  ASSERT_TRUE(SendAll(busy, "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  p.Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  p.Signal(SIGTERM);  // a second signal changes nothing
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(p.Exited()) << p.Log();
  char c;
  EXPECT_EQ(recv(idle, &c, 1, 0), 0);  // idle connection closed
  ASSERT_TRUE(SendAll(busy, "cd"));
  auto r = ReadResponse(busy);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_EQ(p.Wait(), 0);
  std::string log = p.Log();
  EXPECT_NE(log.find("hollowtide/server shutting down..."), std::string::npos);
  EXPECT_NE(log.find("hollowtide/server stopped"), std::string::npos);
  EXPECT_EQ(log.find("graceful shutdown error"), std::string::npos);
  close(idle);
  close(busy);
}

TEST(ServerTimeouts, SlowHeadersAreCutOff) {
  ServerProcess p(isolatedEnv());
  ASSERT_TRUE(p.Start()) << p.Log();
  int fd = Dial("127.0.0.1", p.Port());
  ASSERT_TRUE(SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n"));
  // A pipelined second request whose head never completes gets the same 10 s head timeout, not
  // the 30 s write timeout left over from the first answer.
  int piped = Dial("127.0.0.1", p.Port());
  ASSERT_TRUE(SendAll(piped, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_EQ(ReadResponse(piped).status, 200);
  const auto start = std::chrono::steady_clock::now();
  // The head never completes; the read timeout closes the connection.
  pollfd pfd{fd, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 20000), 1);
  char buf[64];
  EXPECT_LE(recv(fd, buf, sizeof buf, 0), 0);
  pollfd ppfd{piped, POLLIN, 0};
  const auto left = std::chrono::milliseconds(20000) - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::steady_clock::now() - start);
  ASSERT_EQ(poll(&ppfd, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))), 1)
      << "the pipelined head was still waited for after 20 s";
  EXPECT_LE(recv(piped, buf, sizeof buf, 0), 0);
  close(fd);
  close(piped);
}

}  // namespace
}  // namespace ht::testutil
