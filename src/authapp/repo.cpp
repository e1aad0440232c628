/*
 * Maps the wechatlogin::Repo calls onto SQL against the account, identity and device_binding
 * tables through a db::DB handle. Lookups run QueryRowAsync and turn ErrNoRows into an empty
 * optional, while other failures come back wrapped. Nullable columns are scanned into optionals
 * and folded into plain fields. Registration first runs fillIDs, then three insert helpers on one
 * transaction, and commits last. Every public method returns ErrNoDB first when the Repo has no
 * handle.
 */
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

// An empty string is written as SQL NULL; GetAccount turns a NULL phone_hash back into "".
db::Arg nullString(const std::string& s) { return s.empty() ? db::Arg() : db::Arg(s); }
// A default-constructed Time means unset and is written as NULL.
db::Arg timeArg(Time t) { return t == Time{} ? db::Arg() : db::Arg(t); }
// Both an absent optional and a present default Time are written as NULL.
db::Arg timePtrArg(const std::optional<Time>& t) { return !t || *t == Time{} ? db::Arg() : db::Arg(*t); }
// Creation timestamps the caller left unset get the current time; for example, an Account with
// RegAt == Time{} is inserted with reg_at set to now.
Time orNow(Time t) { return t == Time{} ? SysClock::now() : t; }

// The column order must match the Scan order in findIdentity: last_login_at is the eleventh column
// and is scanned into an optional.
constexpr const char* kIdentityColumns =
    "SELECT `id`,`account_id`,`provider`,`unionid`,`openid`,`nickname`,`avatar`,`role`,`status`,`linked_at`,"
    "`last_login_at` FROM `identity` ";
// A WeChat user whose unlinked identity was registered anew has two identities. Without an order
// the older, unlinked one comes first (index order), and every later login of that user would be
// treated as unlinked again: refused with 2011 on their own phone, a further account on any other.
constexpr const char* kPreferLinked = "ORDER BY `status`=1 DESC, `id` DESC LIMIT 1";

// The insert steps take the handle or a transaction alike.
template <class Execer>
Task<Error> execInsertAccount(const Context& ctx, Execer& ex, const Account& a) {
  // The argument order follows the column list. created_at and updated_at are not written here,
  // and a.ID must already be set.
  auto r = co_await ex.ExecAsync(
      ctx,
      "INSERT INTO `account` (`id`,`status`,`risk_level`,`phone_hash`,`realname_status`,`reg_at`) "
      "VALUES (?,?,?,?,?,?)",
      a.ID, a.Status, a.RiskLevel, nullString(a.PhoneHash), a.Realname, orNow(a.RegAt));
  // The account id goes into the message so the failing row can be identified.
  if (!r.ok()) co_return Wrap(r.error(), fmt::format("authapp: 写 account 失败（id={}）", a.ID));
  co_return Error{};
}

template <class Execer>
Task<Error> execInsertIdentity(const Context& ctx, Execer& ex, const Identity& i) {
  // last_login_at is not written, so a new identity starts without one, and LinkedAt falls back to
  // now.
  auto r = co_await ex.ExecAsync(
      ctx,
      "INSERT INTO `identity` (`id`,`account_id`,`provider`,`unionid`,`openid`,`nickname`,`avatar`,"
      "`role`,`status`,`linked_at`) VALUES (?,?,?,?,?,?,?,?,?,?)",
      i.ID, i.AccountID, i.Provider, i.UnionID, i.OpenID, i.Nickname, i.Avatar, i.Role, i.Status,
      orNow(i.LinkedAt));
  if (!r.ok()) {
    co_return Wrap(r.error(),
                   fmt::format("authapp: 写 identity 失败（id={} unionid={}）", i.ID, LogSnippet(i.UnionID)));
  }
  co_return Error{};
}

template <class Execer>
Task<Error> execInsertBinding(const Context& ctx, Execer& ex, const DeviceBinding& b) {
  // An unset LastLoginAt and an absent or default LastChangeAt both go in as NULL.
  // withdraw_hold_until is not in the column list.
  auto r = co_await ex.ExecAsync(
      ctx,
      "INSERT INTO `device_binding` (`id`,`device_fp`,`account_id`,`bind_at`,`last_login_at`,"
      "`change_count`,`last_change_at`,`status`) VALUES (?,?,?,?,?,?,?,?)",
      b.ID, b.DeviceFP, b.AccountID, orNow(b.BindAt), timeArg(b.LastLoginAt), b.ChangeCount,
      timePtrArg(b.LastChangeAt), b.Status);
  if (!r.ok()) {
    co_return Wrap(r.error(), fmt::format("authapp: 写 device_binding 失败（id={} device_fp={}）", b.ID,
                                          LogSnippet(b.DeviceFP)));
  }
  co_return Error{};
}

}  // namespace

// A null gen selects defaultGen(), so gen_ is never null afterwards. fillIDs and BindDevice
// dereference it without a check.
Repo::Repo(std::shared_ptr<db::DB> db, snowflake* gen)
    : db_(std::move(db)), gen_(gen ? gen : &defaultGen()) {}

// Always uses the default generator.
std::shared_ptr<Repo> NewRepo(std::shared_ptr<db::DB> db) { return std::make_shared<Repo>(std::move(db)); }

// sql must carry exactly one placeholder, which is bound to value. Callers pass the
// kIdentityColumns query with kPreferLinked, so at most one row comes back.
Task<Result<std::optional<Identity>>> Repo::findIdentity(const Context& ctx, std::string_view sql,
                                                         const std::string& value) {
  if (!db_) co_return ErrNoDB;
  auto row = co_await db_->QueryRowAsync(ctx, sql, value);
  if (!row.ok()) {
    // No matching row is not an error; the caller gets an empty optional.
    if (Is(row.error(), db::ErrNoRows)) co_return std::optional<Identity>();
    co_return Wrap(row.error(), "authapp: 读 identity 失败");
  }
  Identity i;
  std::optional<Time> lastLogin;
  if (auto err = row->Scan(i.ID, i.AccountID, i.Provider, i.UnionID, i.OpenID, i.Nickname, i.Avatar, i.Role,
                           i.Status, i.LinkedAt, lastLogin)) {
    co_return Wrap(err, "authapp: 读 identity 失败");
  }
  // A NULL last_login_at leaves LastLoginAt at its default value.
  if (lastLogin) i.LastLoginAt = *lastLogin;
  co_return std::optional<Identity>(std::move(i));
}

Task<Result<std::optional<Identity>>> Repo::FindIdentityByUnionID(const Context& ctx,
                                                                  const std::string& unionID) {
  // A function-local static is built once, on the first call, and then reused.
  static const std::string sql = std::string(kIdentityColumns) + "WHERE `unionid`=? " + kPreferLinked;
  co_return co_await findIdentity(ctx, sql, unionID);
}

Task<Result<std::optional<Identity>>> Repo::FindIdentityByOpenID(const Context& ctx,
                                                                 const std::string& openID) {
  static const std::string sql = std::string(kIdentityColumns) + "WHERE `openid`=? " + kPreferLinked;
  co_return co_await findIdentity(ctx, sql, openID);
}

Task<Error> Repo::RestoreIdentity(const Context& ctx, int64_t identityID) {
  if (!db_) co_return ErrNoDB;
  // Sets the same status value that kPreferLinked ranks first. An id that matches no row is not
  // reported as an error.
  auto r = co_await db_->ExecAsync(ctx, "UPDATE `identity` SET `status`=1 WHERE `id`=?", identityID);
  if (!r.ok()) co_return Wrap(r.error(), fmt::format("authapp: 恢复 identity 失败（id={}）", identityID));
  co_return Error{};
}

Task<Error> Repo::TouchIdentityLogin(const Context& ctx, int64_t identityID, Time at) {
  if (!db_) co_return ErrNoDB;
  // A default at is written as NULL, which clears the stored time.
  auto r = co_await db_->ExecAsync(ctx, "UPDATE `identity` SET `last_login_at`=? WHERE `id`=?", timeArg(at),
                                   identityID);
  if (!r.ok())
    co_return Wrap(r.error(), fmt::format("authapp: 更新 identity 登录时间失败（id={}）", identityID));
  co_return Error{};
}

Task<Result<std::optional<Account>>> Repo::GetAccount(const Context& ctx, int64_t accountID) {
  if (!db_) co_return ErrNoDB;
  auto row = co_await db_->QueryRowAsync(
      ctx,
      "SELECT `id`,`status`,`risk_level`,`phone_hash`,`realname_status`,`reg_at`,`created_at`,"
      "`updated_at` FROM `account` WHERE `id`=? LIMIT 1",
      accountID);
  // Built before both failure paths so each one carries the account id.
  const std::string what = fmt::format("authapp: 读 account 失败（account_id={}）", accountID);
  if (!row.ok()) {
    if (Is(row.error(), db::ErrNoRows)) co_return std::optional<Account>();
    co_return Wrap(row.error(), what);
  }
  Account a;
  std::optional<std::string> phone;
  if (auto err =
          row->Scan(a.ID, a.Status, a.RiskLevel, phone, a.Realname, a.RegAt, a.CreatedAt, a.UpdatedAt)) {
    co_return Wrap(err, what);
  }
  // A NULL phone_hash becomes "", mirroring nullString on write.
  a.PhoneHash = phone.value_or("");
  co_return std::optional<Account>(std::move(a));
}

Task<Result<std::optional<DeviceBinding>>> Repo::FindValidBindingByDevice(const Context& ctx,
                                                                          const std::string& deviceFP) {
  if (!db_) co_return ErrNoDB;
  auto row = co_await db_->QueryRowAsync(
      ctx,
      "SELECT `id`,`device_fp`,`account_id`,`bind_at`,`last_login_at`,`change_count`,"
      "`last_change_at`,`withdraw_hold_until`,`status` FROM `device_binding` "
      "WHERE `device_fp`=? AND `status`=1 ORDER BY `bind_at` DESC LIMIT 1",
      deviceFP);
  if (!row.ok()) {
    if (Is(row.error(), db::ErrNoRows)) co_return std::optional<DeviceBinding>();
    co_return Wrap(row.error(), "authapp: 读 device_binding 失败");
  }
  DeviceBinding b;
  std::optional<Time> lastLogin, holdUntil;
  if (auto err = row->Scan(b.ID, b.DeviceFP, b.AccountID, b.BindAt, lastLogin, b.ChangeCount, b.LastChangeAt,
                           holdUntil, b.Status)) {
    co_return Wrap(err, "authapp: 读 device_binding 失败");
  }
  // A NULL last_login_at leaves LastLoginAt at its default value.
  if (lastLogin) b.LastLoginAt = *lastLogin;
  co_return std::optional<DeviceBinding>(std::move(b));
}

// Ids the caller already set are kept, and zero ids take the next generator value. The account is
// handled first because identity and binding copy its id into AccountID. If a later generation
// fails, the ids already assigned stay in the caller's structs.
Error Repo::fillIDs(Account* acc, Identity* id, DeviceBinding* bind) {
  if (acc->ID == 0) {
    auto n = gen_->next();
    if (!n.ok()) return Wrap(n.error(), "authapp: 生成 account id 失败");
    acc->ID = *n;
  }
  // This link is made even when the caller supplied acc->ID.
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

Task<Error> Repo::CreateAccountWithIdentityAndBinding(const Context& ctx, Account* acc, Identity* id,
                                                      DeviceBinding* bind) {
  if (!db_) co_return ErrNoDB;
  // The pointers are checked before the transaction opens, because fillIDs dereferences all three.
  if (!acc || !id || !bind) {
    co_return NewError("authapp: CreateAccountWithIdentityAndBinding: acc / identity / binding 均不得为 nil");
  }
  auto tx = co_await db_->BeginAsync(ctx);
  if (!tx.ok()) co_return Wrap(tx.error(), "authapp: 开启注册事务失败");
  // Any early return rolls the transaction back (Tx's destructor), so all three rows or none.
  if (auto err = fillIDs(acc, id, bind)) co_return err;
  // Every insert runs on *tx, so if the identity or binding insert fails, the account row is never
  // committed.
  Error err = co_await execInsertAccount(ctx, *tx, *acc);
  if (err) co_return err;
  err = co_await execInsertIdentity(ctx, *tx, *id);
  if (err) co_return err;
  err = co_await execInsertBinding(ctx, *tx, *bind);
  if (err) co_return err;
  // Commit happens only after all three inserts have succeeded.
  err = co_await tx->CommitAsync();
  if (err) {
    // The rollback's own error is dropped, so the caller sees the commit error.
    Error ignored = co_await tx->RollbackAsync();
    (void)ignored;
    co_return Wrap(err, fmt::format("authapp: 提交注册事务失败（account_id={}）", acc->ID));
  }
  co_return Error{};
}

Task<Error> Repo::BindDevice(const Context& ctx, DeviceBinding* bind) {
  if (!db_) co_return ErrNoDB;
  if (!bind) co_return NewError("authapp: BindDevice: binding 为 nil");
  // Unlike registration, this path fills only the binding's own id; the caller must already have
  // set AccountID.
  if (bind->ID == 0) {
    auto n = gen_->next();
    // The generator error is returned unwrapped, unlike in fillIDs.
    if (!n.ok()) co_return n.error();
    bind->ID = *n;
  }
  // This is a single insert straight on the handle, with no transaction.
  co_return co_await execInsertBinding(ctx, *db_, *bind);
}

Task<Error> Repo::TouchDeviceLogin(const Context& ctx, int64_t bindingID, Time at) {
  if (!db_) co_return ErrNoDB;
  // A default at is written as NULL.
  auto r = co_await db_->ExecAsync(ctx, "UPDATE `device_binding` SET `last_login_at`=? WHERE `id`=?",
                                   timeArg(at), bindingID);
  if (!r.ok()) {
    co_return Wrap(r.error(), fmt::format("authapp: 更新设备登录时间失败（binding_id={}）", bindingID));
  }
  co_return Error{};
}

}  // namespace ht::authapp
