#pragma once
// A MariaDB and a Redis of the test's own, started through scripts/services.sh in a fresh temp
// directory, for tests that pause them (SIGSTOP) or otherwise must not disturb the shared ones.
// The destructor resumes and stops both and removes the directory, so every way out of a test
// that owns the object leaves nothing behind.
//
//   auto svc = testutil::Services::Start();
//   if (!svc) GTEST_SKIP() << testutil::Services::SkipReason();
//   svc->Pause(svc->MysqlPid()); ... svc->Resume(svc->MysqlPid());
//   svc->Kill(svc->RedisPid(), SIGKILL); ... svc->Restart();  // same ports, same data directory
//
// Where the run provides shared services (HT_TEST_MYSQL_HOST is set, as make test does), the
// machine has what the script needs, so services that do not start are a failure, not a skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testutil/http_client.h"
#include "testutil/mysql_fixture.h"

extern char** environ;

namespace ht::testutil {

class Services {
 public:
  static std::unique_ptr<Services> Start() {
    char tmpl[] = "/tmp/ht-svc-XXXXXX";
    if (!mkdtemp(tmpl)) return failed("mkdtemp failed");
    auto s = std::unique_ptr<Services>(new Services(tmpl));
    const std::string mport = std::to_string(FreePort()), rport = std::to_string(FreePort());
    if (run({s->script(), "start", s->dir_, mport, rport}) != 0) {
      // The directory goes with s: keep what its logs said.
      return failed("scripts/services.sh start failed; " + s->logTails());
    }
    s->mysqlPort_ = mport;
    s->redisPort_ = rport;
    if (!s->readState()) return failed("services started without pid files or env");
    return s;
  }
  static const std::string& SkipReason() { return reason(); }

  ~Services() {
    if (mysqlPid_ > 0) kill(mysqlPid_, SIGCONT);
    if (redisPid_ > 0) kill(redisPid_, SIGCONT);
    run({script(), "stop", dir_});
    run({"rm", "-rf", dir_});
  }

  // A throw-away database on this MariaDB, loaded with the schema (testutil/mysql_fixture.h).
  std::unique_ptr<TestDatabase> Database(const std::string& label) const {
    return TestDatabase::CreateOn(label, Env("HT_MYSQL_HOST"), Env("HT_MYSQL_PORT"), Env("HT_MYSQL_USER"),
                                  Env("HT_MYSQL_PASS"));
  }

  // HT_MYSQL_HOST, HT_MYSQL_PORT, HT_MYSQL_USER, HT_MYSQL_PASS, HT_REDIS_ADDR.
  std::string Env(const std::string& key) const {
    auto it = env_.find(key);
    return it == env_.end() ? "" : it->second;
  }
  pid_t MysqlPid() const { return mysqlPid_; }
  pid_t RedisPid() const { return redisPid_; }
  // Stops the process where it stands: its sockets stay open and say nothing.
  // Returns once every thread of the process has stopped: SIGSTOP is delivered asynchronously, and
  // a thread still running could answer a request the test expects to hang.
  static void Pause(pid_t pid) {
    kill(pid, SIGSTOP);
    for (int i = 0; i < 400 && !allStopped(pid); i++) usleep(5000);
  }
  static void Resume(pid_t pid) { kill(pid, SIGCONT); }

  // Sends sig (after SIGCONT, so a paused process can act on it) and waits up to 10 s until the
  // process is gone; true when it is.
  static bool Kill(pid_t pid, int sig) {
    kill(pid, SIGCONT);
    kill(pid, sig);
    for (int i = 0; i < 400; i++) {
      if (gone(pid)) return true;
      usleep(25'000);
    }
    return false;
  }

  // Starts again whatever of the two is not running, on the same ports and data directory
  // (MariaDB recovers its data as after a crash; Redis keeps nothing), and returns once both
  // answer. The pids change; MysqlPid() and RedisPid() give the new ones.
  bool Restart() {
    if (run({script(), "start", dir_, mysqlPort_, redisPort_}) != 0) return false;
    return readState();
  }

 private:
  explicit Services(std::string dir) : dir_(std::move(dir)) {}

  // Every task under /proc/<pid>/task reports state T (stopped).
  static bool allStopped(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream stat(t.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') return false;
    }
    return !ec;
  }

  static std::string& reason() {
    static std::string r;
    return r;
  }
  static std::unique_ptr<Services> failed(std::string why) {
    reason() = std::move(why);
    const char* shared = std::getenv("HT_TEST_MYSQL_HOST");
    if (shared && *shared) ADD_FAILURE() << "own services: " << reason();
    return nullptr;
  }
  // The last lines of the services' logs, for a start that failed.
  std::string logTails() const {
    std::string out;
    for (const char* name : {"install-db.log", "error.log", "redis.log"}) {
      std::ifstream in(dir_ + "/" + name);
      if (!in) continue;
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      out += std::string(name) + ":";
      for (size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); i++)
        out += "\n  " + lines[i];
      out += "\n";
    }
    return out.empty() ? "no logs in " + dir_ : out;
  }
  std::string script() const {
    const char* src = std::getenv("HT_SOURCE_DIR");
    return std::string(src && *src ? src : ".") + "/scripts/services.sh";
  }
  bool readState() {
    std::ifstream in(dir_ + "/env");
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    mysqlPid_ = readPid(dir_ + "/mysqld.pid");
    redisPid_ = readPid(dir_ + "/redis.pid");
    return mysqlPid_ > 0 && redisPid_ > 0 && !Env("HT_MYSQL_PORT").empty();
  }
  // No such process, or a zombie: the init process here reaps orphans late.
  static bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    size_t paren = text.rfind(')');
    return paren == std::string::npos || text.size() < paren + 3 || text[paren + 2] == 'Z';
  }
  static pid_t readPid(const std::string& path) {
    std::ifstream in(path);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }
  static int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  std::string dir_;
  std::string mysqlPort_, redisPort_;
  std::map<std::string, std::string> env_;
  pid_t mysqlPid_ = -1;
  pid_t redisPid_ = -1;
};

}  // namespace ht::testutil
