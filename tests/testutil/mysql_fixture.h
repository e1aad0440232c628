#pragma once
// A throw-away MariaDB database for integration suites: created on the test server named by
// HT_TEST_MYSQL_HOST/PORT/USER/PASS, loaded with db/schema.sql (HT_SOURCE_DIR), dropped when the
// object goes. SQL runs through the mariadb client, so suites need nothing beyond this header.
//
//   class WalletTest : public ::testing::Test {
//    protected:
//     static void SetUpTestSuite() { tdb = testutil::TestDatabase::Create("wallet"); }
//     static void TearDownTestSuite() { tdb.reset(); }
//     void SetUp() override { if (!tdb) GTEST_SKIP() << testutil::TestDatabase::SkipReason(); }
//     static inline std::unique_ptr<testutil::TestDatabase> tdb;
//   };
//   ... db::Open(tdb->config()) ...
//
// Without a server named, suites skip. With one named, a database that cannot be made is a
// failure of the suite: under make test a suite that ran nothing must not pass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"

extern char** environ;

namespace ht::testutil {

class TestDatabase {
 public:
  // A database loaded with the schema, or null when the test server is not configured or the
  // setup failed (SkipReason() says which).
  static std::unique_ptr<TestDatabase> Create(const std::string& label) {
    const char* host = std::getenv("HT_TEST_MYSQL_HOST");
    const char* port = std::getenv("HT_TEST_MYSQL_PORT");
    if (!host || !*host || !port || !*port) {
      reason() = "HT_TEST_MYSQL_HOST/HT_TEST_MYSQL_PORT not set (run through make test)";
      return nullptr;
    }
    return CreateOn(label, host, port, env("HT_TEST_MYSQL_USER", "root"), env("HT_TEST_MYSQL_PASS", ""));
  }

  // The same on a server of the test's own (see testutil/services.h).
  static std::unique_ptr<TestDatabase> CreateOn(const std::string& label, const std::string& host,
                                                const std::string& port, const std::string& user,
                                                const std::string& pass) {
    auto t = std::unique_ptr<TestDatabase>(new TestDatabase());
    config::Config& c = t->cfg_;
    c = config::DefaultConfig("test");
    c.DBHost = host;
    c.DBPort = port;
    c.DBUser = user;
    c.DBPass = pass;
    static std::atomic<int> seq{0};
    std::string clean;
    for (char ch : label) clean.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
    if (clean.size() > 30) clean.resize(30);
    c.DBName = "ht_t_" + clean + "_" + std::to_string(getpid()) + "_" + std::to_string(seq++);

    std::string err;
    if (!t->client("", "CREATE DATABASE `" + c.DBName + "` CHARACTER SET utf8mb4", &err)) {
      return failed("create database: " + err);
    }
    t->created_ = true;
    std::string schemaPath = env("HT_SOURCE_DIR", ".") + "/db/schema.sql";
    std::ifstream in(schemaPath);
    if (!in) {
      return failed("cannot read " + schemaPath);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (!t->Exec(ss.str(), &err)) {
      return failed("load schema: " + err);
    }
    return t;
  }

  static const std::string& SkipReason() { return reason(); }

  ~TestDatabase() {
    if (created_) client("", "DROP DATABASE IF EXISTS `" + cfg_.DBName + "`", nullptr);
  }

  // A configuration record whose database settings point at this database.
  const config::Config& config() const { return cfg_; }
  const std::string& name() const { return cfg_.DBName; }

  // Runs SQL text (any number of statements) in this database through the mariadb client.
  bool Exec(const std::string& sql, std::string* err = nullptr) const {
    return client(cfg_.DBName, sql, err);
  }

 private:
  TestDatabase() = default;

  static std::string& reason() {
    static std::string r;
    return r;
  }
  // A server was named, so this is a failure, not a skip.
  static std::unique_ptr<TestDatabase> failed(std::string why) {
    reason() = std::move(why);
    ADD_FAILURE() << "test database: " << reason();
    return nullptr;
  }
  static std::string env(const char* k, const char* def) {
    const char* v = std::getenv(k);
    return v && *v ? v : def;
  }

  // The password travels in the child's environment, never on a command line.
  bool client(const std::string& db, const std::string& sql, std::string* err) const {
    char inPath[] = "/tmp/ht-fixture-sql-XXXXXX";
    char errPath[] = "/tmp/ht-fixture-err-XXXXXX";
    int inFd = mkstemp(inPath);
    int errFd = mkstemp(errPath);
    if (inFd < 0 || errFd < 0) {
      if (err) *err = "mkstemp failed";
      return false;
    }
    bool wrote = write(inFd, sql.data(), sql.size()) == static_cast<ssize_t>(sql.size());
    close(inFd);
    close(errFd);
    if (!wrote) {
      if (err) *err = "write failed";
      return false;
    }

    std::vector<std::string> args = {
        "mariadb", "--no-defaults", "--protocol=tcp", "-h", cfg_.DBHost, "-P", cfg_.DBPort,
        "-u",      cfg_.DBUser};
    if (!db.empty()) args.push_back(db);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) {
      if (std::string(*e).rfind("MYSQL_PWD=", 0) != 0) envs.emplace_back(*e);
    }
    envs.push_back("MYSQL_PWD=" + cfg_.DBPass);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, inPath, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errPath, O_WRONLY | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "mariadb", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (rc == 0) waitpid(pid, &status, 0);
    std::ifstream ef(errPath);
    std::stringstream es;
    es << ef.rdbuf();
    unlink(inPath);
    unlink(errPath);
    if (rc != 0) {
      if (err) *err = "cannot run the mariadb client";
      return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      if (err) *err = es.str();
      return false;
    }
    return true;
  }

  config::Config cfg_;
  bool created_ = false;
};

// env for a server process, with the database settings of c added (DB_HOST … DB_NAME).
inline std::map<std::string, std::string> WithDatabase(const config::Config& c,
                                                       std::map<std::string, std::string> env) {
  env["DB_HOST"] = c.DBHost;
  env["DB_PORT"] = c.DBPort;
  env["DB_USER"] = c.DBUser;
  env["DB_PASS"] = c.DBPass;
  env["DB_NAME"] = c.DBName;
  return env;
}

}  // namespace ht::testutil
