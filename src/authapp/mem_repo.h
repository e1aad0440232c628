/*
 * An in-memory implementation of the same wechatlogin::Repo interface that the MySQL Repo
 * implements, with the method bodies defined elsewhere. Accounts, identities and device bindings
 * sit in three std::map containers keyed by record id. The class has one mutex, mu_, and one id
 * counter, nextID_, shared by all three maps, so ids never repeat between record kinds.
 */
#pragma once
// Accounts in process memory, for development setups without MySQL; lost when the process ends.
// Records are handed out as copies, and one counter numbers every kind of record.
#include <map>
#include <memory>
#include <mutex>

#include "wechatlogin/store.h"

namespace ht::authapp {

class memAuthRepo final : public wechatlogin::Repo {
 public:
  [[nodiscard]] Task<Result<std::optional<wechatlogin::Identity>>> FindIdentityByUnionID(
      const Context& ctx, const std::string& unionID) override;
  [[nodiscard]] Task<Result<std::optional<wechatlogin::Identity>>> FindIdentityByOpenID(
      const Context& ctx, const std::string& openID) override;
  [[nodiscard]] Task<Error> RestoreIdentity(const Context& ctx, int64_t identityID) override;
  [[nodiscard]] Task<Error> TouchIdentityLogin(const Context& ctx, int64_t identityID,
                                               wechatlogin::Time at) override;
  [[nodiscard]] Task<Result<std::optional<wechatlogin::Account>>> GetAccount(const Context& ctx,
                                                                             int64_t accountID) override;
  [[nodiscard]] Task<Error> CreateAccountWithIdentityAndBinding(const Context& ctx, wechatlogin::Account* acc,
                                                                wechatlogin::Identity* id,
                                                                wechatlogin::DeviceBinding* bind) override;
  [[nodiscard]] Task<Result<std::optional<wechatlogin::DeviceBinding>>> FindValidBindingByDevice(
      const Context& ctx, const std::string& deviceFP) override;
  [[nodiscard]] Task<Error> BindDevice(const Context& ctx, wechatlogin::DeviceBinding* bind) override;
  [[nodiscard]] Task<Error> TouchDeviceLogin(const Context& ctx, int64_t bindingID,
                                             wechatlogin::Time at) override;

 private:
  // Pre-increment returns the new value. The method takes no lock of its own, so concurrent
  // callers race on nextID_ unless they serialise through mu_.
  int64_t allocLocked() { return ++nextID_; }

  // The class's only mutex, so it is the one available to guard the three maps and nextID_ alike.
  std::mutex mu_;
  // Keyed by record id; std::map keeps entries in ascending id order.
  std::map<int64_t, wechatlogin::Account> accounts_;
  std::map<int64_t, wechatlogin::Identity> identities_;
  std::map<int64_t, wechatlogin::DeviceBinding> bindings_;
  int64_t nextID_ = 1;  // the first id handed out is 2
};

[[nodiscard]] std::shared_ptr<memAuthRepo> newMemAuthRepo();

}  // namespace ht::authapp
