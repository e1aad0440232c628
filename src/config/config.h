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
  // The admin console's change: change(Creds&) edits the pair, which every reader sees at once,
  // then save(const Creds&) stores that pair (in the configuration file) and its result is
  // returned; a failed save leaves the new pair in effect. One change-and-save runs at a time, so
  // saves never interleave and the last one saved is the pair in effect. The pair's own lock is
  // held only to edit and copy it: readers (the dump, every login) never wait for the file.
  // Lock order: the save lock, then the pair's lock.
  template <class Change, class Save>
  auto Update(Change&& change, Save&& save) {
    std::lock_guard<std::mutex> saving(saveMu_);
    Creds now;
    {
      std::lock_guard<std::mutex> lock(mu_);
      change(v_);
      now = v_;
    }
    return save(static_cast<const Creds&>(now));
  }

 private:
  mutable std::mutex mu_;
  std::mutex saveMu_;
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
