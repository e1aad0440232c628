#pragma once
// The one configuration record: defaults by environment, an optional JSON file, environment
// variables (secrets may come from files). Built once at start and shared by pointer.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace ht::config {

// The WeChat app id and secret are the only fields replaced while requests run (from the admin
// console); readers always see a matching pair.
class WechatSlot {
 public:
  struct Creds {
    std::string appID;
    std::string appSecret;
  };
  WechatSlot() = default;
  WechatSlot(const WechatSlot& o) : v_(o.Get()) {}
  WechatSlot& operator=(const WechatSlot& o) {
    Set(o.Get());
    return *this;
  }
  Creds Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return v_;
  }
  void Set(Creds c) {
    std::lock_guard<std::mutex> lock(mu_);
    v_ = std::move(c);
  }
  // Runs fn(Creds&) under the slot's lock: the admin console changes the pair and saves it to the
  // configuration file as one step, so saves never interleave and every reader (the dump
  // included) waits for the step to end.
  template <class F>
  auto Update(F&& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    return fn(v_);
  }

 private:
  mutable std::mutex mu_;
  Creds v_;
};

struct Config {
  std::string AppEnv;
  std::string HTTPPort;
  std::string DBHost;
  std::string DBPort;
  std::string DBName;
  std::string DBUser;
  std::string DBPass;
  std::string RedisAddr;
  std::string RedisPass;
  int64_t RedisDB = 0;
  std::string JwtSecret;
  std::string AIGatewaySecret;
  WechatSlot Wechat;  // WechatAppID, WechatAppSecret
  std::string TakuAppKey;
  std::string TakuAppSecret;
  std::string Domain;
  bool SSLEnabled = false;
  bool UseTunnel = false;
  std::string LogLevel;
  bool RealPayEnabled = false;

  // REAL_PAY_ENABLED as the environment held it when the record was loaded (Validate warns on it).
  std::string realPayEnv;

  std::string WechatAppID() const { return Wechat.Get().appID; }
  std::string WechatAppSecret() const { return Wechat.Get().appSecret; }

  // Start-up warnings about unsafe or missing settings, in a fixed order.
  std::vector<std::string> Validate() const;
  // The masked view served by /debug/config: one entry per field under its JSON key.
  json::Value Sanitized() const;
};

// Reads an environment variable; unset and empty are the same.
using Getenv = std::function<std::string(const std::string&)>;
std::string OSGetenv(const std::string& key);

[[nodiscard]] Result<std::shared_ptr<Config>> Load(const Getenv& getenv = OSGetenv);
Config DefaultConfig(const std::string& env);
// "<empty>", "****" for 1-4 bytes, else first two bytes + "****" + last two bytes.
std::string mask(const std::string& s);

// Per-environment defaults, exposed for the defaults table and its tests.
int64_t redisDBFor(const std::string& env);
std::string domainFor(const std::string& env);
std::string logLevelFor(const std::string& env);

}  // namespace ht::config
