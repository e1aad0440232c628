/*
 * Builds the Config in layers. DefaultConfig picks values by APP_ENV (dev when unset), the JSON
 * file named by CONFIG_FILE overwrites them, environment variables override both, and finally
 * RealPayEnabled is forced off outside prod. An unreadable CONFIG_FILE only logs a warning and
 * keeps the earlier layers, but a file that is read and then fails to decode makes Load fail.
 * Validate and Sanitized work on the finished record.
 */
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/read_all.h"
#include "core/strings.h"

namespace ht::config {
namespace {

// Reads a whole file; a missing file, a directory or no permission is an error.
Result<std::string> readFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any process started with exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NewError("open " + path + ": " + ErrnoText(errno));
  std::string out;
  // The descriptor is closed before the result is checked, so it is released on both paths.
  const int err = ReadAll(fd, out);
  ::close(fd);
  if (err != 0) return NewError("read " + path + ": " + ErrnoText(err));
  return out;
}

std::string getenvDefault(const Getenv& getenv, const std::string& k, const std::string& def) {
  // An empty value counts as unset, so it takes the default.
  std::string v = getenv(k);
  return v.empty() ? def : v;
}

// Only the exact text "true" or "1" is true; "TRUE" or "yes" read as false.
bool boolValue(const std::string& v) { return v == "true" || v == "1"; }

// A secret file wins over the plain variable; both win over the file layer and the defaults.
std::string secretValue(const Getenv& getenv, const std::string& key, const std::string& fileKey) {
  // For example, if DB_PASS_FILE names a file holding "abc\n", the value is "abc". An unreadable
  // file, or one holding only whitespace, falls back to DB_PASS.
  std::string path = getenv(fileKey);
  if (!path.empty()) {
    auto content = readFile(path);
    if (!content.ok()) {
      log::Printf("WARN: 配置了 {}={} 但读取失败（{}），将尝试回退到环境变量 {}", fileKey, path,
                  content.error().message(), key);
    } else {
      std::string_view v = TrimSpace(*content);
      if (!v.empty()) return std::string(v);
    }
  }
  return getenv(key);
}

// An empty value never clears a field, so the environment cannot blank out a default or a file
// value.
void setIf(std::string& field, const std::string& v) {
  if (!v.empty()) field = v;
}

void overrideFromEnv(Config& c, const Getenv& getenv) {
  setIf(c.HTTPPort, getenv("PORT"));
  setIf(c.DBHost, getenv("DB_HOST"));
  setIf(c.DBPort, getenv("DB_PORT"));
  setIf(c.DBName, getenv("DB_NAME"));
  setIf(c.DBUser, getenv("DB_USER"));
  setIf(c.DBPass, secretValue(getenv, "DB_PASS", "DB_PASS_FILE"));
  setIf(c.RedisAddr, getenv("REDIS_ADDR"));
  setIf(c.RedisPass, secretValue(getenv, "REDIS_PASS", "REDIS_PASS_FILE"));
  if (std::string v = getenv("REDIS_DB"); !v.empty()) {
    // A REDIS_DB that fails to parse is ignored silently, and the earlier value stays.
    if (auto n = ParseInt(v); n.ok()) c.RedisDB = *n;
  }
  setIf(c.JwtSecret, secretValue(getenv, "JWT_SECRET", "JWT_SECRET_FILE"));
  setIf(c.AIGatewaySecret, secretValue(getenv, "AI_GATEWAY_SECRET", "AI_GATEWAY_SECRET_FILE"));
  // The pair is copied out, edited and stored back with one Set, so readers see either the old
  // pair or the new one.
  auto wx = c.Wechat.Get();
  setIf(wx.appID, getenv("WECHAT_APP_ID"));
  setIf(wx.appSecret, secretValue(getenv, "WECHAT_APP_SECRET", "WECHAT_APP_SECRET_FILE"));
  c.Wechat.Set(wx);
  setIf(c.TakuAppKey, getenv("TAKU_APP_KEY"));
  setIf(c.TakuAppSecret, secretValue(getenv, "TAKU_APP_SECRET", "TAKU_APP_SECRET_FILE"));
  setIf(c.Domain, getenv("DOMAIN"));
  if (std::string v = getenv("SSL_ENABLED"); !v.empty()) c.SSLEnabled = boolValue(v);
  if (std::string v = getenv("USE_TUNNEL"); !v.empty()) c.UseTunnel = boolValue(v);
  setIf(c.LogLevel, getenv("LOG_LEVEL"));
  // The raw text is kept even when empty, and before Load's prod gate, so Validate can still see
  // what was asked for.
  c.realPayEnv = getenv("REAL_PAY_ENABLED");
  if (!c.realPayEnv.empty()) c.RealPayEnabled = boolValue(c.realPayEnv);
}

// The file layer: one JSON object, keys matched without regard to case.
Error decodeFile(const std::string& text, Config& c) {
  // The file's app id and secret land in this copy and reach the slot together at the Set below.
  // If Bind fails, the slot keeps its previous pair.
  auto wx = c.Wechat.Get();
  json::Fields f;
  f.Str("app_env", &c.AppEnv)
      .Str("http_port", &c.HTTPPort)
      .Str("db_host", &c.DBHost)
      .Str("db_port", &c.DBPort)
      .Str("db_name", &c.DBName)
      .Str("db_user", &c.DBUser)
      .Secret("db_pass", &c.DBPass)
      .Str("redis_addr", &c.RedisAddr)
      .Secret("redis_pass", &c.RedisPass)
      .Int("redis_db", &c.RedisDB)
      .Secret("jwt_secret", &c.JwtSecret)
      .Secret("ai_gateway_secret", &c.AIGatewaySecret)
      .Str("wechat_app_id", &wx.appID)
      .Secret("wechat_app_secret", &wx.appSecret)
      .Str("taku_app_key", &c.TakuAppKey)
      .Secret("taku_app_secret", &c.TakuAppSecret)
      .Str("domain", &c.Domain)
      .Bool("ssl_enabled", &c.SSLEnabled)
      .Bool("use_tunnel", &c.UseTunnel)
      .Str("log_level", &c.LogLevel)
      .Bool("real_pay_enabled", &c.RealPayEnabled);
  auto v = json::Parse(text, json::Mode::Whole);
  if (!v.ok()) return v.error();
  // Bind takes null as nothing set and refuses any other value that is not an object.
  if (auto err = f.Bind(*v)) return err;
  c.Wechat.Set(wx);
  return {};
}

}  // namespace

std::string OSGetenv(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  return v ? v : "";
}

int64_t redisDBFor(const std::string& env) {
  // dev and any unknown environment use database 0.
  if (env == "test") return 1;
  if (env == "pre") return 2;
  if (env == "prod") return 3;
  return 0;
}

std::string domainFor(const std::string& env) {
  if (env == "test") return "api-test.hollowtide.app";
  if (env == "pre") return "api-pre.hollowtide.app";
  if (env == "prod") return "api.hollowtide.app";
  // Any environment other than test, pre or prod gets the localhost domain.
  return "api.hollowtide.localhost";
}

// For example, test, pre and unknown names all get "info".
std::string logLevelFor(const std::string& env) {
  if (env == "dev") return "debug";
  if (env == "prod") return "warn";
  return "info";
}

Config DefaultConfig(const std::string& env) {
  Config c;
  c.AppEnv = env;
  c.HTTPPort = "8080";
  c.DBHost = "127.0.0.1";
  c.DBPort = "3306";
  // For example, APP_ENV=test gives "app_test".
  c.DBName = "app_" + env;
  c.DBUser = "hollowtide";
  c.RedisAddr = "127.0.0.1:6379";
  c.RedisDB = redisDBFor(env);
  c.Wechat.Set({"wx_dev_sandbox", ""});
  c.TakuAppKey = "mediation_dummy1";
  c.Domain = domainFor(env);
  // TLS is on by default only in pre and prod.
  c.SSLEnabled = env == "pre" || env == "prod";
  c.UseTunnel = false;
  c.LogLevel = logLevelFor(env);
  c.RealPayEnabled = false;
  return c;
}

Result<std::shared_ptr<Config>> Load(const Getenv& getenv) {
  std::string env = getenvDefault(getenv, "APP_ENV", "dev");
  auto cfg = std::make_shared<Config>(DefaultConfig(env));
  if (std::string path = getenv("CONFIG_FILE"); !path.empty()) {
    auto text = readFile(path);
    if (!text.ok()) {
      log::Printf("WARN: CONFIG_FILE={} 读取失败，回落默认配置: {}", path, text.error().message());
    } else if (auto err = decodeFile(*text, *cfg)) {
      return err;
    }
  }
  // The environment is applied after the file, so it wins over it.
  overrideFromEnv(*cfg, getenv);
  // Real payouts are a production-only switch, whatever the file or the environment said.
  if (cfg->AppEnv != "prod") cfg->RealPayEnabled = false;
  return cfg;
}

std::vector<std::string> Config::Validate() const {
  std::vector<std::string> w;
  // This checks the raw environment text, because Load has already forced RealPayEnabled to false
  // outside prod.
  if (AppEnv != "prod" && (realPayEnv == "true" || realPayEnv == "1")) {
    w.emplace_back("RealPayEnabled 在非 prod 环境被设为 true，已强制拒绝真实打款（资金安全闸门）");
  }
  // Missing secrets are reported only for pre and prod.
  if (AppEnv == "pre" || AppEnv == "prod") {
    if (JwtSecret.empty()) w.emplace_back("JWT_SECRET 未设置");
    if (DBPass.empty()) w.emplace_back("DB_PASS 未设置");
  }
  return w;
}

std::string mask(const std::string& s) {
  if (s.empty()) return "<empty>";
  // For example, "abcdef" becomes "ab****ef", and "abcd" becomes "****".
  if (s.size() <= 4) return "****";
  return s.substr(0, 2) + "****" + s.substr(s.size() - 2);
}

json::Value Config::Sanitized() const {
  json::Value m;
  m.kind = json::Value::Kind::Object;
  auto str = [&](const char* k, const std::string& v) {
    json::Value x;
    x.kind = json::Value::Kind::String;
    x.text = v;
    m.members.emplace_back(k, std::move(x));
  };
  auto boolean = [&](const char* k, bool v) {
    json::Value x;
    x.kind = json::Value::Kind::Bool;
    x.boolean = v;
    m.members.emplace_back(k, std::move(x));
  };
  auto wx = Wechat.Get();
  str("app_env", AppEnv);
  str("http_port", HTTPPort);
  str("db_host", DBHost);
  str("db_port", DBPort);
  str("db_name", DBName);
  str("db_user", DBUser);
  str("db_pass", mask(DBPass));
  str("redis_addr", RedisAddr);
  str("redis_pass", mask(RedisPass));
  json::Value db;
  // Emitted as a JSON number, with its decimal text as the value.
  db.kind = json::Value::Kind::Number;
  db.text = std::to_string(RedisDB);
  m.members.emplace_back("redis_db", std::move(db));
  str("jwt_secret", mask(JwtSecret));
  str("ai_gateway_secret", mask(AIGatewaySecret));
  str("wechat_app_id", wx.appID);
  str("wechat_app_secret", mask(wx.appSecret));
  str("taku_app_key", TakuAppKey);
  str("taku_app_secret", mask(TakuAppSecret));
  str("domain", Domain);
  boolean("ssl_enabled", SSLEnabled);
  boolean("use_tunnel", UseTunnel);
  str("log_level", LogLevel);
  // Shows the value after Load's prod gate.
  boolean("real_pay_enabled", RealPayEnabled);
  return m;
}

}  // namespace ht::config
