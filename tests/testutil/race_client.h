#pragma once
// Fires many HTTP requests at one instant, for races against the real binary. Every connection is
// opened first; then every request is sent but for its last byte, and the last bytes go out back to
// back, so the server holds all requests at once before it can finish the first. Answers are
// collected with poll until each peer closes (the requests ask for Connection: close).
//
//   std::vector<RaceRequest> reqs(n, {port, RequestBytes("127.0.0.1", "POST", "/v1/signin", "", h)});
//   RaceResult r = Race(reqs);
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testutil/http_client.h"

namespace ht::testutil {

struct RaceRequest {
  int port = 0;       // on 127.0.0.1
  std::string bytes;  // the whole request, see RequestBytes
};

struct RaceResult {
  std::vector<HttpResponse> answers;  // in request order; status 0: no connection or no answer
  int connectFailures = 0;
  std::chrono::milliseconds elapsed{0};  // from the first last byte sent to the last answer read
};

// Raises this process's soft descriptor limit towards want, never past the hard limit, and returns
// the soft limit now in force. Children started later (the server, nginx) inherit it.
inline rlim_t RaiseFdLimit(rlim_t want) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < want) {
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min(want, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur;
}

// How many requests can race here: want, or fewer when the descriptor limit cannot hold a
// connection for each in every process on the path (fdsPerRequest: 2 behind a proxy, which holds
// the client's and the upstream's side), with room for everything else a process keeps open.
inline int RaceWidth(int want, int fdsPerRequest = 1) {
  constexpr rlim_t kReserve = 256;
  rlim_t lim = RaiseFdLimit(static_cast<rlim_t>(want) * static_cast<rlim_t>(fdsPerRequest) + kReserve);
  if (lim <= kReserve) return 1;
  return static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(want), (lim - kReserve) / fdsPerRequest));
}

// Counts answers by (HTTP status, envelope code); code -1 when the body holds no envelope code.
inline std::map<std::pair<int, int64_t>, int> CountByStatusAndCode(const std::vector<HttpResponse>& answers) {
  std::map<std::pair<int, int64_t>, int> count;
  for (const HttpResponse& a : answers) {
    int64_t code = -1;
    size_t at = a.body.find("\"code\":");
    if (at != std::string::npos) code = std::atoll(a.body.c_str() + at + 7);
    count[{a.status, code}]++;
  }
  return count;
}

inline RaceResult Race(const std::vector<RaceRequest>& reqs,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  RaceResult out;
  const size_t n = reqs.size();
  out.answers.resize(n);
  std::vector<int> fds(n, -1);
  for (size_t i = 0; i < n; i++) {
    fds[i] = Dial("127.0.0.1", reqs[i].port);
    if (fds[i] < 0) out.connectFailures++;
  }
  // Everything but the last byte: the server parses up to the end of the head and waits.
  for (size_t i = 0; i < n; i++) {
    if (fds[i] < 0 || reqs[i].bytes.empty()) continue;
    if (!SendAll(fds[i], reqs[i].bytes.substr(0, reqs[i].bytes.size() - 1))) {
      close(fds[i]);
      fds[i] = -1;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; i++) {
    if (fds[i] >= 0 && !SendAll(fds[i], reqs[i].bytes.substr(reqs[i].bytes.size() - 1))) {
      close(fds[i]);
      fds[i] = -1;
    }
  }
  std::vector<std::string> bufs(n);
  std::vector<pollfd> pfds;
  std::vector<size_t> index;
  const auto deadline = start + limit;
  char chunk[16384];
  for (;;) {
    pfds.clear();
    index.clear();
    for (size_t i = 0; i < n; i++) {
      if (fds[i] < 0) continue;
      pfds.push_back({fds[i], POLLIN, 0});
      index.push_back(i);
    }
    if (pfds.empty()) break;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int ready = poll(pfds.data(), pfds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (size_t k = 0; k < pfds.size(); k++) {
      if (pfds[k].revents == 0) continue;
      size_t i = index[k];
      ssize_t got = recv(fds[i], chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) {
        bufs[i].append(chunk, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      close(fds[i]);
      fds[i] = -1;
    }
  }
  out.elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  for (size_t i = 0; i < n; i++) {
    if (fds[i] >= 0) close(fds[i]);
    out.answers[i] = ParseResponse(bufs[i]);
  }
  return out;
}

}  // namespace ht::testutil
