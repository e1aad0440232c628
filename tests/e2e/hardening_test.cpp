// The real binary against hostile or careless clients and settings: oversized fields, endless
// framing, pipelined heads, unread uploads, absolute-form targets, a second instance on the port,
// configuration files that are directories or carry secrets of the wrong type.
#include <gtest/gtest.h>
#include <poll.h>

#include <fstream>
#include <thread>

#include "testutil/server_process.h"

namespace ht::testutil {
namespace {

std::map<std::string, std::string> isolatedEnv() { return UnreachableDepsEnv(); }

// Resident memory of a process in KiB.
long rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

class HardeningE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new ServerProcess(isolatedEnv());
    ASSERT_TRUE(srv_->Start()) << srv_->Log();
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }
  void TearDown() override {
    // Whatever the test sent, the process is still there and serving.
    EXPECT_FALSE(srv_->Exited()) << srv_->Log();
    EXPECT_EQ(srv_->Get("/healthz").body, "ok");
  }
  HttpResponse raw(const std::string& bytes) {
    int fd = Dial("127.0.0.1", srv_->Port());
    SendAll(fd, bytes);
    auto r = ReadResponse(fd);
    close(fd);
    return r;
  }
  static ServerProcess* srv_;
};
ServerProcess* HardeningE2E::srv_ = nullptr;

// Fields of 64 KiB and more once made the parser throw and end the process.
TEST_F(HardeningE2E, OversizedFieldsAre431) {
  const std::string big(70000, 'a');
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"header value", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: " + big + "\r\n\r\n"},
      {"header name", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + big + ": v\r\n\r\n"},
      {"request target", "GET /healthz?" + big + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"trailer field",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " + big +
           "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto r = raw(c.request);
    EXPECT_EQ(r.status, 431) << c.name;
    ASSERT_FALSE(srv_->Exited()) << c.name << "\n" << srv_->Log();
  }
  EXPECT_FALSE(srv_->LogHas("terminate called")) << srv_->Log();
}

// A chunked body that is only its last chunk, with the trailer section arriving a byte at a time:
// Beast 1.81 asserts wrongly there, which once aborted checked builds of the server.
TEST_F(HardeningE2E, LastChunkWithTrailersInPieces) {
  int fd = Dial("127.0.0.1", srv_->Port());
  const char* pieces[] = {"POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "X",
                          "-T: 1\r\n", "\r\n"};
  for (const char* p : pieces) {
    ASSERT_TRUE(SendAll(fd, p));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto r = ReadResponse(fd);
  close(fd);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
}

// Chunk-size lines and trailer sections that never end once sat in the connection's buffer until
// the read timeout; now the buffer has a ceiling, the connection is answered, and what the client
// still sends is read and dropped for a bounded time.
TEST_F(HardeningE2E, EndlessFramingDoesNotGrowMemory) {
  const long before = rssKiB(srv_->Pid());
  ASSERT_GT(before, 0);
  const std::string heads[] = {
      "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=",
      "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: ",
  };
  constexpr size_t kPerClient = 24 << 20;
  std::vector<std::thread> clients;
  std::vector<size_t> sent(2, 0);
  for (int i = 0; i < 2; i++) {
    clients.emplace_back([&, i] {
      int fd = Dial("127.0.0.1", srv_->Port());
      timeval tv{15, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SendAll(fd, heads[i]);
      const std::string filler(64 << 10, 'a');
      while (sent[i] < kPerClient) {
        ssize_t n = send(fd, filler.data(), filler.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent[i] += static_cast<size_t>(n);
      }
      close(fd);
    });
  }
  for (auto& t : clients) t.join();
  const long grown = rssKiB(srv_->Pid()) - before;
  EXPECT_LT(grown, 32 * 1024) << "RSS grew by " << grown << " KiB; sent " << sent[0] << " + " << sent[1];
}

// A head of the limit's size made of tiny fields ("a:", four bytes on the wire each) once held some
// 64 bytes per field for as long as its body trickled: 16 MiB and more a connection. Each client
// here waits for its answer (100 Continue when the head was taken, 431 when refused) and keeps its
// connection open while the memory is measured.
TEST_F(HardeningE2E, HeadOfTinyFieldsDoesNotGrowMemory) {
  const long before = rssKiB(srv_->Pid());
  ASSERT_GT(before, 0);
  std::string head = "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nExpect: 100-continue\r\n";
  for (int i = 0; i < 250000; i++) head += "a:\r\n";
  head += "\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 4; i++) {
    int fd = Dial("127.0.0.1", srv_->Port());
    fds.push_back(fd);
    ASSERT_TRUE(SendAll(fd, head));
    EXPECT_EQ(ReadResponse(fd).status, 431) << "client " << i;
  }
  const long grown = rssKiB(srv_->Pid()) - before;
  for (int fd : fds) close(fd);
  // Refused, each connection holds its read buffer and what the fields took before the limit:
  // a few MiB under the sanitizers (about 18 MiB for the four); taken, 140 MiB and more.
  EXPECT_LT(grown, 48 * 1024) << "RSS grew by " << grown << " KiB";
}

TEST_F(HardeningE2E, AbsoluteFormTargetRoutesByItsPath) {
  const std::string host = "127.0.0.1:" + std::to_string(srv_->Port());
  auto r = raw("GET http://" + host + "/healthz HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  auto q =
      raw("GET HTTP://" + host + "/readyz?x=1 HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.body.rfind("ready", 0), 0u) << q.body;
}

// A client that sends its whole upload before reading must still read the refusal, not a reset.
TEST_F(HardeningE2E, OversizedUploadStillReadsTheAnswer) {
  // Larger than what the socket buffers absorb, so the client is still sending when the answer
  // is written.
  const std::string body(16 << 20, 'x');
  int fd = Dial("127.0.0.1", srv_->Port());
  ASSERT_TRUE(SendAll(fd,
                      "POST /v1/auth/token/refresh HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
  auto r = ReadResponse(fd);
  close(fd);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("请求体解析失败"), std::string::npos) << r.body;
}

TEST(HardeningStart, SecondInstanceOnTheSamePortExits1) {
  ServerProcess first(isolatedEnv());
  ASSERT_TRUE(first.Start()) << first.Log();
  auto env = isolatedEnv();
  env["PORT"] = std::to_string(first.Port());
  ServerProcess second(env);
  second.Start(false);
  for (int i = 0; i < 400 && !second.Exited(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(second.Exited()) << "the second instance is serving beside the first";
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_TRUE(second.LogHas("listen: listen tcp :" + env["PORT"] + ": bind: address already in use"))
      << second.Log();
  // Every connection still reaches the first instance.
  for (int i = 0; i < 20; i++) ASSERT_EQ(first.Get("/healthz").body, "ok");
  EXPECT_FALSE(first.Exited());
}

TEST(HardeningStart, ConfigFileThatIsADirectoryFallsBackToDefaults) {
  auto env = isolatedEnv();
  env["CONFIG_FILE"] = "/tmp";
  ServerProcess p(env);
  ASSERT_TRUE(p.Start()) << p.Log();
  EXPECT_TRUE(p.LogHas("WARN: CONFIG_FILE=/tmp 读取失败，回落默认配置: read /tmp: is a directory"))
      << p.Log();
  EXPECT_EQ(p.Get("/healthz").body, "ok");
}

TEST(HardeningStart, SecretOfTheWrongTypeIsNotLogged) {
  char path[] = "/tmp/ht-secret-config-XXXXXX";
  int fd = mkstemp(path);
  const std::string text = R"({"db_name":"app","db_pass":98765432123})";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  auto env = isolatedEnv();
  env["CONFIG_FILE"] = path;
  ServerProcess p(env);
  p.Start(false);
  EXPECT_EQ(p.Wait(), 1);
  const std::string log = p.Log();
  EXPECT_NE(log.find("load config: json: cannot unmarshal number into field db_pass of type string"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("98765432123"), std::string::npos) << log;
  unlink(path);
}

// Sends n requests for an app route without a token on one keep-alive connection, all at once;
// returns how many were refused 401 before the answers stopped coming (5 s).
int refusedTogether(int port, int first, int n) {
  int fd = Dial("127.0.0.1", port);
  if (fd < 0) return 0;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reqs;
  for (int i = first; i < first + n; i++) {
    // The request ID is logged with the refusal (the server keeps its first 256 bytes).
    reqs += "GET /v1/wallet HTTP/1.1\r\nHost: x\r\nX-Request-Id: " + std::string(240, 'r') +
            std::to_string(i) + "\r\n\r\n";
  }
  SendAll(fd, reqs);
  std::string got;
  int refused = 0;
  char buf[65536];
  while (refused < n) {
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
    refused = 0;
    for (size_t at = got.find("HTTP/1.1 401 "); at != std::string::npos;
         at = got.find("HTTP/1.1 401 ", at + 1)) {
      refused++;
    }
  }
  close(fd);
  return refused;
}

// A log collector that stops reading stderr: the pipe fills, and on the old path the I/O thread
// writing a line blocked in write(2) with it, so no request was answered any more. Now the lines
// wait in the log's bounded queue (the rest are dropped and counted), every request is answered,
// and once stderr is read again the kept lines, the count and the stop lines arrive.
TEST(HardeningLog, StderrThatNobodyReadsHoldsUpNoRequest) {
  using namespace std::chrono_literals;
  auto env = isolatedEnv();
  env["JWT_SECRET"] = "e2e-log-stall-secret-0123456789abcdef";
  ServerProcess p(env);
  p.StderrToPipe();
  ASSERT_TRUE(p.Start());
  // 8000 refusals log about 2.8 MB: past the pipe (64 KiB), the queue (1 MiB) and whatever batch
  // the writer holds (at most as much again).
  int refused = 0;
  for (int i = 0; i < 8000 && refused == i; i += 100) refused += refusedTogether(p.Port(), i, 100);
  EXPECT_EQ(refused, 8000);
  EXPECT_EQ(HttpDoWithin(1s, "127.0.0.1", p.Port(), "GET", "/healthz").body, "ok");

  std::string log = p.ReadStderr(" WARN: 日志输出受阻，已丢弃 ", 20s);
  EXPECT_NE(log.find(" WARN: 鉴权失败 reason=missing_or_malformed_authorization req_id=" +
                     std::string(240, 'r') + "0\n"),
            std::string::npos);
  EXPECT_NE(log.find(" WARN: 日志输出受阻，已丢弃 "), std::string::npos);
  p.Signal(SIGTERM);
  log = p.ReadStderr("hollowtide/server stopped\n", 20s);
  EXPECT_NE(log.find("hollowtide/server stopped\n"), std::string::npos);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace ht::testutil
