/*
 * Keeps accounts, identities and device bindings in memory, in three maps keyed by id. Each method
 * that reads or writes the maps holds mu_ while doing so. Lookups copy their match out, so callers
 * never hold references into the maps. None of the methods suspends, so each coroutine finishes
 * under its lock, and nothing survives a restart.
 */
#include "authapp/mem_repo.h"

namespace ht::authapp {

using wechatlogin::Account;
using wechatlogin::DeviceBinding;
using wechatlogin::Identity;
using wechatlogin::Time;

std::shared_ptr<memAuthRepo> newMemAuthRepo() { return std::make_shared<memAuthRepo>(); }

namespace {

// Of several identities of one WeChat user (an unlinked one registered anew), the linked one is
// the one to log in with, else the newest; as the MySQL repository chooses.
template <class Match>
std::optional<Identity> preferLinked(const std::map<int64_t, Identity>& identities, Match match) {
  const Identity* best = nullptr;
  for (const auto& [id, i] : identities) {
    if (!match(i)) continue;
    // Maps iterate in ascending id, and the >= lets a later match replace an equally linked one.
    // The result is the highest-id linked identity, else the highest-id match of any status: ids 3
    // (linked) and 7 (unlinked) give 3.
    if (!best || (i.Status == 1) >= (best->Status == 1)) best = &i;
  }
  return best ? std::optional<Identity>(*best) : std::nullopt;
}

}  // namespace

Task<Result<std::optional<Identity>>> memAuthRepo::FindIdentityByUnionID(const Context&,
                                                                         const std::string& unionID) {
  std::lock_guard<std::mutex> lock(mu_);
  co_return preferLinked(identities_, [&](const Identity& i) { return i.UnionID == unionID; });
}

Task<Result<std::optional<Identity>>> memAuthRepo::FindIdentityByOpenID(const Context&,
                                                                        const std::string& openID) {
  std::lock_guard<std::mutex> lock(mu_);
  co_return preferLinked(identities_, [&](const Identity& i) { return i.OpenID == openID; });
}

Task<Error> memAuthRepo::RestoreIdentity(const Context&, int64_t identityID) {
  std::lock_guard<std::mutex> lock(mu_);
  // An unknown id is ignored and still reported as success; both Touch methods do the same.
  if (auto it = identities_.find(identityID); it != identities_.end()) it->second.Status = 1;
  co_return Error{};
}

Task<Error> memAuthRepo::TouchIdentityLogin(const Context&, int64_t identityID, Time at) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = identities_.find(identityID); it != identities_.end()) it->second.LastLoginAt = at;
  co_return Error{};
}

Task<Result<std::optional<Account>>> memAuthRepo::GetAccount(const Context&, int64_t accountID) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = accounts_.find(accountID);
  if (it == accounts_.end()) co_return std::optional<Account>();
  co_return std::optional<Account>(it->second);
}

Task<Error> memAuthRepo::CreateAccountWithIdentityAndBinding(const Context&, Account* acc, Identity* id,
                                                             DeviceBinding* bind) {
  // Pointers are checked before locking, so a bad call fails without drawing any id.
  if (!acc || !id || !bind) {
    co_return NewError("authapp: CreateAccountWithIdentityAndBinding: acc / identity / binding 均不得为 nil");
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Ids are drawn in the order account, identity, binding and written back through the pointers.
  // Identity and binding both take the new account's id, overwriting whatever the caller set.
  acc->ID = allocLocked();
  accounts_[acc->ID] = *acc;
  id->ID = allocLocked();
  id->AccountID = acc->ID;
  identities_[id->ID] = *id;
  bind->ID = allocLocked();
  bind->AccountID = acc->ID;
  bindings_[bind->ID] = *bind;
  co_return Error{};
}

Task<Result<std::optional<DeviceBinding>>> memAuthRepo::FindValidBindingByDevice(
    const Context&, const std::string& deviceFP) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, b] : bindings_) {
    // Returns the lowest-id binding with that fingerprint whose Status is 1; bindings with any
    // other status are passed over.
    if (b.DeviceFP == deviceFP && b.Status == 1) co_return std::optional<DeviceBinding>(b);
  }
  co_return std::optional<DeviceBinding>();
}

Task<Error> memAuthRepo::BindDevice(const Context&, DeviceBinding* bind) {
  if (!bind) co_return NewError("authapp: BindDevice: binding 为 nil");
  std::lock_guard<std::mutex> lock(mu_);
  // Stores the binding as given apart from its new id, so AccountID and Status come from the
  // caller.
  bind->ID = allocLocked();
  bindings_[bind->ID] = *bind;
  co_return Error{};
}

Task<Error> memAuthRepo::TouchDeviceLogin(const Context&, int64_t bindingID, Time at) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = bindings_.find(bindingID); it != bindings_.end()) it->second.LastLoginAt = at;
  co_return Error{};
}

}  // namespace ht::authapp
