#pragma once
// A tiny HTTP server on a loopback port that answers with canned bytes, standing in for the WeChat
// OAuth API. One thread per connection; the destructor stops and joins them all.
//
//   FakeHTTPServer srv([](const std::string& requestLine) { return FakeReply{jsonAnswer("{}")}; });
//   client.BaseURL = srv.BaseURL();
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ht::testutil {

struct FakeReply {
  std::string raw;    // the bytes written back, then the connection is closed
  bool hold = false;  // after raw, keep the connection open until the server stops
};

inline std::string jsonAnswer(const std::string& body, int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class FakeHTTPServer {
 public:
  // handler receives the request line ("GET /path?query HTTP/1.1").
  using Handler = std::function<FakeReply(const std::string& requestLine)>;

  explicit FakeHTTPServer(Handler h) : handler_(std::move(h)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 128);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeHTTPServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    close(fd_);
    std::vector<std::thread> conns;
    {
      std::lock_guard<std::mutex> lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        close(c);
        return;
      }
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string buf;
    char chunk[4096];
    while (buf.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string line = buf.substr(0, buf.find("\r\n"));
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(line);
    }
    FakeReply reply = handler_(line);
    size_t off = 0;
    while (off < reply.raw.size()) {
      ssize_t n = send(c, reply.raw.data() + off, reply.raw.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (reply.hold) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_; });
    }
    close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> conns_;
  std::vector<std::string> requests_;
};

// The value of one query parameter of a request line, as sent (no decoding).
inline std::string queryParam(const std::string& requestLine, const std::string& key) {
  size_t q = requestLine.find('?');
  size_t end = requestLine.find(' ', q == std::string::npos ? 0 : q);
  if (q == std::string::npos) return "";
  std::string query = requestLine.substr(q + 1, end - q - 1);
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string kv = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (kv.rfind(key + "=", 0) == 0) return kv.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

// A WeChat stand-in keyed by the login code: "<user>" logs in as openid "o_<user>" and unionid
// "u_<user>"; "nounion_<user>" gives no unionid; "bad" gives an errcode.
inline FakeReply fakeWechatAnswer(const std::string& requestLine) {
  std::string code = queryParam(requestLine, "code");
  if (code == "bad") return {jsonAnswer(R"({"errcode":40029,"errmsg":"invalid code"})")};
  if (code.rfind("nounion_", 0) == 0) {
    return {jsonAnswer(R"({"access_token":"wx-at","expires_in":7200,"openid":"o_)" + code.substr(8) + "\"}")};
  }
  return {jsonAnswer(R"({"access_token":"wx-at","expires_in":7200,"refresh_token":"wx-rt","openid":"o_)" +
                     code + R"(","scope":"snsapi_userinfo","unionid":"u_)" + code + "\"}")};
}

}  // namespace ht::testutil
