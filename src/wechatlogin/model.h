#pragma once
// The login domain's records and its coded refusals.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timeutil.h"

namespace ht::wechatlogin {

// The zero time_point stands for "no time".
using Time = SysClock::time_point;

struct Account {
  int64_t ID = 0;
  int Status = 0;  // 1 normal; 2 and 3 restricted
  int RiskLevel = 0;
  std::string PhoneHash;  // empty: no phone bound
  int Realname = 0;
  Time RegAt{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// A WeChat user through which an account is reached.
struct Identity {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::string Provider;
  std::string UnionID;
  std::string OpenID;
  std::string Nickname;
  std::string Avatar;
  int Role = 0;
  int Status = 0;  // 1 linked; 2 unlinked (restorable)
  Time LinkedAt{};
  Time LastLoginAt{};
};

// A phone bound to one account; only bindings with Status 1 count.
struct DeviceBinding {
  int64_t ID = 0;
  std::string DeviceFP;
  int64_t AccountID = 0;
  Time BindAt{};
  Time LastLoginAt{};
  int ChangeCount = 0;
  std::optional<Time> LastChangeAt;
  int Status = 0;
};

// What the WeChat code exchange yields; login reads only the two ids.
struct WechatSession {
  std::string UnionID;
  std::string OpenID;
  std::string SessionKey;
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;
};

struct Action {
  std::string Type;
  std::string Label;
  std::string Hint;
};

struct ConflictInfo {
  int Code = 0;
  std::string Message;
  std::string CurrentAccount;
  std::vector<Action> Actions;
};

struct LoginResult {
  int64_t AccountID = 0;
  int64_t IdentityID = 0;
  bool IsNewUser = false;
  bool NeedBindPhone = false;
  int RiskLevel = 0;
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;
  std::optional<ConflictInfo> Conflict;  // left out of the JSON when absent
};

// Writes the members of a LoginResult without Conflict into an open object, so callers can
// append members of their own.
void writeLoginFields(json::Writer& w, const LoginResult& r);
void writeConflict(json::Writer& w, const ConflictInfo& c);
std::string EncodeLoginResult(const LoginResult& r);

// A coded refusal: its message is msg alone, and CodeOf gives code for it (not for an error that
// wraps it). Meant for namespace-scope constants like the ones below.
[[nodiscard]] Error errc(int code, std::string msg);
// 0 for no error, the code of an error made by errc, -1 for anything else.
[[nodiscard]] int CodeOf(const Error& err);

extern const Error ErrParamsIncomplete;   // 1000 "参数不完整"
extern const Error ErrWechatAuthExpired;  // 2001 "微信授权已失效，请重新登录"
extern const Error ErrNoUnionID;  // 2001 "未获取到 unionid，请确认应用已绑定微信开放平台"
extern const Error ErrAccountNotFound;    // 2006 "账号不存在"
extern const Error ErrAccountRestricted;  // 2006 "账号已被限制，如有疑问请拨打客服电话"
extern const Error ErrDeviceBound;        // 2011 "这台设备已经绑定过其他账号"
extern const Error ErrAccountMismatch;    // 2012 "这个微信绑定的是另一个账号"

// The conflicts offered to the app. The bound account is known here, but what to show of it is
// not settled, so CurrentAccount stays empty.
ConflictInfo conflictDeviceBound(int64_t boundAccountID);
ConflictInfo conflictAccountMismatch(int64_t boundAccountID);

}  // namespace ht::wechatlogin
