#include "wechatlogin/model.h"

#include <gtest/gtest.h>

namespace ht::wechatlogin {
namespace {

TEST(CodeOf, RecognisesOnlyTheCodedErrorItself) {
  Error own = errc(2011, "x");
  EXPECT_EQ(CodeOf(Error{}), 0);
  EXPECT_EQ(CodeOf(own), 2011);
  EXPECT_EQ(own.message(), "x");
  EXPECT_EQ(CodeOf(ErrParamsIncomplete), 1000);
  EXPECT_EQ(CodeOf(ErrNoUnionID), 2001);
  EXPECT_EQ(CodeOf(ErrAccountRestricted), 2006);
  EXPECT_EQ(CodeOf(ErrAccountMismatch), 2012);
  // Wrapping a coded error with context gives -1, just as a plain error does, so callers must not
  // wrap an error whose code they want kept.
  EXPECT_EQ(CodeOf(Wrap(own, "ctx")), -1);
  EXPECT_EQ(CodeOf(NewError("plain")), -1);
  EXPECT_EQ(CodeOf(WrapMsg(NewError("cause"), "wrapped: cause")), -1);
  // Two coded errors with one code are still two errors.
  EXPECT_FALSE(Is(errc(2011, "x"), own));
}

TEST(LoginResultJSON, ConflictOnlyWhenPresent) {
  LoginResult r{7, 8, true, true, 0, "a<b", "r", 7200, std::nullopt};
  EXPECT_EQ(EncodeLoginResult(r),
            R"({"account_id":7,"identity_id":8,"is_new_user":true,"need_bind_phone":true,"risk_level":0,)"
            R"("access_token":"a\u003cb","refresh_token":"r","expires_in":7200})");
  // A default LoginResult still writes every field with its zero value; only the conflict object
  // is added, and it appears last.
  LoginResult c;
  c.Conflict = ConflictInfo{2011, "m", "", {{"t", "l", "h"}}};
  EXPECT_EQ(EncodeLoginResult(c),
            R"({"account_id":0,"identity_id":0,"is_new_user":false,"need_bind_phone":false,"risk_level":0,)"
            R"("access_token":"","refresh_token":"","expires_in":0,"conflict":{"code":2011,"message":"m",)"
            R"("current_account":"","actions":[{"type":"t","label":"l","hint":"h"}]}})");
}

}  // namespace
}  // namespace ht::wechatlogin
