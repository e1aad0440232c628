/*
 * Exercises the in-memory auth repository: registration, device binding, lookups by union or open
 * id, login-time updates and restore. One counter numbers accounts, identities and bindings alike,
 * starting at 2. Lookups hand back copies, so changing them leaves stored rows alone. RunBlocking
 * drives each asynchronous call to completion, and an Error that converts to false means success.
 */
#include "authapp/mem_repo.h"

#include <gtest/gtest.h>

#include "core/loop.h"

namespace ht::authapp {
namespace {

using wechatlogin::Account;
using wechatlogin::DeviceBinding;
using wechatlogin::Identity;

const Context bg = Context::Background();

// Fills only the fields that lookups need. Account fields stay default, so the account's Status
// stays 0.
void registerUser(memAuthRepo& r, const std::string& unionID, const std::string& device, Account* a,
                  Identity* i, DeviceBinding* b) {
  i->UnionID = unionID;
  i->OpenID = "o-" + unionID;
  i->Status = 1;
  b->DeviceFP = device;
  b->Status = 1;
  ASSERT_FALSE(RunBlocking(r.CreateAccountWithIdentityAndBinding(bg, a, i, b)));
}

TEST(MemAuthRepo, OneCounterStartingAtTwo) {
  auto r = newMemAuthRepo();
  Account a;
  Identity i;
  DeviceBinding b;
  i.ID = 99;  // always freshly allocated
  registerUser(*r, "u", "d", &a, &i, &b);
  // One counter: the account takes 2, the identity 3, the binding 4, and the later BindDevice gets
  // 5.
  EXPECT_EQ(a.ID, 2);
  EXPECT_EQ(i.ID, 3);
  EXPECT_EQ(b.ID, 4);
  EXPECT_EQ(i.AccountID, 2);
  EXPECT_EQ(b.AccountID, 2);
  DeviceBinding more;
  more.DeviceFP = "d2";
  more.AccountID = 2;
  more.Status = 1;
  ASSERT_FALSE(RunBlocking(r->BindDevice(bg, &more)));
  EXPECT_EQ(more.ID, 5);
  EXPECT_EQ((*RunBlocking(r->FindValidBindingByDevice(bg, "d2")))->AccountID, 2);
}

TEST(MemAuthRepo, HandsOutCopies) {
  auto r = newMemAuthRepo();
  Account a;
  Identity i;
  DeviceBinding b;
  registerUser(*r, "u", "d", &a, &i, &b);
  auto found = *RunBlocking(r->FindIdentityByUnionID(bg, "u"));
  found->Status = 2;
  EXPECT_EQ((*RunBlocking(r->FindIdentityByOpenID(bg, "o-u")))->Status, 1);
  auto acc = *RunBlocking(r->GetAccount(bg, a.ID));
  acc->Status = 3;
  // The value is 0, not 3: the change went to a copy, and registerUser never set the account's
  // Status.
  EXPECT_EQ((*RunBlocking(r->GetAccount(bg, a.ID)))->Status, 0);
}

TEST(MemAuthRepo, LookupsAndUpdates) {
  auto r = newMemAuthRepo();
  Account a1, a2;
  Identity i1, i2;
  DeviceBinding b1, b2;
  registerUser(*r, "same", "d1", &a1, &i1, &b1);
  registerUser(*r, "same", "d2", &a2, &i2, &b2);
  // Two identities may share a union id: the newest is found, unless only an older one is linked.
  EXPECT_EQ((*RunBlocking(r->FindIdentityByUnionID(bg, "same")))->ID, i2.ID);
  i2.Status = 2;
  Account a3;
  DeviceBinding b3;
  i2.UnionID = "same";
  // i2 is reused with Status 2 and gets a new id. The Status 1 records from the first two
  // registrations still win both lookups below.
  ASSERT_FALSE(RunBlocking(r->CreateAccountWithIdentityAndBinding(bg, &a3, &i2, &b3)));  // a third, unlinked
  EXPECT_EQ((*RunBlocking(r->FindIdentityByUnionID(bg, "same")))->Status, 1);
  EXPECT_EQ((*RunBlocking(r->FindIdentityByOpenID(bg, "o-same")))->Status, 1);
  // Union ids match case-sensitively.
  EXPECT_FALSE(RunBlocking(r->FindIdentityByUnionID(bg, "SAME"))->has_value());

  DeviceBinding revoked;
  revoked.DeviceFP = "d3";
  revoked.Status = 0;
  ASSERT_FALSE(RunBlocking(r->BindDevice(bg, &revoked)));
  // Status 0 keeps a binding out of FindValidBindingByDevice even though the insert succeeded.
  EXPECT_FALSE(RunBlocking(r->FindValidBindingByDevice(bg, "d3"))->has_value());

  const auto at = SysClock::time_point(std::chrono::seconds(1'800'000'000));
  // The open-id lookup picks the identity that is touched next, so the read-back below sees the
  // new time.
  const int64_t linked = (*RunBlocking(r->FindIdentityByOpenID(bg, "o-same")))->ID;
  ASSERT_FALSE(RunBlocking(r->TouchIdentityLogin(bg, linked, at)));
  ASSERT_FALSE(RunBlocking(r->TouchDeviceLogin(bg, b1.ID, at)));
  EXPECT_EQ((*RunBlocking(r->FindIdentityByOpenID(bg, "o-same")))->LastLoginAt, at);
  EXPECT_EQ((*RunBlocking(r->FindValidBindingByDevice(bg, "d1")))->LastLoginAt, at);

  // Ids that do not exist change nothing and are no error.
  EXPECT_FALSE(RunBlocking(r->RestoreIdentity(bg, 12345)));
  EXPECT_FALSE(RunBlocking(r->TouchIdentityLogin(bg, 12345, at)));
  EXPECT_FALSE(RunBlocking(r->TouchDeviceLogin(bg, 12345, at)));
  EXPECT_FALSE(RunBlocking(r->GetAccount(bg, 12345))->has_value());
}

// An identity registered with Status 2 keeps that status until RestoreIdentity sets it to 1.
TEST(MemAuthRepo, RestoreSetsStatusOne) {
  auto r = newMemAuthRepo();
  Account a;
  Identity i;
  DeviceBinding b;
  i.UnionID = "v";
  i.Status = 2;
  ASSERT_FALSE(RunBlocking(r->CreateAccountWithIdentityAndBinding(bg, &a, &i, &b)));
  EXPECT_EQ((*RunBlocking(r->FindIdentityByUnionID(bg, "v")))->Status, 2);
  ASSERT_FALSE(RunBlocking(r->RestoreIdentity(bg, i.ID)));
  EXPECT_EQ((*RunBlocking(r->FindIdentityByUnionID(bg, "v")))->Status, 1);
}

}  // namespace
}  // namespace ht::authapp
