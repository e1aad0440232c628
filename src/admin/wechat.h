#pragma once
// WeChat settings of the admin console: read them (the secret masked), change them in the
// running configuration record and save them into the configuration file.
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"
#include "http/message.h"

namespace ht::admin {

// "" stays ""; 1 to 4 bytes give "****"; longer secrets their first and last two bytes around "****".
std::string maskSecret(std::string_view s);

// The file the settings are saved into: CONFIG_FILE, or configs/<AppEnv>.json under the working
// directory when that is empty.
std::string wechatConfigPath(const config::Config& cfg, const config::Getenv& getenv = config::OSGetenv);

// Sets "wechat_app_id" and "wechat_app_secret" in the JSON object stored at path (a missing file
// counts as {}; one that exists but cannot be read is an error and stays untouched), keeping
// every other member, and writes it back sorted, indented
// by two spaces, without a final line feed. A new file is 0600; an existing one keeps its mode.
[[nodiscard]] Error persistWechatConfig(const std::string& path, const config::WechatSlot::Creds& creds);

// GET reads the settings, POST changes and saves them; local requests only.
http::Response handleAdminWechatAPI(const http::Request& r, Context& ctx, config::Config& cfg);

}  // namespace ht::admin
