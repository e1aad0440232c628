#include "authapp/repo.h"

#include <fmt/format.h>

#include "core/strings.h"

namespace ht::authapp {

using wechatlogin::Account;
using wechatlogin::DeviceBinding;
using wechatlogin::Identity;
using wechatlogin::Time;

const Error ErrNoDB = NewError("authapp: Repo 未绑定数据库");

namespace {

db::Arg nullString(const std::string& s) { return s.empty() ? db::Arg() : db::Arg(s); }
db::Arg timeArg(Time t) { return t == Time{} ? db::Arg() : db::Arg(t); }
db::Arg timePtrArg(const std::optional<Time>& t) { return !t || *t == Time{} ? db::Arg() : db::Arg(*t); }
Time orNow(Time t) { return t == Time{} ? SysClock::now() : t; }

constexpr const char* kIdentityColumns =
    "SELECT `id`,`account_id`,`provider`,`unionid`,`openid`,`nickname`,`avatar`,`role`,`status`,`linked_at`,"
    "`last_login_at` FROM `identity` ";
// A WeChat user whose unlinked identity was registered anew has two identities. Without an order
// the older, unlinked one comes first (index order), and every later login of that user would be
// treated as unlinked again: refused with 2011 on their own phone, a further account on any other.
constexpr const char* kPreferLinked = "ORDER BY `status`=1 DESC, `id` DESC LIMIT 1";

// The insert steps take the handle or a transaction alike.
template <class Execer>
Error execInsertAccount(const Context& ctx, Execer& ex, const Account& a) {
  auto r =
      ex.Exec(ctx,
              "INSERT INTO `account` (`id`,`status`,`risk_level`,`phone_hash`,`realname_status`,`reg_at`) "
              "VALUES (?,?,?,?,?,?)",
              {a.ID, a.Status, a.RiskLevel, nullString(a.PhoneHash), a.Realname, orNow(a.RegAt)});
  if (!r.ok()) return Wrap(r.error(), fmt::format("authapp: 写 account 失败（id={}）", a.ID));
  return {};
}

template <class Execer>
Error execInsertIdentity(const Context& ctx, Execer& ex, const Identity& i) {
  auto r =
      ex.Exec(ctx,
              "INSERT INTO `identity` (`id`,`account_id`,`provider`,`unionid`,`openid`,`nickname`,`avatar`,"
              "`role`,`status`,`linked_at`) VALUES (?,?,?,?,?,?,?,?,?,?)",
              {i.ID, i.AccountID, i.Provider, i.UnionID, i.OpenID, i.Nickname, i.Avatar, i.Role, i.Status,
               orNow(i.LinkedAt)});
  if (!r.ok()) {
    return Wrap(r.error(),
                fmt::format("authapp: 写 identity 失败（id={} unionid={}）", i.ID, LogSnippet(i.UnionID)));
  }
  return {};
}

template <class Execer>
Error execInsertBinding(const Context& ctx, Execer& ex, const DeviceBinding& b) {
  auto r = ex.Exec(ctx,
                   "INSERT INTO `device_binding` (`id`,`device_fp`,`account_id`,`bind_at`,`last_login_at`,"
                   "`change_count`,`last_change_at`,`status`) VALUES (?,?,?,?,?,?,?,?)",
                   {b.ID, b.DeviceFP, b.AccountID, orNow(b.BindAt), timeArg(b.LastLoginAt), b.ChangeCount,
                    timePtrArg(b.LastChangeAt), b.Status});
  if (!r.ok()) {
    return Wrap(r.error(), fmt::format("authapp: 写 device_binding 失败（id={} device_fp={}）", b.ID,
                                       LogSnippet(b.DeviceFP)));
  }
  return {};
}

}  // namespace

Repo::Repo(std::shared_ptr<db::DB> db, snowflake* gen)
    : db_(std::move(db)), gen_(gen ? gen : &defaultGen()) {}

std::shared_ptr<Repo> NewRepo(std::shared_ptr<db::DB> db) { return std::make_shared<Repo>(std::move(db)); }

Result<std::optional<Identity>> Repo::findIdentity(const Context& ctx, std::string_view sql,
                                                   const std::string& value) {
  if (!db_) return ErrNoDB;
  auto row = db_->QueryRow(ctx, sql, {value});
  if (!row.ok()) {
    if (Is(row.error(), db::ErrNoRows)) return std::optional<Identity>();
    return Wrap(row.error(), "authapp: 读 identity 失败");
  }
  Identity i;
  std::optional<Time> lastLogin;
  if (auto err = row->Scan(i.ID, i.AccountID, i.Provider, i.UnionID, i.OpenID, i.Nickname, i.Avatar, i.Role,
                           i.Status, i.LinkedAt, lastLogin)) {
    return Wrap(err, "authapp: 读 identity 失败");
  }
  if (lastLogin) i.LastLoginAt = *lastLogin;
  return std::optional<Identity>(std::move(i));
}

Result<std::optional<Identity>> Repo::FindIdentityByUnionID(const Context& ctx, const std::string& unionID) {
  static const std::string sql = std::string(kIdentityColumns) + "WHERE `unionid`=? " + kPreferLinked;
  return findIdentity(ctx, sql, unionID);
}

Result<std::optional<Identity>> Repo::FindIdentityByOpenID(const Context& ctx, const std::string& openID) {
  static const std::string sql = std::string(kIdentityColumns) + "WHERE `openid`=? " + kPreferLinked;
  return findIdentity(ctx, sql, openID);
}

Error Repo::RestoreIdentity(const Context& ctx, int64_t identityID) {
  if (!db_) return ErrNoDB;
  auto r = db_->Exec(ctx, "UPDATE `identity` SET `status`=1 WHERE `id`=?", {identityID});
  if (!r.ok()) return Wrap(r.error(), fmt::format("authapp: 恢复 identity 失败（id={}）", identityID));
  return {};
}

Error Repo::TouchIdentityLogin(const Context& ctx, int64_t identityID, Time at) {
  if (!db_) return ErrNoDB;
  auto r = db_->Exec(ctx, "UPDATE `identity` SET `last_login_at`=? WHERE `id`=?", {timeArg(at), identityID});
  if (!r.ok())
    return Wrap(r.error(), fmt::format("authapp: 更新 identity 登录时间失败（id={}）", identityID));
  return {};
}

Result<std::optional<Account>> Repo::GetAccount(const Context& ctx, int64_t accountID) {
  if (!db_) return ErrNoDB;
  auto row =
      db_->QueryRow(ctx,
                    "SELECT `id`,`status`,`risk_level`,`phone_hash`,`realname_status`,`reg_at`,`created_at`,"
                    "`updated_at` FROM `account` WHERE `id`=? LIMIT 1",
                    {accountID});
  const std::string what = fmt::format("authapp: 读 account 失败（account_id={}）", accountID);
  if (!row.ok()) {
    if (Is(row.error(), db::ErrNoRows)) return std::optional<Account>();
    return Wrap(row.error(), what);
  }
  Account a;
  std::optional<std::string> phone;
  if (auto err =
          row->Scan(a.ID, a.Status, a.RiskLevel, phone, a.Realname, a.RegAt, a.CreatedAt, a.UpdatedAt)) {
    return Wrap(err, what);
  }
  a.PhoneHash = phone.value_or("");
  return std::optional<Account>(std::move(a));
}

Result<std::optional<DeviceBinding>> Repo::FindValidBindingByDevice(const Context& ctx,
                                                                    const std::string& deviceFP) {
  if (!db_) return ErrNoDB;
  auto row = db_->QueryRow(ctx,
                           "SELECT `id`,`device_fp`,`account_id`,`bind_at`,`last_login_at`,`change_count`,"
                           "`last_change_at`,`withdraw_hold_until`,`status` FROM `device_binding` "
                           "WHERE `device_fp`=? AND `status`=1 ORDER BY `bind_at` DESC LIMIT 1",
                           {deviceFP});
  if (!row.ok()) {
    if (Is(row.error(), db::ErrNoRows)) return std::optional<DeviceBinding>();
    return Wrap(row.error(), "authapp: 读 device_binding 失败");
  }
  DeviceBinding b;
  std::optional<Time> lastLogin, holdUntil;
  if (auto err = row->Scan(b.ID, b.DeviceFP, b.AccountID, b.BindAt, lastLogin, b.ChangeCount, b.LastChangeAt,
                           holdUntil, b.Status)) {
    return Wrap(err, "authapp: 读 device_binding 失败");
  }
  if (lastLogin) b.LastLoginAt = *lastLogin;
  return std::optional<DeviceBinding>(std::move(b));
}

Error Repo::fillIDs(Account* acc, Identity* id, DeviceBinding* bind) {
  if (acc->ID == 0) {
    auto n = gen_->next();
    if (!n.ok()) return Wrap(n.error(), "authapp: 生成 account id 失败");
    acc->ID = *n;
  }
  id->AccountID = acc->ID;
  if (id->ID == 0) {
    auto n = gen_->next();
    if (!n.ok()) return Wrap(n.error(), "authapp: 生成 identity id 失败");
    id->ID = *n;
  }
  bind->AccountID = acc->ID;
  if (bind->ID == 0) {
    auto n = gen_->next();
    if (!n.ok()) return Wrap(n.error(), "authapp: 生成 device_binding id 失败");
    bind->ID = *n;
  }
  return {};
}

Error Repo::CreateAccountWithIdentityAndBinding(const Context& ctx, Account* acc, Identity* id,
                                                DeviceBinding* bind) {
  if (!db_) return ErrNoDB;
  if (!acc || !id || !bind) {
    return NewError("authapp: CreateAccountWithIdentityAndBinding: acc / identity / binding 均不得为 nil");
  }
  auto tx = db_->Begin(ctx);
  if (!tx.ok()) return Wrap(tx.error(), "authapp: 开启注册事务失败");
  // Any early return rolls the transaction back (Tx's destructor), so all three rows or none.
  if (auto err = fillIDs(acc, id, bind)) return err;
  if (auto err = execInsertAccount(ctx, *tx, *acc)) return err;
  if (auto err = execInsertIdentity(ctx, *tx, *id)) return err;
  if (auto err = execInsertBinding(ctx, *tx, *bind)) return err;
  if (auto err = tx->Commit()) {
    (void)tx->Rollback();
    return Wrap(err, fmt::format("authapp: 提交注册事务失败（account_id={}）", acc->ID));
  }
  return {};
}

Error Repo::BindDevice(const Context& ctx, DeviceBinding* bind) {
  if (!db_) return ErrNoDB;
  if (!bind) return NewError("authapp: BindDevice: binding 为 nil");
  if (bind->ID == 0) {
    auto n = gen_->next();
    if (!n.ok()) return n.error();
    bind->ID = *n;
  }
  return execInsertBinding(ctx, *db_, *bind);
}

Error Repo::TouchDeviceLogin(const Context& ctx, int64_t bindingID, Time at) {
  if (!db_) return ErrNoDB;
  auto r =
      db_->Exec(ctx, "UPDATE `device_binding` SET `last_login_at`=? WHERE `id`=?", {timeArg(at), bindingID});
  if (!r.ok()) {
    return Wrap(r.error(), fmt::format("authapp: 更新设备登录时间失败（binding_id={}）", bindingID));
  }
  return {};
}

}  // namespace ht::authapp
