#pragma once
// A small blocking HTTP/1.1 client for tests: one request per connection, raw bytes visible.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ht::testutil {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;  // 0: no answer
  Headers headers;
  std::string body;
  std::string raw;
  std::string Header(const std::string& name) const {
    for (auto& h : headers) {
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    }
    return "";
  }
  bool HasHeader(const std::string& name) const {
    for (auto& h : headers) {
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }
};

// A loopback port nothing is bound to now, taken below the kernel's range for outgoing
// connections: a port from that range may be given to some client socket before the server that
// was meant to listen on it binds it ("address already in use"). Not handed out twice by one
// process.
inline int FreePort() {
  static std::mutex mu;
  static std::set<int> given;
  static std::mt19937 rng{std::random_device{}()};
  int low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) low = 32768;
    std::fclose(f);
  }
  int base = 10000, span = low - base;
  if (span < 1000) base = 20000, span = 40000;
  std::lock_guard<std::mutex> lock(mu);
  for (int attempt = 0; attempt < 1000; attempt++) {
    const int port = base + static_cast<int>(rng() % static_cast<unsigned>(span));
    if (given.count(port)) continue;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) {
      given.insert(port);
      return port;
    }
  }
  std::fprintf(stderr, "FreePort: no free port found\n");
  std::abort();
}

inline int Dial(const std::string& host, int port, int family = AF_INET) {
  int fd = socket(family, SOCK_STREAM, 0);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Fills status and headers from a response head (the bytes before the blank line).
inline void ParseHead(const std::string& head, HttpResponse& r) {
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  r.status = std::atoi(statusLine.substr(statusLine.find(' ') + 1).c_str());
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v[0] == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
}

// Reads one response (Content-Length framed, or until close); isHead: no body follows.
inline HttpResponse ReadResponse(int fd, bool isHead = false) {
  HttpResponse r;
  std::string buf;
  char chunk[65536];
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return r;
    buf.append(chunk, static_cast<size_t>(n));
    headEnd = buf.find("\r\n\r\n");
  }
  ParseHead(buf.substr(0, headEnd), r);
  std::string body = buf.substr(headEnd + 4);
  if (!isHead && r.status != 100) {
    std::string cl = r.Header("Content-Length");
    if (!cl.empty()) {
      size_t want = static_cast<size_t>(std::atoll(cl.c_str()));
      while (body.size() < want) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        body.append(chunk, static_cast<size_t>(n));
      }
    } else {
      while (true) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        body.append(chunk, static_cast<size_t>(n));
      }
    }
  }
  r.body = body;
  r.raw = buf;
  return r;
}

// One whole response read until the peer closed: status 0 when no complete head arrived, and a
// Content-Length framed body cut to its length.
inline HttpResponse ParseResponse(const std::string& bytes) {
  HttpResponse r;
  size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos) return r;
  ParseHead(bytes.substr(0, headEnd), r);
  r.body = bytes.substr(headEnd + 4);
  if (std::string cl = r.Header("Content-Length"); !cl.empty()) {
    size_t want = static_cast<size_t>(std::atoll(cl.c_str()));
    if (r.body.size() > want) r.body.resize(want);
  }
  r.raw = bytes;
  return r;
}

// The bytes of one request that asks the server to close after answering.
inline std::string RequestBytes(const std::string& host, const std::string& method, const std::string& path,
                                const std::string& body = "", const Headers& headers = {}) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  for (auto& h : headers) req += h.first + ": " + h.second + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return req + "\r\n" + body;
}

inline HttpResponse HttpDo(const std::string& host, int port, const std::string& method,
                           const std::string& path, const std::string& body = "",
                           const Headers& headers = {}) {
  int fd = Dial(host, port);
  if (fd < 0) return {};
  SendAll(fd, RequestBytes(host, method, path, body, headers));
  HttpResponse r = ReadResponse(fd, method == "HEAD");
  close(fd);
  return r;
}

// HttpDo, but the answer must start within limit (a receive timeout on the socket); status 0
// when it does not.
inline HttpResponse HttpDoWithin(std::chrono::milliseconds limit, const std::string& host, int port,
                                 const std::string& method, const std::string& path,
                                 const Headers& headers = {}, const std::string& body = "") {
  int fd = Dial(host, port);
  if (fd < 0) return {};
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  for (auto& h : headers) req += h.first + ": " + h.second + "\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  SendAll(fd, req);
  HttpResponse r = ReadResponse(fd, method == "HEAD");
  close(fd);
  return r;
}

}  // namespace ht::testutil
