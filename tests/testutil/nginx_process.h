#pragma once
// Debian's nginx as a round-robin proxy on loopback in front of several server instances, for
// tests that run more than one instance. It runs as the calling user from a temp prefix with its
// own configuration, pid file and error log, in the foreground, and is stopped by PID.
//
//   auto proxy = testutil::NginxProxy::Start({portA, portB}, 4096);
//   if (!proxy) FAIL() << testutil::NginxProxy::StartError();
//   HttpDo("127.0.0.1", proxy->Port(), "GET", "/healthz");
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/http_client.h"

namespace ht::testutil {

class NginxProxy {
 public:
  // The nginx binary: HT_NGINX, else nginx on PATH, else Debian's /usr/sbin/nginx (not on the
  // PATH of an ordinary user). Empty when there is none.
  static std::string Binary() {
    if (const char* b = std::getenv("HT_NGINX"); b && *b) return b;
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
      std::stringstream ss(path);
      for (std::string d; std::getline(ss, d, ':');) dirs.push_back(d);
    }
    dirs.insert(dirs.end(), {"/usr/sbin", "/usr/local/sbin", "/sbin"});
    for (const std::string& d : dirs) {
      std::string p = d + "/nginx";
      if (!d.empty() && access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
  }

  // Starts nginx proxying every request round-robin to the given loopback ports; null when it
  // cannot, with the reason in StartError(). Requests are never retried on another instance, so
  // each reaches exactly one. Answers carry X-Upstream, the instance that gave them.
  static std::unique_ptr<NginxProxy> Start(const std::vector<int>& upstreamPorts, int workerConnections) {
    std::string bin = Binary();
    if (bin.empty()) {
      reason() = "nginx not found (install it with scripts/deps.sh, or set HT_NGINX)";
      return nullptr;
    }
    char tmpl[] = "/tmp/ht-nginx-XXXXXX";
    if (!mkdtemp(tmpl)) {
      reason() = "mkdtemp failed";
      return nullptr;
    }
    // Started as root, nginx runs its worker as nobody, which must reach the temp paths.
    chmod(tmpl, 0755);
    auto p = std::unique_ptr<NginxProxy>(new NginxProxy(tmpl));
    p->port_ = FreePort();
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    std::ofstream conf(p->dir_ + "/nginx.conf");
    conf << "worker_processes 1;\n"
         << "worker_rlimit_nofile " << rl.rlim_cur << ";\n"
         << "pid " << p->dir_ << "/nginx.pid;\n"
         << "events { worker_connections " << workerConnections << "; }\n"
         << "http {\n"
         << "  access_log off;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf << "  " << t << "_temp_path " << p->dir_ << "/tmp-" << t << ";\n";
    conf << "  upstream hollowtide {\n";
    for (int port : upstreamPorts) conf << "    server 127.0.0.1:" << port << ";\n";
    conf << "  }\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << p->port_ << ";\n"
         << "    location / {\n"
         << "      proxy_pass http://hollowtide;\n"
         << "      proxy_next_upstream off;\n"
         << "      proxy_read_timeout 60s;\n"
         << "      proxy_set_header X-Forwarded-For $remote_addr;\n"
         << "      add_header X-Upstream $upstream_addr always;\n"
         << "    }\n"
         << "  }\n"
         << "}\n";
    conf.close();

    std::string out = p->dir_ + "/stderr.log";
    std::vector<std::string> args = {
        bin,  "-p",         p->dir_ + "/", "-c", p->dir_ + "/nginx.conf", "-e", p->dir_ + "/error.log",
        "-g", "daemon off;"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    p->pid_ = fork();
    if (p->pid_ == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 400; i++) {
      int st = 0;
      if (waitpid(p->pid_, &st, WNOHANG) == p->pid_) {
        p->pid_ = -1;
        reason() = "nginx exited at start: " + p->Logs();
        return nullptr;
      }
      int fd = Dial("127.0.0.1", p->port_);
      if (fd >= 0) {
        close(fd);
        return p;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    reason() = "nginx did not listen within 10 s: " + p->Logs();
    return nullptr;
  }
  static const std::string& StartError() { return reason(); }

  ~NginxProxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      for (int i = 0; i < 200 && waitpid(pid_, &st, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      if (waitpid(pid_, &st, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int Port() const { return port_; }
  // What nginx wrote: its stderr and its error log.
  std::string Logs() const { return read(dir_ + "/stderr.log") + read(dir_ + "/error.log"); }

 private:
  explicit NginxProxy(std::string dir) : dir_(std::move(dir)) {}
  static std::string& reason() {
    static std::string r;
    return r;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace ht::testutil
