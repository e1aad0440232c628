#pragma once
// The WeChat exchange as the login service uses it: the app id and secret are read from the
// configuration record at each exchange, so settings saved in the admin console reach the next
// login without a restart.
#include <memory>

#include "config/config.h"
#include "wechatlogin/service.h"

namespace ht::auth {

// True when the app id is empty or the built-in placeholder "wx_dev_sandbox", or the secret is
// empty: WeChat would refuse every exchange.
bool wechatCredsMissing(const config::WechatSlot::Creds& c);

[[nodiscard]] std::shared_ptr<wechatlogin::WechatAPI> newLiveWechat(std::shared_ptr<config::Config> cfg);

}  // namespace ht::auth
