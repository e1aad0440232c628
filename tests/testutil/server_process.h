#pragma once
// Runs the real server binary for end-to-end tests: on a free port, with a chosen environment,
// its stderr captured to a file, stopped by PID. The secrets in its environment and the tokens it
// issues are recorded for the log scan of `make test` (testutil/secrets.h).
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jwtkit/jwt.h"
#include "testutil/http_client.h"
#include "testutil/secrets.h"

namespace ht::testutil {

inline std::string binaryPath() {
  const char* b = std::getenv("HT_BINARY");
  return b ? b : "build-test/hollowtide-server";
}

// A start with nothing reachable: MySQL and Redis on ports where nothing listens.
inline std::map<std::string, std::string> UnreachableDepsEnv() {
  return {{"APP_ENV", "dev"},
          {"DB_HOST", "127.0.0.1"},
          {"DB_PORT", std::to_string(FreePort())},
          {"REDIS_ADDR", "127.0.0.1:" + std::to_string(FreePort())}};
}

class ServerProcess {
 public:
  // env replaces the whole environment of the child (PATH and TZ are carried over).
  explicit ServerProcess(std::map<std::string, std::string> env) : env_(std::move(env)) {
    if (!env_.count("PORT")) env_["PORT"] = std::to_string(FreePort());
    port_ = std::atoi(env_["PORT"].c_str());
    logPath_ = NewLogFile("ht-e2e-server", &keepLog_);
    for (auto& [k, v] : env_) {
      const bool secret = k.find("SECRET") != std::string::npos || k.find("PASS") != std::string::npos ||
                          k.find("TOKEN") != std::string::npos || k.find("KEY_PEM") != std::string::npos;
      if (secret && !k.ends_with("_ID")) RecordSecret(v);
    }
  }
  ~ServerProcess() {
    Stop();
    if (!keepLog_) unlink(logPath_.c_str());
    if (stderrPipe_ >= 0) close(stderrPipe_);
  }

  // Before Start: the child's stderr goes into a pipe that nobody reads until ReadStderr, as a log
  // collector that stalls; Log() then holds what ReadStderr has read.
  void StderrToPipe() { pipeStderr_ = true; }
  // Reads the pipe until it holds `until` or `limit` has passed; returns all read so far.
  std::string ReadStderr(const std::string& until, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (stderrPipe_ >= 0 && piped_.find(until) == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
      char buf[65536];
      ssize_t n = read(stderrPipe_, buf, sizeof buf);
      if (n > 0) {
        piped_.append(buf, static_cast<size_t>(n));
        // Kept in the log file too, for the secret scan of `make test`.
        std::ofstream(logPath_, std::ios::app).write(buf, n);
      } else if (n == 0) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return piped_;
  }

  // The child's descriptor limit (soft and hard, so the server cannot raise it); 0: inherited.
  void SetFileLimit(rlim_t n) { fileLimit_ = n; }
  // Runs the child as user and group 65534 with at most n processes and threads of that user, as a
  // container's process limit does (root is not held to the limit). Needs root, and a binary that
  // user may run (see SetBinary).
  void RunAsNobodyWithThreadLimit(rlim_t n) { threadLimit_ = n; }
  // Runs this binary instead of HT_BINARY's.
  void SetBinary(std::string path) { binary_ = std::move(path); }

  // Starts the binary; with waitReady, returns once /healthz answers (false if it exited first).
  bool Start(bool waitReady = true) {
    std::vector<std::string> envStrings;
    for (const char* keep : {"PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep); v && !env_.count(keep))
        envStrings.push_back(std::string(keep) + "=" + v);
    }
    for (auto& [k, v] : env_) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin = binary_.empty() ? binaryPath() : binary_;
    int pipeFds[2] = {-1, -1};
    if (pipeStderr_ && pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      if (pipeStderr_) {
        dup2(pipeFds[1], 2);
      } else {
        int fd = open(logPath_.c_str(), O_WRONLY | O_TRUNC);
        dup2(fd, 2);
      }
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      // Nothing of the test process (its client sockets above all) leaks into the server.
      close_range(3, ~0U, 0);
      if (fileLimit_ > 0) {
        rlimit rl{fileLimit_, fileLimit_};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
      }
      if (threadLimit_ > 0) {
        rlimit rl{threadLimit_, threadLimit_};
        if (setrlimit(RLIMIT_NPROC, &rl) != 0 || setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
            setuid(65534) != 0)
          _exit(126);
      }
      char* argv[] = {bin.data(), nullptr};
      execve(bin.c_str(), argv, envp.data());
      _exit(127);
    }
    if (pipeStderr_) {
      close(pipeFds[1]);
      stderrPipe_ = pipeFds[0];
      fcntl(stderrPipe_, F_SETFL, O_NONBLOCK);
    }
    if (!waitReady) return true;
    for (int i = 0; i < 400; i++) {
      if (Exited()) return false;
      auto r = Get("/healthz");
      if (r.status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Sends SIGTERM and waits; returns the exit status (-1 on signal death).
  int Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return exitStatus_;
    kill(pid_, sig);
    return Wait();
  }
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  int Wait() {
    if (pid_ <= 0) return exitStatus_;
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return exitStatus_;
  }
  bool Exited() {
    if (pid_ <= 0) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return true;
    }
    return false;
  }

  std::string Log() const {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

  int Port() const { return port_; }
  int Pid() const { return pid_; }
  HttpResponse Get(const std::string& path, const Headers& headers = {}) {
    return Do("GET", path, "", headers);
  }
  HttpResponse Do(const std::string& method, const std::string& path, const std::string& body = "",
                  const Headers& headers = {}) {
    for (auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), "Authorization") == 0 && v.rfind("Bearer ", 0) == 0)
        RecordSecret(v.substr(7));
    }
    HttpResponse r = HttpDo("127.0.0.1", port_, method, path, body, headers);
    recordIssuedTokens(r.body);
    return r;
  }

 private:
  // Tokens in an answer's JSON, and the digest under which a refresh token is stored.
  static void recordIssuedTokens(const std::string& body) {
    for (const std::string key : {"\"access_token\":\"", "\"refresh_token\":\""}) {
      for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
        const size_t from = at + key.size(), to = body.find('"', from);
        if (to == std::string::npos) break;
        const std::string token = body.substr(from, to - from);
        RecordSecret(token);
        if (key[1] == 'r') RecordSecret(jwtkit::HashRefresh(token));
      }
    }
  }

  std::map<std::string, std::string> env_;
  std::string logPath_;
  bool keepLog_ = false;
  int port_ = 0;
  rlim_t fileLimit_ = 0;
  rlim_t threadLimit_ = 0;
  std::string binary_;
  bool pipeStderr_ = false;
  int stderrPipe_ = -1;  // the read end, non-blocking
  std::string piped_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
};

}  // namespace ht::testutil
