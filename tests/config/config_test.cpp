/*
 * Tests of configuration loading. Load reads variables through the lookup function an Env
 * supplies. When CONFIG_FILE names a file, its JSON is laid over the defaults of the environment
 * the variables start with, and Validate then lists the warnings. Files made by tempFile last
 * until the program exits, and a LogCapture holds the log lines written while it lives, so tests
 * can count warnings. Further tests cover mask, the sanitized dump and the WeChat credential slot.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"

namespace ht::config {
namespace {

// Variable table for Load. A name missing from the map reads as an empty string, so an unset
// variable and an empty one look the same.
struct Env {
  std::map<std::string, std::string> vars;
  // The returned function captures this, so the Env must outlive every call made through it.
  Getenv fn() const {
    return [this](const std::string& k) {
      auto it = vars.find(k);
      return it == vars.end() ? std::string() : it->second;
    };
  }
};

// The files tempFile made, removed when the test program ends (a test hands their paths on by value).
struct TempFiles {
  std::vector<std::string> paths;
  ~TempFiles() {
    for (const auto& p : paths) unlink(p.c_str());
  }
};

// mkstemp fills in the XXXXXX of path in place. The file is then rewritten by name and its path
// recorded for removal at exit.
std::string tempFile(const std::string& content) {
  // Static, so its destructor runs once when the program ends and removes every file made by any
  // test.
  static TempFiles made;
  char path[] = "/tmp/ht-config-XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  std::ofstream(path) << content;
  made.paths.emplace_back(path);
  return path;
}

// While it is alive, each log line lands in lines. The destructor passes nullptr to clear the test
// sink.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    log::SetSinkForTest([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~LogCapture() { log::SetSinkForTest(nullptr); }
};

TEST(ConfigLoad, DevDefaultsWithNoVariables) {
  Env env;
  auto c = Load(env.fn());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->AppEnv, "dev");
  EXPECT_EQ((*c)->DBName, "app_dev");
  EXPECT_EQ((*c)->RedisDB, 0);
  EXPECT_EQ((*c)->LogLevel, "debug");
  EXPECT_FALSE((*c)->SSLEnabled);
  EXPECT_FALSE((*c)->RealPayEnabled);
  EXPECT_EQ((*c)->HTTPPort, "8080");
  EXPECT_EQ((*c)->WechatAppID(), "wx_dev_sandbox");
  EXPECT_TRUE((*c)->Validate().empty());
}

// REAL_PAY_ENABLED is kept only under prod. "true" under test is refused with a warning, while
// "yes" never counts as true, so no warning appears. A file setting real_pay_enabled without
// app_env stays dev and is turned off silently.
TEST(ConfigLoad, LayeringAndRealPayGate) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::string file;  // file content; empty means no CONFIG_FILE
    bool realPay;
    std::vector<std::string> warnings;
  } cases[] = {
      {"prod real pay",
       {{"APP_ENV", "prod"}, {"REAL_PAY_ENABLED", "1"}},
       "",
       true,
       {"JWT_SECRET 未设置", "DB_PASS 未设置"}},
      {"test real pay refused",
       {{"APP_ENV", "test"}, {"REAL_PAY_ENABLED", "true"}},
       "",
       false,
       {"RealPayEnabled 在非 prod 环境被设为 true，已强制拒绝真实打款（资金安全闸门）"}},
      {"test yes is false", {{"APP_ENV", "test"}, {"REAL_PAY_ENABLED", "yes"}}, "", false, {}},
      {"file decides prod",
       {},
       R"({"app_env":"prod","real_pay_enabled":true})",
       true,
       {"JWT_SECRET 未设置", "DB_PASS 未设置"}},
      {"file real pay off silently", {}, R"({"real_pay_enabled":true})", false, {}},
  };
  for (auto& c : cases) {
    Env env{c.vars};
    if (!c.file.empty()) env.vars["CONFIG_FILE"] = tempFile(c.file);
    auto cfg = Load(env.fn());
    ASSERT_TRUE(cfg.ok()) << c.name;
    EXPECT_EQ((*cfg)->RealPayEnabled, c.realPay) << c.name;
    EXPECT_EQ((*cfg)->Validate(), c.warnings) << c.name;
  }
}

TEST(ConfigLoad, FileKeepsDefaultsOfStartEnvironment) {
  // The file's APP_ENV (capitals) makes it prod, yet LogLevel keeps dev's "debug" because defaults
  // were chosen before the file was read. A null Redis_DB keeps dev's 0 rather than prod's 3, and
  // for a repeated db_name the last value wins.
  Env env{{{"CONFIG_FILE", tempFile(R"({"APP_ENV":"prod","Redis_DB":null,"db_name":"a","db_name":"b"})")}}};
  auto c = Load(env.fn());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->AppEnv, "prod");
  EXPECT_EQ((*c)->RedisDB, 0);
  EXPECT_EQ((*c)->LogLevel, "debug");
  EXPECT_EQ((*c)->DBName, "b");
}

TEST(ConfigLoad, BadFilesFailAndUnreadableFilesWarn) {
  // Each fails Load: empty text, a non-object top level, a wrong JSON type for a field, a fraction
  // for an integer, or a cut-off object. A missing file, below, only warns.
  for (const char* bad : {"", "[]", "\"x\"", R"({"redis_db":"1"})", R"({"redis_db":1.5})", R"({"db_host":5})",
                          R"({"ssl_enabled":"true"})", "{"}) {
    Env env{{{"CONFIG_FILE", tempFile(bad)}}};
    EXPECT_FALSE(Load(env.fn()).ok()) << bad;
  }
  LogCapture logs;
  Env env{{{"CONFIG_FILE", "/nonexistent/cfg.json"}, {"PORT", "9000"}}};
  auto c = Load(env.fn());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->HTTPPort, "9000");
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_EQ(logs.lines[0].rfind("WARN: CONFIG_FILE=/nonexistent/cfg.json 读取失败，回落默认配置: ", 0), 0u);
}

TEST(ConfigLoad, SecretFilesAndScalars) {
  LogCapture logs;
  // A secret file wins over its variable, with the trailing newline dropped. A file holding only
  // white space counts as empty, so JWT_SECRET is used. An unreadable REDIS_PASS_FILE logs the one
  // warning and falls back. A bad REDIS_DB, an empty PORT and "TRUE" all keep their defaults.
  Env env{{{"DB_PASS_FILE", tempFile("s3cret\n")},
           {"DB_PASS", "plain"},
           {"JWT_SECRET_FILE", tempFile(" \n\t")},
           {"JWT_SECRET", "jwt-plain"},
           {"REDIS_PASS_FILE", "/nonexistent/redis"},
           {"REDIS_PASS", "rp"},
           {"REDIS_DB", "word"},
           {"PORT", ""},
           {"SSL_ENABLED", "TRUE"},
           {"USE_TUNNEL", "1"}}};
  auto c = Load(env.fn());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->DBPass, "s3cret");
  EXPECT_EQ((*c)->JwtSecret, "jwt-plain");
  EXPECT_EQ((*c)->RedisPass, "rp");
  EXPECT_EQ((*c)->RedisDB, 0);
  EXPECT_EQ((*c)->HTTPPort, "8080");
  EXPECT_FALSE((*c)->SSLEnabled);
  EXPECT_TRUE((*c)->UseTunnel);
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_EQ(logs.lines[0].rfind("WARN: 配置了 REDIS_PASS_FILE=/nonexistent/redis 但读取失败（", 0), 0u);
  EXPECT_NE(logs.lines[0].find("），将尝试回退到环境变量 REDIS_PASS"), std::string::npos);

  // A negative REDIS_DB is taken as it is.
  Env neg{{{"REDIS_DB", "-1"}}};
  EXPECT_EQ((*Load(neg.fn()))->RedisDB, -1);
}

TEST(ConfigMask, Lengths) {
  // Up to four bytes are starred whole. Longer values keep two bytes at each end, so "abcde"
  // becomes "ab****de".
  EXPECT_EQ(mask(""), "<empty>");
  EXPECT_EQ(mask("abcd"), "****");
  EXPECT_EQ(mask("abcde"), "ab****de");
  EXPECT_EQ(mask("中文"), "\xe4\xb8****\x96\x87");  // bytes, not characters
}

TEST(ConfigSanitized, DumpShape) {
  Config c = DefaultConfig("prod");
  c.JwtSecret = "0123456789";
  json::Writer w("  ");
  w.Dom(c.Sanitized());
  const std::string& s = w.str();
  EXPECT_EQ(s.rfind("{\n  \"ai_gateway_secret\": \"\\u003cempty\\u003e\",\n  \"app_env\": \"prod\",", 0), 0u);
  EXPECT_NE(s.find("\"jwt_secret\": \"01****89\""), std::string::npos);
  EXPECT_NE(s.find("\"redis_db\": 3,"), std::string::npos);
  EXPECT_NE(s.find("\"ssl_enabled\": true,"), std::string::npos);
  const std::string tail = "\"wechat_app_secret\": \"\\u003cempty\\u003e\"\n}";
  EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
  EXPECT_EQ(c.Sanitized().members.size(), 21u);
}

// The admin console saves the pair to a file (with an fsync) inside Update; every login and the
// dump read the pair meanwhile and must not wait for the disk.
TEST(WechatSlot, ReadersSeeTheNewPairWhileItIsSaved) {
  WechatSlot slot;
  slot.Set({"wx_old", "old-secret"});
  WechatSlot::Creds seen, saved;
  // Update applies the mutation before calling save and returns the save's string, which is why
  // saved and seen both hold wx_new.
  std::string result = slot.Update(
      [](WechatSlot::Creds& c) {
        c.appID = "wx_new";
        c.appSecret = "new-secret";
      },
      [&](const WechatSlot::Creds& c) {
        saved = c;
        // Finishes only if a reader gets the pair while this save is still running.
        std::thread reader([&] { seen = slot.Get(); });
        reader.join();
        return std::string("save failed");
      });
  EXPECT_EQ(result, "save failed");
  EXPECT_EQ(saved.appID, "wx_new");
  EXPECT_EQ(seen.appID, "wx_new");
  EXPECT_EQ(seen.appSecret, "new-secret");
  // A failed save leaves the new pair in effect.
  EXPECT_EQ(slot.Get().appSecret, "new-secret");
}

}  // namespace
}  // namespace ht::config
