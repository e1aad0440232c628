#include "wechatlogin/service.h"

#include <utility>

namespace ht::wechatlogin {

// Where the decision tree ended: an answer, the account and identity to issue tokens for, or
// the point past which it may only go while holding the locks.
struct Service::decision {
  enum class Kind { done, settled, needLock };
  Kind kind = Kind::done;
  LoginOutcome done;
  Account account;
  Identity identity;
  bool isNew = false;

  static decision fail(Error err) {
    decision d;
    d.done.err = std::move(err);
    return d;
  }
  static decision conflict(ConflictInfo info, const Error& err) {
    decision d;
    d.done.result = LoginResult{};
    d.done.result->Conflict = std::move(info);
    d.done.err = err;
    return d;
  }
  static decision settled(Account acc, Identity id, bool isNew) {
    decision d;
    d.kind = Kind::settled;
    d.account = std::move(acc);
    d.identity = std::move(id);
    d.isNew = isNew;
    return d;
  }
  static decision needLock() {
    decision d;
    d.kind = Kind::needLock;
    return d;
  }
};

Service::Service(std::shared_ptr<Repo> repo, std::shared_ptr<WechatAPI> wx,
                 std::shared_ptr<TokenIssuer> tokens, std::shared_ptr<Idempotency> idem,
                 std::shared_ptr<Locker> lock, std::shared_ptr<SensitiveAction> verify, NowFunc clock,
                 Config cfg)
    : repo_(std::move(repo)),
      wx_(std::move(wx)),
      tokens_(std::move(tokens)),
      idem_(std::move(idem)),
      lock_(std::move(lock)),
      verify_(std::move(verify)),
      clock_(clock ? std::move(clock) : NowFunc(SysClock::now)),
      cfg_(cfg) {}

std::shared_ptr<Service> NewService(std::shared_ptr<Repo> repo, std::shared_ptr<WechatAPI> wx,
                                    std::shared_ptr<TokenIssuer> tokens, std::shared_ptr<Idempotency> idem,
                                    std::shared_ptr<Locker> lock, std::shared_ptr<SensitiveAction> verify,
                                    NowFunc clock, Config cfg) {
  return std::make_shared<Service>(std::move(repo), std::move(wx), std::move(tokens), std::move(idem),
                                   std::move(lock), std::move(verify), std::move(clock), cfg);
}

Task<LoginOutcome> Service::Login(const Context& ctx, const std::string& code,
                                  const std::string& deviceFP) const {
  if (code.empty() || deviceFP.empty()) co_return LoginOutcome{std::nullopt, ErrParamsIncomplete};
  // The client's own error text is dropped: the app only needs to know to ask WeChat again.
  auto sess = co_await wx_->Code2Session(ctx, code);
  if (!sess.ok() || !sess->has_value() || (*sess)->OpenID.empty())
    co_return LoginOutcome{std::nullopt, ErrWechatAuthExpired};
  const WechatSession& s = **sess;
  if (s.UnionID.empty()) co_return LoginOutcome{std::nullopt, ErrNoUnionID};
  const Time now = clock_();

  // Optimistic pass without locks: most logins write nothing new. One that would register or
  // bind is decided again under the WeChat user's lock and then the device's, so concurrent first
  // logins of one user or on one phone settle on a single account instead of each creating one.
  // The fixed order means no two logins can each hold a lock the other waits for.
  decision d = co_await decide(ctx, s, deviceFP, now, !lock_);
  if (d.kind == decision::Kind::needLock) {
    const std::string userKey = "login:wx:" + s.UnionID;
    const std::string deviceKey = "login:dev:" + deviceFP;
    // Both bodies live in this frame until the locks are released.
    const Locker::Body underBoth = [&]() -> Task<Error> {
      d = co_await decide(ctx, s, deviceFP, now, true);
      co_return Error{};
    };
    const Locker::Body underUser = [&]() -> Task<Error> {
      co_return co_await lock_->WithLock(ctx, deviceKey, kLoginLockTTL, underBoth);
    };
    Error err = co_await lock_->WithLock(ctx, userKey, kLoginLockTTL, underUser);
    if (d.kind == decision::Kind::needLock) co_return LoginOutcome{std::nullopt, err};
  }
  if (d.kind == decision::Kind::done) co_return std::move(d.done);
  if (!d.isNew) {
    // Only bookkeeping: a failure here must not cost the user the login.
    Error touched = co_await repo_->TouchIdentityLogin(ctx, d.identity.ID, now);
    (void)touched;
  }
  co_return co_await issue(ctx, d.account, d.identity, d.isNew);
}

Task<Service::decision> Service::decide(const Context& ctx, const WechatSession& s,
                                        const std::string& deviceFP, Time now, bool locked) const {
  auto byUnion = co_await repo_->FindIdentityByUnionID(ctx, s.UnionID);
  if (!byUnion.ok()) co_return decision::fail(byUnion.error());
  std::optional<Identity> found = std::move(*byUnion);
  if (!found) {
    auto byOpen = co_await repo_->FindIdentityByOpenID(ctx, s.OpenID);
    if (!byOpen.ok()) co_return decision::fail(byOpen.error());
    found = std::move(*byOpen);
  }
  if (!found) co_return co_await firstBind(ctx, s, deviceFP, now, locked);
  Identity id = std::move(*found);

  if (id.Status == 2) {
    auto b = co_await repo_->FindValidBindingByDevice(ctx, deviceFP);
    if (!b.ok()) co_return decision::fail(b.error());
    // Unlinked and the phone is not this account's: treat the user as new.
    if (!*b || (*b)->AccountID != id.AccountID) co_return co_await firstBind(ctx, s, deviceFP, now, locked);
    Error restored = co_await repo_->RestoreIdentity(ctx, id.ID);
    if (restored) co_return decision::fail(restored);
    id.Status = 1;
  }

  auto acc = co_await repo_->GetAccount(ctx, id.AccountID);
  if (!acc.ok()) co_return decision::fail(acc.error());
  if (!*acc) co_return decision::fail(ErrAccountNotFound);
  if ((*acc)->Status == 2 || (*acc)->Status == 3) co_return decision::fail(ErrAccountRestricted);

  auto b = co_await repo_->FindValidBindingByDevice(ctx, deviceFP);
  if (!b.ok()) co_return decision::fail(b.error());
  if (*b) {
    if ((*b)->AccountID != id.AccountID) {
      co_return decision::conflict(conflictAccountMismatch((*b)->AccountID), ErrAccountMismatch);
    }
    Error touched = co_await repo_->TouchDeviceLogin(ctx, (*b)->ID, now);
    if (touched) co_return decision::fail(touched);
  } else {
    if (!locked) co_return decision::needLock();
    DeviceBinding nb;
    nb.DeviceFP = deviceFP;
    nb.AccountID = id.AccountID;
    nb.BindAt = now;
    nb.Status = 1;
    Error bound = co_await repo_->BindDevice(ctx, &nb);
    if (bound) co_return decision::fail(bound);
  }
  co_return decision::settled(std::move(**acc), std::move(id), false);
}

Task<Service::decision> Service::firstBind(const Context& ctx, const WechatSession& s,
                                           const std::string& deviceFP, Time now, bool locked) const {
  // Decided under the locks even when it ends in a conflict: a registration of this very user on
  // this phone may commit between our identity lookup and the binding lookup, and its binding
  // would then look like another account's.
  if (!locked) co_return decision::needLock();
  auto b = co_await repo_->FindValidBindingByDevice(ctx, deviceFP);
  if (!b.ok()) co_return decision::fail(b.error());
  if (*b) co_return decision::conflict(conflictDeviceBound((*b)->AccountID), ErrDeviceBound);

  Account acc;
  acc.Status = 1;
  acc.RegAt = acc.CreatedAt = acc.UpdatedAt = now;
  Identity id;
  id.Provider = "wechat";
  id.UnionID = s.UnionID;
  id.OpenID = s.OpenID;
  id.Role = 1;
  id.Status = 1;
  id.LinkedAt = id.LastLoginAt = now;
  DeviceBinding bind;
  bind.DeviceFP = deviceFP;
  bind.BindAt = now;
  bind.Status = 1;
  Error created = co_await repo_->CreateAccountWithIdentityAndBinding(ctx, &acc, &id, &bind);
  if (created) co_return decision::fail(created);
  co_return decision::settled(std::move(acc), std::move(id), true);
}

Task<LoginOutcome> Service::issue(const Context& ctx, const Account& acc, const Identity& id,
                                  bool isNew) const {
  auto t = co_await tokens_->Issue(ctx, acc.ID, id.ID, acc.RiskLevel);
  if (!t.ok()) co_return LoginOutcome{std::nullopt, t.error()};
  LoginResult r;
  r.AccountID = acc.ID;
  r.IdentityID = id.ID;
  r.IsNewUser = isNew;
  r.NeedBindPhone = acc.PhoneHash.empty();
  r.RiskLevel = acc.RiskLevel;
  r.AccessToken = std::move(t->AccessToken);
  r.RefreshToken = std::move(t->RefreshToken);
  r.ExpiresIn = t->ExpiresIn;
  co_return LoginOutcome{std::move(r), Error{}};
}

}  // namespace ht::wechatlogin
