#pragma once
// The answers of the app-facing JSON endpoints: one catalogue of result codes, each answer with its
// HTTP status and message, and the one writer that turns an answer into an envelope.
//
//   if (!taskID) return answer::writeErr(r, answer::BadParam);
//   return answer::writeErr(r, answer::Internal("查询失败"));
//   return answer::writeAnswer(answer::RefreshInvalid, reqID, now);   // server_time set by the caller
//
// One code can carry different messages, and even different statuses, in different areas (1003 is
// 429 for the login limit and 400 for a withdrawal), so answers are named, not looked up by code.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/envelope.h"
#include "http/message.h"

namespace ht::answer {

// Result codes: from 1000 request and business rules, from 2000 authentication, from 9000 the
// server's own failures.
enum Code : int {
  codeOK = 0,
  codeBadParam = 1000,
  codeBelowMinimum = 1001,
  codeRealName = 1002,
  codeTooFrequent = 1003,  // also: withdrawable balance too small
  codeNotFound = 1004,
  codeNotClaimable = 1005,
  codeSignedIn = 1006,
  codeNotEnough = 1007,  // not enough coins; or a task with its own entry
  codeSoldOut = 1008,
  codeNotLoggedIn = 2001,
  codeRefreshInvalid = 2003,
  codeInternal = 9000,
  codeUnavailable = 9001,
};

struct Answer {
  int status;
  int code;
  std::string_view msg;
};

inline constexpr Answer OK{200, codeOK, "ok"};

inline constexpr Answer BadParam{400, codeBadParam, "参数错误"};
inline constexpr Answer BodyUnreadable{400, codeBadParam, "请求体解析失败"};
inline constexpr Answer MissingRefreshToken{400, codeBadParam, "缺少必填字段: refresh_token"};
inline constexpr Answer MissingParamVersion{400, codeBadParam, "缺少必填字段: param_version"};
inline constexpr Answer BadInviteCode{400, codeBadParam, "参数错误: invite_code 必须为 6-8 位字母或数字"};
inline constexpr Answer BelowMinimum{400, codeBelowMinimum, "满 ¥0.3 才可提现"};
inline constexpr Answer RealNameRequired{400, codeRealName, "请先完成实名认证"};
inline constexpr Answer TooFrequent{429, codeTooFrequent, "操作过于频繁，请稍后再试"};
inline constexpr Answer WithdrawableShort{400, codeTooFrequent, "可提现余额不足"};
inline constexpr Answer OverWithdrawable{400, codeTooFrequent, "超出可提现金额"};
inline constexpr Answer TaskNotFound{404, codeNotFound, "任务不存在"};
inline constexpr Answer ItemNotFound{404, codeNotFound, "商品不存在"};
inline constexpr Answer OrderNotFound{404, codeNotFound, "订单不存在"};
inline constexpr Answer NotClaimable{400, codeNotClaimable, "任务不可领取"};
inline constexpr Answer SignedInToday{400, codeSignedIn, "今日已签到"};
inline constexpr Answer WrongEntry{400, codeNotEnough, "请通过任务指定的入口完成"};
inline constexpr Answer NotEnoughCoins{400, codeNotEnough, "金币不足"};
inline constexpr Answer SoldOut{400, codeSoldOut, "商品已售罄"};

inline constexpr Answer NotLoggedIn{401, codeNotLoggedIn, "未登录"};
inline constexpr Answer RefreshInvalid{401, codeRefreshInvalid, "refresh_token 失效，请重新登录"};

inline constexpr Answer AuthFailure{500, codeInternal, "服务暂时不可用，请稍后重试"};
inline constexpr Answer DBUnavailable{503, codeUnavailable, "服务暂不可用，请稍后再试"};
inline constexpr Answer LoginNotWired{503, codeUnavailable, "登录服务未接线（缺 Repo 或微信凭据未配置）"};
inline constexpr Answer RefreshNotWired{503, codeUnavailable, "刷新服务未接线（缺 KV 存储或 JWT 密钥）"};

// 500/9000 in the app API, the message naming the failed step ("查询失败", "扣款失败", ...).
constexpr Answer Internal(std::string_view step) { return {500, codeInternal, step}; }

// The one writer: the envelope of the answer with req_id and server_time as given, data already
// encoded as JSON, retry_after left out when 0.
http::Response writeAnswer(const Answer& a, std::string_view reqID, int64_t serverTime,
                           std::string data = "null", int64_t retryAfter = 0);
// The app handlers' form of an error: req_id from r's X-Request-Id, server_time read now, data null.
http::Response writeErr(const http::Request& r, const Answer& a);
// 200, code 0, "ok" with data.
http::Response writeOK(const http::Request& r, std::string data);
// 503/9001: every handler that needs MySQL answers this when its wiring has no handle.
http::Response writeDBUnavailable(const http::Request& r);

// The HTTP status for a result code of the authentication area (login-service codes, 1003).
int httpStatusForCode(int code);

// 405 with "Allow: POST" and no body: the POST-only endpoints' answer to every other method.
http::Response postOnly();

}  // namespace ht::answer
