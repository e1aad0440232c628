/*
 * Adapts the WeChat client to the login service's interface. One base client is built without
 * credentials. Each exchange copies it and fills in the app id and secret read from the
 * configuration at that moment.
 */
#include "auth/live_wechat.h"

#include "wechatlogin/wechat.h"

namespace ht::auth {
namespace {

class liveWechat final : public wechatlogin::WechatAPI {
 public:
  explicit liveWechat(std::shared_ptr<config::Config> cfg)
      : cfg_(std::move(cfg)), base_(wechatlogin::NewWechatClient("", "", nullptr)) {}

  Task<Result<std::optional<wechatlogin::WechatSession>>> Code2Session(const Context& ctx,
                                                                       const std::string& code) override {
    // A copy per exchange: the shared client never changes, so concurrent logins need no lock.
    wechatlogin::WechatClient c = *base_;
    const config::WechatSlot::Creds creds = cfg_->Wechat.Get();
    c.AppID = creds.appID;
    c.AppSecret = creds.appSecret;
    co_return co_await c.Code2Session(ctx, code);
  }

 private:
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<const wechatlogin::WechatClient> base_;
};

}  // namespace

bool wechatCredsMissing(const config::WechatSlot::Creds& c) {
  // Example: app id "wx123" with an empty secret counts as missing, and so does the placeholder id
  // with any secret.
  return c.appID.empty() || c.appID == "wx_dev_sandbox" || c.appSecret.empty();
}

std::shared_ptr<wechatlogin::WechatAPI> newLiveWechat(std::shared_ptr<config::Config> cfg) {
  return std::make_shared<liveWechat>(std::move(cfg));
}

}  // namespace ht::auth
