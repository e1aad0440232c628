#pragma once
// The account repository the login flow runs on (MySQL and in-memory implementations live in
// authapp). "Not found" is an empty optional, never an error. Every call is a coroutine; the
// strings and records passed by reference must outlive it (awaiting it at once does).
#include <cstdint>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "core/task.h"
#include "wechatlogin/model.h"

namespace ht::wechatlogin {

class Repo {
 public:
  virtual ~Repo() = default;

  [[nodiscard]] virtual Task<Result<std::optional<Identity>>> FindIdentityByUnionID(
      const Context& ctx, const std::string& unionID) = 0;
  [[nodiscard]] virtual Task<Result<std::optional<Identity>>> FindIdentityByOpenID(
      const Context& ctx, const std::string& openID) = 0;
  // Sets the identity's status back to 1 (linked).
  [[nodiscard]] virtual Task<Error> RestoreIdentity(const Context& ctx, int64_t identityID) = 0;
  [[nodiscard]] virtual Task<Error> TouchIdentityLogin(const Context& ctx, int64_t identityID, Time at) = 0;
  [[nodiscard]] virtual Task<Result<std::optional<Account>>> GetAccount(const Context& ctx,
                                                                        int64_t accountID) = 0;
  // Assigns the ids that are 0, points the identity and the binding at the account, and stores
  // all three or none. The records carry their ids afterwards.
  [[nodiscard]] virtual Task<Error> CreateAccountWithIdentityAndBinding(const Context& ctx, Account* acc,
                                                                        Identity* id,
                                                                        DeviceBinding* bind) = 0;
  // The valid (status 1) binding of a device, the newest when there are several.
  [[nodiscard]] virtual Task<Result<std::optional<DeviceBinding>>> FindValidBindingByDevice(
      const Context& ctx, const std::string& deviceFP) = 0;
  // Assigns the id if 0 and stores the binding.
  [[nodiscard]] virtual Task<Error> BindDevice(const Context& ctx, DeviceBinding* bind) = 0;
  [[nodiscard]] virtual Task<Error> TouchDeviceLogin(const Context& ctx, int64_t bindingID, Time at) = 0;
};

}  // namespace ht::wechatlogin
