/*
 * Declares Repo, the wechatlogin::Repo implementation over a shared db::DB handle and a non-owning
 * snowflake pointer. Each public method is a coroutine returning Task that the caller co_awaits,
 * and lookups yield an empty optional when no row matches. Two private helpers hold the shared
 * parts: findIdentity runs the identity query for both the unionid and openid lookups, and fillIDs
 * assigns missing ids before the registration inserts.
 */
#pragma once
// The account repository on MySQL: account, identity and device_binding, with ids from the
// process's snowflake generator. Registration is one transaction.
#include <memory>

#include "authapp/idgen.h"
#include "db/db.h"
#include "wechatlogin/store.h"

namespace ht::authapp {

// "authapp: Repo 未绑定数据库"
extern const Error ErrNoDB;

class Repo final : public wechatlogin::Repo {
 public:
  // gen defaults to the process's generator.
  explicit Repo(std::shared_ptr<db::DB> db, snowflake* gen = nullptr);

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
  // sql must select the eleven kIdentityColumns fields in order and take one placeholder, which is
  // bound to value.
  [[nodiscard]] Task<Result<std::optional<wechatlogin::Identity>>> findIdentity(const Context& ctx,
                                                                                std::string_view sql,
                                                                                const std::string& value);
  // All three pointers must be non-null; CreateAccountWithIdentityAndBinding checks this before
  // calling.
  [[nodiscard]] Error fillIDs(wechatlogin::Account* acc, wechatlogin::Identity* id,
                              wechatlogin::DeviceBinding* bind);

  // A null handle makes every public method return ErrNoDB.
  std::shared_ptr<db::DB> db_;
  // Not owned, so the generator must outlive the Repo. It is never null after construction.
  snowflake* gen_;
};

// Builds the Repo with the process's default generator.
[[nodiscard]] std::shared_ptr<Repo> NewRepo(std::shared_ptr<db::DB> db);

}  // namespace ht::authapp
