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

  [[nodiscard]] Result<std::optional<wechatlogin::Identity>> FindIdentityByUnionID(
      const Context& ctx, const std::string& unionID) override;
  [[nodiscard]] Result<std::optional<wechatlogin::Identity>> FindIdentityByOpenID(
      const Context& ctx, const std::string& openID) override;
  [[nodiscard]] Error RestoreIdentity(const Context& ctx, int64_t identityID) override;
  [[nodiscard]] Error TouchIdentityLogin(const Context& ctx, int64_t identityID,
                                         wechatlogin::Time at) override;
  [[nodiscard]] Result<std::optional<wechatlogin::Account>> GetAccount(const Context& ctx,
                                                                       int64_t accountID) override;
  [[nodiscard]] Error CreateAccountWithIdentityAndBinding(const Context& ctx, wechatlogin::Account* acc,
                                                          wechatlogin::Identity* id,
                                                          wechatlogin::DeviceBinding* bind) override;
  [[nodiscard]] Result<std::optional<wechatlogin::DeviceBinding>> FindValidBindingByDevice(
      const Context& ctx, const std::string& deviceFP) override;
  [[nodiscard]] Error BindDevice(const Context& ctx, wechatlogin::DeviceBinding* bind) override;
  [[nodiscard]] Error TouchDeviceLogin(const Context& ctx, int64_t bindingID, wechatlogin::Time at) override;

 private:
  [[nodiscard]] Result<std::optional<wechatlogin::Identity>> findIdentity(const Context& ctx,
                                                                          std::string_view sql,
                                                                          const std::string& value);
  [[nodiscard]] Error fillIDs(wechatlogin::Account* acc, wechatlogin::Identity* id,
                              wechatlogin::DeviceBinding* bind);

  std::shared_ptr<db::DB> db_;
  snowflake* gen_;
};

[[nodiscard]] std::shared_ptr<Repo> NewRepo(std::shared_ptr<db::DB> db);

}  // namespace ht::authapp
