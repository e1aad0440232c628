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

LoginOutcome Service::Login(const Context& ctx, const std::string& code, const std::string& deviceFP) const {
  if (code.empty() || deviceFP.empty()) return {std::nullopt, ErrParamsIncomplete};
  // The client's own error text is dropped: the app only needs to know to ask WeChat again.
  auto sess = wx_->Code2Session(ctx, code);
  if (!sess.ok() || !sess->has_value() || (*sess)->OpenID.empty())
    return {std::nullopt, ErrWechatAuthExpired};
  const WechatSession& s = **sess;
  if (s.UnionID.empty()) return {std::nullopt, ErrNoUnionID};
  const Time now = clock_();

  // Optimistic pass without locks: most logins write nothing new. One that would register or
  // bind is decided again under the WeChat user's lock and then the device's, so concurrent first
  // logins of one user or on one phone settle on a single account instead of each creating one.
  // The fixed order means no two logins can each hold a lock the other waits for.
  decision d = decide(ctx, s, deviceFP, now, !lock_);
  if (d.kind == decision::Kind::needLock) {
    Error err = lock_->WithLock(ctx, "login:wx:" + s.UnionID, kLoginLockTTL, [&] {
      return lock_->WithLock(ctx, "login:dev:" + deviceFP, kLoginLockTTL, [&] {
        d = decide(ctx, s, deviceFP, now, true);
        return Error{};
      });
    });
    if (d.kind == decision::Kind::needLock) return {std::nullopt, err};
  }
  if (d.kind == decision::Kind::done) return std::move(d.done);
  if (!d.isNew) {
    // Only bookkeeping: a failure here must not cost the user the login.
    (void)repo_->TouchIdentityLogin(ctx, d.identity.ID, now);
  }
  return issue(ctx, d.account, d.identity, d.isNew);
}

Service::decision Service::decide(const Context& ctx, const WechatSession& s, const std::string& deviceFP,
                                  Time now, bool locked) const {
  auto byUnion = repo_->FindIdentityByUnionID(ctx, s.UnionID);
  if (!byUnion.ok()) return decision::fail(byUnion.error());
  std::optional<Identity> found = std::move(*byUnion);
  if (!found) {
    auto byOpen = repo_->FindIdentityByOpenID(ctx, s.OpenID);
    if (!byOpen.ok()) return decision::fail(byOpen.error());
    found = std::move(*byOpen);
  }
  if (!found) return firstBind(ctx, s, deviceFP, now, locked);
  Identity id = std::move(*found);

  if (id.Status == 2) {
    auto b = repo_->FindValidBindingByDevice(ctx, deviceFP);
    if (!b.ok()) return decision::fail(b.error());
    // Unlinked and the phone is not this account's: treat the user as new.
    if (!*b || (*b)->AccountID != id.AccountID) return firstBind(ctx, s, deviceFP, now, locked);
    if (auto err = repo_->RestoreIdentity(ctx, id.ID)) return decision::fail(err);
    id.Status = 1;
  }

  auto acc = repo_->GetAccount(ctx, id.AccountID);
  if (!acc.ok()) return decision::fail(acc.error());
  if (!*acc) return decision::fail(ErrAccountNotFound);
  if ((*acc)->Status == 2 || (*acc)->Status == 3) return decision::fail(ErrAccountRestricted);

  auto b = repo_->FindValidBindingByDevice(ctx, deviceFP);
  if (!b.ok()) return decision::fail(b.error());
  if (*b) {
    if ((*b)->AccountID != id.AccountID) {
      return decision::conflict(conflictAccountMismatch((*b)->AccountID), ErrAccountMismatch);
    }
    if (auto err = repo_->TouchDeviceLogin(ctx, (*b)->ID, now)) return decision::fail(err);
  } else {
    if (!locked) return decision::needLock();
    DeviceBinding nb;
    nb.DeviceFP = deviceFP;
    nb.AccountID = id.AccountID;
    nb.BindAt = now;
    nb.Status = 1;
    if (auto err = repo_->BindDevice(ctx, &nb)) return decision::fail(err);
  }
  return decision::settled(std::move(**acc), std::move(id), false);
}

Service::decision Service::firstBind(const Context& ctx, const WechatSession& s, const std::string& deviceFP,
                                     Time now, bool locked) const {
  // Decided under the locks even when it ends in a conflict: a registration of this very user on
  // this phone may commit between our identity lookup and the binding lookup, and its binding
  // would then look like another account's.
  if (!locked) return decision::needLock();
  auto b = repo_->FindValidBindingByDevice(ctx, deviceFP);
  if (!b.ok()) return decision::fail(b.error());
  if (*b) return decision::conflict(conflictDeviceBound((*b)->AccountID), ErrDeviceBound);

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
  if (auto err = repo_->CreateAccountWithIdentityAndBinding(ctx, &acc, &id, &bind))
    return decision::fail(err);
  return decision::settled(std::move(acc), std::move(id), true);
}

LoginOutcome Service::issue(const Context& ctx, const Account& acc, const Identity& id, bool isNew) const {
  auto t = tokens_->Issue(ctx, acc.ID, id.ID, acc.RiskLevel);
  if (!t.ok()) return {std::nullopt, t.error()};
  LoginResult r;
  r.AccountID = acc.ID;
  r.IdentityID = id.ID;
  r.IsNewUser = isNew;
  r.NeedBindPhone = acc.PhoneHash.empty();
  r.RiskLevel = acc.RiskLevel;
  r.AccessToken = std::move(t->AccessToken);
  r.RefreshToken = std::move(t->RefreshToken);
  r.ExpiresIn = t->ExpiresIn;
  return {std::move(r), Error{}};
}

}  // namespace ht::wechatlogin
