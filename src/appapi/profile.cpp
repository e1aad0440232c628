/*
 * Answers the caller's profile from one joined read of the account, its active role-1 identity and
 * its wallet. A missing identity gives an empty nickname and avatar, and a missing wallet gives
 * level 1. Flags are sent as booleans and the registration time as a local date. The invite code
 * is built from the account id.
 */
#include "appapi/profile.h"

#include <fmt/format.h>

#include "appapi/handler.h"
#include "core/json.h"
#include "core/log.h"

namespace ht::appapi {
namespace {

// Fields follow the SELECT column order. Small status columns are scanned into uint8_t and widened
// to int when written.
struct profileView {
  std::string nickname;
  std::string avatar;
  uint8_t level = 1;
  uint8_t realnameStatus = 0;
  db::TimePoint regAt;
  uint8_t phoneBound = 0;
};

// The account with its linked WeChat identity (role 1) and its wallet level (1 without a wallet).
Task<Result<profileView>> loadProfile(const Context& ctx, db::DB& db, int64_t accountID) {
  // LIMIT 1 keeps a single row even when the identity join matches more than one row.
  auto row = co_await db.QueryRowAsync(
      ctx,
      "SELECT COALESCE(i.nickname, ''), COALESCE(i.avatar, ''), COALESCE(wa.level, 1), "
      "a.realname_status, a.reg_at, CASE WHEN a.phone_hash IS NOT NULL THEN 1 ELSE 0 END "
      "FROM account a "
      "LEFT JOIN identity i ON i.account_id = a.id AND i.role = 1 AND i.status = 1 "
      "LEFT JOIN wallet_account wa ON wa.account_id = a.id "
      "WHERE a.id = ? LIMIT 1",
      accountID);
  if (!row.ok()) co_return row.error();
  profileView p;
  if (auto err = row->Scan(p.nickname, p.avatar, p.level, p.realnameStatus, p.regAt, p.phoneBound))
    co_return err;
  co_return p;
}

}  // namespace

Task<http::Response> handleUserProfile(const http::Request& r, Context& ctx, const appAPIDeps& d) {
  int64_t accountID = 0;
  if (auto refusal = checkDBAndAccount(r, ctx, d, accountID)) co_return *refusal;

  auto p = co_await loadProfile(ctx, *d.db, accountID);
  // A logged-in account with no account row gets ErrNoRows here and is answered as Internal, not
  // as NotLoggedIn.
  if (!p.ok()) {
    log::Printf("ERROR: profile query failed account_id={} err={}", accountID, p.error().message());
    co_return answer::writeErr(r, answer::Internal("查询失败"));
  }
  json::Writer w;
  // Account 42 gets the invite code "HT42".
  w.BeginObject()
      .Field("account_id", accountID)
      .Field("nickname", p->nickname)
      .Field("avatar", p->avatar)
      .Field("level", static_cast<int>(p->level))
      .Field("real_name", p->realnameStatus == 1)
      .Field("phone_bound", p->phoneBound == 1)
      .Field("reg_at", FormatLocal(p->regAt, "%Y-%m-%d"))
      // Derived from the id; the stored wallet_account.invite_code is not read here.
      .Field("invite_code", fmt::format("HT{}", accountID))
      .EndObject();
  co_return answer::writeOK(r, w.Take());
}

}  // namespace ht::appapi
