/*
 * Exchanges a WeChat authorization code for a session over HTTP. Code2Session builds the query
 * from the app credentials. get fetches the path on BaseURL, under an optional timeout, and
 * decodes the whole JSON body into an oauth2Resp. Code2Session then turns a nonzero errcode or an
 * empty openid into an error and copies the rest into a WechatSession. Decode failures carry a
 * hint about the body that never shows a body containing "token".
 */
#include "wechatlogin/wechat.h"

#include <cstdlib>

#include "core/json.h"
#include "core/strings.h"

namespace ht::wechatlogin {

// The access-token answer; every key is optional.
struct WechatClient::oauth2Resp {
  int64_t ErrCode = 0;
  std::string ErrMsg;
  std::string AccessToken;
  int64_t ExpiresIn = 0;
  std::string RefreshToken;
  std::string OpenID;
  std::string Scope;
  std::string UnionID;
};

std::shared_ptr<WechatClient> NewWechatClient(std::string appID, std::string appSecret,
                                              std::shared_ptr<http::Outbound> cli) {
  auto c = std::make_shared<WechatClient>();
  c->AppID = std::move(appID);
  c->AppSecret = std::move(appSecret);
  // An empty variable counts as unset. Trailing slashes are stripped so that BaseURL + "/sns/..."
  // never has a doubled slash; a value ending in "//" loses both.
  const char* base = std::getenv("WECHAT_API_BASE_URL");
  c->BaseURL = base && *base ? base : kDefaultWechatAPIBase;
  while (!c->BaseURL.empty() && c->BaseURL.back() == '/') c->BaseURL.pop_back();
  c->HTTP = cli ? std::move(cli) : std::make_shared<http::Outbound>();
  return c;
}

Task<Result<std::optional<WechatSession>>> WechatClient::Code2Session(const Context& ctx,
                                                                      const std::string& code) {
  std::string query = http::EncodeQuery(
      {{"appid", AppID}, {"secret", AppSecret}, {"code", code}, {"grant_type", "authorization_code"}});
  oauth2Resp r;
  Error err = co_await get(ctx, "/sns/oauth2/access_token", query, &r);
  if (err) co_return err;
  // A decoded answer with a nonzero errcode is a failure even though the HTTP exchange succeeded.
  // The error message keeps WeChat's code and text.
  if (r.ErrCode != 0) {
    co_return NewError("wechat oauth2 errcode=" + std::to_string(r.ErrCode) + " errmsg=" + r.ErrMsg);
  }
  if (r.OpenID.empty()) co_return NewError("wechat oauth2 empty openid");
  WechatSession s;
  s.UnionID = std::move(r.UnionID);
  s.OpenID = std::move(r.OpenID);
  s.AccessToken = std::move(r.AccessToken);
  s.RefreshToken = std::move(r.RefreshToken);
  s.ExpiresIn = r.ExpiresIn;
  co_return std::optional<WechatSession>(std::move(s));
}

namespace {

// What a failed decode may show of WeChat's answer: a short start of it, and nothing when it
// carries tokens (the answer holds the user's access and refresh tokens).
std::string bodyHint(std::string_view body) {
  constexpr size_t kShown = 64;
  const std::string size = std::to_string(body.size()) + " bytes";
  // Any occurrence of "token", as in the key access_token, hides the whole body and reports only
  // its size, for example "body: 250 bytes, not shown".
  if (body.find("token") != std::string_view::npos) return "body: " + size + ", not shown";
  return "body=" + LogSnippet(body, kShown);
}

}  // namespace

Task<Error> WechatClient::get(const Context& ctx, const std::string& path, const std::string& query,
                              oauth2Resp* out) {
  // A Timeout of zero or less nanoseconds leaves the caller's deadline as the only one.
  const Context c = Timeout.count() >= 1 ? ctx.WithTimeout(Timeout) : ctx;
  auto resp = co_await HTTP->GetAsync(c, BaseURL + path + "?" + query);
  if (!resp.ok()) co_return resp.error();
  if (resp->readErr) co_return Wrap(resp->readErr, "wechat read");
  // The status is not looked at: WeChat reports failures in the body.
  json::Fields f;
  f.Int("errcode", &out->ErrCode)
      .Str("errmsg", &out->ErrMsg)
      .Str("access_token", &out->AccessToken)
      .Int("expires_in", &out->ExpiresIn)
      .Str("refresh_token", &out->RefreshToken)
      .Str("openid", &out->OpenID)
      .Str("scope", &out->Scope)
      .Str("unionid", &out->UnionID);
  // Mode Whole makes the whole body one JSON value. The error keeps err as its cause but carries a
  // message that adds the body hint.
  if (auto err = f.Decode(resp->body, json::Mode::Whole)) {
    co_return WrapMsg(err, "wechat decode: " + err.message() + " (" + bodyHint(resp->body) + ")");
  }
  co_return Error{};
}

}  // namespace ht::wechatlogin
