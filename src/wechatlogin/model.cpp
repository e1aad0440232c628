/*
 * Gives the login domain its coded errors and its JSON output. errc wraps a per-code mark error
 * that is kept in one process-wide registry, and CodeOf recovers the code by matching an error's
 * direct cause against those marks. The conflict builders fill a ConflictInfo with fixed texts and
 * three actions, two of them shared. EncodeLoginResult writes the login fields and then, only when
 * one is present, a nested conflict object.
 */
#include "wechatlogin/model.h"

#include <mutex>
#include <utility>

namespace ht::wechatlogin {
namespace {

// One hidden mark per code. An errc error wraps the mark of its code, so an error whose direct
// cause is a mark is a coded error itself, and one that wraps it is not.
struct codeMarks {
  std::mutex mu;
  std::vector<std::pair<int, Error>> marks;
};

codeMarks& marks() {
  static codeMarks m;
  return m;
}

// This is a linear search under the mutex. The first call for a code creates and records its mark,
// and later calls return that same Error, so both errc(2001, ...) constants below share one mark
// and CodeOf gives 2001 for each.
Error markFor(int code) {
  codeMarks& m = marks();
  std::lock_guard<std::mutex> lock(m.mu);
  for (const auto& [c, mark] : m.marks) {
    if (c == code) return mark;
  }
  Error mark = NewError("wechatlogin: code " + std::to_string(code));
  m.marks.emplace_back(code, mark);
  return mark;
}

const Action kApplyRebind{"apply_rebind", "我要换账号", "需要验证手机号，每 30 天一次"};
const Action kCallService{"call_service", "打客服电话", "不会操作可以让客服帮你"};

}  // namespace

Error errc(int code, std::string msg) { return WrapMsg(markFor(code), std::move(msg)); }

int CodeOf(const Error& err) {
  if (!err) return 0;
  Error inner = err.Unwrap();
  // Only a single level of wrapping counts. errc(2006, m) has the mark as its cause, and the mark
  // has no cause. Wrapping that error again puts the errc error in the cause position, and since
  // that error has a cause of its own, the result is -1.
  if (!inner || inner.Unwrap()) return -1;
  codeMarks& m = marks();
  std::lock_guard<std::mutex> lock(m.mu);
  for (const auto& [code, mark] : m.marks) {
    if (Is(inner, mark)) return code;
  }
  return -1;
}

// These run during static initialisation and call marks(), whose function-local static makes the
// registry ready before its first use, whatever the order of translation units.
const Error ErrParamsIncomplete = errc(1000, "参数不完整");
const Error ErrWechatAuthExpired = errc(2001, "微信授权已失效，请重新登录");
const Error ErrNoUnionID = errc(2001, "未获取到 unionid，请确认应用已绑定微信开放平台");
const Error ErrAccountNotFound = errc(2006, "账号不存在");
const Error ErrAccountRestricted = errc(2006, "账号已被限制，如有疑问请拨打客服电话");
const Error ErrDeviceBound = errc(2011, "这台设备已经绑定过其他账号");
const Error ErrAccountMismatch = errc(2012, "这个微信绑定的是另一个账号");

ConflictInfo conflictDeviceBound(int64_t) {
  return ConflictInfo{
      2011,
      "这台手机已经绑定过其他账号了。如果你想换账号，需要先验证手机号后解绑，或联系客服。",
      "",
      {{"login_current", "用已绑定的账号登录", "直接用原来那个微信登录"}, kApplyRebind, kCallService}};
}

ConflictInfo conflictAccountMismatch(int64_t) {
  return ConflictInfo{
      2012,
      "这个微信绑定的是另一个账号，而本机已经绑定了其他账号。",
      "",
      {{"login_current", "用本机的账号登录", "换回本机绑定的那个微信"}, kApplyRebind, kCallService}};
}

void writeLoginFields(json::Writer& w, const LoginResult& r) {
  w.Field("account_id", r.AccountID)
      .Field("identity_id", r.IdentityID)
      .Field("is_new_user", r.IsNewUser)
      .Field("need_bind_phone", r.NeedBindPhone)
      .Field("risk_level", r.RiskLevel)
      .Field("access_token", r.AccessToken)
      .Field("refresh_token", r.RefreshToken)
      .Field("expires_in", r.ExpiresIn);
}

void writeConflict(json::Writer& w, const ConflictInfo& c) {
  w.BeginObject()
      .Field("code", c.Code)
      .Field("message", c.Message)
      .Field("current_account", c.CurrentAccount)
      .Key("actions")
      .BeginArray();
  for (const Action& a : c.Actions) {
    w.BeginObject().Field("type", a.Type).Field("label", a.Label).Field("hint", a.Hint).EndObject();
  }
  w.EndArray().EndObject();
}

std::string EncodeLoginResult(const LoginResult& r) {
  json::Writer w;
  w.BeginObject();
  writeLoginFields(w, r);
  if (r.Conflict) {
    w.Key("conflict");
    writeConflict(w, *r.Conflict);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace ht::wechatlogin
