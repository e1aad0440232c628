#pragma once
// A bounded load on the real binary, for faults injected while it runs: client threads, each
// sending one request after another (a connection per request, Connection: close) until stopped,
// every call recorded with when it started and ended, so a test can sort the calls by the moments
// a fault began and ended.
//
//   LoadRun run(port, 40, [](int client, int64_t n) -> std::optional<LoadRequest> { ... });
//   run.Start(); ... inject the fault ...; std::vector<LoadCall> calls = run.Stop();
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "testutil/http_client.h"

namespace ht::testutil {

using LoadClock = std::chrono::steady_clock;

// Sends whole request bytes (see RequestBytes) and reads the answer, which must begin within
// limit; status 0 when none does, -1 when no connection could be made.
inline HttpResponse SendWithin(std::chrono::milliseconds limit, int port, const std::string& bytes) {
  int fd = Dial("127.0.0.1", port);
  if (fd < 0) {
    HttpResponse none;
    none.status = -1;
    return none;
  }
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SendAll(fd, bytes);
  HttpResponse r = ReadResponse(fd);
  close(fd);
  return r;
}

// The envelope's code, -1 without one.
inline int64_t EnvelopeCode(const std::string& body) {
  auto v = json::Parse(body, json::Mode::FirstValue);
  if (!v.ok()) return -1;
  const json::Value* c = v->Find("code");
  if (!c) return -1;
  auto n = json::ToInt(*c);
  return n.ok() ? *n : -1;
}

struct LoadRequest {
  std::string op;     // a label to group the calls by
  std::string bytes;  // the whole request
};

struct LoadCall {
  std::string op;
  int client = 0;
  int64_t n = 0;  // the client's n-th request
  LoadClock::time_point start, end;
  int status = 0;  // 0: no answer within the limit; -1: no connection
  int64_t code = -1;
  std::string body;

  bool Ok() const { return status == 200 && code == 0; }
  bool EndedBefore(LoadClock::time_point t) const { return end < t; }
  bool StartedAfter(LoadClock::time_point t) const { return start > t; }
  bool Overlaps(LoadClock::time_point from, LoadClock::time_point to) const {
    return start < to && end > from;
  }
};

class LoadRun {
 public:
  // make gives a client's n-th request, or nothing when the client has no more to send.
  using Maker = std::function<std::optional<LoadRequest>(int client, int64_t n)>;

  LoadRun(int port, int clients, Maker make, std::chrono::milliseconds answerWithin,
          std::chrono::milliseconds pause = std::chrono::milliseconds(5))
      : port_(port), clients_(clients), make_(std::move(make)), within_(answerWithin), pause_(pause) {}
  ~LoadRun() { Stop(); }

  void Start() {
    for (int c = 0; c < clients_; c++) threads_.emplace_back([this, c] { client(c); });
  }

  // Stops the clients after their current request and returns every call, in no fixed order.
  std::vector<LoadCall> Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  // Whether a client ran out of requests before it was stopped.
  bool Exhausted() const { return exhausted_; }

 private:
  void client(int c) {
    std::vector<LoadCall> mine;
    for (int64_t n = 0; !stop_; n++) {
      std::optional<LoadRequest> req = make_(c, n);
      if (!req) {
        exhausted_ = true;
        break;
      }
      LoadCall call;
      call.op = req->op;
      call.client = c;
      call.n = n;
      call.start = LoadClock::now();
      HttpResponse r = SendWithin(within_, port_, req->bytes);
      call.end = LoadClock::now();
      call.status = r.status;
      call.code = EnvelopeCode(r.body);
      call.body = std::move(r.body);
      mine.push_back(std::move(call));
      // A fault makes answers fast; the pause keeps the number of calls bounded meanwhile.
      std::this_thread::sleep_for(pause_);
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& m : mine) calls_.push_back(std::move(m));
  }

  int port_;
  int clients_;
  Maker make_;
  std::chrono::milliseconds within_, pause_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> exhausted_{false};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<LoadCall> calls_;
};

// "op status/code xN" lines, for the record.
inline std::string DescribeCalls(const std::vector<const LoadCall*>& calls) {
  std::map<std::tuple<std::string, int, int64_t>, int> count;
  for (const LoadCall* c : calls) count[{c->op, c->status, c->code}]++;
  std::string out;
  for (auto& [k, n] : count) {
    out += " " + std::get<0>(k) + " " + std::to_string(std::get<1>(k)) + "/" +
           std::to_string(std::get<2>(k)) + " x" + std::to_string(n) + ";";
  }
  return out;
}

}  // namespace ht::testutil
