// The outbound client as coroutines against local stand-ins: many calls waiting on one I/O thread,
// and every way an exchange fails, on a reactive loop and on a blocking one.
#include "http/outbound.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/loop.h"
#include "http/event_loop.h"
#include "testutil/when_all.h"
#include "wechatlogin/fake_wechat.h"

namespace ht::http {
namespace {

using testutil::FakeHTTPServer;
using testutil::FakeReply;
using testutil::jsonAnswer;

// The path of a request line "GET /path?query HTTP/1.1".
std::string pathOf(const std::string& line) {
  size_t start = line.find(' ') + 1;
  return line.substr(start, line.find_first_of("? ", start) - start);
}

// The stand-in holds every answer until `want` requests are open at once, then answers each with
// its own path. A client that held its thread while waiting could never get them all open: past
// a generous gate the stand-in gives up and answers "late" instead.
TEST(Outbound, ManyCallsWaitSideBySideOnOneThread) {
  constexpr int kCalls = 60;
  std::mutex mu;
  std::condition_variable cv;
  int open = 0;
  const auto gate = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  FakeHTTPServer srv([&](const std::string& line) {
    std::unique_lock<std::mutex> lock(mu);
    if (++open == kCalls) cv.notify_all();
    bool all = cv.wait_until(lock, gate, [&] { return open >= kCalls; });
    return FakeReply{jsonAnswer(all ? pathOf(line) : "late")};
  });

  Outbound client;
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  std::vector<Task<Result<OutboundResponse>>> calls;
  for (int i = 0; i < kCalls; i++) {
    calls.push_back(client.GetAsync(ctx, srv.BaseURL() + "/caller-" + std::to_string(i) + "?k=v"));
  }
  EventLoop loop;
  auto answers = loop.Run(testutil::WhenAll(std::move(calls)));
  ASSERT_EQ(answers.size(), static_cast<size_t>(kCalls));
  for (int i = 0; i < kCalls; i++) {
    ASSERT_TRUE(answers[i].ok()) << i << ": " << answers[i].error().message();
    EXPECT_EQ(answers[i]->status, 200);
    EXPECT_EQ(answers[i]->body, "/caller-" + std::to_string(i));
    EXPECT_FALSE(answers[i]->readErr);
  }
}

// Runs one call on an I/O thread's loop or, as a blocking caller does, on the calling thread.
using runner = std::function<Result<OutboundResponse>(Task<Result<OutboundResponse>>)>;

TEST(Outbound, FailuresEndTheExchangeWithAnError) {
  EventLoop loop;
  const std::pair<const char*, runner> runners[] = {
      {"reactive", [&](Task<Result<OutboundResponse>> t) { return loop.Run(std::move(t)); }},
      {"blocking", [](Task<Result<OutboundResponse>> t) { return RunBlocking(std::move(t)); }},
  };

  FakeHTTPServer silent([](const std::string&) { return FakeReply{"", true}; });
  const std::string big(Outbound::kDefaultMaxBody + 1, 'x');
  FakeHTTPServer oversize([&](const std::string&) { return FakeReply{jsonAnswer(big)}; });
  FakeHTTPServer cutShort([](const std::string&) {
    return FakeReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"a\":"};
  });
  std::string refusedBase;
  {
    FakeHTTPServer gone([](const std::string&) { return FakeReply{}; });
    refusedBase = gone.BaseURL();
  }
  // The upstream's arrival cancels the caller's context, as a caller that went away would.
  Context cancelable = Context::Background().WithCancel();
  FakeHTTPServer cancels([&](const std::string&) {
    cancelable.Cancel();
    return FakeReply{"", true};
  });

  struct Case {
    const char* name;
    std::string base;
    std::chrono::milliseconds timeout;
    std::function<bool(const Error&)> want;
    bool headArrived = false;  // the error comes as readErr beside the status
  };
  auto is = [](const Error& target) { return [target](const Error& e) { return Is(e, target); }; };
  auto says = [](std::string text) {
    return [text](const Error& e) { return e.message().find(text) != std::string::npos; };
  };
  const Case cases[] = {
      {"never answers", silent.BaseURL(), std::chrono::milliseconds(300), is(ErrDeadlineExceeded)},
      {"oversize body", oversize.BaseURL(), std::chrono::seconds(30),
       says("response body exceeds 1048576 bytes"), true},
      {"cut short", cutShort.BaseURL(), std::chrono::seconds(30), says("GET " + cutShort.BaseURL() + "/p: "),
       true},
      {"refused", refusedBase, std::chrono::seconds(30), says("GET " + refusedBase + "/p: ")},
      {"canceled", cancels.BaseURL(), std::chrono::seconds(30), is(ErrCanceled)},
  };
  for (const auto& [how, run] : runners) {
    Outbound client;
    for (const Case& c : cases) {
      cancelable = Context::Background().WithCancel();
      const Context ctx = cancelable.WithTimeout(c.timeout);
      auto r = run(client.GetAsync(ctx, c.base + "/p?secret=s3cr3t"));
      const Error err = r.ok() ? r->readErr : r.error();
      ASSERT_TRUE(err) << how << " " << c.name;
      EXPECT_EQ(r.ok(), c.headArrived) << how << " " << c.name << ": " << err.message();
      if (r.ok()) {
        EXPECT_EQ(r->status, 200) << how << " " << c.name;
      }
      EXPECT_TRUE(c.want(err)) << how << " " << c.name << ": " << err.message().substr(0, 300);
      EXPECT_EQ(err.message().rfind("GET " + c.base + "/p: ", 0), 0u)
          << how << " " << c.name << ": " << err.message();
      EXPECT_EQ(err.message().find("s3cr3t"), std::string::npos) << how << " " << c.name;
      EXPECT_LT(err.message().size(), 400u) << how << " " << c.name;
    }
    // A context already past its deadline never reaches the upstream.
    const size_t before = silent.Requests().size();
    auto expired =
        run(client.GetAsync(Context::Background().WithTimeout(-std::chrono::seconds(1)), silent.BaseURL()));
    ASSERT_FALSE(expired.ok());
    EXPECT_TRUE(Is(expired.error(), ErrDeadlineExceeded));
    EXPECT_EQ(silent.Requests().size(), before);
  }
}

// The client stays usable after failures: the handles it keeps are reset for the next call.
TEST(Outbound, AnswersAfterFailuresOnReusedHandles) {
  FakeHTTPServer ok([](const std::string& line) { return FakeReply{jsonAnswer(pathOf(line))}; });
  FakeHTTPServer silent([](const std::string&) { return FakeReply{"", true}; });
  Outbound client(64);
  EventLoop loop;
  for (int i = 0; i < 20; i++) {
    auto late = loop.Run(client.GetAsync(Context::Background().WithTimeout(std::chrono::milliseconds(20)),
                                         silent.BaseURL() + "/slow"));
    ASSERT_FALSE(late.ok());
    auto r = loop.Run(client.GetAsync(Context::Background(), ok.BaseURL() + "/n" + std::to_string(i)));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "/n" + std::to_string(i));
  }
}

// A stand-in that keeps its connections open between requests (HTTP/1.1 keep-alive) and counts
// the connections it accepted.
class KeepAliveServer {
 public:
  KeepAliveServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        accepted_++;
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back(c);
        serving_.emplace_back([c] { serve(c); });
      }
    });
  }
  ~KeepAliveServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    std::lock_guard<std::mutex> lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : serving_) t.join();
    for (int c : conns_) ::close(c);
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  static void serve(int c) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      const std::string line = buf.substr(0, buf.find("\r\n"));
      buf.erase(0, end + 4);
      const std::string body = pathOf(line);
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size()))
        return;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> serving_;
};

// Calls one after another reuse the connection the previous one left open, on either kind of loop.
TEST(Outbound, SequentialCallsReuseTheirConnection) {
  KeepAliveServer srv;
  Outbound client;
  EventLoop loop;
  const Context ctx = Context::Background();
  for (int i = 0; i < 6; i++) {
    const std::string path = "/seq" + std::to_string(i);
    auto call = client.GetAsync(ctx, srv.BaseURL() + path);
    auto r = i % 2 ? RunBlocking(std::move(call)) : loop.Run(std::move(call));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, path);
  }
  EXPECT_EQ(srv.accepted(), 1);
}

}  // namespace
}  // namespace ht::http
