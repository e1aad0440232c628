#pragma once
// The WeChat open-platform OAuth client: exchanges the code the app got from WeChat for the
// user's open id and union id.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/outbound.h"
#include "wechatlogin/service.h"

namespace ht::wechatlogin {

// The open-platform API host; WECHAT_API_BASE_URL overrides it (tests point it at a local fake).
constexpr const char* kDefaultWechatAPIBase = "https://api.weixin.qq.com";

class WechatClient final : public WechatAPI {
 public:
  std::string AppID;
  std::string AppSecret;
  std::string BaseURL;  // scheme and host, without a trailing slash
  std::shared_ptr<http::Outbound> HTTP;
  // Deadline of one exchange; zero or less leaves only the caller's.
  std::chrono::nanoseconds Timeout{std::chrono::seconds(5)};

  [[nodiscard]] Task<Result<std::optional<WechatSession>>> Code2Session(const Context& ctx,
                                                                        const std::string& code) override;

 private:
  struct oauth2Resp;
  [[nodiscard]] Task<Error> get(const Context& ctx, const std::string& path, const std::string& query,
                                oauth2Resp* out);
};

// Copies the credentials (later configuration changes do not reach the client). A null cli gets
// a client of its own. The base URL comes from WECHAT_API_BASE_URL when that is set.
[[nodiscard]] std::shared_ptr<WechatClient> NewWechatClient(std::string appID, std::string appSecret,
                                                            std::shared_ptr<http::Outbound> cli);

}  // namespace ht::wechatlogin
